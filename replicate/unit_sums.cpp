// The components of a clustered design's units, dense, sparse or spilled.
#include "replicate/unit_sums.h"

#include <string.h>

#include <algorithm>

namespace orv_rep {

namespace {

// Bytes of the sparse table per entry: the entry, its share of the slots
// (kept at most half full) and the room the vectors take as they double.
constexpr int64_t kEntryBytes = 48;

inline size_t hash_of(int32_t u, int64_t c) {
  const uint64_t k = ((uint64_t)(uint32_t)u << 32) | (uint64_t)(uint32_t)c;
  return (size_t)((k * 0x9E3779B97F4A7C15ull) >> 17);
}

}  // namespace

void UnitSums::begin(int64_t M, int64_t dense_budget, int64_t sparse_budget) {
  *this = UnitSums();
  M_ = M;
  dense_budget_ = dense_budget;
  limit_ = (size_t)std::max<int64_t>(sparse_budget / kEntryBytes, 1);
}

int32_t UnitSums::add_unit() {
  ++units_;
  if (form_ != kDense || M_ == 0) return 0;
  const size_t need = (size_t)units_ * (size_t)M_;
  if ((int64_t)need * (int64_t)sizeof(double) <= dense_budget_) {
    // Doubling, but never past the budget.
    if (need > dense_.capacity())
      dense_.reserve(std::min(std::max(need, 2 * dense_.capacity()), (size_t)(dense_budget_ / (int64_t)sizeof(double))));
    dense_.resize(need, 0.0);
    return 0;
  }
  to_sparse();
  return entries_.size() > limit_ ? spill() : 0;
}

size_t UnitSums::find(int32_t u, int64_t c) {
  for (size_t s = hash_of(u, c) & mask_;; s = (s + 1) & mask_) {
    const int32_t at = slots_[s];
    if (at == 0) {
      entries_.push_back({u, (int32_t)c, 0.0});
      slots_[s] = (int32_t)entries_.size();
      if (entries_.size() * 2 > slots_.size()) grow();
      return entries_.size() - 1;
    }
    const Entry &e = entries_[(size_t)at - 1];
    if (e.unit == u && e.component == c) return (size_t)at - 1;
  }
}

void UnitSums::grow() {
  const size_t n = std::max<size_t>(slots_.size() * 2, 1 << 12);
  slots_.assign(n, 0);
  mask_ = n - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t s = hash_of(entries_[i].unit, entries_[i].component) & mask_;
    while (slots_[s] != 0) s = (s + 1) & mask_;
    slots_[s] = (int32_t)i + 1;
  }
}

// The dense rows so far become entries (their nonzero components, unit by
// unit), and the table's memory goes back.
void UnitSums::to_sparse() {
  form_ = kSparse;
  grow();
  const int32_t dense_units = (int32_t)(dense_.size() / (size_t)M_);
  for (int32_t u = 0; u < dense_units; ++u) {
    const double *r = row(u);
    for (int64_t c = 0; c < M_; ++c)
      if (r[c] != 0) entries_[find(u, c)].value = r[c];
  }
  std::vector<double>().swap(dense_);
}

// The sums so far to the file (each the first term of its component), then
// every later term.
int32_t UnitSums::spill() {
  terms_ = std::make_unique<UnitFile>();
  if (int32_t st = terms_->open(); st != 0) return st;
  form_ = kSpilled;
  for (const Entry &e : entries_)
    if (int32_t st = terms_->append(0, e.unit, &e.component, &e.value, 1); st != 0) return st;
  std::vector<Entry>().swap(entries_);
  std::vector<int32_t>().swap(slots_);
  return 0;
}

int32_t UnitSums::append_term(int32_t u, int64_t c, double v) {
  const int32_t comp = (int32_t)c;
  return terms_->append(0, u, &comp, &v, 1);
}

