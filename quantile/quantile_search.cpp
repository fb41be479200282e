// The four searches of a weighted distribution: quantile and distribution
// function on the summary engine's value trees and on sorted arrays.
#include <math.h>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/trees.h"
#include "quantile/quantile.h"

namespace {

const QuantTreeNode *node(const void *p) { return static_cast<const QuantTreeNode *>(p); }
const QuantTreeNode *next(const QuantTreeNode *n) { return node(tree_next(const_cast<QuantTreeNode *>(n))); }
const QuantTreeNode *prev(const QuantTreeNode *n) { return node(tree_prev(const_cast<QuantTreeNode *>(n))); }

double tree_failure(ProcContext *ctx, int32_t number) {
  host_issue_message(625, number);
  ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
  return 0;
}

void debug(ProcContext *ctx, const char *format, double a) {
  if (ctx->debug_quantiles) host_log_printf(format, a);
}

}  // namespace

extern "C" {

int32_t quant_near(double a, double b, double eps) {
  const double d = fabs(a - b);
  return a != 0 ? d <= eps * fabs(a) : d <= eps * fabs(b);
}

double quantile_variance_floor(double S2, double W) {
  if (is_special_value(S2) || is_special_value(W) || !(W > 0)) return 0;
  return 64 * QUANT_FUZZ_REL * (S2 / W) / W;
}

double tree_quantile_at_weight(ProcContext *ctx, const void *root, double T, double eps) {
  void *r0 = const_cast<void *>(root);
  const QuantTreeNode *first = node(tree_first(r0));
  const double key = T;
  const QuantTreeNode *r = node(tree_find_by_double_key(r0, &key, offsetof(QuantTreeNode, cum_weight)));
  if (!first || !r) return tree_failure(ctx, 2160);
  const QuantTreeNode *p = prev(r), *s = next(r);
  if (p && s) {
    if (s->cum_weight - T <= eps) r = s;
    if (r->cum_weight - T > eps) r = p;
  } else if (p) {
    if (r->cum_weight - T > eps) r = p;
  } else if (s) {
    if (s->cum_weight - T <= eps) r = s;
  }
  if (r->cum_weight - T > eps) return r == first ? r->value : tree_failure(ctx, 2166);
  s = next(r);
  if (!s) return r->value;
  const double d = s->cum_weight - r->cum_weight;
  if (d < -eps) return tree_failure(ctx, 2160);
  if (fabs(d) <= eps) {
    const QuantTreeNode *u = next(s);
    if (!u) return s->value;
    const double d2 = u->cum_weight - s->cum_weight;
    if (d2 < -eps) return tree_failure(ctx, 2160);
    return fabs(d2) <= eps ? u->value : s->value;
  }
  return r->value + (T - r->cum_weight) * (s->value - r->value) / d;
}

double tree_cdf_at_value(ProcContext *ctx, const void *root, double y, double W, double eps) {
  void *r0 = const_cast<void *>(root);
  const double divisor = W == -1 ? 1 : W;
  const QuantTreeNode *first = node(tree_first(r0)), *last = node(tree_last(r0));
  const double key = y;
  const QuantTreeNode *r = node(tree_find_by_double_key(r0, &key, offsetof(QuantTreeNode, value)));
  if (!first || !last || !r) return tree_failure(ctx, 2160);
  const bool dbg = ctx->debug_quantiles;
  if (dbg) {
    host_log_printf("First node value = %g", first->value);
    host_log_printf("First node cumSW = %g", first->cum_weight);
    host_log_printf("Last node value = %g", last->value);
    host_log_printf("Last node cumSW = %g", last->cum_weight);
    host_log_printf("Current node value = %g", r->value);
    host_log_printf("Current node cumSW = %g", r->cum_weight);
  }
  const QuantTreeNode *p = prev(r), *s = next(r);
  if (p && s) {
    if (dbg) {
      host_log_printf("*****prev and next node exist*****");
      host_log_printf("prev->value=%g, -- node->value=%g, Yp=%g, -- next->value=%g", p->value, r->value, y, s->value);
      host_log_printf("prev->cumSW=%g, -- node->cumSW=%g -- next->cumSW=%g", p->cum_weight, r->cum_weight,
                      s->cum_weight);
      host_log_printf("fuzzeps=%g", eps);
    }
    if (s->value - y <= eps) {
      r = s;
      if (dbg) host_log_printf("Move to the right");
    }
    if (r->value - y > eps) {
      r = p;
      if (dbg) host_log_printf("Move to the left");
    }
  } else if (p) {
    if (dbg) {
      host_log_printf("*****prev exist, not next*****");
      host_log_printf("prev->value=%g, Yp=%g", p->value, y);
      host_log_printf("prev->cumSW=%g, current cumSW=%g", p->cum_weight, r->cum_weight);
    }
    if (r->value - y > eps) r = p;
  } else if (s) {
    if (dbg) {
      host_log_printf("*****prev dont exit, next node exist*****");
      host_log_printf("Yp=%g, next->value=%g", y, s->value);
      host_log_printf("current cumSW=%g, next->cumSW=%g", r->cum_weight, s->cum_weight);
    }
    if (s->value - y <= eps) r = s;
  }
  double result;
  if (r->value - y > eps) {
    if (r != first) return tree_failure(ctx, 2166);
    result = 0;
    ctx->quantile.qtree_cum_sqw = 0;
  } else {
    result = r->cum_weight / divisor;
    ctx->quantile.qtree_cum_sqw = r->cum_sq_weight;
  }
  if (dbg) {
    host_log_printf("The final node value = %g", r->value);
    debug(ctx, "cumF=%g", result);
  }
  return result;
}

double array_quantile_at_fraction(int32_t n, const double *values, const double *cumw, double p, double W,
                                  double eps) {
  if (is_special_value(W) || W < 0 || n < 1 || !values || !cumw) return missing_std();
  const double T = p * W;
  if ((!quant_near(T, cumw[0], eps) && cumw[0] > T) || n == 1) return values[0];
  if (quant_near(p, 1, eps)) return values[n - 1];
  int32_t i = 1;
  for (; i < n; ++i)
    if ((quant_near(cumw[i - 1], T, eps) || T > cumw[i - 1]) && (quant_near(T, cumw[i], eps) || cumw[i] > T)) break;
  if (i >= n) return missing_std();
  double L = cumw[i - 1], xL = values[i - 1], H = cumw[i], xH = values[i];
  int32_t j = i;
  while (j + 1 < n && quant_near(values[j + 1], values[j], eps)) ++j;
  if (j > i) {
    H = cumw[j];
    xH = values[j];
  }
  int32_t k = j;
  while (k >= 2 && quant_near(values[k], values[k - 1], eps)) --k;
  if (k <= i - 1) {
    L = cumw[k - 1];
    xL = values[k - 1];
  }
  if (quant_near(H, L, eps)) return xL;
  return xL + (xH - xL) * (T - L) / (H - L);
}

double array_cdf_at_value(int32_t n, const double *values, const double *cumw, double x, double W, double eps) {
  if (is_special_value(W) || W <= 0) return missing_std();
  double acc = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (quant_near(x, values[i], eps) || x > values[i])
      acc = cumw[i];
    else
      break;
  }
  return is_special_value(acc) ? acc : acc / W;
}

}  // extern "C"
