// Threaded balanced trees and the ordered-tree builder and walker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "frame/trees.h"
#include "support/test_host.h"

namespace {

// The head is the first member, so a node and its head share one address. That is what lets the
// tests cast the void pointers the tree calls hand back straight to the node type.
struct IntNode {
  ThreadedTreeNode head;
  int32_t key;
};
struct DoubleNode {
  ThreadedTreeNode head;
  double key;
};
struct BytesNode {
  ThreadedTreeNode head;
  // Two raw bytes with no terminator, so the byte-key calls below are told the length 2
  // explicitly.
  char key[2];
};
// Byte offsets from the start of a node to its key. The tree calls take them because they see
// nodes only as untyped pointers.
const int32_t kIntOff = offsetof(IntNode, key);
const int32_t kDblOff = offsetof(DoubleNode, key);

// Collects the keys in ascending order by following successors until null. An empty tree gives an
// empty vector, since tree_first of null is null.
std::vector<int> walk(void *root) {
  std::vector<int> keys;
  for (void *n = tree_first(root); n; n = tree_next(n)) keys.push_back(static_cast<IntNode *>(n)->key);
  return keys;
}
std::vector<int> walk_back(void *root) {
  std::vector<int> keys;
  for (void *n = tree_last(root); n; n = tree_prev(n)) keys.push_back(static_cast<IntNode *>(n)->key);
  return keys;
}

// Checks heights, balances, the search order and every thread; returns the height.
int check(void *p, const void *lo, const void *hi) {
  auto *n = static_cast<IntNode *>(p);
  // A link is a child only if it is nonzero and its lowest bit is clear. With a node at 0x1000,
  // the link 0x1000 is a child and 0x1001 is a thread to that same node; node alignment keeps the
  // bit free.
  auto child = [](uint64_t l) -> IntNode * { return (l != 0 && !(l & 1)) ? reinterpret_cast<IntNode *>(l) : nullptr; };
  IntNode *l = child(n->head.left), *r = child(n->head.right);
  // Without a left child the link must be a thread to the in-order predecessor, which is lo. The
  // leftmost node has no predecessor and must hold the bare tag 1.
  if (!l) {
    EXPECT_EQ(n->head.left, lo ? (reinterpret_cast<uint64_t>(lo) | 1) : 1u);
  }
  if (!r) {
    EXPECT_EQ(n->head.right, hi ? (reinterpret_cast<uint64_t>(hi) | 1) : 1u);
  }
  // Going left makes n the successor bound, going right makes it the predecessor bound. The other
  // bound passes down unchanged, so each missing child is compared with its true neighbour in key
  // order.
  int hl = l ? check(l, lo, n) : 0, hr = r ? check(r, n, hi) : 0;
  if (l) {
    EXPECT_LT(l->key, n->key);
  }
  if (r) {
    EXPECT_GT(r->key, n->key);
  }
  // Balance is right height minus left height: a node with just a right leaf has 1 - 0 = 1.
  EXPECT_EQ(n->head.balance, hr - hl);
  return 1 + std::max(hl, hr);
}

TEST(ThreadedTrees, InsertDuplicatesAndWalk) {
  IntNode a{{}, 5}, b{{}, 3}, c{{}, 5};
  void *root = nullptr;
  EXPECT_EQ(tree_insert_int(&root, &a, kIntOff), &a);
  EXPECT_EQ(tree_insert_int(&root, &b, kIntOff), &b);
  // Key 5 is already held by a, so the insert returns a and leaves c unlinked. The walk that
  // follows therefore sees two keys, not three.
  EXPECT_EQ(tree_insert_int(&root, &c, kIntOff), &a);
  EXPECT_EQ(walk(root), (std::vector<int>{3, 5}));
  EXPECT_EQ(tree_prev(tree_first(root)), nullptr);
  EXPECT_EQ(tree_first(nullptr), nullptr);
  EXPECT_EQ(tree_last(nullptr), nullptr);
  EXPECT_EQ(tree_next(nullptr), nullptr);
  EXPECT_EQ(tree_prev(nullptr), nullptr);
}

TEST(ThreadedTrees, SingleAndDoubleRotations) {
  // Each order leans the tree by two at the third insert. 1,2,3 and 3,2,1 need a single rotation,
  // 3,1,2 and 1,3,2 a double one, and each must end with 2 on top and height 2.
  for (auto order : {std::vector<int>{1, 2, 3}, std::vector<int>{3, 1, 2}, std::vector<int>{3, 2, 1},
                     std::vector<int>{1, 3, 2}}) {
    IntNode n[3];
    void *root = nullptr;
    for (int i = 0; i < 3; ++i) {
      n[i].key = order[i];
      tree_insert_int(&root, &n[i], kIntOff);
    }
    EXPECT_EQ(static_cast<IntNode *>(root)->key, 2);
    EXPECT_EQ(check(root, nullptr, nullptr), 2);
  }
}

TEST(ThreadedTrees, RandomInsertsAndDeletesKeepBalanceAndThreads) {
  std::mt19937 gen(7);
  // Sized once and never grown, because the tree keeps pointers to these elements and a
  // reallocation would leave them dangling.
  std::vector<IntNode> nodes(600);
  void *root = nullptr;
  std::set<int> model;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // 600 draws from 400 possible keys guarantee at least 200 duplicates, so both outcomes of an
    // insert are met.
    nodes[i].key = (int)(gen() % 400);
    void *got = tree_insert_int(&root, &nodes[i], kIntOff);
    EXPECT_EQ(got == &nodes[i], model.insert(nodes[i].key).second);
  }
  check(root, nullptr, nullptr);
  EXPECT_EQ(walk(root), std::vector<int>(model.begin(), model.end()));
  for (int round = 0; round < 500; ++round) {
    // Keys 400 to 419 were never inserted, and deleted keys can be drawn again, so deletes of
    // absent keys are covered too.
    int32_t k = (int32_t)(gen() % 420);
    void *removed = tree_delete_int(&root, &k, kIntOff);
    EXPECT_EQ(removed != nullptr, model.erase(k) == 1) << k;
    if (removed) {
      // A removed node comes back with both links 0, which differs from the 1 that an end thread
      // holds inside a tree.
      EXPECT_EQ(static_cast<IntNode *>(removed)->head.left, 0u);
      EXPECT_EQ(static_cast<IntNode *>(removed)->head.right, 0u);
    }
    // The deletes may empty the tree, and check dereferences its argument at once.
    if (root) check(root, nullptr, nullptr);
  }
  EXPECT_EQ(walk(root), std::vector<int>(model.begin(), model.end()));
  std::vector<int> back(model.rbegin(), model.rend());
  EXPECT_EQ(walk_back(root), back);
  for (int k : model) EXPECT_NE(tree_find_int(root, &k, kIntOff), nullptr);
  int absent = 1000;
  EXPECT_EQ(tree_find_int(root, &absent, kIntOff), nullptr);
  // The flattened nodes are followed from the returned one with tree_next alone, which must still
  // give the full ascending order.
  void *first = tree_flatten(root);
  std::vector<int> flat;
  for (void *n = first; n; n = tree_next(n)) flat.push_back(static_cast<IntNode *>(n)->key);
  EXPECT_EQ(flat, std::vector<int>(model.begin(), model.end()));
}

