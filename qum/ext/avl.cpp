// The "zqeavl" extension: balanced trees of caller-owned nodes keyed by
// bytes, one double, or a tuple of 32-bit integers.  A node's first word is
// its left link, its second the right link with the balance in its three
// low bits (nodes are 8-byte aligned).
#include <cstdint>
#include <cstring>
#include <new>

#include "host/host_extensions.h"
#include "qum/areas.h"
#include "qum/guard.h"
#include "qum/data/avl.h"
#include "qum/data/values.h"

namespace qum {

namespace {

struct TwoWord {
  // The balance (from -2 while rebalancing to +2) is kept as balance + 2 in
  // the three low bits of the right link.
  static constexpr uintptr_t kMask = 7;
  static void *link(void *n, int dir) {
    uintptr_t w = reinterpret_cast<uintptr_t *>(n)[dir];
    return reinterpret_cast<void *>(dir ? w & ~kMask : w);
  }
  static void set_link(void *n, int dir, void *c) {
    uintptr_t *w = reinterpret_cast<uintptr_t *>(n);
    if (dir) w[1] = reinterpret_cast<uintptr_t>(c) | (w[1] & kMask);
    else w[0] = reinterpret_cast<uintptr_t>(c);
  }
  static int balance(void *n) { return (int)(reinterpret_cast<uintptr_t *>(n)[1] & kMask) - 2; }
  static void set_balance(void *n, int b) {
    uintptr_t *w = reinterpret_cast<uintptr_t *>(n);
    w[1] = (w[1] & ~kMask) | (uintptr_t)(b + 2);
  }
  static void init(void *n) {
    uintptr_t *w = reinterpret_cast<uintptr_t *>(n);
    w[0] = 0;
    w[1] = 2;  // balance 0
  }
};

struct TreeImpl {
  AvlTree tree;  // first: the record the module sees
};

// Compares two nodes, or a bare key (is_key) with a node.
struct KeyCompare {
  const AvlKeyDescription *d;
  const void *bare = nullptr;  // a key not inside a node
  const char *key_of(const void *p) const {
    return p == bare ? static_cast<const char *>(p) : static_cast<const char *>(p) + d->key_position;
  }
  int operator()(const void *a, const void *b) const {
    const char *ka = key_of(a), *kb = key_of(b);
    switch (d->key_kind) {
      case AVL_KEY_DOUBLE: {
        double x, y;
        std::memcpy(&x, ka, 8);
        std::memcpy(&y, kb, 8);
        return data::compare_numeric(x, y);
      }
      case AVL_KEY_INT32:
        for (int32_t i = 0; i < d->element_count; ++i) {
          int32_t x, y;
          std::memcpy(&x, ka + 4 * i, 4);
          std::memcpy(&y, kb + 4 * i, 4);
          if (x != y) return x < y ? -1 : 1;
        }
        return 0;
      default: {
        int c = std::memcmp(ka, kb, (size_t)d->element_count);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
    }
  }
};

void *t_insert(AvlTree *t, void **root, void *node) {
  if (!t || !node) return nullptr;
  if (!root) root = &t->root;
  return data::avl_insert<TwoWord>(root, node, KeyCompare{&t->key});
}

void *t_find(AvlTree *t, const void *key) {
  if (!t || !key) return nullptr;
  return data::avl_find<TwoWord>(t->root, key, KeyCompare{&t->key, key});
}

void *t_first(AvlTree *t, void **root) {
  if (!t) return nullptr;
  return data::avl_first<TwoWord>(root ? *root : t->root);
}

void *t_next(AvlTree *t, void *node) {
  if (!t || !node) return nullptr;
  return data::avl_next<TwoWord>(t->root, node, KeyCompare{&t->key});
}

void t_destroy(AvlTree *t) { delete reinterpret_cast<TreeImpl *>(t); }

const AvlTreeOps tree_ops = {guarded<t_insert>, guarded<t_find>, guarded<t_first>, guarded<t_next>,
                             guarded<t_destroy>};

AvlTree *create_tree(AvlExtension *, const AvlKeyDescription *key) {
  if (!key || key->element_count < 1 || key->key_position < 0) return nullptr;
  if (key->key_kind != AVL_KEY_BYTES && key->key_kind != AVL_KEY_DOUBLE && key->key_kind != AVL_KEY_INT32)
    return nullptr;
  if (key->key_kind == AVL_KEY_DOUBLE && key->element_count != 1) return nullptr;
  auto *impl = new (std::nothrow) TreeImpl{};
  if (!impl) return nullptr;
  impl->tree.ops = &tree_ops;
  impl->tree.key = *key;
  return &impl->tree;
}

const AvlExtensionOps extension_ops = {guarded<create_tree>};

int64_t no_release(HostObject *, void *, int32_t, int64_t, MethodArg *) { return 0; }

}  // namespace

void install_avl_extension(Runtime &rt) {
  rt.register_extension("zqeavl", [] {
    // One extension object for the process: it holds no state, so releasing it does nothing.
    static AvlExtension *ext = [] {
      auto *e = new AvlExtension{};
      e->object.cls = ClassBuilder("qum.zqeavl").release(no_release).build();
      e->ops = &extension_ops;
      return e;
    }();
    return &ext->object;
  });
}

}  // namespace qum
