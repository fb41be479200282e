// What the Taylor estimators of cells share: arithmetic on values that may be
// missing (a missing operand gives a missing result), and the shape of the
// design of the group (clusters, strata).
#ifndef ORV_ESTIMATE_CELL_ARITHMETIC_H
#define ORV_ESTIMATE_CELL_ARITHMETIC_H

#include <initializer_list>
#include <vector>

#include "frame/missing_values.h"
#include "setup/proc_context.h"

namespace orv_cells {

inline bool miss(double x) { return is_special_value(x) != 0; }
inline double MS() { return missing_std(); }
inline bool clustered(const ProcContext *ctx) { return ctx->psu_count > 0 && ctx->clusxing && ctx->cluster_key_flags; }
inline bool stratified(const ProcContext *ctx) { return ctx->stratum_count > 0 && ctx->stratum_stats; }

inline double add(double a, double b) {
  missing_aware_add(&a, b);
  return a;
}
inline double sub(double a, double b) { return miss(b) ? add(a, b) : add(a, -b); }
inline double mul(double a, double b) {
  double r;
  missing_aware_multiply(&r, a, b);
  return r;
}
inline double dvd(double a, double b) {
  double r;
  missing_aware_divide(&r, a, b);
  return r;
}

// The codes of the evaluation list that are among `codes`, in the list's
// order (what a pass over many units acts on, found once).
inline std::vector<int32_t> eval_codes_among(const ProcContext *ctx, std::initializer_list<int32_t> codes) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < ctx->eval_doda_count; ++i)
    for (int32_t c : codes)
      if (ctx->eval_doda_codes[i] == c) {
        out.push_back(c);
        break;
      }
  return out;
}

}  // namespace orv_cells

#endif
