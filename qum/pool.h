// Memory pools of the host: arena blocks for small requests, individually
// freeable blocks for large ones; destroying a pool frees everything in it,
// its child pools included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/host_types.h"

namespace qum {

class Pool : public HostPool {
 public:
  explicit Pool(Pool *parent = nullptr, size_t block_size = 64 * 1024, bool always_zero = false);
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  void *allocate(size_t bytes, bool zero);
  void release(void *block);
  // Frees every block but keeps the pool usable.
  void reset();

  size_t bytes_in_use() const { return in_use_; }
  static Pool *from(HostPool *p) { return static_cast<Pool *>(p); }

 private:
  void detach_child(Pool *child);

  Pool *parent_;
  std::vector<Pool *> children_;
  size_t block_size_;
  bool always_zero_;
  std::vector<char *> chunks_;
  char *cur_ = nullptr;
  size_t left_ = 0;
  std::unordered_map<void *, size_t> large_;  // individually freeable blocks
  size_t in_use_ = 0;
  std::mutex mu_;
};

// Creates a pool as a HostPool (the ops table routes to Pool).
HostPool *make_pool(Pool *parent, size_t block_size, bool always_zero = false);

}  // namespace qum
