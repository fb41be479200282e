// AVL trees over caller-owned nodes (internal): the host's balanced-tree
// services and the "zqeavl" extension share this code.  Links and balance
// live in the node's first words, as the Traits say.
#pragma once

#include <cstdint>
#include <vector>

namespace qum::data {

// Traits: static void *link(void *n, int dir); static void set_link(void *n, int dir, void *c);
//         static int balance(void *n); static void set_balance(void *n, int b); static void init(void *n);
// Compare: int operator()(const void *a, const void *b) over nodes (or a key laid out as a node).
template <class Traits, class Compare>
void *avl_insert(void **root, void *node, const Compare &cmp) {
  if (!*root) {
    Traits::init(node);
    *root = node;
    return node;
  }
  void *z = nullptr;  // parent of y
  int zdir = 0;
  void *y = *root;    // deepest node on the path with a nonzero balance
  void *q = nullptr, *p = *root;
  int dir = 0, qdir = 0;
  unsigned char da[128];
  int k = 0;
  while (p) {
    int c = cmp(node, p);
    if (c == 0) return p;
    if (Traits::balance(p) != 0) {
      z = q;
      zdir = qdir;
      y = p;
      k = 0;
    }
    dir = c > 0 ? 1 : 0;
    if (k < 128) da[k++] = (unsigned char)dir;
    q = p;
    qdir = dir;
    p = Traits::link(p, dir);
  }
  Traits::init(node);
  Traits::set_link(q, dir, node);
  k = 0;
  for (p = y; p != node; p = Traits::link(p, da[k]), ++k)
    Traits::set_balance(p, Traits::balance(p) + (da[k] ? 1 : -1));
  void *w;
  if (Traits::balance(y) == -2) {
    void *x = Traits::link(y, 0);
    if (Traits::balance(x) == -1) {
      w = x;
      Traits::set_link(y, 0, Traits::link(x, 1));
      Traits::set_link(x, 1, y);
      Traits::set_balance(x, 0);
      Traits::set_balance(y, 0);
    } else {
      w = Traits::link(x, 1);
      Traits::set_link(x, 1, Traits::link(w, 0));
      Traits::set_link(w, 0, x);
      Traits::set_link(y, 0, Traits::link(w, 1));
      Traits::set_link(w, 1, y);
      int bw = Traits::balance(w);
      Traits::set_balance(x, bw == 1 ? -1 : 0);
      Traits::set_balance(y, bw == -1 ? 1 : 0);
      Traits::set_balance(w, 0);
    }
  } else if (Traits::balance(y) == 2) {
    void *x = Traits::link(y, 1);
    if (Traits::balance(x) == 1) {
      w = x;
      Traits::set_link(y, 1, Traits::link(x, 0));
      Traits::set_link(x, 0, y);
      Traits::set_balance(x, 0);
      Traits::set_balance(y, 0);
    } else {
      w = Traits::link(x, 0);
      Traits::set_link(x, 0, Traits::link(w, 1));
      Traits::set_link(w, 1, x);
      Traits::set_link(y, 1, Traits::link(w, 0));
      Traits::set_link(w, 0, y);
      int bw = Traits::balance(w);
      Traits::set_balance(x, bw == -1 ? 1 : 0);
      Traits::set_balance(y, bw == 1 ? -1 : 0);
      Traits::set_balance(w, 0);
    }
  } else {
    return node;
  }
  if (z) Traits::set_link(z, zdir, w);
  else *root = w;
  return node;
}

template <class Traits, class Compare>
void *avl_find(void *root, const void *key, const Compare &cmp) {
  void *p = root;
  while (p) {
    int c = cmp(key, p);
    if (c == 0) return p;
    p = Traits::link(p, c > 0 ? 1 : 0);
  }
  return nullptr;
}

template <class Traits>
void *avl_first(void *root) {
  void *p = root;
  if (!p) return nullptr;
  while (Traits::link(p, 0)) p = Traits::link(p, 0);
  return p;
}

// The in-order successor of a node of the tree (found from the root, so the
// nodes need no parent links).
template <class Traits, class Compare>
void *avl_next(void *root, const void *node, const Compare &cmp) {
  void *succ = nullptr, *p = root;
  while (p) {
    if (cmp(node, p) < 0) {
      succ = p;
      p = Traits::link(p, 0);
    } else {
      p = Traits::link(p, 1);
    }
  }
  return succ;
}

// Calls f(node) for every node in key order (an explicit stack: no recursion).
template <class Traits, class F>
void avl_walk(void *root, F f) {
  std::vector<void *> stack;
  void *p = root;
  while (p || !stack.empty()) {
    while (p) {
      stack.push_back(p);
      p = Traits::link(p, 0);
    }
    p = stack.back();
    stack.pop_back();
    void *right = Traits::link(p, 1);
    f(p);
    p = right;
  }
}

}  // namespace qum::data
