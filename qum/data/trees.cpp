// Balanced trees of the host (family 10) and the sweep operator (family 11).
//
// A node of host_tree_insert starts with three pointer-sized words: the left
// and right links and the balance; its key is key_length bytes at
// key_position, compared as unsigned bytes.  host_tree_to_list links the
// nodes in key order through their first word.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qum/data/avl.h"
#include "qum/runtime.h"

namespace qum {

namespace {

struct ThreeWord {
  static void *link(void *n, int dir) { return static_cast<void **>(n)[dir]; }
  static void set_link(void *n, int dir, void *c) { static_cast<void **>(n)[dir] = c; }
  static int balance(void *n) { return (int)reinterpret_cast<intptr_t>(static_cast<void **>(n)[2]); }
  static void set_balance(void *n, int b) { static_cast<void **>(n)[2] = reinterpret_cast<void *>((intptr_t)b); }
  static void init(void *n) {
    void **w = static_cast<void **>(n);
    w[0] = w[1] = w[2] = nullptr;
  }
};

struct ByteKey {
  int32_t length, position;
  int operator()(const void *a, const void *b) const {
    int c = std::memcmp(static_cast<const char *>(a) + position, static_cast<const char *>(b) + position,
                        (size_t)length);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
};

void *s_tree_insert(void **root, void *node, int32_t key_length, int32_t key_position) {
  if (!root || !node || key_length < 0 || key_position < 0) return nullptr;
  return data::avl_insert<ThreeWord>(root, node, ByteKey{key_length, key_position});
}

void s_tree_to_list(void **root) {
  if (!root || !*root) return;
  void *first = nullptr, *last = nullptr;
  data::avl_walk<ThreeWord>(*root, [&](void *n) {
    if (last) static_cast<void **>(last)[0] = n;
    else first = n;
    last = n;
  });
  static_cast<void **>(last)[0] = nullptr;
  *root = first;
}

// Sweeps pivot k of a packed symmetric matrix (lower triangle by rows):
// with d = a[k][k], a[k][k] becomes -1/d, the rest of row and column k is
// divided by d, and every other element a[i][j] loses a[i][k] a[k][j] / d.
// After the pivots of a crossproduct's design block are swept, that block
// holds minus the inverse, the response-by-design block the coefficients
// and the response block the residual sums of squares and crossproducts.
// A pivot whose |d| is not above the tolerance is singular: the matrix is
// left as it was and status[k] stays '0'; a swept pivot sets it to '1'.
int32_t s_sweep_pivot(double *a, int32_t k, int32_t n, char *status, double *work, double tolerance) {
  if (!a || !status || n < 1 || k < 0 || k >= n) return -1;
  auto at = [&](int32_t i, int32_t j) -> double & {
    if (i < j) std::swap(i, j);
    return a[(int64_t)i * (i + 1) / 2 + j];
  };
  double d = at(k, k);
  if (!(std::fabs(d) > tolerance) || !std::isfinite(d)) return 0;
  std::vector<double> own;
  if (!work) {
    own.resize((size_t)n);
    work = own.data();
  }
  for (int32_t j = 0; j < n; ++j) work[j] = at(k, j);
  for (int32_t i = 0; i < n; ++i) {
    if (i == k) continue;
    double f = work[i] / d;
    if (f == 0) continue;
    for (int32_t j = 0; j <= i; ++j) {
      if (j == k) continue;
      a[(int64_t)i * (i + 1) / 2 + j] -= f * work[j];
    }
  }
  for (int32_t j = 0; j < n; ++j)
    if (j != k) at(k, j) = work[j] / d;
  at(k, k) = -1.0 / d;
  status[k] = '1';
  return 1;
}

}  // namespace

void install_tree_services(HostServices &s) {
  s.host_tree_insert = s_tree_insert;
  s.host_tree_to_list = s_tree_to_list;
  s.host_sweep_pivot = s_sweep_pivot;
}

}  // namespace qum
