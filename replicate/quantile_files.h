// The replicate quantiles past their share of MEMSIZE: each continuous
// column within each target written to a utility file of the host, sorted
// there by value (the host sort, tied rows in data order), and every
// replicate's weighted distribution searched by linear scans of the sorted
// rows, a block at a time, shared by a batch of replicates.  The scans give
// the same numbers as the columns held in memory (replicate_quantiles.cpp),
// bit for bit: the same running sums in the same order, searched for the
// same rows.
//
// Two kinds of scan:
//  - passes: every replicate of the batch sums its own row weights along the
//    column (BRR, the bootstrap, supplied replicate weights, post-stratified
//    replicates and the full sample's distribution); a first pass keeps each
//    replicate's state at the start of every block (its running sum, count,
//    last row and the start of its run of near-equal values), after which a
//    search reads only the blocks where it ends;
//  - the jackknife: the column's running sums (all rows, the rows of each
//    stratum, of each post-stratum and each unit of the batch) are kept as
//    the scan goes, and a replicate's running sum is formed from them at the
//    rows near its target only (a bound on its sums says when to start);
//    what a search needs of the rows before that is kept as the scan passes
//    them (the sums at the start of the current run of near-equal values and
//    at the last row before each run of the replicate's own unit).
#ifndef ORV_REPLICATE_QUANTILE_FILES_H
#define ORV_REPLICATE_QUANTILE_FILES_H

#include <stdint.h>

#include <limits>
#include <memory>
#include <vector>

#include "frame/missing_values.h"
#include "quantile/quantile.h"
#include "replicate/replication.h"

namespace orv_rep {

// What the scans in memory and in files share: a value that is not a special
// missing value, the missing value shown, the relative fuzz within which two
// values are one, and no bound.
inline bool finite(double x) { return !is_special_value(x); }
inline double MS() { return missing_std(); }
constexpr double kEps = QUANT_FUZZ_REL;
constexpr double kNone = std::numeric_limits<double>::infinity();

// What the replicate quantiles of a group are, whether their columns are in
// memory or in files.
struct QuantileRequest {
  bool jackknife = false;  // the jackknife's sums, else passes
  bool repweights = false, poststrata = false, bootstrap = false;
  int32_t F = 0;
  std::vector<double> p;
  std::vector<uint8_t> repeat;  // per fraction: equal to an earlier one
  bool plain = false;
  int32_t mode = 0;
  std::vector<int32_t> column_of;  // T x V: the column, or -1
  struct Asked {
    int32_t var = 0, target = 0;
    const PctlArrays *pa = nullptr;
  };
  std::vector<Asked> asked;  // per column
  // The batch of replicates taken and not yet estimated.
  int32_t batch_limit = 8;
  std::vector<int32_t> reps;
  std::vector<double> factors;  // bootstrap: U unit factors per replicate
  std::vector<double> psf;      // post-strata: P factors per replicate
};

struct QuantileFiles;

// The bytes the columns of the request would take in memory with `rows`
// kept rows (replicate_quantiles.cpp): past their share of MEMSIZE they go
// to files.
int64_t quantile_memory_bytes(const Group &g, const QuantileRequest &q, int64_t rows);

// Writes every column of the request to the files and sorts them; the kept
// rows are read once.  Sets the request's batch limit.  0, or a return code
// after its message.
int32_t build_quantile_files(ProcContext *ctx, Group &g, QuantileRequest &q, std::shared_ptr<QuantileFiles> *out);

// The replicates of the batch (q.reps) estimated from the files and their
// deviations added to the sums in replicate order.  0, or RC_HOST_ERROR
// after the host's message.
int32_t run_file_batch(ProcContext *ctx, Group &g, QuantileRequest &q, QuantileFiles &files);

// The full sample's weighted quantiles of column i within target t at the
// fractions p[0 .. count) (quantile_at_share of array_search.h on its distribution,
// the weights post-stratified with post-strata) into out.  0, or
// RC_HOST_ERROR after the host's message.
int32_t file_full_sample_quantiles(const Group &g, const QuantileRequest &q, QuantileFiles &files, int32_t i,
                                   int32_t t, const double *p, int32_t count, double *out);

}  // namespace orv_rep

#endif
