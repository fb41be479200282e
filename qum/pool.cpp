/*
 * Hands out memory from pools that form a tree. A request takes the pool's lock and is either
 * carved off the current chunk or, when large, gets a heap block of its own, recorded in a map.
 * Only the recorded blocks can be given back singly; the rest stay until the pool is reset or
 * destroyed. Calls through the host's ops table reach the same methods by way of guarded wrappers.
 */
#include "qum/pool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qum/guard.h"
#include "qum/runtime.h"

namespace qum {

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kLargeThreshold = 8 * 1024;
static_assert(alignof(std::max_align_t) >= kAlign, "calloc blocks are aligned as the pool promises");

// Rounds up to a multiple of 16, so 17 becomes 32; this keeps every carved address aligned.
size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

void *op_alloc(HostPool *p, size_t bytes, uint32_t flags) {
  return Pool::from(p)->allocate(bytes, (flags & POOL_ZERO_FILL) != 0);
}
void op_free(HostPool *p, void *block, int64_t, int32_t) { Pool::from(p)->release(block); }
void op_destroy(HostPool *p) { delete Pool::from(p); }

const HostPoolOps pool_ops = {guarded<op_alloc>, guarded<op_free>, guarded<op_destroy>};

}  // namespace

Pool::Pool(Pool *parent, size_t block_size, bool always_zero)
    : parent_(parent), block_size_(block_size < 4096 ? 4096 : block_size), always_zero_(always_zero) {
  ops = &pool_ops;
  if (parent_) {
    std::lock_guard<std::mutex> g(parent_->mu_);
    parent_->children_.push_back(this);
  }
}

Pool::~Pool() {
  // Children first (they detach themselves from this pool).
  while (true) {
    Pool *c = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (children_.empty()) break;
      c = children_.back();
    }
    // Deleted with the lock released, because the child's destructor calls detach_child, which
    // locks this same mutex.
    delete c;
  }
  reset();
  if (parent_) parent_->detach_child(this);
}

void Pool::detach_child(Pool *child) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i] == child) {
      // The last child fills the gap, so the order of children is not kept.
      children_[i] = children_.back();
      children_.pop_back();
      break;
    }
}

void *Pool::allocate(size_t bytes, bool zero) {
  if (!Runtime::instance().allocation_allowed()) {
    Runtime::instance().note_failed_request((int64_t)bytes);
    return nullptr;
  }
  zero = zero || always_zero_;
  std::lock_guard<std::mutex> g(mu_);
  // A request for 0 bytes still takes 16. The threshold sees the rounded size: 8176 bytes stay
  // small, 8177 become 8192 and count as large.
  size_t n = round_up(bytes ? bytes : 1);
  if (n >= kLargeThreshold) {
    // A zero-filled large block from calloc: its fresh pages are zero
    // without being touched, and take no memory until they are written.
    void *p = zero ? std::calloc(1, n) : std::aligned_alloc(kAlign, n);
    if (!p) {
      Runtime::instance().note_failed_request((int64_t)bytes);
      return nullptr;
    }
    large_.emplace(p, n);
    in_use_ += n;
    return p;
  }
  if (n > left_) {
    // At least 32 KiB, so any small request fits a new chunk. The unused tail of the old one is
    // left until reset.
    size_t chunk = block_size_ < kLargeThreshold * 4 ? kLargeThreshold * 4 : block_size_;
    char *c = static_cast<char *>(std::malloc(chunk));
    if (!c) {
      Runtime::instance().note_failed_request((int64_t)bytes);
      return nullptr;
    }
    chunks_.push_back(c);
    cur_ = c;
    left_ = chunk;
  }
  void *p = cur_;
  cur_ += n;
  left_ -= n;
  in_use_ += n;
  if (zero) std::memset(p, 0, n);
  return p;
}

void Pool::release(void *block) {
  if (!block) return;
  std::lock_guard<std::mutex> g(mu_);
  // Only large blocks are given back one by one; arena blocks go with the pool.
  auto it = large_.find(block);
  if (it == large_.end()) return;
  in_use_ -= it->second;
  std::free(it->first);
  large_.erase(it);
}

void Pool::reset() {
  std::lock_guard<std::mutex> g(mu_);
  for (char *c : chunks_) std::free(c);
  chunks_.clear();
  cur_ = nullptr;
  left_ = 0;
  for (auto &kv : large_) std::free(kv.first);
  large_.clear();
  in_use_ = 0;
}

HostPool *make_pool(Pool *parent, size_t block_size, bool always_zero) {
  return new (std::nothrow) Pool(parent, block_size, always_zero);
}

}  // namespace qum
