// The associative array ("collection", "AssociativeArray"): a hash map from
// keys to values, both an integer, a list of integers or a text.  Every block
// comes from the pool given at creation (ARGKEY_POOL), so the array goes with
// that pool; without a pool it makes one of its own, destroyed on release.
//
//   creation: ARGKEY_KEY_LENGTH (the longest key in bytes; 0 = no limit),
//     ARGKEY_POOL, ARGKEY_K159 (initial buckets) and ARGKEY_K160 (expected
//     entries), both sizing hints
//   164 assoc_add (key, value): adds the entry; an existing key takes the new value
//   175 assoc_find (key, value out): 0 when found; 1 (not a failure) when the
//     key is absent, with an integer value element set to -1 and a list or
//     text element to length 0.  A list or text value is handed out as its
//     length and a pointer to the array's copy, valid while the array lives.
// Keys of different kinds never match: the integer 3 and the one-element
// list (3) are different keys.  A key is an integer (types 2, 3, 4), a list of
// 32-bit integers (types 23, 24: count and pointer) or a text (type 20, or a
// host string, type 66).
#include <cstring>
#include <new>
#include <string>

#include "frame/host_objects.h"
#include "qum/pool.h"
#include "qum/runtime.h"
#include "qum/summary/engine.h"

namespace qum::summary {

namespace {

enum Kind : uint8_t { K_INT = 1, K_LIST = 2, K_TEXT = 3 };
enum AssocStatus : int32_t { A_MISSING_ARG = 1, A_KEY_TYPE = 2, A_KEY_LENGTH = 3, A_NO_MEMORY = 4, A_VALUE_TYPE = 5 };
int32_t astatus(AssocStatus s) { return HOST_STATUS(kAssocGroup, s); }

struct AEntry {
  AEntry *next;
  uint64_t hash;
  uint8_t key_kind, val_kind;
  uint32_t key_len;  // bytes
  uint32_t val_len;  // elements (list) or bytes (text)
  int32_t val_int;
  char *key;
  void *val;
};

struct Assoc {
  HostObject head;
  HostPool *pool;
  bool own_pool;
  int32_t key_limit;
  AEntry **buckets;
  uint32_t nbuckets;
  uint32_t count;
};

struct KeyView {
  uint8_t kind;
  const char *bytes;
  uint32_t len;
  int32_t scalar;  // storage of an integer key
};

void *palloc(Assoc *a, size_t n) { return n ? host_pool_alloc(a->pool, n, 0) : nullptr; }

bool read_key(const MethodArg &m, KeyView *k) {
  switch (m.type) {
    case ARGTYPE_SHORT:
      k->scalar = m.value.s;
      break;
    case ARGTYPE_INT:
    case ARGTYPE_OPTION_INT:
      k->scalar = m.value.i;
      break;
    case ARGTYPE_INT_LIST:
    case ARGTYPE_INT_VECTOR:
      if (m.length && !m.address) return false;
      if (m.length > 0x3FFFFFFF) return false;
      k->kind = K_LIST;
      k->bytes = static_cast<const char *>(m.address);
      k->len = (uint32_t)m.length * 4;
      return true;
    case ARGTYPE_TEXT:
      if (m.length && !m.address) return false;
      if (m.length > 0x7FFFFFFF) return false;
      k->kind = K_TEXT;
      k->bytes = static_cast<const char *>(m.address);
      k->len = (uint32_t)m.length;
      return true;
    default:
      return false;
  }
  k->kind = K_INT;
  k->bytes = reinterpret_cast<const char *>(&k->scalar);
  k->len = 4;
  return true;
}

uint64_t key_hash(const KeyView &k) {
  uint64_t h = 1469598103934665603ull ^ k.kind;
  for (uint32_t i = 0; i < k.len; ++i) {
    h ^= (uint8_t)k.bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

AEntry *lookup(Assoc *a, const KeyView &k, uint64_t h) {
  for (AEntry *e = a->buckets[h & (a->nbuckets - 1)]; e; e = e->next)
    if (e->hash == h && e->key_kind == k.kind && e->key_len == k.len && std::memcmp(e->key, k.bytes, k.len) == 0)
      return e;
  return nullptr;
}

bool grow(Assoc *a) {
  uint32_t n = a->nbuckets * 2;
  auto **b = static_cast<AEntry **>(palloc(a, sizeof(AEntry *) * n));
  if (!b) return false;
  std::memset(b, 0, sizeof(AEntry *) * n);
  for (uint32_t i = 0; i < a->nbuckets; ++i)
    for (AEntry *e = a->buckets[i], *next; e; e = next) {
      next = e->next;
      e->next = b[e->hash & (n - 1)];
      b[e->hash & (n - 1)] = e;
    }
  host_pool_free(a->pool, a->buckets, -1, 4);
  a->buckets = b;
  a->nbuckets = n;
  return true;
}

// Stores the value of `m` in the entry (the old list or text is freed).
int32_t store_value(Assoc *a, AEntry *e, const MethodArg &m) {
  uint8_t kind;
  uint32_t len = 0;
  int32_t scalar = 0;
  const void *src = nullptr;
  size_t bytes = 0;
  switch (m.type) {
    case ARGTYPE_SHORT: kind = K_INT; scalar = m.value.s; break;
    case ARGTYPE_INT:
    case ARGTYPE_OPTION_INT: kind = K_INT; scalar = m.value.i; break;
    case ARGTYPE_INT_LIST:
    case ARGTYPE_INT_VECTOR:
      if ((m.length && !m.address) || m.length > 0x3FFFFFFF) return astatus(A_VALUE_TYPE);
      kind = K_LIST; len = (uint32_t)m.length; src = m.address; bytes = (size_t)len * 4;
      break;
    case ARGTYPE_TEXT:
      if ((m.length && !m.address) || m.length > 0x7FFFFFFF) return astatus(A_VALUE_TYPE);
      kind = K_TEXT; len = (uint32_t)m.length; src = m.address; bytes = len;
      break;
    case ARGTYPE_HOST_STRING: {
      std::string t = arg_text(m);
      void *copy = palloc(a, t.size());
      if (t.size() && !copy) return astatus(A_NO_MEMORY);
      if (t.size()) std::memcpy(copy, t.data(), t.size());
      host_pool_free(a->pool, e->val, -1, 4);
      e->val_kind = K_TEXT;
      e->val_len = (uint32_t)t.size();
      e->val = copy;
      return 0;
    }
    default:
      return astatus(A_VALUE_TYPE);
  }
  void *copy = nullptr;
  if (bytes) {
    copy = palloc(a, bytes);
    if (!copy) return astatus(A_NO_MEMORY);
    std::memcpy(copy, src, bytes);
  }
  host_pool_free(a->pool, e->val, -1, 4);
  e->val_kind = kind;
  e->val_len = len;
  e->val_int = scalar;
  e->val = copy;
  return 0;
}

int64_t m_add(HostObject *o, void *, int32_t, int64_t count, MethodArg *args) {
  auto *a = reinterpret_cast<Assoc *>(o);
  if (!args || count < 2) return astatus(A_MISSING_ARG);
  KeyView k{};
  std::string text;
  if (args[0].type == ARGTYPE_HOST_STRING) {
    text = arg_text(args[0]);
    k = KeyView{K_TEXT, text.data(), (uint32_t)text.size(), 0};
  } else if (!read_key(args[0], &k)) {
    return astatus(A_KEY_TYPE);
  }
  if (a->key_limit > 0 && k.len > (uint32_t)a->key_limit) return astatus(A_KEY_LENGTH);
  uint64_t h = key_hash(k);
  AEntry *e = lookup(a, k, h);
  if (!e) {
    if ((a->count + 1) > a->nbuckets && !grow(a)) return astatus(A_NO_MEMORY);
    e = static_cast<AEntry *>(palloc(a, sizeof(AEntry)));
    if (!e) return astatus(A_NO_MEMORY);
    *e = AEntry{};
    e->hash = h;
    e->key_kind = k.kind;
    e->key_len = k.len;
    e->key = static_cast<char *>(palloc(a, k.len));
    if (k.len && !e->key) return astatus(A_NO_MEMORY);
    if (k.len) std::memcpy(e->key, k.bytes, k.len);
    int32_t st = store_value(a, e, args[1]);
    if (st < 0) return st;
    e->next = a->buckets[h & (a->nbuckets - 1)];
    a->buckets[h & (a->nbuckets - 1)] = e;
    ++a->count;
    return 0;
  }
  return store_value(a, e, args[1]);
}

int64_t m_find(HostObject *o, void *, int32_t, int64_t count, MethodArg *args) {
  auto *a = reinterpret_cast<Assoc *>(o);
  if (!args || count < 2) return astatus(A_MISSING_ARG);
  KeyView k{};
  std::string text;
  if (args[0].type == ARGTYPE_HOST_STRING) {
    text = arg_text(args[0]);
    k = KeyView{K_TEXT, text.data(), (uint32_t)text.size(), 0};
  } else if (!read_key(args[0], &k)) {
    return astatus(A_KEY_TYPE);
  }
  MethodArg &v = args[1];
  AEntry *e = (a->key_limit > 0 && k.len > (uint32_t)a->key_limit) ? nullptr : lookup(a, k, key_hash(k));
  bool scalar_out = v.type == ARGTYPE_INT || v.type == ARGTYPE_OPTION_INT || v.type == ARGTYPE_SHORT;
  if (!e) {
    if (scalar_out) {
      if (v.type == ARGTYPE_SHORT) v.value.s = -1; else v.value.i = -1;
    } else {
      v.length = 0;
      v.address = nullptr;
    }
    return 1;
  }
  if (scalar_out) {
    if (e->val_kind != K_INT) return astatus(A_VALUE_TYPE);
    if (v.type == ARGTYPE_SHORT) v.value.s = (int16_t)e->val_int; else v.value.i = e->val_int;
    return 0;
  }
  if (v.type == ARGTYPE_INT_LIST || v.type == ARGTYPE_INT_VECTOR) {
    if (e->val_kind == K_INT) {
      // An integer value read as a list: a list of one.
      v.length = 1;
      v.address = &e->val_int;
      return 0;
    }
    if (e->val_kind != K_LIST) return astatus(A_VALUE_TYPE);
  } else if (v.type == ARGTYPE_TEXT) {
    if (e->val_kind != K_TEXT) return astatus(A_VALUE_TYPE);
  } else {
    return astatus(A_VALUE_TYPE);
  }
  v.length = e->val_len;
  v.address = e->val;
  return 0;
}

int64_t m_release(HostObject *o, void *, int32_t, int64_t, MethodArg *) {
  if (!o) return 0;
  auto *a = reinterpret_cast<Assoc *>(o);
  HostPool *pool = a->pool;
  if (a->own_pool) {
    pool->ops->destroy(pool);
    return 0;
  }
  for (uint32_t i = 0; i < a->nbuckets; ++i)
    for (AEntry *e = a->buckets[i], *next; e; e = next) {
      next = e->next;
      host_pool_free(pool, e->key, -1, 4);
      host_pool_free(pool, e->val, -1, 4);
      host_pool_free(pool, e, -1, 4);
    }
  host_pool_free(pool, a->buckets, -1, 4);
  host_pool_free(pool, a, -1, 4);
  return 0;
}

}  // namespace

const HostClass *assoc_class() {
  static const HostClass *c = ClassBuilder("collection.AssociativeArray")
                                  .method(assoc_add, m_add)
                                  .method(assoc_find, m_find)
                                  .release(m_release)
                                  .build();
  return c;
}

HostObject *create_assoc_array(MethodArg *args, int64_t count, int32_t *st) {
  HostPool *pool = nullptr;
  int32_t key_limit = 0, buckets = 0, expected = 0;
  for (int64_t i = 0; args && i < count; ++i) {
    const MethodArg &m = args[i];
    int32_t v = m.type == ARGTYPE_SHORT ? m.value.s : m.value.i;
    switch (m.key) {
      case ARGKEY_POOL: pool = static_cast<HostPool *>(m.value.p ? m.value.p : m.address); break;
      case ARGKEY_KEY_LENGTH: key_limit = v; break;
      case ARGKEY_K159: buckets = v; break;
      case ARGKEY_K160: expected = v; break;
      default: break;
    }
  }
  bool own = false;
  if (!pool) {
    pool = make_pool(nullptr, 4096);
    own = true;
  }
  if (!pool) {
    *st = astatus(A_NO_MEMORY);
    return nullptr;
  }
  auto *a = static_cast<Assoc *>(host_pool_alloc(pool, sizeof(Assoc), POOL_ZERO_FILL));
  uint32_t n = 16;
  uint32_t want = (uint32_t)std::max(std::max(buckets, expected), 0);
  while (n < want && n < (1u << 24)) n *= 2;
  AEntry **b = a ? static_cast<AEntry **>(host_pool_alloc(pool, sizeof(AEntry *) * n, POOL_ZERO_FILL)) : nullptr;
  if (!a || !b) {
    if (own) pool->ops->destroy(pool);
    *st = astatus(A_NO_MEMORY);
    return nullptr;
  }
  std::memset(b, 0, sizeof(AEntry *) * n);
  *a = Assoc{};
  a->head.cls = assoc_class();
  a->pool = pool;
  a->own_pool = own;
  a->key_limit = key_limit > 0 ? key_limit : 0;
  a->buckets = b;
  a->nbuckets = n;
  *st = 0;
  return &a->head;
}

}  // namespace qum::summary
