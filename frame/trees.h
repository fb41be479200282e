// Intrusive balanced (AVL) trees over the caller's node records.
//
// Threaded trees: every node record begins with a ThreadedTreeNode; an empty
// child link holds a thread to the in-order neighbour (address | 1), or the
// value 1 at both ends, so that the trees are walked in order without a stack
// or parent links.  Keys are 32-bit integers, doubles or byte strings at a
// byte offset in the record.  No routine allocates or frees.
//
// Ordered trees (ztrebld, ztree_find, ZTREORD): plain child links, a compare
// routine of the caller, and a resumable in-order walk whose stack hangs on
// the root while the walk runs.
#ifndef ORV_FRAME_TREES_H
#define ORV_FRAME_TREES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ThreadedTreeNode {
  uint64_t left;    // child, thread (address | 1), 1 (no neighbour) or 0 (removed)
  uint64_t right;
  int16_t balance;  // -1 left higher, 0, +1 right higher
} ThreadedTreeNode;

// Deepest path the insert and delete keep (far beyond any AVL tree memory can hold).
#define TREE_PATH_LIMIT 90

// Inserts node (its key set); returns node, or the node already holding an
// equal key (the tree is then unchanged).  Null only if the path limit were
// ever reached.
void *tree_insert_int(void **root, void *node, int32_t key_offset);
void *tree_insert_double(void **root, void *node, int32_t key_offset);
void *tree_insert_bytes(void **root, void *node, int32_t key_offset, int32_t key_length);
void *tree_find_int(void *root, const int32_t *key, int32_t key_offset);
void *tree_find_double(void *root, const double *key, int32_t key_offset);
void *tree_find_bytes(void *root, const void *key, int32_t key_offset, int32_t key_length);
// The node with an equal key, or else the last node the descent visited.
void *tree_find_by_double_key(void *root, const double *key, int32_t key_offset);
// The removed node with both links null, or null when no node holds the key.
void *tree_delete_int(void **root, const int32_t *key, int32_t key_offset);
void *tree_delete_double(void **root, const double *key, int32_t key_offset);
void *tree_delete_bytes(void **root, const void *key, int32_t key_offset, int32_t key_length);
void *tree_first(void *root);
void *tree_last(void *root);
void *tree_next(void *node);
void *tree_prev(void *node);
// Turns every link into a thread (the nodes stay walkable in order) and
// returns the first node.
void *tree_flatten(void *root);

typedef struct ZTreeNode {
  struct ZTreeNode *left;
  struct ZTreeNode *right;
  int16_t balance;  // -1, 0, +1; ZTREE_WALK_MARK on the root of a tree being walked
} ZTreeNode;

#define ZTREE_WALK_MARK 17
#define ZTREE_STACK_SLOTS 961

typedef struct ZTreeWalk {
  ZTreeNode *saved_left;   // the root's children: the record stands for the root
  ZTreeNode *saved_right;
  int16_t saved_balance;
  ZTreeNode *stack[ZTREE_STACK_SLOTS];  // slot 0 is null and marks the bottom
  ZTreeNode **top;
} ZTreeWalk;

// compare(first, second, key length, key offset): <0, 0, >0.  The first
// argument is the record inserted or looked up.
typedef int32_t (*ZTreeCompare)(const void *first, const void *second, int32_t key_length, int32_t key_offset);

void *ztrebld(void **root, void *node, int32_t key_length, int32_t key_offset, ZTreeCompare compare);
void *ztree_find(void **root, const void *key_record, int32_t key_length, int32_t key_offset, ZTreeCompare compare);
void *ZTREORD(void *root);
void ztree_end_walk(void *root);

#ifdef __cplusplus
}
#endif

#endif
