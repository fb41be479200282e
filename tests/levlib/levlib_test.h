// Helpers of the design-coding tests: the levelization test fixture and
// request builder, plus records built by hand for the routines that work on
// a single row.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing_values.h"
#include "frame/packed_matrix.h"
#include "frame/text_helpers.h"
#include "levelize/design_coding.h"
#include "levelize/levelize_test.h"

namespace levlib_test {

using lev_test::LevTest;
using lev_test::Request;

// A zero-filled record.
template <typename T>
T zeroed() {
  T t;
  std::memset(static_cast<void *>(&t), 0, sizeof t);
  return t;
}

// A class variable with L levels for routines that read only its level count,
// parameterization, reference and level values.
struct HandClass {
  VarDescriptor var = zeroed<VarDescriptor>();
  std::vector<RawLevel> raw;
  std::vector<std::string> texts;
  std::vector<char *> text_ptrs;
  ClassVarSpec spec = zeroed<ClassVarSpec>();
  HandClass(int32_t L, int32_t param, int32_t reference, bool numeric = false, std::vector<double> values = {}) {
    var.var_type = numeric ? VAR_TYPE_NUMERIC : VAR_TYPE_CHARACTER;
    raw.resize((size_t)L);
    for (int32_t j = 0; j < L; ++j) {
      std::memset(&raw[(size_t)j], 0, sizeof(RawLevel));
      raw[(size_t)j].value.number = j < (int32_t)values.size() ? values[(size_t)j] : j;
    }
    spec.var = &var;
    spec.level_count = L;
    spec.param = param;
    spec.reference = reference;
    spec.raw_levels = raw.data();
  }
};

// The values of a design row or vector as a std::vector.
inline std::vector<double> span(const double *x, int64_t n) { return std::vector<double>(x, x + n); }

// Element (i, j) of a packed lower triangle.
inline double packed(const double *A, int64_t i, int64_t j) { return A[packed_index(i, j)]; }

// A dense matrix, row-major.
struct Dense {
  int n;
  std::vector<double> a;
  explicit Dense(int n_) : n(n_), a((size_t)n_ * n_, 0.0) {}
  double &operator()(int i, int j) { return a[(size_t)i * n + j]; }
  double operator()(int i, int j) const { return a[(size_t)i * n + j]; }
};

// The inverse by Gauss-Jordan elimination with partial pivoting.
inline Dense inverse(Dense m) {
  int n = m.n;
  Dense inv(n);
  for (int i = 0; i < n; ++i) inv(i, i) = 1.0;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(m(r, c)) > std::fabs(m(p, c))) p = r;
    for (int k = 0; k < n; ++k) {
      std::swap(m(c, k), m(p, k));
      std::swap(inv(c, k), inv(p, k));
    }
    double d = m(c, c);
    for (int k = 0; k < n; ++k) {
      m(c, k) /= d;
      inv(c, k) /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      double f = m(r, c);
      for (int k = 0; k < n; ++k) {
        m(r, k) -= f * m(c, k);
        inv(r, k) -= f * inv(c, k);
      }
    }
  }
  return inv;
}

}  // namespace levlib_test