TEST(ThreadedTrees, DeleteOnlyNodeAndAbsentKey) {
  IntNode a{{}, 4};
  void *root = nullptr;
  tree_insert_int(&root, &a, kIntOff);
  int32_t k = 9;
  EXPECT_EQ(tree_delete_int(&root, &k, kIntOff), nullptr);
  EXPECT_EQ(root, &a);
  k = 4;
  EXPECT_EQ(tree_delete_int(&root, &k, kIntOff), &a);
  EXPECT_EQ(root, nullptr);
}

TEST(ThreadedTrees, DoubleKeysFindNearest) {
  DoubleNode n[3] = {{{}, 1.0}, {{}, 2.0}, {{}, 3.0}};
  void *root = nullptr;
  for (auto &x : n) tree_insert_double(&root, &x, kDblOff);
  // An exact key wins. Otherwise the expected node is the last one a descent from root 2 meets:
  // 2.5 goes right to 3.0, 1.5 goes left to 1.0, and keys outside the range end at the nearest
  // extreme.
  struct Case { double key, expect; } cases[] = {{2.0, 2.0}, {0.5, 1.0}, {9, 3.0}, {2.5, 3.0}, {1.5, 1.0}};
  for (const Case &c : cases) {
    auto *got = static_cast<DoubleNode *>(tree_find_by_double_key(root, &c.key, kDblOff));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->key, c.expect) << c.key;
  }
  double absent = 2.5;
  // The exact search returns null for the same 2.5 that the nearest search answers with 3.0.
  EXPECT_EQ(tree_find_double(root, &absent, kDblOff), nullptr);
  EXPECT_EQ(tree_find_by_double_key(nullptr, &absent, kDblOff), nullptr);
  double two = 2.0;
  // Deletes the root while it has two children; the threads must then lead from 1.0 directly to
  // 3.0.
  EXPECT_EQ(tree_delete_double(&root, &two, kDblOff), &n[1]);
  EXPECT_EQ(static_cast<DoubleNode *>(tree_first(root))->key, 1.0);
  EXPECT_EQ(static_cast<DoubleNode *>(tree_next(tree_first(root)))->key, 3.0);
}

