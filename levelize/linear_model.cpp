// The linear-model interface of a levelized design: the row readers, the
// weighted crossproducts of the design columns and responses over all rows,
// their Cholesky factor, the swept matrix with its results (coefficients,
// residual and response sums of squares and crossproducts, contrasts), and
// the matrix cache through which every result is computed once and kept.
//
// Packed matrices hold the lower triangle by rows; the crossproduct matrix
// has order p + r, the p design columns first and the r responses after them.
// The sweep is the host's (host_sweep_pivot): a swept design block holds
// minus the inverse of the design crossproducts, the response-by-design block
// the coefficients and the response block the residual sums of squares and
// crossproducts.
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "frame/packed_matrix.h"
#include "frame/return_codes.h"
#include "levelize/levelize_internal.h"

namespace {

// Results are produced on demand: a request to get_cached_matrix searches the list in
// lev->methods.cache and, on a miss, runs the installed slot or the default routine here, which
// asks the cache in turn for the matrix it builds on. The chain ends in accumulate_crossproducts,
// which rewinds the levelizer, reads its rows and sets design_width. The sweep, the factor and the
// readers of the swept matrix take their dimensions from that field, so they request their input
// first and read the width afterwards. Cached matrices belong to the cache and live in the
// levelizer's pool, while work_array scratch comes from the general pool.
constexpr double kSizeLimit = 2104533974.06;
// Relative pivot tolerance: callers multiply it by a diagonal element. invert_factor_block is the
// exception and compares the factor's diagonal with it directly.
constexpr double kPivotEps = 1.110223024625157e-9;

HostPool *lev_pool(Levelizer *lev) { return lev->head->pool; }

int64_t packed_size(int64_t n) { return n * (n + 1) / 2; }

double &at(double *A, int64_t i, int64_t j) { return A[packed_index(i, j)]; }

// A matrix of order n too large to allocate: message 172/405, the step
// ends with 1012.
bool too_large(int64_t n) {
  // Eight bytes for each of the n(n+1)/2 packed elements, computed in double so that a huge n
  // cannot overflow. The largest order that passes is 22937, which needs about 2104.5 million
  // bytes.
  double bytes = 4.0 * (double)n * (double)(n + 1);
  if (bytes <= kSizeLimit) return false;
  host_issue_message(172, 405, bytes);
  host_end_procedure(RC_HOST_ERROR, 0);
  return true;
}

double *new_matrix(Levelizer *lev, int64_t count) {
  // An empty matrix yields null without a message, so a caller has to test the dimension as well
  // before it takes null for an allocation failure.
  if (count <= 0) return nullptr;
  auto *m = static_cast<double *>(host_pool_alloc(lev_pool(lev), 8 * (size_t)count, 0x3006));
  if (!m) levlib_no_memory(8 * count);
  return m;
}

double *work_array(int64_t count) {
  // At least one element is allocated, so here null means a failed allocation even when the
  // dimension is zero.
  if (count <= 0) count = 1;
  auto *w = static_cast<double *>(host_pool_alloc(host_general_pool(), 8 * (size_t)count, 0x3006));
  if (!w) levlib_no_memory(8 * count);
  return w;
}

void free_work(void *block) {
  // Pairs with work_array and the status buffers. A block from the levelizer's pool has to go
  // through free_pool_block instead.
  if (block) host_pool_free(host_general_pool(), block, -1, 4);
}

void free_pool_block(Levelizer *lev, void *block) {
  if (block) host_pool_free(lev_pool(lev), block, -1, 4);
}

MatrixCacheEntry *find_entry(LinearModelMethods *m, int32_t kind) {
  // The first entry of a kind wins. An entry whose data is null still counts as found.
  for (MatrixCacheEntry *e = m->cache; e; e = e->next)
    if (e->kind == kind) return e;
  return nullptr;
}

MatrixCacheEntry *append_entry(Levelizer *lev, int32_t kind, void *data) {
  auto *e = static_cast<MatrixCacheEntry *>(host_pool_alloc(lev_pool(lev), sizeof(MatrixCacheEntry), 0x3006));
  if (!e) {
    levlib_no_memory((int64_t)sizeof(MatrixCacheEntry));
    return nullptr;
  }
  e->kind = kind;
  e->data = data;
  // New entries go to the tail, so entries already in the list keep their place and their address
  // while nested requests add more.
  MatrixCacheEntry **tail = &lev->methods.cache;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return e;
}

void free_entry_data(Levelizer *lev, MatrixCacheEntry *e) {
  // A sweep record owns two further arrays, which must go before the record that points to them.
  // Its design pointer is borrowed and stays untouched.
  if (e->kind == CACHE_SWEEP_RECORD && e->data) {
    auto *r = static_cast<SweepRecord *>(e->data);
    free_pool_block(lev, r->dependencies);
    free_pool_block(lev, r->pivot_swept);
  }
  free_pool_block(lev, e->data);
  e->data = nullptr;
}

// The address of row t of an r x p matrix, or of diagonal element t of a
// packed matrix.
void *element(int32_t kind, void *data, int32_t t, int32_t p) {
  if (!data) return nullptr;
  // A negative index means the whole matrix: it becomes 0, and row 0 or diagonal element 0 is also
  // the start of the block.
  if (t < 0) t = 0;
  auto *m = static_cast<double *>(data);
  if (kind == CACHE_COEFFICIENTS) return m + (int64_t)t * p;
  // Rows 0 to t hold (t+1)(t+2)/2 elements and the diagonal is the last of them. For t = 2 that is
  // 3 * 4 / 2 - 1 = 5, after the rows {0}, {1, 2} and {3, 4, 5}.
  return m + ((int64_t)t + 1) * (t + 2) / 2 - 1;
}

double *call_matrix_slot(Levelizer *lev, LevelizerMatrixSlot slot, double *(*fallback)(Levelizer *)) {
  return slot ? slot(lev) : fallback(lev);
}

// The factor with its leading p block inverted (the rows below keep the
// factor's values).
double *invert_factor_block(Levelizer *lev, const double *F, int32_t p, int32_t n) {
  int64_t size = packed_size(n);
  double *S = new_matrix(lev, size);
  double *work = new_matrix(lev, n);
  if (!S || (n > 0 && !work)) {
    free_pool_block(lev, S);
    free_pool_block(lev, work);
    return nullptr;
  }
  memcpy(S, F, 8 * (size_t)size);
  // Inverts the lower triangle in place, one pivot at a time: each pivot updates the rows below it
  // and then scales its own row and column. For the factor rows (2) and (6, 3), pivot 0 leaves 0.5
  // and 6 / 2 = 3, then pivot 1 turns the 3 into -3 / 3 = -1 and its diagonal into 1/3.
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j <= i; ++j) work[j] = at(S, i, j);
    double d = at(S, i, i);
    // A diagonal this small is not divided by. Clearing the column below it keeps the dependent
    // column out of the later rows.
    if (fabs(d) <= kPivotEps) {
      for (int32_t j = i + 1; j < p; ++j) at(S, j, i) = 0.0;
      continue;
    }
    // The column is saved undivided because the update below needs the old values, while the end
    // of the pass overwrites them with their quotients by d.
    for (int32_t j = i + 1; j < p; ++j) work[j] = at(S, j, i);
    for (int32_t m = 0; m < i; ++m)
      for (int32_t j = i + 1; j < p; ++j) at(S, j, m) -= (work[m] / d) * work[j];
    double *row = S + packed_index(i, 0);
    scale_vector(row, row, i, -1.0 / d);
    at(S, i, i) = 1.0 / d;
    for (int32_t j = i + 1; j < p; ++j) at(S, j, i) /= d;
  }
  free_pool_block(lev, work);
  return S;
}

