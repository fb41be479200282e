// Reading the summary engine's order columns (OrderColumn: a variable's
// counted values in ascending order with their weights and cells, in memory
// or in a utility file) block by block, and the weighted distribution they
// give: one pass finds the running sums of the weights at the start of every
// block, after which a search by value or by cumulative weight reads one or
// two blocks.  A value of the distribution (a node) is a distinct value; its
// cumulative weight is the running sum of the weights in column order up to
// its last copy.
#ifndef ORV_QUANTILE_ORDER_COLUMN_H
#define ORV_QUANTILE_ORDER_COLUMN_H

#include <stdint.h>

#include <vector>

#include "host/host_types.h"
#include "quantile/distribution_search.h"
#include "quantile/weight_sums.h"
#include "setup/proc_context.h"

namespace orv_quant {

class ColumnReader {
 public:
  // False (after the host's message, ctx->rc raised) when a block cannot be read.
  bool open(ProcContext *ctx, const OrderColumn *column);
  // The running sums of the squared weights too (one more pass), summed as
  // those of the weights times square_factor(), a power of 2 that keeps them
  // numbers (1 unless the total weight lies far from 1:
  // quantile_square_scale).  False after a failed read.
  bool sum_squares();
  const OrderColumn *column() const { return col_; }
  int64_t count() const { return col_ ? col_->count : 0; }
  int64_t block_count() const { return blocks_; }
  // Block b's values and their number; null after a failed read.
  const OrderValue *block(int64_t b, int64_t *n);

  double first_value = 0, last_value = 0;
  // The total weight and squared weight (at the scale) to twice the
  // precision (weight_sums.h).
  RunningSum total() const { return total_; }
  RunningSum total_squares() const { return total_sq_; }

  // The cumulative weight and (after sum_squares) squared weight of the last
  // node at or below the quantile y (its two parts, distribution_search.h's
  // at_or_below); 0 and 0 when there is none.  False after a failed read.
  bool sums_at_value(const TwiceDouble &y, RunningSum *cw, RunningSum *csw);
  // The quantile at T of fraction (or share) p (distribution_search.h): a
  // node where T meets its cumulative weight, else between two nodes.  False
  // after a failed read.
  bool quantile_at(const Target &T, double p, Quantile *q);
  // The factor of the weights whose squares are summed (2^square_scale).
  double square_factor() const { return square_factor_; }

  // The column as a distribution of distribution_search.h (its rows in
  // order; a failed read noted in failed()).
  int64_t n() const { return count(); }
  double value(int64_t i) const;
  RunningSum cum(int64_t i) const;
  int64_t first_reaching(const Target &T) const;
  int64_t run_last(int64_t i) const;
  int64_t run_first(int64_t i) const;
  bool failed() const { return failed_; }
  // The exact sums of the weights through row i and in all (exact_sums.h),
  // read again from the column; false after a failed read.
  bool exact_cum(int64_t i, ExactNumber *s) const;
  bool exact_total(ExactNumber *s) const;

 private:
  // The running sums of the weights (with `weights`, else of their squares
  // at square_factor_) at the start of every block, and their totals.
  bool running_sums(bool weights);
  const OrderValue *entry(int64_t i) const;
  const OrderValue *read_block(int64_t b, int64_t *n) const;
  // First index whose value is above x (with_equal) or not below x.
  int64_t bound(double x, bool above) const;
  RunningSum stored(const SumParts &s) const { return with_err(s, total_.err); }

  ProcContext *ctx_ = nullptr;
  const OrderColumn *col_ = nullptr;
  double square_factor_ = 1;
  int64_t page_ = 0, blocks_ = 0;
  std::vector<double> first_;      // per block: its first value
  std::vector<SumParts> cw_before_;  // per block: running sums before it
  std::vector<SumParts> csw_before_;
  std::vector<SumParts> cw_first_;   // per block: running sum through its first value
  RunningSum total_, total_sq_;
  bool squares_ = false;  // the squares' sums are kept
  mutable std::vector<OrderValue> buffer_;  // a block read from the file
  mutable int64_t buffered_ = -1;
  mutable bool failed_ = false;
  ExactTotal exact_total_;  // (none after a failed read)
};

// The weights of every cell of a selection at each of `count` quantiles y[j]
// (their two parts), from one pass over the reader's column (the
// selection's column holds the same values; its cell_of says where each
// lies): cw[j * cells + m] the sum of the weights of cell m's values at or
// below y[j], S[m] the sum over all of its values, to twice the precision
// (their err 0: the rounding of their low parts is not counted); with
// `squares` cw2 and S2 the same of the squared weights (at the reader's
// scale).  j with use[j] 0 is passed over (left 0).  False after a failed
// read.
struct CellSums {
  std::vector<RunningSum> cw, cw2, S, S2;
};
bool cell_sums_at(ColumnReader &reader, const OrderColumn *selection, const TwiceDouble *y, const uint8_t *use,
                  int32_t count, bool squares, CellSums *out);

}  // namespace orv_quant

#endif
