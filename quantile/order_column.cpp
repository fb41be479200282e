/*
 * Reads a value-ordered column a block at a time, from memory pages or through a one-block file
 * buffer, and answers searches by value and by cumulative weight. open must come first: its pass
 * fills the per-block first values and running sums that later lookups bisect before they scan a
 * single block. sum_squares adds the squared weights on request. Lookups that return a plain
 * number or index cannot report a failed read themselves, so they leave it in failed_, which stays
 * set until the next open. cell_sums_at instead walks the whole column once through the reader.
 */
#include "quantile/order_column.h"

#include <math.h>

#include <algorithm>
#include <numeric>

#include "frame/return_codes.h"
#include "quantile/quantile.h"

namespace orv_quant {

namespace {

bool read_failed(ProcContext *ctx, int32_t st) {
  host_report_status(nullptr, st);
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return false;
}

}  // namespace

// For a column in a file the pointer leads into the single shared buffer, so a read of another
// block overwrites what it shows; callers finish with one block before asking for the next.
const OrderValue *ColumnReader::read_block(int64_t b, int64_t *n) const {
  *n = std::min(page_, col_->count - b * page_);
  if (col_->pages) return col_->pages[b];
  if (b == buffered_) return buffer_.data();
  // As large as the blocks read (a column of a few values: those values).
  if (buffer_.size() < (size_t)*n) buffer_.resize((size_t)*n);
  int32_t st = host_utilfile_seek(col_->file, b * page_ * (int64_t)sizeof(OrderValue));
  if (st >= 0) st = host_utilfile_read(col_->file, buffer_.data(), *n * (int64_t)sizeof(OrderValue));
  if (st < 0) {
    // The buffer may be partly overwritten by now, so no block may be taken from it until a read
    // succeeds.
    buffered_ = -1;
    failed_ = true;
    read_failed(ctx_, st);
    return nullptr;
  }
  buffered_ = b;
  return buffer_.data();
}

const OrderValue *ColumnReader::block(int64_t b, int64_t *n) { return read_block(b, n); }

bool ColumnReader::open(ProcContext *ctx, const OrderColumn *column) {
  ctx_ = ctx;
  col_ = column;
  square_factor_ = 1;
  buffered_ = -1;
  failed_ = false;
  page_ = (int64_t)1 << column->page_shift;
  // Rounded up: 10 rows in pages of 4 make 3 blocks, the last with 2 rows.
  blocks_ = (column->count + page_ - 1) / page_;
  first_.assign((size_t)blocks_, 0);
  cw_before_.assign((size_t)blocks_, SumParts{});
  csw_before_.assign((size_t)blocks_, SumParts{});
  cw_first_.assign((size_t)blocks_, SumParts{});
  squares_ = false;
  total_sq_ = RunningSum{};
  exact_total_ = ExactTotal();
  if (!running_sums(true)) return false;
  first_value = blocks_ > 0 ? first_[0] : 0;
  return true;
}

bool ColumnReader::sum_squares() {
  if (squares_) return true;
  // At the scale that keeps the squares of weights far from 1 numbers.
  const int32_t k = quantile_square_scale(total_.hi);
  // Set before the pass, which multiplies each weight by it ahead of squaring.
  square_factor_ = ldexp(1.0, k);
  squares_ = running_sums(false);
  return squares_;
}

// With weights 1, 2 | 3, 4 in blocks of two, cw_before_ becomes 0, 3 and cw_first_ becomes 1, 6.
// The totals are set only after the last block, and stored() needs total_.err, so block sums are
// not to be used before the weights' pass ends.
bool ColumnReader::running_sums(bool weights) {
  const double m = square_factor_;
  RunningSum cw, csw;
  for (int64_t b = 0; b < blocks_; ++b) {
    int64_t n = 0;
    const OrderValue *v = read_block(b, &n);
    if (!v) return false;
    if (!weights) {
      csw_before_[(size_t)b] = parts(csw);
      for (int64_t i = 0; i < n; ++i) csw = plus(csw, square(v[i].weight * m));
      continue;
    }
    first_[(size_t)b] = v[0].value;
    cw_before_[(size_t)b] = parts(cw);
    for (int64_t i = 0; i < n; ++i) {
      cw = plus(cw, v[i].weight);
      if (i == 0) cw_first_[(size_t)b] = parts(cw);
    }
    if (b == blocks_ - 1) last_value = v[n - 1].value;
  }
  if (weights)
    total_ = cw;
  else
    total_sq_ = csw;
  if (blocks_ == 0) last_value = 0;
  return true;
}

const OrderValue *ColumnReader::entry(int64_t i) const {
  int64_t n = 0;
  const OrderValue *v = read_block(i / page_, &n);
  return v ? v + i % page_ : nullptr;
}

// With values 1 2 2 2 | 2 3 5 5 in blocks of four, bound(2, false) scans block 0 and gives 1,
// while bound(2, true) scans block 1 and gives 5. A block scanned to its end gives the index just
// after it, which is count() for the last block. After a failed read the result is only a
// placeholder.
int64_t ColumnReader::bound(double x, bool above) const {
  // The first block whose first value is past x; the answer lies in the
  // block before it, or is that block's start.
  auto past = [&](double v) { return above ? v > x : v >= x; };
  const int64_t b = std::partition_point(first_.begin(), first_.end(), [&](double v) { return !past(v); }) - first_.begin();
  if (b == 0) return 0;
  int64_t n = 0;
  const OrderValue *v = read_block(b - 1, &n);
  if (!v) return (b - 1) * page_;
  int64_t i = 0;
  while (i < n && !past(v[i].value)) ++i;
  return (b - 1) * page_ + i;
}

double ColumnReader::value(int64_t i) const {
  const OrderValue *e = entry(i);
  return e ? e->value : 0;
}

// Starts from the sum before row i's block, so only that block is read; i must be a row of the
// column.
RunningSum ColumnReader::cum(int64_t i) const {
  const int64_t b = i / page_;
  int64_t n = 0;
  const OrderValue *v = read_block(b, &n);
  RunningSum a = stored(cw_before_[(size_t)b]);
  if (!v) return a;
  for (int64_t k = 0; k <= i - b * page_; ++k) a = plus(a, v[k].weight);
  return a;
}

// Weights 1, 2 | 3, 4 and a target of 5: the second block's first sum, 6, reaches it, the first
// block's sums 1 and 3 do not, so the row is 2. count() means that no row reaches T.
int64_t ColumnReader::first_reaching(const Target &T) const {
  // The first block whose first running sum reaches T: the row lies in the
  // block before it, or is that block's first.
  const int64_t b = std::partition_point(cw_first_.begin(), cw_first_.end(),
                                         [&](const SumParts &s) { return !reaches(T, stored(s)); }) -
                    cw_first_.begin();
  if (b == 0) return 0;
  int64_t n = 0;
  const OrderValue *v = read_block(b - 1, &n);
  if (!v) return (b - 1) * page_;
  RunningSum s = stored(cw_before_[(size_t)b - 1]);
  for (int64_t i = 0; i < n; ++i) {
    s = plus(s, v[i].weight);
    if (reaches(T, s)) return (b - 1) * page_ + i;
  }
  return b < blocks_ ? b * page_ : count();
}

// Adds from row 0 because the stored block sums are already rounded, so the cost grows with i. A
// sum that is not ok() also gives false, without setting failed_.
bool ColumnReader::exact_cum(int64_t i, ExactNumber *out) const {
  ExactSum s;
  for (int64_t b = 0; b * page_ <= i; ++b) {
    int64_t n = 0;
    const OrderValue *v = read_block(b, &n);
    if (!v) return false;
    for (int64_t k = 0; k < n && b * page_ + k <= i; ++k) s.add(v[k].weight);
  }
  if (!s.ok()) return false;
  *out = ExactNumber(s);
  return true;
}

bool ColumnReader::exact_total(ExactNumber *s) const {
  return exact_total_.get(s, [&](ExactNumber *x) { return exact_cum(count() - 1, x); });
}

int64_t ColumnReader::run_last(int64_t i) const { return bound(value(i), true) - 1; }

int64_t ColumnReader::run_first(int64_t i) const { return bound(value(i), false); }

bool ColumnReader::sums_at_value(const TwiceDouble &y, RunningSum *cw, RunningSum *csw) {
  *cw = *csw = RunningSum{};
  auto in = [&](double v) { return at_or_below(y, v); };
  const int64_t b = std::partition_point(first_.begin(), first_.end(), in) - first_.begin();
  if (b == 0) return true;
  int64_t n = 0;
  const OrderValue *v = read_block(b - 1, &n);
  if (!v) return false;
  // Without sum_squares the stored squares are all 0 and the loop adds none, so *csw stays 0.
  RunningSum a = stored(cw_before_[(size_t)b - 1]), a2 = with_err(csw_before_[(size_t)b - 1], total_sq_.err);
  for (int64_t i = 0; i < n && in(v[i].value); ++i) {
    a = plus(a, v[i].weight);
    if (squares_) a2 = plus(a2, square(v[i].weight * square_factor_));
  }
  *cw = a;
  *csw = a2;
  return true;
}

bool ColumnReader::quantile_at(const Target &T, double p, Quantile *q) {
  *q = Quantile::at(first_value);
  if (count() == 0) return true;
  *q = quantile_of(*this, T, p);
  // quantile_of works through value, cum and the searches, whose placeholders after a failed read
  // look like ordinary numbers; this check is what rejects them.
  return !failed_;
}

bool cell_sums_at(ColumnReader &reader, const OrderColumn *selection, const TwiceDouble *y, const uint8_t *use,
                  int32_t count, bool squares, CellSums *out) {
  const OrderColumn *col = selection;
  const size_t cells = col->cell_count;
  out->cw.assign((size_t)count * cells, RunningSum{});
  out->cw2.assign(squares ? (size_t)count * cells : 0, RunningSum{});
  out->S.assign(cells, RunningSum{});
  out->S2.assign(squares ? cells : 0, RunningSum{});
  // The quantiles in ascending order: a cell's sums at y[j] are its running
  // sums when the column passes y[j].
  std::vector<int32_t> order;
  for (int32_t j = 0; j < count; ++j)
    if (use[j]) order.push_back(j);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return y[a].hi != y[b].hi ? y[a].hi < y[b].hi : y[a].lo < y[b].lo;
  });
  // The factor is 1 until sum_squares has run on the reader, so that call must come first if cw2
  // and S2 are to share the scale of its total.
  const double m = reader.square_factor();
  size_t t = 0;
  auto snapshot = [&](int32_t j) {
    std::copy(out->S.begin(), out->S.end(), out->cw.begin() + (size_t)j * cells);
    if (squares) std::copy(out->S2.begin(), out->S2.end(), out->cw2.begin() + (size_t)j * cells);
  };
  // Pending quantiles are copied before a row is added: with values 1, 1, 2 and quantiles 1 and 5,
  // the first is taken on meeting 2, and the second after the last row.
  for (int64_t b = 0; b < reader.block_count(); ++b) {
    int64_t n = 0;
    const OrderValue *v = reader.block(b, &n);
    if (!v) return false;
    for (int64_t i = 0; i < n; ++i) {
      while (t < order.size() && !at_or_below(y[order[t]], v[i].value)) snapshot(order[t++]);
      // Without a cell_of table every row belongs to cell 0; a cell number beyond the table
      // becomes UINT32_MAX and is skipped below, as is any cell outside the selection.
      const uint32_t c = col->cell_of ? (v[i].cell < col->cell_count_all ? col->cell_of[v[i].cell] : UINT32_MAX) : 0;
      if (c >= cells) continue;
      out->S[c].add(v[i].weight);
      if (!squares) continue;
      out->S2[c].add(exact_product(v[i].weight * m, v[i].weight * m));
    }
  }
  while (t < order.size()) snapshot(order[t++]);
  return true;
}

}  // namespace orv_quant
