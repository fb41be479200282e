// The "zqeaa" extension: associative arrays from fixed-length byte keys to
// fixed-size values (open addressing; values keep their address).
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/host_extensions.h"
#include "qum/areas.h"
#include "qum/guard.h"

namespace qum {

namespace {

struct ArrayImpl {
  AssocArray head{};  // first: the record the module sees
  int32_t value_size = 0, key_length = 0;
  std::vector<int64_t> slots;  // entry number + 1, 0 = empty
  // Entries in blocks that never move: key then value.
  std::vector<std::unique_ptr<char[]>> blocks;
  int64_t per_block = 1024;
  // Key and value bytes together, rounded up to a multiple of 8: a key of 5 and a value of 4 give
  // (5 + 4 + 7) / 8 * 8 = 16.
  int64_t entry_size = 0;
  char *entry(int64_t i) { return blocks[(size_t)(i / per_block)].get() + (i % per_block) * entry_size; }
};

// Mixes each byte in by xor, then multiply. The last shift folds high bits into the low ones,
// since the slot mask keeps only low bits.
uint64_t hash_bytes(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

// Valid only while head stays the first member, so that both addresses are the same.
ArrayImpl *impl(AssocArray *a) { return reinterpret_cast<ArrayImpl *>(a); }

// Linear probing from the key's hash. The slot count must be a nonzero power of two for the mask
// to work, and one slot must be empty for a missing key to end the loop. On -1, slot is that empty
// place, where a_add puts the new entry.
int64_t lookup(ArrayImpl *a, const void *key, size_t &slot) {
  size_t mask = a->slots.size() - 1;
  slot = (size_t)hash_bytes(key, (size_t)a->key_length) & mask;
  while (true) {
    int64_t e = a->slots[slot];
    if (e == 0) return -1;
    if (std::memcmp(a->entry(e - 1), key, (size_t)a->key_length) == 0) return e - 1;
    slot = (slot + 1) & mask;
  }
}

// Doubles the slots (64 at first) and refills them from the entries, which stay where they are.
// Stored keys are distinct, so no comparison is needed. If allocation fails, the old slots are
// swapped back and the array still works.
bool grow(ArrayImpl *a) {
  std::vector<int64_t> old;
  old.swap(a->slots);
  try {
    a->slots.assign(old.empty() ? 64 : old.size() * 2, 0);
  } catch (...) {
    a->slots.swap(old);
    return false;
  }
  for (int64_t i = 0; i < a->head.count; ++i) {
    size_t mask = a->slots.size() - 1;
    size_t s = (size_t)hash_bytes(a->entry(i), (size_t)a->key_length) & mask;
    while (a->slots[s]) s = (s + 1) & mask;
    a->slots[s] = i + 1;
  }
  return true;
}

int32_t a_add(AssocArray *array, const void *value, const void *key, int32_t key_length) {
  ArrayImpl *a = impl(array);
  if (!a || !key || !value || key_length != a->key_length) return HOSTST_FAILED;
  // Keeps the slots at most half full: with 64, a count of 32 gives 66 > 64 and grows to 128. This
  // comes before lookup because growing would make the found slot stale.
  if ((a->head.count + 1) * 2 > (int64_t)a->slots.size() && !grow(a)) return HOSTST_NULL_POINTER;
  size_t slot;
  int64_t e = lookup(a, key, slot);
  if (e >= 0) {
    // An existing key is overwritten in place, so a pointer from a_find sees the new value.
    std::memcpy(a->entry(e) + a->key_length, value, (size_t)a->value_size);
    return 0;
  }
  int64_t i = a->head.count;
  // Entries 0, 1024, 2048 and so on each start a new block.
  if (i % a->per_block == 0) {
    char *block = new (std::nothrow) char[(size_t)(a->per_block * a->entry_size)];
    if (!block) return HOSTST_NULL_POINTER;
    a->blocks.emplace_back(block);
  }
  char *p = a->entry(i);
  std::memcpy(p, key, (size_t)a->key_length);
  std::memcpy(p + a->key_length, value, (size_t)a->value_size);
  a->slots[slot] = i + 1;
  ++a->head.count;
  return 0;
}

int32_t a_find(AssocArray *array, const void *key, int32_t key_length, void **value) {
  ArrayImpl *a = impl(array);
  if (!a || !key || !value || key_length != a->key_length) return HOSTST_FAILED;
  *value = nullptr;
  // Before the first add there are no slots for lookup to probe.
  if (a->slots.empty()) return HOSTST_NV_NOT_FOUND;
  size_t slot;
  int64_t e = lookup(a, key, slot);
  if (e < 0) return HOSTST_NV_NOT_FOUND;
  *value = a->entry(e) + a->key_length;
  return 0;
}

// Frees the blocks too, so value pointers from a_find end here.
void a_release(AssocArray *array) { delete impl(array); }

const AssocArrayOps array_ops = {guarded<a_add>, guarded<a_find>, guarded<a_release>};

AssocArray *a_create(AssocExtension *, const AssocParams *p) {
  if (!p || p->value_size < 1 || p->key_length < 1) return nullptr;
  auto *a = new (std::nothrow) ArrayImpl{};
  if (!a) return nullptr;
  a->head.ops = &array_ops;
  a->value_size = p->value_size;
  a->key_length = p->key_length;
  // Values keep their natural alignment when the key length is a multiple of 8.
  a->entry_size = ((int64_t)p->key_length + p->value_size + 7) / 8 * 8;
  return &a->head;
}

const AssocExtensionOps extension_ops = {guarded<a_create>};

// The extension object is a shared static, so releasing it frees nothing.
int64_t no_release(HostObject *, void *, int32_t, int64_t, MethodArg *) { return 0; }

}  // namespace

void install_assoc_extension(Runtime &rt) {
  rt.register_extension("zqeaa", [] {
    static AssocExtension *ext = [] {
      auto *e = new AssocExtension{};
      e->object.cls = ClassBuilder("qum.zqeaa").release(no_release).build();
      e->ops = &extension_ops;
      return e;
    }();
    return &ext->object;
  });
}

}  // namespace qum
