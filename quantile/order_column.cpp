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

const OrderValue *ColumnReader::block(int64_t b, int64_t *n) {
  *n = std::min(page_, col_->count - b * page_);
  if (col_->pages) return col_->pages[b];
  if (b == buffered_) return buffer_.data();
  buffer_.resize((size_t)page_);
  int32_t st = host_utilfile_seek(col_->file, b * page_ * (int64_t)sizeof(OrderValue));
  if (st >= 0) st = host_utilfile_read(col_->file, buffer_.data(), *n * (int64_t)sizeof(OrderValue));
  if (st < 0) {
    buffered_ = -1;
    read_failed(ctx_, st);
    return nullptr;
  }
  buffered_ = b;
  return buffer_.data();
}

bool ColumnReader::open(ProcContext *ctx, const OrderColumn *column) {
  ctx_ = ctx;
  col_ = column;
  square_factor_ = 1;
  buffered_ = -1;
  page_ = (int64_t)1 << column->page_shift;
  blocks_ = (column->count + page_ - 1) / page_;
  first_.assign((size_t)blocks_, 0);
  cw_before_.assign((size_t)blocks_, SumParts{});
  csw_before_.assign((size_t)blocks_, 0);
  cw_first_.assign((size_t)blocks_, SumParts{});
  if (!running_sums(true)) return false;
  first_value = blocks_ > 0 ? first_[0] : 0;
  // Weights far from 1: their squares again, at the scale that keeps them
  // numbers (one more pass, for such a column alone).
  const int32_t k = quantile_square_scale(total_weight);
  if (k == 0) return true;
  square_factor_ = ldexp(1.0, k);
  return running_sums(false);
}

bool ColumnReader::running_sums(bool weights) {
  const double m = square_factor_;
  RunningSum cw;
  double csw = 0;
  for (int64_t b = 0; b < blocks_; ++b) {
    int64_t n = 0;
    const OrderValue *v = block(b, &n);
    if (!v) return false;
    csw_before_[(size_t)b] = csw;
    for (int64_t i = 0; i < n; ++i) {
      const double ws = v[i].weight * m;
      csw += ws * ws;
    }
    if (!weights) continue;
    first_[(size_t)b] = v[0].value;
    cw_before_[(size_t)b] = parts(cw);
    for (int64_t i = 0; i < n; ++i) {
      cw = plus(cw, v[i].weight);
      if (i == 0) cw_first_[(size_t)b] = parts(cw);
    }
    if (b == blocks_ - 1) last_value = v[n - 1].value;
  }
  if (weights) {
    total_ = cw;
    total_weight = cw.hi;
  }
  total_sq_weight = csw;
  if (blocks_ == 0) last_value = 0;
  return true;
}

const OrderValue *ColumnReader::entry(int64_t i) {
  int64_t n = 0;
  const OrderValue *v = block(i / page_, &n);
  return v ? v + i % page_ : nullptr;
}

int64_t ColumnReader::bound(double x, bool above) {
  // The first block whose first value is past x; the answer lies in the
  // block before it, or is that block's start.
  auto past = [&](double v) { return above ? v > x : v >= x; };
  const int64_t b = std::partition_point(first_.begin(), first_.end(), [&](double v) { return !past(v); }) - first_.begin();
  if (b == 0) return 0;
  int64_t n = 0;
  const OrderValue *v = block(b - 1, &n);
  if (!v) return -1;
  int64_t i = 0;
  while (i < n && !past(v[i].value)) ++i;
  return (b - 1) * page_ + i;
}

bool ColumnReader::sum_through(int64_t i, RunningSum *s) {
  const int64_t b = i / page_;
  int64_t n = 0;
  const OrderValue *v = block(b, &n);
  if (!v) return false;
  RunningSum a = stored(cw_before_[(size_t)b]);
  for (int64_t k = 0; k <= i - b * page_; ++k) a = plus(a, v[k].weight);
  *s = a;
  return true;
}

bool ColumnReader::sums_at_value(double y, double eps, double *cw, double *csw) {
  *cw = *csw = 0;
  auto in = [&](double v) { return v - y <= eps; };
  const int64_t b = std::partition_point(first_.begin(), first_.end(), in) - first_.begin();
  if (b == 0) return true;
  int64_t n = 0;
  const OrderValue *v = block(b - 1, &n);
  if (!v) return false;
  double a = cw_before_[(size_t)b - 1].hi, a2 = csw_before_[(size_t)b - 1];
  for (int64_t i = 0; i < n && in(v[i].value); ++i) {
    const double ws = v[i].weight * square_factor_;
    a += v[i].weight;
    a2 += ws * ws;
  }
  *cw = a;
  *csw = a2;
  return true;
}

bool ColumnReader::value_at_weight(const Target &T, double *value, int32_t *number, double *from) {
  double scale = 0;  // what an interpolation was formed from; 0: the value is a node's
  const bool ok = search_weight(T, value, number, &scale);
  if (from) *from = scale != 0 ? scale : fabs(*value);
  return ok;
}

