// Replicate quantiles from sorted utility files (see quantile_files.h): a
// batch of replicates estimated column by column, by the jackknife's scan or
// by passes, and its deviations added in replicate order.
#include "replicate/quantile_files.h"

#include <vector>

#include "replicate/quantile_files_internal.h"

namespace orv_rep {

using namespace quantile_files_detail;

// Works one column at a time, so only that column's deviations are held. A failed scan returns at
// once, with earlier columns' deviations already in the group's accumulators.
int32_t run_file_batch(ProcContext *ctx, Group &g, QuantileRequest &q, QuantileFiles &files) {
  const size_t nb = q.reps.size();
  if (nb == 0) return 0;
  const size_t F = (size_t)q.F;
  const int32_t V = g.lay.V, P = g.lay.P;
  std::vector<double> devs, devs_lo;
  std::vector<PassLane> lanes;
  for (size_t ci = 0; ci < q.asked.size(); ++ci) {
    // Starting from missing lets a column without rows, or a quantile without a value, add nothing
    // below.
    devs.assign(nb * F, MS());
    devs_lo.assign(nb * F, 0);
    if (files.cols[ci].n > 0) {
      if (q.jackknife) {
        if (int32_t st = jackknife_column(ctx, g, q, files, (int32_t)ci, devs, devs_lo); st != 0) return st;
      } else {
        // Lanes carry a column's search state, so each column starts with fresh ones.
        lanes.assign(nb, PassLane());
        std::vector<double *> outs, outs_lo;
        for (size_t b = 0; b < nb; ++b) {
          PassLane &l = lanes[b];
          l.r = q.reps[b];
          if (q.repweights) {
            l.rep = l.r;
          } else if (q.bootstrap) {
            l.fac = &q.factors[b * (size_t)g.U];
            l.s.widen = q.boot.factor_bound;
            l.boot = &q.boot;
            // Set only when the draws reach the end of this replicate's share: with U = 10, b = 2
            // needs 30 and starts at 20.
            if (q.boot.exact && q.draws.size() >= (b + 1) * (size_t)g.U) l.draws = &q.draws[b * (size_t)g.U];
          } else {
            unit_factors(ctx, g, l);
          }
          if (q.poststrata) l.psf = &q.psf[b * (size_t)P];
          outs.push_back(&devs[b * F]);
          outs_lo.push_back(&devs_lo[b * F]);
        }
        if (int32_t st = pass_column(ctx, g, q, files, (int32_t)ci, lanes, outs, outs_lo); st != 0) return st;
      }
    }
    // The deviations in replicate order.
    const QuantileRequest::Asked &a = q.asked[ci];
    // With V = 5 and F = 3, target 1 and variable 2 start at (5 + 2) * 3 = 21.
    Acc *acc = &g.quant_acc[((size_t)a.target * (size_t)V + (size_t)a.var) * F];
    for (size_t b = 0; b < nb; ++b) {
      const double x = g.multiplier[(size_t)q.reps[b]];
      const double *dev = &devs[b * F], *lo = &devs_lo[b * F];
      // An infinity, a deviation beyond the range of numbers, is added so that the sums show it.
      for (size_t j = 0; j < F; ++j)
        if (finite(dev[j]) || std::isinf(dev[j])) acc[j].add(x, dev[j], lo[j]);
    }
  }
  return 0;
}

}  // namespace orv_rep