// The sweep of the design pivots (kinds 1 and 12).
void *sweep(Levelizer *lev, int32_t kind) {
  LinearModelMethods &m = lev->methods;
  // This request may have to read all the rows, and that is what sets design_width, so p and n are
  // taken after it.
  auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  if (!X) return nullptr;
  int32_t p = m.design_width, r = m.response_count, n = p + r;
  int64_t size = packed_size(n);
  double *tolerance = work_array(p);
  double *work = work_array(n);
  char *status = static_cast<char *>(host_pool_alloc(host_general_pool(), (size_t)n + 1, 0x3006));
  if (!tolerance || !work || !status) {
    free_work(tolerance);
    free_work(work);
    free_work(status);
    if (!status) levlib_no_memory(n + 1);
    return nullptr;
  }
  // The tolerances are taken from the unswept diagonal before any pivot, since an in-place sweep
  // overwrites it. A diagonal of 1e6 gives 1.11e-3 and is capped at 1e-4. The optional floor is
  // applied after the cap and can therefore raise the tolerance above 1e-4.
  for (int32_t i = 0; i < p; ++i) {
    double t = at(X, i, i) * kPivotEps;
    if (t > 1e-4) t = 1e-4;
    if ((m.options & LMOPT_TOLERANCE_FLOOR) && t < m.tolerance_floor) t = m.tolerance_floor;
    tolerance[i] = t;
  }
  double *S;
  bool temporary = false;
  if (m.options & LMOPT_SWEEP_IN_PLACE) {
    // No second matrix is allocated: the entry is relabelled and the crossproducts are gone from
    // the cache. A later request for them, for example through get_response_sscp, reads the rows
    // again.
    S = X;
    for (MatrixCacheEntry *e = m.cache; e; e = e->next)
      if (e->kind == CACHE_CROSSPRODUCTS && e->data == X) {
        e->kind = CACHE_SWEPT;
        break;
      }
  } else {
    S = new_matrix(lev, size);
    if (S) {
      memcpy(S, X, 8 * (size_t)size);
      // A swept matrix can already be cached when the sweep record alone is missing. The sweep is
      // then repeated on a private copy to fill the record, and the copy is freed at the end.
      if (!find_entry(&m, CACHE_SWEPT)) {
        if (!append_entry(lev, CACHE_SWEPT, S)) {
          free_pool_block(lev, S);
          S = nullptr;
        }
      } else {
        temporary = true;
      }
    }
  }
  SweepRecord *record = nullptr;
  // The record is optional to the sweep. If it already exists or cannot be allocated, record stays
  // null, the pivots are still swept and the swept matrix is still returned.
  if (S && !find_entry(&m, CACHE_SWEEP_RECORD)) {
    // Entry (k, i) at k + i x column_count (k, i < p): room for a stride
    // of the larger of the column count and the order.
    int32_t stride = lev->design->column_count;
    int64_t room = ((int64_t)(stride > n ? stride : n) + 1) * n;
    record = static_cast<SweepRecord *>(host_pool_alloc(lev_pool(lev), sizeof(SweepRecord), 0x3006));
    if (record) {
      record->design = lev->design;
      record->tolerance = 1e-8;
      record->stride = stride;
      record->order = n;
      record->dependencies = new_matrix(lev, room);
      record->pivot_swept =
          n > 0 ? static_cast<int32_t *>(host_pool_alloc(lev_pool(lev), 4 * (size_t)n, 0x3006)) : nullptr;
    }
    if (!record || (n > 0 && (!record->dependencies || !record->pivot_swept)) ||
        !append_entry(lev, CACHE_SWEEP_RECORD, record)) {
      if (record) {
        free_pool_block(lev, record->dependencies);
        free_pool_block(lev, record->pivot_swept);
        free_pool_block(lev, record);
      } else {
        levlib_no_memory((int64_t)sizeof(SweepRecord));
      }
      record = nullptr;
    }
  }
  if (S) {
    // One status character per row, shared by all the pivot steps; '1' marks a pivot that has been
    // swept. It has to persist across the loop and so is set once, before the first pivot.
    memset(status, '0', (size_t)n);
    for (int32_t i = 0; i < p; ++i)
      if (after_sweep_step(S, i, n, status, work, tolerance[i], record) == 1 && record) record->pivot_swept[i] = 1;
  }
  free_work(tolerance);
  free_work(work);
  free_work(status);
  void *result = S;
  // The same sweep serves both kinds, and only the returned pointer differs. Without a swept
  // matrix or a record entry, a request for the record gets null.
  if (kind == CACHE_SWEEP_RECORD) {
    MatrixCacheEntry *e = find_entry(&m, CACHE_SWEEP_RECORD);
    result = S && e ? e->data : nullptr;
  }
  if (temporary) free_pool_block(lev, S);
  return result;
}