bool ColumnReader::search_weight(const Target &T, double *value, int32_t *number, double *from) {
  *number = 0;
  *value = first_value;
  // The last value e whose running sum s_e is at most T.
  const int64_t b = std::partition_point(cw_first_.begin(), cw_first_.end(),
                                         [&](const SumParts &s) { return side(T, stored(s)) >= 0; }) -
                    cw_first_.begin();
  if (b == 0) return true;
  int64_t n = 0;
  const OrderValue *v = block(b - 1, &n);
  if (!v) return false;
  RunningSum s = stored(cw_before_[(size_t)b - 1]);
  int64_t e = -1;
  for (int64_t i = 0; i < n; ++i) {
    s = plus(s, v[i].weight);
    if (side(T, s) < 0) break;
    e = (b - 1) * page_ + i;
  }
  if (e < 0) return true;
  const OrderValue *pe = entry(e);
  if (!pe) return false;
  const double xe = pe->value;
  // The last node at or below T: e's own when e is its last copy, else the
  // node before it.
  double xJ = xe;
  RunningSum cwJ;
  const int64_t end_e = bound(xe, true) - 1;
  if (end_e < -1) return false;
  if (end_e != e) {
    const int64_t start = bound(xe, false);
    if (start < 0) return false;
    if (start == 0) return true;
    const OrderValue *pj = entry(start - 1);
    if (!pj) return false;
    xJ = pj->value;
    if (!sum_through(start - 1, &cwJ)) return false;
  } else if (!sum_through(e, &cwJ)) {
    return false;
  }
  // The next node, and the one after it when the two weigh nothing apart.
  auto next_node = [&](double x, double *xn, RunningSum *cwn) -> int {  // 1 found, 0 none, -1 failed
    const int64_t i = bound(x, true);
    if (i < 0) return -1;
    if (i >= col_->count) return 0;
    const OrderValue *p = entry(i);
    if (!p) return -1;
    *xn = p->value;
    const int64_t end = bound(*xn, true) - 1;
    if (end < -1) return -1;
    return sum_through(end, cwn) ? 1 : -1;
  };
  double xs = 0;
  RunningSum cws;
  int found = next_node(xJ, &xs, &cws);
  if (found < 0) return false;
  *value = xJ;
  if (found == 0) return true;
  const int32_t d = compare_sums(cws, cwJ);
  if (d < 0) {
    *number = 2160;
    return true;
  }
  if (d == 0) {
    double xu = 0;
    RunningSum cwu;
    found = next_node(xs, &xu, &cwu);
    if (found < 0) return false;
    *value = xs;
    if (found == 0) return true;
    const int32_t d2 = compare_sums(cwu, cws);
    if (d2 < 0) {
      *number = 2160;
      return true;
    }
    *value = d2 == 0 ? xu : xs;
    return true;
  }
  bool between = false;
  *value = value_at(T, xJ, cwJ, xs, cws, &between);
  if (between) *from = fmax(fabs(xJ), fabs(xs));
  return true;
}

bool cell_sums_at(ColumnReader &reader, const OrderColumn *selection, const double *y, const uint8_t *use,
                  int32_t count, const double *eps, CellSums *out) {
  const OrderColumn *col = selection;
  const size_t cells = col->cell_count;
  out->cw.assign((size_t)count * cells, 0);
  out->cw2.assign((size_t)count * cells, 0);
  out->S.assign(cells, 0);
  out->S2.assign(cells, 0);
  // The values y + eps in ascending order: a cell's sums at y[j] are its
  // running sums when the column passes y[j] + eps[j].
  std::vector<int32_t> order;
  for (int32_t j = 0; j < count; ++j)
    if (use[j]) order.push_back(j);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return y[a] + eps[a] < y[b] + eps[b]; });
  const double m = reader.square_factor();
  size_t t = 0;
  auto snapshot = [&](int32_t j) {
    std::copy(out->S.begin(), out->S.end(), out->cw.begin() + (size_t)j * cells);
    std::copy(out->S2.begin(), out->S2.end(), out->cw2.begin() + (size_t)j * cells);
  };
  for (int64_t b = 0; b < reader.block_count(); ++b) {
    int64_t n = 0;
    const OrderValue *v = reader.block(b, &n);
    if (!v) return false;
    for (int64_t i = 0; i < n; ++i) {
      while (t < order.size() && v[i].value - y[order[t]] > eps[order[t]]) snapshot(order[t++]);
      const uint32_t c = col->cell_of ? (v[i].cell < col->cell_count_all ? col->cell_of[v[i].cell] : UINT32_MAX) : 0;
      if (c >= cells) continue;
      const double ws = v[i].weight * m;
      out->S[c] += v[i].weight;
      out->S2[c] += ws * ws;
    }
  }
  while (t < order.size()) snapshot(order[t++]);
  return true;
}

}  // namespace orv_quant