int32_t UnitSums::finish(const std::vector<int32_t> &rank, const std::vector<int32_t> &stratum,
                         std::vector<double> *dense, std::vector<int64_t> *ptr, std::vector<int32_t> *idx,
                         std::vector<double> *val, UnitFile *file) {
  const size_t U = (size_t)units_;
  if (form_ == kDense) {
    // The rows to their ranks in place, cycle by cycle.
    if (M_ > 0) {
      std::vector<int32_t> order(U);
      for (size_t u = 0; u < U; ++u) order[(size_t)rank[u]] = (int32_t)u;
      std::vector<uint8_t> done(U, 0);
      std::vector<double> held((size_t)M_);
      const size_t bytes = sizeof(double) * (size_t)M_;
      for (size_t s = 0; s < U; ++s) {
        if (done[s] || order[s] == (int32_t)s) continue;
        memcpy(held.data(), row((int32_t)s), bytes);
        size_t j = s;
        for (;;) {
          done[j] = 1;
          const size_t k = (size_t)order[j];
          if (k == s) {
            memcpy(row((int32_t)j), held.data(), bytes);
            break;
          }
          memcpy(row((int32_t)j), row((int32_t)k), bytes);
          j = k;
        }
      }
    }
    dense->swap(dense_);
    std::vector<double>().swap(dense_);
    return 0;
  }
  if (form_ == kSparse) {
    // By rank, each unit's entries in the order met.
    ptr->assign(U + 1, 0);
    for (const Entry &e : entries_) ++(*ptr)[(size_t)rank[(size_t)e.unit] + 1];
    for (size_t u = 0; u < U; ++u) (*ptr)[u + 1] += (*ptr)[u];
    std::vector<int32_t>().swap(slots_);
    idx->resize(entries_.size());
    val->resize(entries_.size());
    std::vector<int64_t> at(ptr->begin(), ptr->end() - 1);
    for (const Entry &e : entries_) {
      const int64_t p = at[(size_t)rank[(size_t)e.unit]]++;
      (*idx)[(size_t)p] = e.component;
      (*val)[(size_t)p] = e.value;
    }
    std::vector<Entry>().swap(entries_);
    return 0;
  }
  // Spilled: the terms ordered by rank (a unit's in the order written) and
  // folded unit by unit from zero.
  std::vector<int32_t> place(U);
  for (size_t r = 0; r < U; ++r) place[r] = (int32_t)r;
  if (int32_t st = terms_->order_by_unit(rank, place, nullptr); st != 0) return st;
  if (int32_t st = file->open(); st != 0) return st;
  std::vector<double> sum((size_t)M_, 0.0);
  std::vector<uint8_t> seen((size_t)M_, 0);
  std::vector<int32_t> touched, one_idx;
  std::vector<double> one_val;
  UnitFile::Cursor cursor(*terms_);
  UnitFile::Unit unit;
  int32_t got = cursor.next(unit);
  for (size_t r = 0; r < U; ++r) {
    one_idx.clear();
    one_val.clear();
    if (got > 0 && unit.unit == (int32_t)r) {
      touched.clear();
      for (size_t i = 0; i < unit.component.size(); ++i) {
        const int32_t c = unit.component[i];
        if (!seen[(size_t)c]) {
          seen[(size_t)c] = 1;
          touched.push_back(c);
        }
        sum[(size_t)c] += unit.value[i];
      }
      for (int32_t c : touched) {
        if (sum[(size_t)c] != 0) {
          one_idx.push_back(c);
          one_val.push_back(sum[(size_t)c]);
        }
        sum[(size_t)c] = 0;
        seen[(size_t)c] = 0;
      }
      got = cursor.next(unit);
    }
    if (got < 0) return -got;
    if (int32_t st = file->append(stratum[r], (int32_t)r, one_idx.data(), one_val.data(), (int64_t)one_idx.size());
        st != 0)
      return st;
  }
  if (got < 0) return -got;
  terms_.reset();
  return file->finish();
}

}  // namespace orv_rep