// Design column of effect i for the current row (first_column plus the
// row's combination), or -1 when the row has none in the effect.
int64_t effect_column(const DesignSpec *d, int32_t i) {
  const EffectSpec &ef = d->effects[i];
  // With no effect values at all, every effect reports -1. The callers test the column before they
  // touch effect_values, so that test also guards their null case.
  int32_t x = d->effect_values ? d->effect_values[i].combination : -1;
  if (x < 0 || x >= ef.column_count) return -1;
  return (int64_t)ef.first_column + x;
}

void add_effect_products(Levelizer *lev, LinearModelMethods *m, DesignSpec *d, double *A, double w, bool mapped) {
  // A row has at most one nonzero column per effect, so its products are added effect by effect
  // instead of over all p columns. With w = 2 and effect values 1.5 and 2, the element for that
  // pair of columns grows by 2 * 1.5 * 2 = 6.
  int32_t p = m->design_width, r = m->response_count;
  auto position = [&](int32_t i) -> int64_t {
    int64_t c = effect_column(d, i);
    // A map entry below zero drops the column: the callers skip negative positions, whether they
    // come from the map or from an effect without a column in this row.
    if (c < 0 || !mapped) return c;
    return m->column_map[c];
  };
  for (int32_t i = 0; i < d->effect_count; ++i) {
    int64_t ci = position(i);
    if (ci < 0) continue;
    double vi = d->effect_values[i].value;
    for (int32_t j = 0; j <= i; ++j) {
      int64_t cj = position(j);
      if (cj >= 0) at(A, ci, cj) += w * vi * d->effect_values[j].value;
    }
  }
  // The response rows follow the p design columns: first response by design, then the lower
  // triangle of response by response.
  const double *y = m->responses;
  for (int32_t t = 0; t < r; ++t) {
    int64_t rt = (int64_t)p + t;
    for (int32_t j = 0; j < d->effect_count; ++j) {
      int64_t cj = position(j);
      if (cj >= 0) at(A, rt, cj) += w * y[t] * d->effect_values[j].value;
    }
    for (int32_t u = 0; u <= t; ++u) at(A, rt, (int64_t)p + u) += w * y[t] * y[u];
  }
  // Counted once per row handled, even when its weight has been set to 0.
  lev->rows_used += 1;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Row readers

int32_t read_row_with_responses(Levelizer *lev, double *responses, void *) {
  int32_t status = read_design_row(lev, responses, nullptr, nullptr);
  // The row is accepted when none of the four bits of 0x27 is set; other bits do not reject it, so
  // a status of 8 still returns 1.
  return (status & 0x27) == 0;
}

int32_t read_row_with_weight(Levelizer *lev, double *weight, void *) {
  int32_t status = read_design_row(lev, nullptr, weight, nullptr);
  return (status & 0x27) == 0;
}

int32_t install_linear_model_methods(LinearModelMethods *m) {
  // The thunks wrap the same functions that get_cached_matrix falls back on when a slot is null.
  // The two reader slots are left as they are, and accumulate_crossproducts supplies defaults for
  // them.
  int32_t st = 0;
  m->crossproducts = reinterpret_cast<LevelizerMatrixSlot>(make_callback_thunk((void *)&accumulate_crossproducts, &st));
  m->factor = reinterpret_cast<LevelizerMatrixSlot>(make_callback_thunk((void *)&scaled_crossproduct_factor, &st));
  m->coefficients = reinterpret_cast<LevelizerMatrixSlot>(make_callback_thunk((void *)&get_swept_coefficients, &st));
  m->residual_sscp = reinterpret_cast<LevelizerMatrixSlot>(make_callback_thunk((void *)&get_residual_sscp, &st));
  m->response_sscp = reinterpret_cast<LevelizerMatrixSlot>(make_callback_thunk((void *)&get_response_sscp, &st));
  m->contrast = reinterpret_cast<LevelizerContrastSlot>(make_callback_thunk((void *)&sweep_results, &st));
  return 0;
}

// ---------------------------------------------------------------------------
// Crossproducts

void add_design_row_crossproducts(Levelizer *lev, LinearModelMethods *m, DesignSpec *d, double *row, double *A,
                                  double w) {
  int32_t p = d->column_count, r = m->response_count;
  // Builds the complete design row, zeros included, and the responses are put behind it so that a
  // single rank-one update of order p + r covers all three blocks.
  compute_design_row(lev, lev->row_values, lev->row_levels, row);
  for (int32_t t = 0; t < r; ++t) row[p + t] = m->responses[t];
  lev->rows_used += packed_rank_one_update(row, p + r, w, A);
}

void add_effect_row_crossproducts(Levelizer *lev, LinearModelMethods *m, DesignSpec *d, double *, double *A,
                                  double w) {
  add_effect_products(lev, m, d, A, w, false);
}

void add_mapped_effect_row_crossproducts(Levelizer *lev, LinearModelMethods *m, DesignSpec *d, double *, double *A,
                                         double w) {
  add_effect_products(lev, m, d, A, w, true);
}

double *accumulate_crossproducts(Levelizer *lev) {
  LinearModelMethods &m = lev->methods;
  DesignSpec *d = lev->design;
  int32_t r = m.response_count;
  // Coded designs and designs with terms can have several nonzero columns per effect, so they need
  // the complete row. The choice also decides whether the column map is used at all.
  bool full_rows = (d->flags & DESIGN_CODED) || d->term_count != 0;
  // p: the design columns, or the positions of a column map (consulted only
  // for rows of one column per effect).
  int32_t p = d->column_count;
  if (m.column_map && !full_rows) {
    // The width is the highest mapped position plus one. A map of {0, -1, 1, 1} over four columns
    // gives p = 2, and a map with no position from 0 up gives p = 0.
    p = 0;
    for (int32_t c = 0; c < d->column_count; ++c)
      if (m.column_map[c] + 1 > p) p = m.column_map[c] + 1;
  }
  // Stored before the rows are read, because the effect handlers take p from here to place the
  // response rows.
  m.design_width = p;
  int64_t n = (int64_t)p + r;
  if (too_large(n)) return nullptr;
  double *A = new_matrix(lev, packed_size(n));
  if (n > 0 && !A) return nullptr;
  double *row = nullptr;
  void (*handler)(Levelizer *, LinearModelMethods *, DesignSpec *, double *, double *, double) =
      full_rows ? add_design_row_crossproducts
                : m.column_map ? add_mapped_effect_row_crossproducts : add_effect_row_crossproducts;
  if (full_rows) {
    row = work_array((int64_t)d->column_count + r + 1);
    if (!row) return nullptr;
  }
  lev->rows_used = 0;
  LevelizerReaderSlot read_weight = m.read_weight ? m.read_weight : read_row_with_weight;
  LevelizerReaderSlot read_responses = m.read_responses ? m.read_responses : read_row_with_responses;
  // The rows may have been read before by another pass, so reading restarts from the first one.
  // The count of used rows is reset with it.
  lev->rewind(lev);
  while (!lev->read_status && lev->next_row(lev)) {
    double w = 1.0;
    if (!read_weight(lev, &w, m.weight_reader_data)) continue;
    // Written as a negated comparison so that a NaN weight becomes 0 too. The row is not skipped:
    // it still reaches the handler, with weight 0.
    if (!(w > m.weight_threshold)) w = 0.0;
    // Fills m.responses, which the handlers read, so it has to come before the handler call. A row
    // rejected by either reader adds nothing.
    if (!read_responses(lev, m.responses, m.response_reader_data)) continue;
    if (A) handler(lev, &m, d, row, A, w);
  }
  free_work(row);
  // A failed read (reported; the step ends) leaves no partial matrix.
  if (lev->read_status) return nullptr;
  return A;
}

double *scaled_crossproduct_factor(Levelizer *lev) {
  auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  if (!X) return nullptr;
  int32_t n = lev->methods.design_width + lev->methods.response_count;
  if (too_large(n)) return nullptr;
  double *F = new_matrix(lev, packed_size(n));
  if (!F) return nullptr;
  memcpy(F, X, 8 * (size_t)packed_size(n));
  // Rows are factored in increasing order, each building on those above it. The tolerance comes
  // from X because F is overwritten as the factor grows; unlike the sweep's tolerance it has no
  // cap.
  for (int32_t i = 0; i < n; ++i) cholesky_append_row(i, F, at(X, i, i) * kPivotEps);
  return F;
}

double *get_swept_coefficients(Levelizer *lev) {
  auto *S = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
  if (!S) return nullptr;
  int32_t p = lev->methods.design_width, r = lev->methods.response_count;
  // One row of p coefficients per response. With p = 3, the element for t = 1 and j = 2 is B[5]
  // and comes from row 4, column 2 of the swept matrix. With no responses or no design columns the
  // result is null.
  double *B = new_matrix(lev, (int64_t)r * p);
  for (int32_t t = 0; B && t < r; ++t)
    for (int32_t j = 0; j < p; ++j) B[(int64_t)t * p + j] = at(S, (int64_t)p + t, j);
  return B;
}

// The response block of a packed matrix of order p + r.
double *response_block(Levelizer *lev, const double *M) {
  int32_t p = lev->methods.design_width, r = lev->methods.response_count;
  double *R = new_matrix(lev, packed_size(r));
  // Shifts both indices by p: with p = 3, element (1, 0) of the result is element (4, 3) of M.
  for (int32_t i = 0; R && i < r; ++i)
    for (int32_t j = 0; j <= i; ++j) at(R, i, j) = at(const_cast<double *>(M), (int64_t)p + i, (int64_t)p + j);
  return R;
}

double *get_residual_sscp(Levelizer *lev) {
  auto *S = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
  return S ? response_block(lev, S) : nullptr;
}

double *get_response_sscp(Levelizer *lev) {
  // Needs the unswept matrix, because after the sweep the same block holds the residual values.
  auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  return X ? response_block(lev, X) : nullptr;
}

ContrastResult *sweep_results(Levelizer *lev, ContrastSpec *spec, int32_t j, const char *letters) {
  auto *result = static_cast<ContrastResult *>(host_pool_alloc(lev_pool(lev), sizeof(ContrastResult), 0x3006));
  if (!result) {
    levlib_no_memory((int64_t)sizeof(ContrastResult));
    return nullptr;
  }
  LinearModelMethods &m = lev->methods;
  int32_t r = m.response_count;
  // A negative j asks for all the responses at once, otherwise for response j alone.
  int32_t q = j < 0 ? r : 1;
  auto *S = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
  // An unusable request still returns the allocated result, so a non-null pointer alone does not
  // mean that anything was computed.
  if (!S || !spec || spec->contrast_rows <= 0 || !spec->coefficients || !letters) return result;
  if (j >= r) return result;
  int32_t k = spec->contrast_rows, p = m.design_width;
  const double *L = spec->coefficients;
  int64_t vsize = packed_size(k);
  double *V = work_array(vsize);
  // Shared by both quadratic forms, whose inner orders are p and k, and by the sweep of V of order
  // k, hence the larger of the two.
  double *work = work_array(p > k ? p : k);
  double *E = work_array((int64_t)k * q);
  char *status = static_cast<char *>(host_pool_alloc(host_general_pool(), (size_t)k + 1, 0x3006));
  double *tolerance = work_array(k);
  if (!V || !work || !E || !status || !tolerance) {
    if (!status) levlib_no_memory(k + 1);
    free_work(V);
    free_work(work);
    free_work(E);
    free_work(status);
    free_work(tolerance);
    return result;
  }
  // V = L S11 L', S11 the leading design block of the swept matrix.
  packed_quadratic_form(S, p, L, k, V, work, 0);
  // The covariance is copied in a first pass over the letters, because the sweep below overwrites
  // V. The rank and the hypothesis matrix need the swept V and wait for the second pass.
  for (const char *c = letters; *c; ++c) {
    if (*c == 'e') result->estimate_count = k * q;
    if (*c == 'v') {
      result->estimate_count = k * q;
      result->covariance = new_matrix(lev, vsize);
      if (result->covariance) memcpy(result->covariance, V, 8 * (size_t)vsize);
    }
  }
  // The sweep of V.  Its diagonal carries the sign of the swept design block
  // (negative under the host's sweep), so the tolerances come from the
  // diagonal's magnitude.
  for (int32_t i = 0; i < k; ++i) {
    double t = fabs(at(V, i, i)) * kPivotEps;
    tolerance[i] = t < 1e-4 ? t : 1e-4;
  }
  memset(status, '0', (size_t)k);
  // V is minus L (X'X)^-1 L', so sweeping it gives the positive inverse. With one column, X'X = 4
  // and L = 1, V is -0.25 and becomes 4; an estimate of 3 then gives a hypothesis sum of squares
  // of 3 * 4 * 3 = 36.
  for (int32_t i = 0; i < k; ++i) {
    host_sweep_pivot(V, i, k, status, work, tolerance[i]);
    // A contrast row that depends on earlier rows is not swept. Clearing it keeps it out of the
    // hypothesis matrix, and the rank leaves it out as well: two equal rows of L count as rank 1.
    if (status[i] != '1')
      for (int32_t c = 0; c < k; ++c) at(V, i, c) = 0.0;
  }
  // E: the contrast estimates per response.
  auto *B = static_cast<double *>(get_cached_matrix(lev, CACHE_COEFFICIENTS, j < 0 ? 0 : j));
  for (int32_t t = 0; t < q; ++t)
    for (int32_t c = 0; c < k; ++c)
      E[(int64_t)t * k + c] = B ? dot_product(L + (int64_t)c * p, B + (int64_t)t * p, p) : 0.0;
  for (const char *c = letters; *c; ++c) {
    if (*c == 'd') {
      result->rank = 0;
      for (int32_t i = 0; i < k; ++i) result->rank += status[i] == '1';
    }
    if (*c == 's') {
      result->hypothesis_sscp = new_matrix(lev, packed_size(q));
      if (result->hypothesis_sscp) packed_quadratic_form(V, k, E, q, result->hypothesis_sscp, work, 0);
    }
    if (*c == 'e') {
      result->estimate_count = k;
      result->estimates = new_matrix(lev, (int64_t)k * q);
      if (result->estimates) memcpy(result->estimates, E, 8 * (size_t)k * (size_t)q);
    }
  }
  free_work(V);
  free_work(work);
  free_work(E);
  free_work(status);
  free_work(tolerance);
  return result;
}

// ---------------------------------------------------------------------------
// The matrix cache

int32_t after_sweep_step(double *A, int32_t k, int32_t n, char *status, double *work, double tolerance,
                         SweepRecord *record) {
  host_sweep_pivot(A, k, n, status, work, tolerance);
  if (status[k] == '1') {
    if (record && record->dependencies) record->dependencies[k + (int64_t)k * record->stride] = 1.0;
    return 1;
  }
  if (record && record->dependencies)
    for (int32_t i = 0; i < k; ++i) {
      // For a pivot that was refused, the elements left of the diagonal are the coefficients of
      // column k on the earlier swept columns; a column equal to the sum of columns 0 and 1
      // records 1 and 1. They must be stored before the row is cleared below.
      double v = at(A, k, i);
      if (fabs(v) > tolerance) record->dependencies[k + (int64_t)i * record->stride] = v;
    }
  for (int32_t j = 0; j < n; ++j) at(A, k, j) = 0.0;
  return 0;
}

void *get_cached_matrix(Levelizer *lev, int32_t kind, ...) {
  LinearModelMethods &m = lev->methods;
  va_list ap;
  va_start(ap, kind);
  int32_t index = 0;
  // The trailing arguments depend on the kind, and nothing checks them. These four kinds read an
  // int32_t index, so each caller must pass one, with -1 for the whole matrix.
  if (kind == CACHE_COEFFICIENTS || kind == CACHE_RESIDUAL_SSCP || kind == CACHE_RESPONSE_SSCP ||
      kind == CACHE_MODEL_SSCP)
    index = va_arg(ap, int32_t);
  ContrastSpec *contrast = nullptr;
  int32_t response = 0;
  const char *letters = nullptr;
  if (kind == CACHE_CONTRAST) {
    contrast = va_arg(ap, ContrastSpec *);
    response = va_arg(ap, int32_t);
    letters = va_arg(ap, const char *);
  }
  int32_t set_kind = 0;
  void *set_data = nullptr;
  if (kind == CACHE_SET) {
    set_kind = va_arg(ap, int32_t);
    set_data = va_arg(ap, void *);
  }
  va_end(ap);
  int32_t p = m.design_width;
  switch (kind) {
    case CACHE_CROSSPRODUCTS:
    case CACHE_SWEPT:
    case CACHE_COEFFICIENTS:
    case CACHE_FACTOR:
    case CACHE_FACTOR_INVERSE:
    case CACHE_RESIDUAL_SSCP:
    case CACHE_RESPONSE_SSCP:
    case CACHE_MODEL_SSCP:
    case CACHE_SWEEP_RECORD: {
      if (MatrixCacheEntry *e = find_entry(&m, kind)) {
        // Returns a pointer into the cached block, so the caller must not free it. The range test
        // relies on the three sums-of-squares kinds having consecutive values.
        if (kind == CACHE_COEFFICIENTS || (kind >= CACHE_RESIDUAL_SSCP && kind <= CACHE_MODEL_SSCP))
          return element(kind, e->data, index, p);
        return e->data;
      }
      break;
    }
    case CACHE_CLEAR: {
      for (MatrixCacheEntry *e = m.cache; e;) {
        // The successor is read before the entry is freed.
        MatrixCacheEntry *next = e->next;
        free_entry_data(lev, e);
        free_pool_block(lev, e);
        e = next;
      }
      m.cache = nullptr;
      return nullptr;
    }
    case CACHE_CONTRAST:
      // Contrast results are not entered in the cache, so each request computes a new one and
      // CACHE_CLEAR does not release it.
      return m.contrast ? m.contrast(lev, contrast, response, letters)
                        : sweep_results(lev, contrast, response, letters);
    case CACHE_SET: {
      MatrixCacheEntry *e = find_entry(&m, set_kind);
      if (e) {
        // The cache takes ownership: replaced data is freed to the levelizer's pool, so whatever
        // is set must come from that pool. Setting the same pointer again must not free it, hence
        // the test.
        if (e->data != set_data) {
          free_entry_data(lev, e);
          e->data = set_data;
        }
      } else {
        append_entry(lev, set_kind, set_data);
      }
      return set_data;
    }
    default: return nullptr;
  }
  // Not cached yet.
  if (kind == CACHE_SWEPT || kind == CACHE_SWEEP_RECORD) return sweep(lev, kind);
  // The entry is added before its data exists. If the computation fails, the null stays cached,
  // and later requests return null without another attempt until the entry is cleared or set.
  MatrixCacheEntry *e = append_entry(lev, kind, nullptr);
  if (!e) return nullptr;
  void *data = nullptr;
  switch (kind) {
    case CACHE_CROSSPRODUCTS: data = call_matrix_slot(lev, m.crossproducts, accumulate_crossproducts); break;
    case CACHE_FACTOR: data = call_matrix_slot(lev, m.factor, scaled_crossproduct_factor); break;
    case CACHE_COEFFICIENTS: data = call_matrix_slot(lev, m.coefficients, get_swept_coefficients); break;
    case CACHE_RESIDUAL_SSCP: data = call_matrix_slot(lev, m.residual_sscp, get_residual_sscp); break;
    case CACHE_RESPONSE_SSCP: data = call_matrix_slot(lev, m.response_sscp, get_response_sscp); break;
    case CACHE_MODEL_SSCP: {
      auto *residual = static_cast<double *>(get_cached_matrix(lev, CACHE_RESIDUAL_SSCP, -1));
      auto *total = static_cast<double *>(get_cached_matrix(lev, CACHE_RESPONSE_SSCP, -1));
      int64_t size = packed_size(m.response_count);
      if (residual && total) {
        auto *model = new_matrix(lev, size);
        // Both matrices have the same packed layout, so they are subtracted element by element: a
        // total of 10 and a residual of 4 leave 6 for the model.
        for (int64_t i = 0; model && i < size; ++i) model[i] = total[i] - residual[i];
        data = model;
      }
      break;
    }
    case CACHE_FACTOR_INVERSE: {
      auto *F = static_cast<double *>(get_cached_matrix(lev, CACHE_FACTOR));
      if (F) data = invert_factor_block(lev, F, p, p + m.response_count);
      break;
    }
    default: break;
  }
  e->data = data;
  if (kind == CACHE_COEFFICIENTS || (kind >= CACHE_RESIDUAL_SSCP && kind <= CACHE_MODEL_SSCP))
    return element(kind, data, index, m.design_width);
  return data;
}

}  // extern "C"