TEST(ThreadedTrees, ByteKeysCompareUnsigned) {
  // The byte 0xFF would be -1 as a signed char and sort first. Expecting c last, after AA, AB and
  // AC, fixes the comparison as unsigned.
  BytesNode a{{}, {'A', 'C'}}, b{{}, {'A', 'B'}}, c{{}, {'\xFF', 'A'}}, d{{}, {'\x41', 'A'}};
  void *root = nullptr;
  const int32_t off = offsetof(BytesNode, key);
  for (BytesNode *n : {&a, &b, &c, &d}) tree_insert_bytes(&root, n, off, 2);
  std::vector<BytesNode *> order;
  for (void *n = tree_first(root); n; n = tree_next(n)) order.push_back(static_cast<BytesNode *>(n));
  EXPECT_EQ(order, (std::vector<BytesNode *>{&d, &b, &a, &c}));
  EXPECT_EQ(tree_find_bytes(root, "AB", off, 2), &b);
  EXPECT_EQ(tree_delete_bytes(&root, "AC", off, 2), &a);
  EXPECT_EQ(tree_find_bytes(root, "AC", off, 2), nullptr);
}

// ------------------------------------------------------------ ordered trees

class OrderedTrees : public orv_test::HostTest {};

struct ZNode {
  ZTreeNode head;
  int32_t key;
};
const int32_t kZOff = offsetof(ZNode, key);

// The offset is applied to both arguments, so a search needs a whole probe node, not a bare key.
// Comparing instead of subtracting avoids overflow when the keys are far apart.
int32_t compare_ints(const void *a, const void *b, int32_t, int32_t off) {
  int32_t x, y;
  std::memcpy(&x, static_cast<const char *>(a) + off, 4);
  std::memcpy(&y, static_cast<const char *>(b) + off, 4);
  return x < y ? -1 : x > y ? 1 : 0;
}

// The same root is passed at each step, since the walk's position is kept between calls. Null ends
// the walk and leaves the tree ready for another.
std::vector<int> zwalk(void *root) {
  std::vector<int> keys;
  for (void *n = ZTREORD(root); n; n = ZTREORD(root)) keys.push_back(static_cast<ZNode *>(n)->key);
  return keys;
}

int zcheck(ZTreeNode *n) {
  if (!n) return 0;
  int hl = zcheck(n->left), hr = zcheck(n->right);
  EXPECT_EQ(n->balance, hr - hl);
  return 1 + std::max(hl, hr);
}

TEST_F(OrderedTrees, BuildRotationsAndDuplicates) {
  ZNode one{{}, 7};
  void *root = nullptr;
  // The first insert into an empty tree sets the root through the pointer.
  EXPECT_EQ(ztrebld(&root, &one, 4, kZOff, compare_ints), &one);
  EXPECT_EQ(root, &one);
  EXPECT_EQ(one.head.left, nullptr);
  EXPECT_EQ(one.head.balance, 0);
  for (auto order : {std::vector<int>{1, 2, 3}, std::vector<int>{3, 1, 2}}) {
    ZNode n[3];
    root = nullptr;
    for (int i = 0; i < 3; ++i) {
      n[i].key = order[i];
      ztrebld(&root, &n[i], 4, kZOff, compare_ints);
    }
    EXPECT_EQ(static_cast<ZNode *>(root)->key, 2);
    for (auto &x : n) EXPECT_EQ(x.head.balance, 0);
    ZNode dup{{}, 3};
    EXPECT_NE(ztrebld(&root, &dup, 4, kZOff, compare_ints), &dup);
    for (auto &x : n) EXPECT_EQ(x.head.balance, 0);
  }
}

