/*
 * Keeps two kinds of height-balanced binary trees whose links and balance live inside the caller's
 * records. In the threaded kind an empty link holds the address of the in-order neighbour with its
 * low bit set, so step can walk both ways without a stack; insert, find and remove share
 * compare_key and record their path to rebalance upward. The ztree kind has plain null links and a
 * caller-supplied comparison. Its walk, ZTREORD, keeps its stack in a pool block hung on the root,
 * so the root is altered until the walk has ended.
 */
#include "frame/trees.h"

#include <cstring>

#include "host/host_api.h"

namespace {

// ---------------------------------------------------------------- threaded trees

using Node = ThreadedTreeNode;
// A thread with no address: the link before the first node and after the last.
const uint64_t kEnd = 1;

inline Node *N(void *p) { return static_cast<Node *>(p); }
// The low bit tells threads from children, so nodes must lie at even addresses. A link of 0 is no
// child either.
inline bool is_child(uint64_t link) { return link != 0 && (link & 1) == 0; }
inline Node *child(uint64_t link) { return reinterpret_cast<Node *>(link); }
inline uint64_t as_link(Node *n) { return reinterpret_cast<uint64_t>(n); }
inline uint64_t thread_to(Node *n) { return reinterpret_cast<uint64_t>(n) | 1; }
inline Node *thread_target(uint64_t link) { return link == kEnd ? nullptr : reinterpret_cast<Node *>(link & ~1ull); }
// dir is -1 for left and 1 for right, so -dir gives the mirror image and one routine serves both
// sides.
inline uint64_t &link_of(Node *n, int dir) { return dir < 0 ? n->left : n->right; }

enum KeyKind { kInt, kDouble, kBytes };
struct Key {
  KeyKind kind;
  int32_t offset;
  int32_t length;
  const void *value;
};

// <0 when the key sorts before the node's key.
int compare_key(const Key &k, const Node *n) {
  // The key is read at an offset inside the node and copied, as it may be unaligned. Double keys
  // must be ordinary numbers: a NaN would compare equal to any key.
  const unsigned char *nk = reinterpret_cast<const unsigned char *>(n) + k.offset;
  switch (k.kind) {
    case kInt: {
      int32_t a, b;
      std::memcpy(&a, k.value, 4);
      std::memcpy(&b, nk, 4);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    case kDouble: {
      double a, b;
      std::memcpy(&a, k.value, 8);
      std::memcpy(&b, nk, 8);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    case kBytes:
      return std::memcmp(k.value, nk, (size_t)k.length);
  }
  return 0;
}

// Rotations; dir is the side of the heavy child Q.  Empty links of the moved
// subtrees become threads to the node they now hang from.
Node *rotate_single(Node *a, int dir) {
  Node *q = child(link_of(a, dir));
  uint64_t inner = link_of(q, -dir);
  // After inserting 1, 2, 3 the node a is 1 and q is 2. The inner link of q is a thread back to 1,
  // not a subtree, so the right link of 1 becomes a thread to 2, its new neighbour.
  link_of(a, dir) = is_child(inner) ? inner : thread_to(q);
  link_of(q, -dir) = as_link(a);
  return q;
}

Node *rotate_double(Node *a, int dir) {
  Node *q = child(link_of(a, dir));
  Node *g = child(link_of(q, -dir));
  uint64_t g_q_side = link_of(g, dir), g_other = link_of(g, -dir);
  link_of(q, -dir) = is_child(g_q_side) ? g_q_side : thread_to(g);
  link_of(a, dir) = is_child(g_other) ? g_other : thread_to(g);
  link_of(g, dir) = as_link(q);
  link_of(g, -dir) = as_link(a);
  // g's two subtrees go to q and a. If g leaned towards dir, the shorter one went to a, which now
  // leans the other way, and q is even; the opposite lean mirrors this.
  int b = dir, gb = g->balance;
  a->balance = (int16_t)(gb == b ? -b : 0);
  q->balance = (int16_t)(gb == -b ? b : 0);
  g->balance = 0;
  return g;
}

void replace_in_parent(void **root, Node *parent, int dir, Node *old_node, Node *new_node) {
  if (!parent) *root = new_node;
  else link_of(parent, dir) = as_link(new_node);
  (void)old_node;
}

// Returns the node once linked, or the node that already holds an equal key; in that case the tree
// and the new node stay unchanged, so the caller must compare the result with its own node.
void *insert(void **root, Node *node, const Key &key) {
  if (!*root) {
    node->left = node->right = kEnd;
    node->balance = 0;
    *root = node;
    return node;
  }
  Node *path[TREE_PATH_LIMIT];
  int dirs[TREE_PATH_LIMIT];
  int depth = 0;
  Node *p = N(*root);
  for (;;) {
    int c = compare_key(key, p);
    if (c == 0) return p;
    if (depth == TREE_PATH_LIMIT) return nullptr;  // cannot happen for a tree that fits in memory
    int dir = c < 0 ? -1 : 1;
    path[depth] = p;
    dirs[depth] = dir;
    ++depth;
    uint64_t l = link_of(p, dir);
    if (!is_child(l)) break;
    p = child(l);
  }
  int dir = dirs[depth - 1];
  // The new leaf takes over the parent's thread on its outer side and points back at the parent on
  // the inner one. The parent's link must be read before it is overwritten below.
  link_of(node, dir) = link_of(p, dir);
  link_of(node, -dir) = thread_to(p);
  node->balance = 0;
  link_of(p, dir) = as_link(node);
  // Rebalance upward.
  Node *q = node;
  int k = depth - 1;
  for (;;) {
    Node *a = path[k];
    int side = dirs[k];  // q is a's child on this side
    (void)q;
    if (a->balance == 0) {
      // An even node now leans and its subtree is one level higher, so the climb goes on to its
      // parent.
      a->balance = (int16_t)side;
      if (k == 0) return node;
      q = a;
      --k;
      continue;
    }
    int b = a->balance;
    a->balance = 0;
    if (b != side) return node;  // grew on the lighter side
    Node *qn = child(link_of(a, side));
    Node *top;
    if (qn->balance == b) {
      top = rotate_single(a, side);
      qn->balance = 0;
    } else {
      top = rotate_double(a, side);
    }
    replace_in_parent(root, k > 0 ? path[k - 1] : nullptr, k > 0 ? dirs[k - 1] : 0, a, top);
    // A rotation gives the subtree back the height it had before the insertion, so nothing above
    // needs correcting.
    return node;
  }
}

// With nearest set, a miss returns the last node visited, which is the key's in-order neighbour on
// one side and not always the closest value: with 20 above 10 and 30, key 19 returns 10.
Node *find(Node *p, const Key &key, bool nearest) {
  Node *last = nullptr;
  while (p) {
    last = p;
    int c = compare_key(key, p);
    if (c == 0) return p;
    uint64_t l = link_of(p, c < 0 ? -1 : 1);
    p = is_child(l) ? child(l) : nullptr;
  }
  return nearest ? last : nullptr;
}

Node *extreme(Node *p, int dir) {
  if (!p) return nullptr;
  while (is_child(link_of(p, dir))) p = child(link_of(p, dir));
  return p;
}

// A thread leads straight to the neighbour. A child means that the neighbour is the node furthest
// back in that subtree, for example the leftmost node of the right subtree for the next one.
Node *step(Node *n, int dir) {
  if (!n) return nullptr;
  uint64_t l = link_of(n, dir);
  if (!is_child(l)) return thread_target(l);
  return extreme(child(l), -dir);
}

void *remove(void **root, const Key &key) {
  Node *path[TREE_PATH_LIMIT];
  int dirs[TREE_PATH_LIMIT];
  int depth = 0;
  Node *p = N(*root);
  Node *d = nullptr;
  while (p) {
    int c = compare_key(key, p);
    if (c == 0) {
      d = p;
      break;
    }
    // This and the later returns for a full path come before the first link is changed, so a
    // refusal leaves the tree whole.
    if (depth == TREE_PATH_LIMIT) return nullptr;
    int dir = c < 0 ? -1 : 1;
    path[depth] = p;
    dirs[depth] = dir;
    ++depth;
    uint64_t l = link_of(p, dir);
    p = is_child(l) ? child(l) : nullptr;
  }
  if (!d) return nullptr;
  Node *parent = depth ? path[depth - 1] : nullptr;
  int pdir = depth ? dirs[depth - 1] : 0;
  bool has_l = is_child(d->left), has_r = is_child(d->right);
  int d_index = depth;  // where d (or its replacement) sits in the path
  if (!has_l || !has_r) {
    Node *c = has_l ? child(d->left) : has_r ? child(d->right) : nullptr;
    if (c) {
      // The child (a leaf) takes d's thread on the side away from it.
      if (has_l) c->right = d->right;
      else c->left = d->left;
      replace_in_parent(root, parent, pdir, d, c);
    } else if (!parent) {
      *root = nullptr;
    } else {
      // The leaf's own thread on that side already names the parent's new neighbour, or kEnd.
      link_of(parent, pdir) = link_of(d, pdir);
    }
  } else {
    // Two children: the in-order predecessor replaces d when it leans left
    // or is balanced, else the successor.
    int side = d->balance > 0 ? 1 : -1;  // the subtree the replacement comes from
    if (depth + 1 >= TREE_PATH_LIMIT) return nullptr;
    path[depth] = d;  // replaced by r below
    dirs[depth] = side;
    ++depth;
    Node *rp = d;
    Node *r = child(link_of(d, side));
    while (is_child(link_of(r, -side))) {
      if (depth == TREE_PATH_LIMIT) return nullptr;
      path[depth] = r;
      dirs[depth] = -side;
      ++depth;
      rp = r;
      r = child(link_of(r, -side));
    }
    // The neighbour on the far side of d pointed at d by a thread.
    Node *far = extreme(child(link_of(d, -side)), side);
    // far is d's neighbour on the other side; without this its thread would still lead to the
    // removed node.
    link_of(far, side) = thread_to(r);
    uint64_t r_inner = link_of(r, side);  // r's child on the side towards d's subtree, or a thread
    if (rp == d) {
      link_of(r, side) = r_inner;  // keeps its own subtree
    } else {
      // r leaves its old place: its one child moves up to rp, or, if it has none, rp gets a thread
      // to r, now its neighbour.
      link_of(rp, -side) = is_child(r_inner) ? r_inner : thread_to(r);
      link_of(r, side) = link_of(d, side);
    }
    link_of(r, -side) = link_of(d, -side);
    r->balance = d->balance;
    replace_in_parent(root, parent, pdir, d, r);
    // r now sits where d was and has d's balance, so the correction below must work on r at this
    // level.
    path[d_index] = r;
  }
  // Correct balances upward from the parent of the removed position.
  for (int k = depth - 1; k >= 0; --k) {
    Node *a = path[k];
    int s = dirs[k];  // the shortened side of a
    // An even node now leans away from the shortened side but keeps its height, so the climb ends.
    if (a->balance == 0) {
      a->balance = (int16_t)-s;
      break;
    }
    // The taller side shrank, so the node is even but one level lower, and its parent must be
    // checked too.
    if (a->balance == s) {
      a->balance = 0;
      continue;
    }
    Node *q = child(link_of(a, -s));
    Node *top;
    bool stop = false;
    // With an even sibling the rotated subtree keeps its height and the loop stops; in the other
    // two cases it becomes lower and the loop goes on.
    if (q->balance == 0) {
      top = rotate_single(a, -s);
      a->balance = (int16_t)-s;
      q->balance = (int16_t)s;
      stop = true;
    } else if (q->balance == -s) {
      top = rotate_single(a, -s);
      a->balance = 0;
      q->balance = 0;
    } else {
      top = rotate_double(a, -s);
    }
    replace_in_parent(root, k > 0 ? path[k - 1] : nullptr, k > 0 ? dirs[k - 1] : 0, a, top);
    if (stop) break;
  }
  // Marks the node as unlinked: 0 is neither a child nor the end thread.
  d->left = d->right = 0;
  return d;
}

// ---------------------------------------------------------------- ordered trees

using ZNode = ZTreeNode;
inline ZNode *&zlink(ZNode *n, int dir) { return dir < 0 ? n->left : n->right; }

// A negative length compares doubles. Length 0 makes any two records equal, unlike in
// compare_record_keys, where it means an int32 key.
int32_t default_compare(const void *first, const void *second, int32_t key_length, int32_t key_offset) {
  const unsigned char *a = static_cast<const unsigned char *>(first) + key_offset;
  const unsigned char *b = static_cast<const unsigned char *>(second) + key_offset;
  if (key_length < 0) {
    double x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    double diff = x - y;
    return diff < 0 ? -1 : diff > 0 ? 1 : 0;
  }
  if (key_length == 0) return 0;
  return std::memcmp(a, b, (size_t)key_length);
}

}  // namespace

extern "C" {

// The key is taken from the node itself, so it must be filled in before the call and not change
// while the node is linked.
void *tree_insert_int(void **root, void *node, int32_t key_offset) {
  Key k{kInt, key_offset, 4, static_cast<char *>(node) + key_offset};
  return insert(root, N(node), k);
}
void *tree_insert_double(void **root, void *node, int32_t key_offset) {
  Key k{kDouble, key_offset, 8, static_cast<char *>(node) + key_offset};
  return insert(root, N(node), k);
}
void *tree_insert_bytes(void **root, void *node, int32_t key_offset, int32_t key_length) {
  Key k{kBytes, key_offset, key_length, static_cast<char *>(node) + key_offset};
  return insert(root, N(node), k);
}
void *tree_find_int(void *root, const int32_t *key, int32_t key_offset) {
  return find(N(root), Key{kInt, key_offset, 4, key}, false);
}
void *tree_find_double(void *root, const double *key, int32_t key_offset) {
  return find(N(root), Key{kDouble, key_offset, 8, key}, false);
}
void *tree_find_bytes(void *root, const void *key, int32_t key_offset, int32_t key_length) {
  return find(N(root), Key{kBytes, key_offset, key_length, key}, false);
}
void *tree_find_by_double_key(void *root, const double *key, int32_t key_offset) {
  return find(N(root), Key{kDouble, key_offset, 8, key}, true);
}
void *tree_delete_int(void **root, const int32_t *key, int32_t key_offset) {
  return remove(root, Key{kInt, key_offset, 4, key});
}
void *tree_delete_double(void **root, const double *key, int32_t key_offset) {
  return remove(root, Key{kDouble, key_offset, 8, key});
}
void *tree_delete_bytes(void **root, const void *key, int32_t key_offset, int32_t key_length) {
  return remove(root, Key{kBytes, key_offset, key_length, key});
}
void *tree_first(void *root) { return extreme(N(root), -1); }
void *tree_last(void *root) { return extreme(N(root), 1); }
void *tree_next(void *node) { return step(N(node), 1); }
void *tree_prev(void *node) { return step(N(node), -1); }

// Turns the tree into a list in place: next is fetched before n's links change, and afterwards the
// links are all threads. tree_next and tree_prev still work, but searches from the old root find
// no children.
void *tree_flatten(void *root) {
  Node *first = extreme(N(root), -1);
  Node *prev = nullptr;
  for (Node *n = first; n;) {
    Node *next = step(n, 1);
    n->left = prev ? thread_to(prev) : kEnd;
    if (prev) prev->right = thread_to(n);
    prev = n;
    n = next;
  }
  if (prev) prev->right = kEnd;
  return first;
}

// One pass down notes s, the lowest node on the path that leans, or the root if none does, and its
// parent t. The nodes between s and the new leaf are even, so they just take a lean, and a single
// rotation at s is enough. An equal key returns the existing node.
void *ztrebld(void **root, void *node_, int32_t key_length, int32_t key_offset, ZTreeCompare compare) {
  if (!compare) compare = default_compare;
  ZNode *node = static_cast<ZNode *>(node_);
  if (!*root) {
    node->left = node->right = nullptr;
    node->balance = 0;
    *root = node;
    return node;
  }
  ZNode *t = nullptr, *s = static_cast<ZNode *>(*root), *p = s, *parent = nullptr;
  for (;;) {
    int32_t c = compare(node, p, key_length, key_offset);
    if (c == 0) return p;
    int dir = c < 0 ? -1 : 1;
    ZNode *next = zlink(p, dir);
    if (!next) {
      zlink(p, dir) = node;
      break;
    }
    if (next->balance != 0) {
      t = p;
      s = next;
    }
    parent = p;
    p = next;
  }
  (void)parent;
  node->left = node->right = nullptr;
  node->balance = 0;
  int d = compare(node, s, key_length, key_offset) < 0 ? -1 : 1;
  ZNode *r = zlink(s, d);
  for (ZNode *q = r; q != node;) {
    int32_t c = compare(node, q, key_length, key_offset);
    // An equal result here contradicts the search above, so the comparison must give the same
    // answer for the same pair every time.
    if (c == 0) {
      host_internal_error("ztrebld: invalid compare");
      return nullptr;
    }
    int dir = c < 0 ? -1 : 1;
    q->balance = (int16_t)dir;
    q = zlink(q, dir);
  }
  // s can be even only if it is the root, so here the whole tree grew by one level.
  if (s->balance == 0) {
    s->balance = (int16_t)d;
    return node;
  }
  if (s->balance == -d) {
    s->balance = 0;
    return node;
  }
  s->balance = 0;
  ZNode *top;
  if (r->balance == d) {
    r->balance = 0;
    zlink(s, d) = zlink(r, -d);
    zlink(r, -d) = s;
    top = r;
  } else {
    r->balance = 0;
    // q rises above r and s and hands them its subtrees. For 3, 1, 2 inserted in that order, s is
    // 3, r is 1 and q is 2, which becomes the top.
    ZNode *q = zlink(r, -d);
    zlink(r, -d) = zlink(q, d);
    zlink(q, d) = r;
    zlink(s, d) = zlink(q, -d);
    zlink(q, -d) = s;
    if (q->balance == d) s->balance = (int16_t)-d;
    if (q->balance == -d) r->balance = (int16_t)d;
    q->balance = 0;
    top = q;
  }
  if (!t) *root = top;
  else if (t->right == s) t->right = top;
  else t->left = top;
  return node;
}

// The default comparison reads the key at key_offset in key_record too, so it must be laid out
// like a node.
void *ztree_find(void **root, const void *key_record, int32_t key_length, int32_t key_offset, ZTreeCompare compare) {
  if (!compare) compare = default_compare;
  ZNode *p = root ? static_cast<ZNode *>(*root) : nullptr;
  while (p) {
    int32_t c = compare(key_record, p, key_length, key_offset);
    if (c == 0) return p;
    p = c < 0 ? p->left : p->right;
  }
  return nullptr;
}

// Each call returns the next node in order, then null. For root 2 over 1 and 3, the first call
// stacks the walk record and 1 and returns 1; the second pops 1 and finds the record on top, which
// stands for 2; the third pops it and goes right to 3. Inserting or searching must wait until the
// walk ends.
void *ZTREORD(void *root_) {
  ZNode *root = static_cast<ZNode *>(root_);
  if (!root) return nullptr;
  ZTreeWalk *w;
  ZNode *start;
  if (root->balance != ZTREE_WALK_MARK) {
    w = static_cast<ZTreeWalk *>(host_pool_alloc(host_general_pool(), sizeof(ZTreeWalk), 0x2004));
    if (!w) return nullptr;
    w->saved_left = root->left;
    w->saved_right = root->right;
    w->saved_balance = root->balance;
    root->balance = ZTREE_WALK_MARK;
    root->left = reinterpret_cast<ZNode *>(w);
    w->stack[0] = nullptr;
    w->top = &w->stack[0];
    start = reinterpret_cast<ZNode *>(w);  // stands for the root: it holds the root's children
  } else {
    w = reinterpret_cast<ZTreeWalk *>(root->left);
    ZNode *n = *w->top;
    --w->top;
    start = n->right;
  }
  for (ZNode *n = start; n; n = n->left) {
    if (w->top == &w->stack[ZTREE_STACK_SLOTS - 1]) {
      host_internal_error("ZTREORD: overflow stack");
      // Emptying the stack makes the code below restore the root and end the walk with null.
      w->top = &w->stack[0];
      break;
    }
    *++w->top = n;
  }
  if (w->top != &w->stack[0]) {
    ZNode *n = *w->top;
    return n == reinterpret_cast<ZNode *>(w) ? root : n;
  }
  // The root's right link was not changed, so just these two fields are put back.
  root->balance = w->saved_balance;
  root->left = w->saved_left;
  host_pool_free(host_general_pool(), w, -1, 4);
  return nullptr;
}

// Must be called when a walk is left before its null result, or the root keeps its borrowed
// fields; with no walk open it does nothing.
void ztree_end_walk(void *root_) {
  ZNode *root = static_cast<ZNode *>(root_);
  if (!root || root->balance != ZTREE_WALK_MARK) return;
  ZTreeWalk *w = reinterpret_cast<ZTreeWalk *>(root->left);
  root->balance = w->saved_balance;
  root->left = w->saved_left;
  host_pool_free(host_general_pool(), w, -1, 4);
}

}  // extern "C"
