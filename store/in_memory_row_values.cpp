// What the in-memory passes read of a row of the store's file: a continuous
// variable's value, a RATIO side's, a pair's shifts, the row's DOMAIN level,
// stratum and PSU.
#include "host/host_api.h"
#include "store/in_memory_pass.h"

namespace orv_inmem {

int32_t level_index_error(Pass &p, int32_t k) {
  const VarDescriptor *d = p.ctx->categorical_vars[k].descriptor;
  host_issue_message(836, 2400, (int32_t)d->name_length, d->name);
  return p.ctx->rc = int_max(p.ctx->rc, RC_HOST_ERROR);
}

// The value of continuous variable i in the row: q = 0 for a flagged variable's
// missing value; false when the row does not count for the variable.
bool value_of(const Pass &p, const double *row, int32_t i, double *y, double *q) {
  *y = row[p.s->continuous_vars.first_column + i];
  *q = 1;
  if (special(*y)) {
    if (!p.flagged(i)) return false;
    *y = 0;
    *q = 0;
  }
  return true;
}


// One side of a RATIO pair: its value and whether it carries one; false when
// the row does not count for the pair; *bad after a level index error.
bool side_value(Pass &p, const double *row, int32_t kind, int32_t column, int32_t var, int32_t level, double *x,
                double *q, bool *bad) {
  *q = 1;
  if (kind == 1) {
    if (column < 0 || column >= p.V) return false;
    return value_of(p, row, column, x, q);
  }
  if (var < 0 || var >= p.K) return false;
  const int32_t l = (int32_t)row[p.s->categorical_vars.first_column + var];
  if (l >= p.levels(var)) {
    level_index_error(p, var);
    *bad = true;
    return false;
  }
  if (l < 0) {
    if (!p.cat_flagged(var)) return false;
    *x = 0;
    *q = 0;
    return true;
  }
  *x = l == level ? 1 : 0;
  return true;
}

// The shifts of a pair's sides: a continuous side's, 0 for a level.
void pair_shifts(const Pass &p, const RatioPair *r, double *kn, double *kd) {
  *kn = r->num_kind == 1 && r->num_column >= 0 && r->num_column < p.V ? p.shift[(size_t)r->num_column] : 0;
  *kd = r->den_kind == 1 && r->den_column >= 0 && r->den_column < p.V ? p.shift[(size_t)r->den_column] : 0;
}

// The row's level of DOMAIN request d that counts, or -1.
int32_t domain_level_of(const Pass &p, const double *row, int32_t d) {
  const int32_t L = p.ctx->domain_level_counts[d];
  const double x = row[p.s->domain_vars[d].first_column];
  const int32_t k = x >= 0 && x < L ? (int32_t)x : -1;
  return L >= 1 ? k : -1;
}

// The row's stratum and PSU; false for a row that lies in no stratum, or
// whose PSU the store puts in another stratum.
bool design_of_row(const Pass &p, const double *row, int32_t *h, int32_t *u) {
  *h = p.strata ? (int32_t)row[p.s->strata_vars.first_column] : 0;
  *u = p.clusters ? (int32_t)row[p.s->cluster_vars.first_column] : -1;
  if (*h < 0 || *h >= p.H) return false;
  if (p.clusters && (*u < 0 || *u >= p.U || p.stratum_of_psu(*u) != *h)) return false;
  return true;
}

}  // namespace orv_inmem
