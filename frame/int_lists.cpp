#include "frame/int_lists.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "frame/trees.h"
#include "host/host_api.h"

namespace {

// One scratch node per value: a threaded-tree link and the key.
struct IntNode {
  ThreadedTreeNode link;
  int32_t key;
};
struct DoubleNode {
  ThreadedTreeNode link;
  double key;
};
static_assert(sizeof(IntNode) == 32 && sizeof(DoubleNode) == 32, "one scratch node per value is 32 bytes");

// A scratch block of `count` nodes from the task pool; null after message
// (625, 60).
void *scratch(int32_t count) {
  void *block = nullptr;
  if ((uint64_t)count <= (uint64_t)(INT64_MAX / 32))
    block = host_pool_alloc(host_task_pool(nullptr), 32 * (size_t)count, 0x3006);
  if (!block) host_issue_message(625, 60);
  return block;
}

void release(void *block) { host_pool_free(host_task_pool(nullptr), block, -1, 4); }

// Inserts the values into a tree, one node each; a repeat reuses its node.
// Returns the root; `firsts` (when given) receives the first occurrences in
// their order, and *distinct their number.
void *insert_ints(IntNode *nodes, const int32_t *values, int32_t count, int32_t *firsts, int32_t *distinct) {
  void *root = nullptr;
  int32_t next = 0;
  for (int32_t i = 0; i < count; ++i) {
    IntNode *node = &nodes[next];
    std::memset(node, 0, sizeof *node);
    node->key = values[i];
    if (tree_insert_int(&root, node, (int32_t)offsetof(IntNode, key)) == node) {
      if (firsts) firsts[next] = values[i];
      ++next;
    }
  }
  *distinct = next;
  return root;
}

}  // namespace

extern "C" {

int32_t remove_duplicate_ints(int32_t *values, int32_t count) {
  if (count <= 0 || !values) return 0;
  auto *nodes = static_cast<IntNode *>(scratch(count));
  if (!nodes) return -1;
  int32_t n = 0;
  // The first occurrences are written back in order: position next never
  // runs ahead of the value being read.
  insert_ints(nodes, values, count, values, &n);
  release(nodes);
  return n;
}

int32_t sort_unique_ints(int32_t *values, int32_t count) {
  if (count <= 0 || !values) return 0;
  auto *nodes = static_cast<IntNode *>(scratch(count));
  if (!nodes) return -1;
  int32_t n = 0;
  void *root = insert_ints(nodes, values, count, nullptr, &n);
  int32_t k = 0;
  for (void *p = tree_first(root); p && k < n; p = tree_next(p)) values[k++] = static_cast<IntNode *>(p)->key;
  release(nodes);
  return k;
}

int32_t sort_unique_percentiles(double *values, int32_t count) {
  if (count <= 0 || !values) return 0;
  auto *nodes = static_cast<DoubleNode *>(scratch(count));
  if (!nodes) return -1;
  // Not-a-numbers (missing values) have no order among numbers: they are
  // kept once, first, as missing values sort.
  bool missing = false;
  void *root = nullptr;
  int32_t next = 0;
  double missing_value = 0;
  for (int32_t i = 0; i < count; ++i) {
    double v = values[i];
    if (std::isnan(v)) {
      if (!missing) missing_value = v;
      missing = true;
      continue;
    }
    if (v > 1) v /= 100;
    DoubleNode *node = &nodes[next];
    std::memset(node, 0, sizeof *node);
    node->key = v;
    if (tree_insert_double(&root, node, (int32_t)offsetof(DoubleNode, key)) == node) ++next;
  }
  int32_t k = 0;
  if (missing) values[k++] = missing_value;
  for (void *p = tree_first(root); p; p = tree_next(p)) values[k++] = static_cast<DoubleNode *>(p)->key;
  release(nodes);
  return k;
}

int32_t c_string_length(const char *text) { return text ? (int32_t)std::strlen(text) : 0; }

}  // extern "C"