TEST_F(OrderedTrees, RandomBuildFindAndWalk) {
  std::mt19937 gen(11);
  std::vector<ZNode> nodes(2000);
  void *root = nullptr;
  std::set<int> model;
  int i = 0;
  for (auto &n : nodes) {
    // Keeping the low byte leaves the other three bytes zero. Without that, 256 and 1 would be
    // stored on a little-endian machine as 00 01 and 01 00, and bytewise 256 would sort before 1.
    n.key = (int)(gen() % 5000);
    // Without a routine the key is compared as bytes: keep the two consistent.
    n.key = n.key & 0xFF;
    // Odd inserts use the routine and even ones the byte comparison, on one and the same tree.
    void *got = ztrebld(&root, &n, 4, kZOff, ++i % 2 ? compare_ints : nullptr);
    EXPECT_EQ(got == &n, model.insert(n.key).second);
  }
  zcheck(static_cast<ZTreeNode *>(root));
  EXPECT_EQ(zwalk(root), std::vector<int>(model.begin(), model.end()));
  EXPECT_EQ(zwalk(root), std::vector<int>(model.begin(), model.end()));  // a second walk at once
  ZNode probe{{}, *model.begin()};
  EXPECT_EQ(static_cast<ZNode *>(ztree_find(&root, &probe, 4, kZOff, compare_ints))->key, probe.key);
  probe.key = -1;
  EXPECT_EQ(ztree_find(&root, &probe, 4, kZOff, compare_ints), nullptr);
  void *empty = nullptr;
  EXPECT_EQ(ztree_find(&empty, &probe, 4, kZOff, compare_ints), nullptr);
  EXPECT_EQ(ZTREORD(nullptr), nullptr);
}

TEST_F(OrderedTrees, WalkRestoresRootAndCanEndEarly) {
  ZNode n[3] = {{{}, 2}, {{}, 1}, {{}, 3}};
  void *root = nullptr;
  for (auto &x : n) ztrebld(&root, &x, 4, kZOff, compare_ints);
  // Copied by value, because a walk overwrites the root's own left link and balance while it runs.
  ZTreeNode before = *static_cast<ZTreeNode *>(root);
  EXPECT_EQ(zwalk(root), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(static_cast<ZTreeNode *>(root)->left, before.left);
  EXPECT_EQ(static_cast<ZTreeNode *>(root)->balance, before.balance);
  EXPECT_EQ(static_cast<ZNode *>(ZTREORD(root))->key, 1);
  // One step into a walk the root's balance holds the mark. Stopping here without ztree_end_walk
  // would leave the root altered.
  EXPECT_EQ(static_cast<ZTreeNode *>(root)->balance, ZTREE_WALK_MARK);
  ztree_end_walk(root);
  EXPECT_EQ(static_cast<ZTreeNode *>(root)->left, before.left);
  EXPECT_EQ(static_cast<ZTreeNode *>(root)->balance, before.balance);
  ztree_end_walk(root);  // no walk: nothing changes
  EXPECT_EQ(static_cast<ZTreeNode *>(root)->left, before.left);
  ZNode single{{}, 9};
  void *r1 = nullptr;
  ztrebld(&r1, &single, 4, kZOff, compare_ints);
  EXPECT_EQ(ZTREORD(r1), &single);
  EXPECT_EQ(ZTREORD(r1), nullptr);
}

int g_calls = 0;
// Consistent during the descent, then claims equality while balances are set.
int32_t inconsistent(const void *a, const void *b, int32_t l, int32_t off) {
  ++g_calls;
  // Adding 9 to a tree of 5 and 8 takes two comparisons on the way down. The third comes while
  // balances are set, and its false equality must give null and a log message.
  if (g_calls > 2) return 0;
  return compare_ints(a, b, l, off);
}

TEST_F(OrderedTrees, InconsistentCompareIsReported) {
  ZNode n[3] = {{{}, 5}, {{}, 8}, {{}, 9}};
  void *root = nullptr;
  ztrebld(&root, &n[0], 4, kZOff, compare_ints);
  ztrebld(&root, &n[1], 4, kZOff, compare_ints);
  // The counter is global, so it is cleared just before the insert whose calls are counted.
  g_calls = 0;
  EXPECT_EQ(ztrebld(&root, &n[2], 4, kZOff, inconsistent), nullptr);
  EXPECT_NE(log_text().find("ztrebld: invalid compare"), std::string::npos);
}

}  // namespace
