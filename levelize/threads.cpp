// The threaded passes of levelization: level collection and the count of
// observed level combinations.
//
// The calling thread stays the only reader of the data source: it reads the
// rows, decides which count, and hands blocks of rows to worker threads,
// which keep trees of their own; the calling thread merges the workers'
// trees when every block is consumed.  A block belongs to its worker while
// the worker's block_ready is posted; the worker resets block_ready and
// posts block_free when it has consumed the block.  The reading thread and
// the teardown wait on the host's events; nothing is locked.
//
// A worker failure (memory, or the host stopping the thread) ends the
// threaded pass; the pass then runs again on the calling thread, so that its
// results are those of a pass that never used threads.
#include <string.h>

#include "frame/kernel_wrappers.h"
#include "frame/missing_values.h"
#include "frame/text_helpers.h"
#include "frame/thread_options.h"
#include "levelize/levelize_internal.h"

namespace {

constexpr int32_t kTextBlockNodes = 50;
constexpr int32_t kCacheBlockNodes = 25;
constexpr int32_t kComboChunkNodes = 50;
// The first 16 bytes of a combination node are left to the tree, bytes 16 to 23 hold a pointer to
// the key, and the key's integers follow from byte 24.
constexpr int32_t kComboKeyOffset = 24;

// Rounds up to a multiple of 8, so that whatever follows starts aligned: 16 stays 16, 21 becomes
// 24.
int32_t round8(int64_t n) { return (int32_t)((n + 7) & ~(int64_t)7); }

// Callers take a null return as out of memory, so a request for zero bytes reads as a failure too;
// sizes that may be zero need a byte added or a test of their own. The setup code tests pointers
// in this memory before it has written them (next_node the block pointers, make_events the event
// slots), so it relies on them starting out null.
void *kernel_take(HostPool *pool, size_t bytes) {
  if (!pool || bytes == 0) return nullptr;
  return pool->ops->alloc(pool, bytes, 0x80000000u);
}

void destroy_kernel_pool(HostPool *&pool) {
  if (pool) pool->ops->destroy(pool);
  pool = nullptr;
}

// Tests without waiting. Only the low byte of the host's answer counts, and a null event reads as
// not posted. When status is given it receives the value the event was posted with, which is how a
// worker's failure status reaches note_worker_failure.
bool posted(HostEvent *e, int32_t *status = nullptr) { return e && (e->ops->test(e, status) & 0xFF) != 0; }

void reset_if_posted(HostEvent *e) {
  if (posted(e)) e->ops->reset(e);
}

void release_event(HostEvent *&e) {
  if (e) e->ops->release(e);
  e = nullptr;
}

// The nodes are not the tree's own: they lie in blocks of a separate pool. The root is cleared
// first so that the destroy call has no nodes to visit, and callers destroy the tree before the
// pool its nodes came from. The pointer is nulled, which makes a second call do nothing.
void destroy_tree(AvlTree *&tree) {
  if (!tree) return;
  if (tree->attached) {
    tree->attached->ops->reset(tree->attached, 1, 1);
    tree->root = nullptr;
    tree->attached->ops->release(tree->attached);
  }
  tree->root = nullptr;
  tree->ops->destroy(tree);
  tree = nullptr;
}

bool keep_missing(const DesignSpec *spec) { return (spec->flags5 & DESIGN5_KEEP_MISSING) != 0; }

// A node of a block of nodes: a new block of `capacity` nodes from the pool
// when the current one is full (*used nodes hold keys).  Null when memory ran out.
char *next_node(char **block, int32_t *used, int32_t capacity, int32_t size, HostPool *pool) {
  // The slot is only lent: it becomes the caller's when the caller raises *used. A caller whose
  // insert finds a duplicate leaves *used alone and gets the same slot next time. With capacity 50
  // and *used 49 the last slot is returned; once *used is 50 the next call takes a new block and
  // restarts at 0. The full block is not freed, since tree nodes still lie in it; it goes with its
  // pool.
  if (!*block || *used >= capacity) {
    *block = static_cast<char *>(kernel_take(pool, (size_t)capacity * (size_t)size));
    if (!*block) return nullptr;
    *used = 0;
  }
  return *block + (int64_t)(*used) * size;
}

bool make_events(ThreadWork &w) {
  static const uint8_t attributes[32] = {0};
  HostEvent **slots[5] = {&w.block_ready, &w.worker_failed, &w.thread_done, &w.stop_request, &w.block_free};
  for (HostEvent **e : slots) {
    // An event that already exists is kept, so the call can be repeated on a partly filled record.
    // After a failure the events made so far stay in their slots, where stop_workers releases
    // them.
    if (!*e) *e = kernel_create_event(host_kernel, attributes, 0, 0);
    if (!*e) return false;
  }
  return true;
}

bool start_worker(LevelizeThreads *t, int32_t i, int64_t (*routine)(void *)) {
  ThreadWork &w = t->work[i];
  ThreadStart start;
  memset(&start, 0, sizeof start);
  start.routine = routine;
  // The worker keeps this address for its whole life, so the work array must neither move nor be
  // freed before the thread has ended.
  start.argument = &w;
  start.done_event = w.thread_done;
  start.word = 0x80000000u;
  w.thread = kernel_start_thread(host_kernel, &start, 0, 0);
  t->threads[i] = w.thread;
  return w.thread != nullptr;
}

void note_worker_failure(LevelizeThreads *t, int32_t worker);

// Stops every worker that was started and releases its events and thread.
// A worker's failure event found posted gives message 174/66 once; the
// failure code (43 or more) its own message; either raises the design's
// status to at least 1012.
void stop_workers(LevelizeThreads *t, DesignSpec *spec) {
  bool reported = false;
  // The tests for null and for the count let this run on a record whose setup stopped half way, or
  // that was torn down before.
  for (int32_t i = 0; t->work && i < t->work_count; ++i) {
    ThreadWork &w = t->work[i];
    if (w.thread) {
      w.thread->ops->control(w.thread, 0, 0);
      // The worker looks at stop_request before it looks at its block, so it ends even when a
      // block was handed over as well. That block is then dropped, which is why a successful pass
      // calls wait_all_free before it comes here.
      w.stop_request->ops->post(w.stop_request, 0);
      HostEvent *done[1] = {w.thread_done};
      // On its way out the worker still resets stop_request and block_ready, so the events may be
      // released only after thread_done is posted. A wait that fails ends the loop rather than
      // spinning.
      while (!posted(w.thread_done))
        if (wait_for_any(done, 1) < 0) break;
    }
    // The worker has ended: its abort code is settled.  A worker that failed
    // after the reading thread had handed out its last block is a failure of
    // the pass all the same, with its cause.
    if (t->failure == 0 && posted(w.worker_failed)) note_worker_failure(t, i);
    // Replaces the general code by the cause the abort handler noted: abort code 3 gives failure
    // 45. When several workers were aborted, the one with the highest index decides.
    if (t->failure > 1 && w.abort_code) t->failure = failure_from_abort(t->failure, w.abort_code);
    if (posted(w.worker_failed)) {
      if (!reported) host_issue_message(174, 66);
      reported = true;
      if (spec && spec->status < 1012) spec->status = 1012;
    }
    release_event(w.block_ready);
    release_event(w.worker_failed);
    release_event(w.thread_done);
    release_event(w.stop_request);
    release_event(w.block_free);
    if (w.thread) w.thread->ops->release(w.thread);
    w.thread = nullptr;
    if (t->threads) t->threads[i] = nullptr;
    w.abort_code = 0;
  }
  // running is set by reset_blocks and cleared below, so this message is given only for a pass
  // that had begun, and not a second time when teardown calls this function again.
  if (t->running && t->failure >= 43) {
    host_issue_message(174, t->failure);
    if (spec && spec->status < 1012) spec->status = 1012;
  }
  t->running = 0;
  t->started = 0;
}

// The trees and node pools of the level collection; thread 0's value caches
// stay when keep_cache0 is set.
void free_level_structures(LevelizeThreads *t, bool keep_cache0) {
  for (int32_t i = 0; t->work && i < t->work_count; ++i) {
    ThreadWork &w = t->work[i];
    // The arrays were sized by the number of class variables at setup, so the loop uses the count
    // stored then. Once the entries are destroyed the arrays are merely forgotten: their memory
    // belongs to the record's pool.
    for (int32_t k = 0; k < t->array_class_count; ++k) {
      if (w.text_trees) destroy_tree(w.text_trees[k]);
      if (w.text_pools) destroy_kernel_pool(w.text_pools[k]);
      if (w.text_blocks) w.text_blocks[k] = nullptr;
      // Only the value caches of worker 0 survive, because threaded_row_status looks levels up in
      // them during the combination pass. The text nodes they point to are destroyed just above,
      // so a kept cache node's text node pointer must not be followed any more.
      if (keep_cache0 && i == 0) continue;
      if (w.value_caches) destroy_tree(w.value_caches[k]);
      if (w.cache_pools) destroy_kernel_pool(w.cache_pools[k]);
    }
    w.text_trees = nullptr;
    w.text_pools = nullptr;
    w.text_blocks = nullptr;
    if (!(keep_cache0 && i == 0)) {
      w.value_caches = nullptr;
      w.cache_pools = nullptr;
    }
  }
  t->caches_kept = keep_cache0 ? 1 : 0;
}

// The combination trees and chunk pools of the combination pass.
void free_combination_structures(LevelizeThreads *t) {
  for (int32_t i = 0; t->work && i < t->work_count; ++i) {
    ThreadWork &w = t->work[i];
    // In the combination pass text_trees and text_pools are indexed by slot, not by class
    // variable, so slot_count bounds this loop. Nulling the arrays afterwards keeps
    // free_level_structures from walking them with the other count.
    for (int32_t s = 0; s < t->slot_count; ++s) {
      if (w.text_trees) destroy_tree(w.text_trees[s]);
      if (w.text_pools) destroy_kernel_pool(w.text_pools[s]);
    }
    w.text_trees = nullptr;
    w.text_pools = nullptr;
    w.chunks = nullptr;
  }
  t->slot_count = 0;
}

// Everything of the record but the record itself.
void destroy_thread_state(LevelizeThreads *t) {
  release_format_pool(&t->format_pool);
  if (t->tree_extension) host_release_object(&t->tree_extension->object);
  if (t->assoc_extension) host_release_object(&t->assoc_extension->object);
  t->tree_extension = nullptr;
  t->assoc_extension = nullptr;
  // The work records, blocks and arrays were taken from this pool, so the workers must have ended
  // before it goes, and the pointers below are cleared because they would dangle. The record
  // itself can then be set up again.
  destroy_kernel_pool(t->pool);
  t->threads = nullptr;
  t->work = nullptr;
  t->blocks = nullptr;
  t->offsets = nullptr;
  t->widths = nullptr;
  t->text_node_sizes = nullptr;
  t->cache_node_sizes = nullptr;
  t->numeric_values = nullptr;
  t->char_values = nullptr;
  t->wait_events = nullptr;
  t->wait_scratch = nullptr;
  t->slot_effects = nullptr;
  t->work_count = 0;
  t->array_class_count = 0;
  t->slot_count = 0;
  t->setup_done = 0;
  t->caches_kept = 0;
  t->blocks_ready = 0;
  t->started = 0;
  t->running = 0;
}

// The events the reading thread waits on: every worker_failed, then every block_free.
void fill_wait_events(LevelizeThreads *t) {
  // With 4 workers, entries 0 to 3 are the failure events and 4 to 7 the free blocks, so index 6
  // means that worker 2's block is free. wait_scratch gets the failure events only; its last
  // entry, n, is filled by wait_all_free. This must run again whenever the events were recreated.
  int32_t n = t->work_count;
  for (int32_t i = 0; i < n; ++i) {
    t->wait_events[i] = t->work[i].worker_failed;
    t->wait_events[n + i] = t->work[i].block_free;
    t->wait_scratch[i] = t->work[i].worker_failed;
  }
}

// Prepares every block for a pass: empty and the reader's.
void reset_blocks(LevelizeThreads *t) {
  t->failure = 0;
  t->rows_read = 0;
  for (int32_t i = 0; i < t->work_count; ++i) {
    RowBlock *b = t->work[i].block;
    b->row_count = 0;
    b->handoffs = 0;
    b->write_pos = b->buffer;
    reset_if_posted(t->work[i].block_ready);
    // acquire_free_block can return only a worker whose block_free is posted, so without this post
    // the first wait of the pass would not end.
    if (!posted(t->work[i].block_free)) t->work[i].block_free->ops->post(t->work[i].block_free, 0);
  }
  t->running = 1;
}

// The failure code of a worker whose failure event is posted.
void note_worker_failure(LevelizeThreads *t, int32_t worker) {
  int32_t status = 0;
  // A negative index means that the wait itself failed. No event is asked then, status stays 0,
  // and the failure is recorded as a stopped thread. Memory failure is told apart by the status
  // the worker posted.
  if (worker >= 0) posted(t->work[worker].worker_failed, &status);
  t->failure = status == HOSTST_NULL_POINTER ? THREADFAIL_NO_MEMORY : THREADFAIL_STOPPED;
}

// The next free block: the index of its worker, or -1 when a worker failed.
int32_t acquire_free_block(LevelizeThreads *t) {
  int32_t n = t->work_count;
  int32_t i = wait_for_any(t->wait_events, 2 * n);
  // The test also catches the -1 of a failed wait, so an index below n covers both a worker's
  // failure and a wait that went wrong.
  if (i < n) {
    note_worker_failure(t, i);
    return -1;
  }
  ThreadWork &w = t->work[i - n];
  // Taking the block means resetting its event; otherwise the next call could return the same
  // block while the worker still reads it.
  w.block_free->ops->reset(w.block_free);
  w.block->row_count = 0;
  w.block->write_pos = w.block->buffer;
  return i - n;
}

void hand_over(LevelizeThreads *t, int32_t worker) {
  ThreadWork &w = t->work[worker];
  // The block must be complete before the post, since the worker may start on it at once, and the
  // reading thread must not touch it again until block_free is posted. A block with no rows is
  // allowed: the worker's loop over it does nothing and the block comes back.
  ++w.block->handoffs;
  w.block_ready->ops->post(w.block_ready, 0);
}

// Waits until every block is free again; false when a worker failed.
bool wait_all_free(LevelizeThreads *t) {
  int32_t n = t->work_count;
  // A block that was acquired but not handed over has its block_free reset and no worker to post
  // it, so this would wait for ever. The passes therefore hand over their current block first,
  // even when it is empty.
  for (int32_t i = 0; i < n; ++i) {
    t->wait_scratch[n] = t->work[i].block_free;
    // The failure events are waited on together with the block's own event, because a worker that
    // fails does not post block_free. As in acquire_free_block, an index below n includes a failed
    // wait.
    while (!posted(t->work[i].block_free)) {
      int32_t j = wait_for_any(t->wait_scratch, n + 1);
      if (j < n) {
        note_worker_failure(t, j);
        return false;
      }
    }
  }
  return true;
}

// The worker's loop: waits for its block (or the stop request), consumes it
// and gives it back.  The recovery point is set before every wait, so that
// an abort of the thread by the host comes back here and ends the worker
// with a failure the reading thread sees.
int64_t worker_loop(ThreadWork *w, int32_t (*consume)(ThreadWork *)) {
  HostThread *self = kernel_current_thread(host_kernel);
  // The handler is given the work record, from which it takes the recovery point to resume at. It
  // is removed again at the end of the loop, before the thread returns.
  if (!w->abort_handle && self) w->abort_handle = self->ops->add_abort_handler(self, &worker_abort_handler, w, 0);
  HostEvent *objects[2] = {w->block_ready, w->stop_request};
  for (;;) {
    if (HOST_SET_RECOVERY_POINT(w->recovery) != 0) {
      query_host_u32();
      w->worker_failed->ops->post(w->worker_failed, HOSTST_NOT_AVAILABLE);
      break;
    }
    // 2 stands for neither object, so a wait that fails ends in the failure branch below unless a
    // stop was requested.
    int32_t index = 2;
    if (wait_host_objects(self, 2, objects, &index, 0, -1) != 0) index = 2;
    // The stop request is tested by itself rather than through the index, so that it wins when
    // both events are posted.
    if (posted(w->stop_request)) break;
    if (index != 0) {
      w->worker_failed->ops->post(w->worker_failed, HOSTST_NOT_AVAILABLE);
      break;
    }
    int32_t status = consume(w);
    if (status != 0) {
      // The status travels with the event, so the reading thread can tell lack of memory from
      // other causes. block_free stays unposted, which means a failed worker is not given another
      // block.
      w->worker_failed->ops->post(w->worker_failed, status);
      break;
    }
    // The order matters. Once block_free is posted the reading thread may refill the block and
    // post block_ready again; a reset of block_ready, or of the row count, after that would wipe
    // out the new hand-over and its rows.
    w->block->row_count = 0;
    w->block_ready->ops->reset(w->block_ready);
    w->block_free->ops->post(w->block_free, 0);
  }
  if (w->abort_handle && self) self->ops->remove_abort_handler(self, w->abort_handle);
  w->abort_handle = nullptr;
  reset_if_posted(w->stop_request);
  reset_if_posted(w->block_ready);
  return 0;
}

// ---------------------------------------------------------------------------
// Level collection

// Consumes a block of the level collection.  0, or the failure status.
int32_t consume_level_block(ThreadWork *w) {
  LevelizeThreads *t = w->owner;
  RowBlock *b = w->block;
  DesignSpec *spec = b->spec;
  int32_t max_width = spec->max_class_width;
  bool keep = keep_missing(spec);
  // Must agree with the layout chosen at setup: the frequency sits at byte 8 only when the design
  // has one, and the class values then start at 16 instead of 8.
  bool with_frequency = spec->frequency_entry != nullptr;
  for (int32_t r = 0; r < b->row_count; ++r) {
    const char *row = b->buffer + (int64_t)r * b->stride;
    int64_t row_number;
    memcpy(&row_number, row, 8);
    int64_t increment = 1;
    if (with_frequency) {
      double f;
      memcpy(&f, row + 8, 8);
      increment = frequency_increment(f);
    }
    for (int32_t k = 0; k < spec->class_count; ++k) {
      ClassVarSpec &c = spec->class_vars[k];
      // The flags exist only when the context has a row hook. A zero flag leaves this one class
      // variable out for this row; the row's other variables still count.
      if (b->row_flags && !b->row_flags[(int64_t)r * spec->class_count + k]) continue;
      bool numeric = c.var->var_type == VAR_TYPE_NUMERIC;
      const char *raw = row + t->offsets[k];
      int32_t raw_width = t->widths[k];
      double number = 0;
      if (numeric) memcpy(&number, raw, 8);
      bool missing = numeric ? is_special_value(number) : trimmed_length(raw, raw_width) == 0;
      // A missing value makes no level when missing_level2 is set, or when the design keeps
      // missing values but this variable has no missing level. Otherwise it goes on and is
      // formatted and counted like any other value.
      if (missing && (c.missing_level2 || (keep && !c.missing_level))) continue;
      const char *key = raw;
      // The cache compares max_char_length bytes for every character variable, so shorter values
      // are padded with blanks: with a maximum of 12, a 5 byte value gets 7 blanks. A value of
      // full width is looked up directly in the row.
      if (!numeric && raw_width != t->max_char_length) {
        memset(w->key_buffer, ' ', (size_t)t->max_char_length);
        memcpy(w->key_buffer, raw, (size_t)raw_width);
        key = w->key_buffer;
      }
      AvlTree *cache = w->value_caches[k];
      // The lookup has two stages. The value cache is keyed by raw value and leads to the text
      // node, so formatting is done only for raw values this worker has not met; the text tree is
      // keyed by formatted text and brings together raw values that format alike.
      char *hit = static_cast<char *>(cache->ops->find(cache, key));
      if (hit) {
        // A value seen before: its level, raw value and first appearance
        // are recorded; its frequency grows (every ORDER, so that the
        // frequencies are those of a pass on one thread).
        char *text_node;
        memcpy(&text_node, hit + (numeric ? CACHE_NUM_TEXT_NODE : CACHE_CHAR_TEXT_NODE), sizeof text_node);
        *reinterpret_cast<int64_t *>(text_node + TEXT_NODE_FREQUENCY) += increment;
        continue;
      }
      char *node = next_node(numeric ? &w->num_cache_blocks[k] : &w->char_cache_blocks[k], &w->cache_used[k],
                             w->cache_capacity[k], t->cache_node_sizes[k], w->cache_pools[k]);
      if (!node) return HOSTST_NULL_POINTER;
      memset(node, 0, (size_t)t->cache_node_sizes[k]);
      if (numeric) {
        memcpy(node + CACHE_NUM_KEY, raw, 8);
        *reinterpret_cast<int32_t *>(node + CACHE_NUM_LEVEL) = -1;
      } else {
        *reinterpret_cast<int32_t *>(node + CACHE_CHAR_LEVEL) = -1;
        char *key_at = node + CACHE_CHAR_KEY;
        memcpy(key_at, key, (size_t)t->max_char_length);
        // The node holds a pointer into itself, so a copied node must have it set again, as
        // merge_levels does.
        memcpy(node + CACHE_CHAR_KEY_POINTER, &key_at, sizeof key_at);
      }
      // The result can be ignored: the find above has just shown that the key is absent, and no
      // other thread uses this tree during the pass.
      cache->ops->insert(cache, &cache->root, node);
      ++w->cache_used[k];
      char *tn = next_node(&w->text_blocks[k], &w->text_used[k], w->text_capacity[k], t->text_node_sizes[k],
                           w->text_pools[k]);
      if (!tn) return HOSTST_NULL_POINTER;
      // The slot may hold the leavings of an earlier candidate whose text was already in the tree,
      // so it is cleared before use.
      memset(tn, 0, (size_t)t->text_node_sizes[k]);
      char *text = tn + TEXT_NODE_TEXT;
      // The tree compares max_width bytes, while the formatting is asked for c.width only. Without
      // the blanks, equal texts could differ in the bytes behind them.
      memset(text, ' ', (size_t)max_width);
      // The value formatted as the data source formats it into `width` bytes.
      FormatCopy *fc = w->format_copy;
      if (numeric) {
        fc->value = number;
      } else {
        memcpy(fc->input, raw, (size_t)raw_width);
        fc->input[raw_width] = 0;
        fc->input_length = raw_width;
      }
      if (format_value_fitted(fc, k, text, c.width) != 0) return HOSTST_FAILED;
      // The cached copy alone is justified. The text in tn, which becomes the level's key, stays
      // as it was formatted.
      if (t->keep_caches) {
        char *cached = node + (numeric ? CACHE_NUM_TEXT : CACHE_CHAR_KEY + t->max_char_length);
        memcpy(cached, text, (size_t)c.width);
        justify_level_text(cached, c.width, c.keep_justification);
      }
      AvlTree *texts = w->text_trees[k];
      // The insert returns tn when the text is new and the older node otherwise. Only in the first
      // case is text_used raised, so a rejected candidate's slot is used again. The first row
      // needs no update for a known text: a worker gets its blocks in reading order, so the row
      // that made the node has the smallest number.
      char *found = static_cast<char *>(texts->ops->insert(texts, &texts->root, tn));
      if (found == tn) {
        ++w->text_used[k];
        *reinterpret_cast<int64_t *>(tn + TEXT_NODE_FREQUENCY) = increment;
        *reinterpret_cast<int64_t *>(tn + TEXT_NODE_FIRST_ROW) = row_number;
        memcpy(tn + TEXT_NODE_TEXT_POINTER, &text, sizeof text);
        if (numeric) {
          memcpy(tn + TEXT_NODE_RAW, &number, 8);
        } else {
          // The raw bytes follow the full max_width text area, in the room that setup adds to the
          // node size for character variables.
          char *bytes = tn + TEXT_NODE_TEXT + max_width;
          memcpy(bytes, raw, (size_t)raw_width);
          *reinterpret_cast<int32_t *>(tn + TEXT_NODE_RAW_LENGTH) = raw_width;
          memcpy(tn + TEXT_NODE_RAW_BYTES, &bytes, sizeof bytes);
        }
      } else {
        *reinterpret_cast<int64_t *>(found + TEXT_NODE_FREQUENCY) += increment;
        if (numeric) {
          double stored;
          memcpy(&stored, found + TEXT_NODE_RAW, 8);
          // Several raw values can share one formatted text, and the level keeps one of them.
          // merge_levels applies the same rule across workers.
          if (numeric_raw_preferred(stored, number)) memcpy(found + TEXT_NODE_RAW, &number, 8);
        } else {
          char *bytes;
          memcpy(&bytes, found + TEXT_NODE_RAW_BYTES, sizeof bytes);
          // For characters the bytewise smallest raw value is kept: if b1 and b2 format alike, b1
          // stays whichever came first.
          if (memcmp(raw, bytes, (size_t)raw_width) < 0) memcpy(bytes, raw, (size_t)raw_width);
        }
      }
      // Stores found, not tn: after a duplicate text the slot of tn is overwritten by the next
      // candidate.
      memcpy(node + (numeric ? CACHE_NUM_TEXT_NODE : CACHE_CHAR_TEXT_NODE), &found, sizeof found);
    }
  }
  return 0;
}

// Copies the current row into the current block.
void append_level_row(LevelizeThreads *t, LevelizeContext *ctx, DesignSpec *spec, RowBlock *b) {
  char *row = b->write_pos;
  // rows_read has been raised for this row already and also counts rows that were left out, so the
  // first row read is number 1 and the number gives the place in the data, whichever worker gets
  // the row.
  memcpy(row, &t->rows_read, 8);
  if (spec->frequency_entry) memcpy(row + 8, &spec->frequency_value, 8);
  for (int32_t k = 0; k < spec->class_count; ++k) {
    int32_t slot = ctx->raw_slot[k];
    if (spec->class_vars[k].var->var_type == VAR_TYPE_NUMERIC) {
      memcpy(row + t->offsets[k], &ctx->numeric_raw_values[slot], 8);
    } else {
      memcpy(row + t->offsets[k], ctx->char_raw_values[slot].buffer, (size_t)t->widths[k]);
    }
    if (b->row_flags) b->row_flags[(int64_t)b->row_count * spec->class_count + k] = ctx->collect_flags[k] != 0;
  }
  // Raised only after the flags are written, because row_count is the index of the row being
  // filled.
  ++b->row_count;
  b->write_pos += b->stride;
}

// Merges the workers' value caches into thread 0's and their text trees
// into the context's level trees.  False when memory ran out.
bool merge_levels(LevelizeThreads *t, LevelizeContext *ctx, DesignSpec *spec) {
  for (int32_t k = 0; k < spec->class_count; ++k) ctx->level_counts[k] = 0;
  if (t->keep_caches) {
    for (int32_t k = 0; k < spec->class_count; ++k) {
      bool numeric = spec->class_vars[k].var->var_type == VAR_TYPE_NUMERIC;
      ThreadWork &w0 = t->work[0];
      AvlTree *into = w0.value_caches[k];
      // Worker 0's caches are the target, so the merge begins with worker 1. The workers are idle
      // by now, wait_all_free having returned, so this thread may grow worker 0's blocks and
      // pools.
      for (int32_t u = 1; u < t->work_count; ++u) {
        ThreadWork &w = t->work[u];
        AvlTree *cache = w.value_caches[k];
        for (char *node = static_cast<char *>(cache->ops->first(cache, nullptr)); node;
             node = static_cast<char *>(cache->ops->next(cache, node))) {
          const char *key = node + (numeric ? CACHE_NUM_KEY : CACHE_CHAR_KEY);
          if (into->ops->find(into, key)) continue;
          char *copy = next_node(numeric ? &w0.num_cache_blocks[k] : &w0.char_cache_blocks[k], &w0.cache_used[k],
                                 w0.cache_capacity[k], t->cache_node_sizes[k], w0.cache_pools[k]);
          if (!copy) return false;
          memcpy(copy, node, (size_t)t->cache_node_sizes[k]);
          // The copied bytes still belong to the other worker's tree: the first 16 are cleared
          // before the insert, the text node pointer is dropped because its pool is destroyed
          // further down, and the key pointer is aimed at the copy's own key.
          memset(copy, 0, 16);
          char *none = nullptr;
          memcpy(copy + (numeric ? CACHE_NUM_TEXT_NODE : CACHE_CHAR_TEXT_NODE), &none, sizeof none);
          if (!numeric) {
            char *key_at = copy + CACHE_CHAR_KEY;
            memcpy(copy + CACHE_CHAR_KEY_POINTER, &key_at, sizeof key_at);
          }
          into->ops->insert(into, &into->root, copy);
          ++w0.cache_used[k];
        }
        destroy_tree(w.value_caches[k]);
        destroy_kernel_pool(w.cache_pools[k]);
      }
    }
  }
  // A node whose text was already in the level tree is not used up; it stays in spare for the next
  // text. spare is cleared when the tree has taken the node.
  LevelNode *spare = nullptr;
  for (int32_t k = 0; k < spec->class_count; ++k) {
    ClassVarSpec &c = spec->class_vars[k];
    bool numeric = c.var->var_type == VAR_TYPE_NUMERIC;
    for (int32_t u = 0; u < t->work_count; ++u) {
      ThreadWork &w = t->work[u];
      AvlTree *texts = w.text_trees[k];
      for (char *tn = static_cast<char *>(texts->ops->first(texts, nullptr)); tn;
           tn = static_cast<char *>(texts->ops->next(texts, tn))) {
        LevelNode *node = take_level_node(ctx, &spare);
        if (!node) return false;
        memcpy(node->text, tn + TEXT_NODE_TEXT, (size_t)c.width);
        auto *found = static_cast<LevelNode *>(
            host_tree_insert(&ctx->level_trees[k], node, c.width, (int32_t)ctx->key_offset));
        if (!found) return false;
        int64_t frequency, first_row;
        memcpy(&frequency, tn + TEXT_NODE_FREQUENCY, 8);
        memcpy(&first_row, tn + TEXT_NODE_FIRST_ROW, 8);
        int32_t raw_length;
        memcpy(&raw_length, tn + TEXT_NODE_RAW_LENGTH, 4);
        char *bytes;
        memcpy(&bytes, tn + TEXT_NODE_RAW_BYTES, sizeof bytes);
        double number;
        memcpy(&number, tn + TEXT_NODE_RAW, 8);
        if (found == node) {
          spare = nullptr;
          if (numeric) {
            node->raw_value.number = number;
          } else {
            // The raw bytes lie in the worker's text pool, which is destroyed after this loop, so
            // the level node needs a copy of its own.
            node->raw_value.chars = copy_raw_bytes(ctx, bytes, raw_length);
            if (!node->raw_value.chars) return false;
            node->raw_length = raw_length;
          }
          node->frequency = frequency;
          node->first_seen = first_row;
          ++ctx->level_counts[k];
        } else {
          // If one worker saw a level 7 times from row 12 and another 5 times from row 3, the
          // merged level has frequency 12 and first row 3, as one thread would have counted it.
          found->frequency += frequency;
          if (first_row < found->first_seen) found->first_seen = first_row;
          if (numeric) {
            if (numeric_raw_preferred(found->raw_value.number, number)) found->raw_value.number = number;
          } else {
            // The shorter length bounds both the comparison and the copy, so the stored buffer is
            // not overrun.
            int32_t n = raw_length < found->raw_length ? raw_length : found->raw_length;
            if (memcmp(bytes, found->raw_value.chars, (size_t)n) < 0) memcpy(found->raw_value.chars, bytes, (size_t)n);
          }
        }
      }
      destroy_tree(w.text_trees[k]);
      destroy_kernel_pool(w.text_pools[k]);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Observed combinations

// Consumes a block of level tuples.  0, or the failure status.
int32_t consume_combination_block(ThreadWork *w) {
  LevelizeThreads *t = w->owner;
  RowBlock *b = w->block;
  DesignSpec *spec = b->spec;
  bool keep = keep_missing(spec);
  int32_t nc = spec->class_count;
  for (int32_t r = 0; r < b->row_count; ++r) {
    memcpy(w->row_copy, b->buffer + (int64_t)r * b->stride, 4 * (size_t)nc);
    for (int32_t s = 0; s < t->slot_count; ++s) {
      const EffectSpec &e = spec->effects[t->slot_effects[s]];
      char *node = next_node(&w->chunks[s], &w->text_used[s], w->text_capacity[s], t->text_node_sizes[s],
                             w->text_pools[s]);
      if (!node) return HOSTST_NULL_POINTER;
      auto *key = reinterpret_cast<int32_t *>(node + kComboKeyOffset);
      bool negative = false;
      int32_t n = 0;
      // The key is the outer members' levels followed by the crossed members', in the order the
      // effect lists them. For outer member 2 and crossed member 0, a row with levels 3, 1, 4
      // gives the key 4, 3.
      for (int32_t i = 0; i < e.outer_count; ++i) negative |= (key[n++] = w->row_copy[e.outer_members[i]]) < 0;
      for (int32_t i = 0; i < e.crossed_count; ++i) negative |= (key[n++] = w->row_copy[e.crossed_members[i]]) < 0;
      // When missing values are kept, a negative level drops the row for this effect only, and
      // effects without that variable still count it. Otherwise the negative number enters the key
      // like any other level.
      if (keep && negative) continue;
      memcpy(node + 16, &key, sizeof key);
      AvlTree *tree = w->text_trees[s];
      // A combination seen before leaves text_used as it is, so the slot is filled again for the
      // next row and the blocks grow only with distinct combinations.
      if (tree->ops->insert(tree, &tree->root, node) == node) ++w->text_used[s];
    }
  }
  return 0;
}

// The status of the current row in the threaded combination pass: what
// read_design_row gives, with the class levels looked up by raw value in
// thread 0's value caches (a value they lack is looked up by its formatted
// text, and cached).
int32_t threaded_row_status(Levelizer *lev, LevelizeThreads *t, double *responses, double *weight,
                            double *frequency) {
  DesignSpec *d = lev->design;
  if (!lev->get_fields(lev, "zubywf", lev->row_values, t->numeric_values, t->char_values, responses, weight,
                       frequency))
    return ROWFLAG_DESIGN_MISSING;
  // A null pointer here means that no variable is exempt: an unknown level then counts for
  // whichever class variable has it.
  const int32_t *need = levelizer_filter_flags(lev);
  UsageMasks *m = d->usage_masks;
  // The combination workers use neither the value caches nor key_buffer, so during that pass the
  // reading thread has worker 0's to itself.
  ThreadWork &w0 = t->work[0];
  // in and ic walk the numeric and the character values separately. They must advance before a
  // masked variable is skipped below, or the variables after it would be given the wrong value.
  int32_t status = 0, remembered = 0, in = 0, ic = 0;
  for (int32_t k = 0; k < d->class_count; ++k) {
    ClassVarSpec &c = d->class_vars[k];
    if (!c.var) continue;
    bool numeric = c.var->var_type == VAR_TYPE_NUMERIC;
    const char *key;
    if (numeric) {
      key = reinterpret_cast<const char *>(&t->numeric_values[in++]);
    } else {
      const CharValue &cv = t->char_values[ic++];
      memset(w0.key_buffer, ' ', (size_t)t->max_char_length);
      memcpy(w0.key_buffer, cv.buffer, (size_t)cv.length);
      key = w0.key_buffer;
    }
    // A masked variable is not looked up, and its entry in row_levels keeps the value it had.
    if (m && m->active == '1' && m->classes[k] == '0') continue;
    AvlTree *cache = w0.value_caches[k];
    char *node = static_cast<char *>(cache->ops->find(cache, key));
    int32_t level;
    if (node) {
      memcpy(&level, node + (numeric ? CACHE_NUM_LEVEL : CACHE_CHAR_LEVEL), 4);
    } else {
      host_get_formatted_value(lev->head->reader, c.var->var_number, c.width, lev->class_texts[k]);
      level = find_level_index(lev->head, &c, lev->class_texts[k]);
      char *added = next_node(numeric ? &w0.num_cache_blocks[k] : &w0.char_cache_blocks[k], &w0.cache_used[k],
                              w0.cache_capacity[k], t->cache_node_sizes[k], w0.cache_pools[k]);
      // The cache entry only saves later lookups. If memory runs out here, the level just found is
      // still used and the value is looked up again next time.
      if (added) {
        memset(added, 0, (size_t)t->cache_node_sizes[k]);
        if (numeric) {
          memcpy(added + CACHE_NUM_KEY, key, 8);
          memcpy(added + CACHE_NUM_LEVEL, &level, 4);
        } else {
          memcpy(added + CACHE_CHAR_LEVEL, &level, 4);
          char *key_at = added + CACHE_CHAR_KEY;
          memcpy(key_at, key, (size_t)t->max_char_length);
          memcpy(added + CACHE_CHAR_KEY_POINTER, &key_at, sizeof key_at);
        }
        cache->ops->insert(cache, &cache->root, added);
        ++w0.cache_used[k];
      }
    }
    lev->row_levels[k] = level;
    if (level == -1 && (!need || need[k])) status |= unknown_level_bits(lev, k, need, &remembered);
  }
  return design_row_status(lev, responses, weight, frequency, status, remembered);
}

}  // namespace

extern "C" {

int32_t wait_for_any(HostEvent **events, int32_t count) {
  // Preset to an impossible index, so that a wait that reports success without naming an event
  // also gives -1.
  int32_t index = count;
  if (wait_host_objects(nullptr, count, events, &index, 0, -1) != 0) return -1;
  return index >= 0 && index < count ? index : -1;
}

int32_t failure_from_abort(int32_t failure, int32_t abort_code) {
  if (failure <= 1 || abort_code == 0) return failure;
  // Codes 1 to 9 become 43 to 51, and 11 to 13 become 52 to 54. Code 10 and anything else fall
  // through to the general stopped code.
  if (abort_code >= 1 && abort_code <= 9) return 42 + abort_code;
  if (abort_code == 11) return 52;
  if (abort_code == 12) return 53;
  if (abort_code == 13) return 54;
  return THREADFAIL_STOPPED;
}

int64_t worker_abort_handler(void *resume, void *work, int32_t reason, ...) {
  auto *w = static_cast<ThreadWork *>(work);
  // Stored plus one, so that reason 0 still differs from the 0 that means no abort. The same value
  // is handed to the resume call, which brings worker_loop back to its recovery point.
  w->abort_code = reason + 1;
  auto *r = static_cast<HostResume *>(resume);
  r->ops->resume(r, w->recovery, w->abort_code);
  return 2;
}

int64_t run_levelize_worker(void *work) { return worker_loop(static_cast<ThreadWork *>(work), &consume_level_block); }

int64_t run_combination_worker(void *work) {
  return worker_loop(static_cast<ThreadWork *>(work), &consume_combination_block);
}

void release_levelize_threads(LevelizeThreads *t, DesignSpec *spec, int32_t keep) {
  if (!t) return;
  // The workers must have ended before the trees and pools they use are destroyed.
  stop_workers(t, spec);
  // A zero keep is the case that keeps something: worker 0's caches, if the pass collected them
  // for the combination pass. A nonzero keep, passed after failures, tears down the whole state.
  bool keep_cache0 = keep == 0 && t->keep_caches;
  free_level_structures(t, keep_cache0);
  t->class_count = 0;
  release_format_pool(&t->format_pool);
  if (keep == 0 && (t->keep_caches || t->force_caches)) return;  // the pool holds the kept caches
  destroy_thread_state(t);
}

int32_t setup_levelize_threads(Levelizer *lev, LevelizeContext *ctx) {
  DesignSpec *spec = lev->design;
  HostReader *reader = lev->head->reader;
  bool eligible = lev->threaded && spec->class_count > 0 && reader;
  // A class variable without a descriptor, or without a positive variable number, rules threads
  // out for the whole design.
  for (int32_t k = 0; eligible && k < spec->class_count; ++k) {
    const VarDescriptor *v = spec->class_vars[k].var;
    if (!v || v->var_number <= 0) eligible = false;
  }
  if (!eligible) {
    lev->threaded = 0;
    if (lev->threads) {
      lev->threads->thread_count = 0;
      lev->threads->failure = THREADFAIL_SETUP;
    }
    return 0;
  }
  LevelizeThreads *t = lev->threads;
  if (!t) {
    HostPool *gp = host_general_pool();
    t = static_cast<LevelizeThreads *>(host_pool_alloc(gp, sizeof(LevelizeThreads), 0x3006));
    if (!t) {
      lev->threaded = 0;
      return 0;
    }
    t->owned = 1;
    t->record_pool = gp;
    lev->threads = t;
  } else if (t->pool) {
    // What an earlier use left in the record is torn down first, since the setup below overwrites
    // the pointers to it.
    teardown_combination_threads(lev);
  }
  t->failure = 0;
  t->keep_caches = 0;
  t->setup_done = 0;
  t->started = 0;
  t->spec = spec;
  ctx->threads = t;
  uint8_t on = 0;
  int32_t cpus = 0;
  read_threads_cpucount(&on, &cpus);
  // Two workers per processor: 4 processors give 8. The product is formed in 64 bits, so it cannot
  // overflow before the range test.
  int64_t workers = 2 * (int64_t)cpus;
  bool ok = on && workers >= 1 && workers <= 0x7fff;
  int32_t n = ok ? (int32_t)workers : 0;
  int32_t nc = spec->class_count;
  if (ok) {
    t->thread_count = n;
    t->keep_caches = t->force_caches;
    // An effect with class members calls for the combination pass, which looks its levels up in
    // the value caches, so these must outlive the level collection.
    for (int32_t e = 0; e < spec->effect_count; ++e)
      if (spec->effects[e].class_member_count > 0) t->keep_caches = 1;
    t->pool = kernel_create_pool(host_kernel, 0, 0, "Levelize pool");
    ok = t->pool != nullptr;
  }
  HostPool *pool = t->pool;
  if (ok) {
    t->threads = static_cast<HostThread **>(kernel_take(pool, sizeof(HostThread *) * (size_t)n));
    t->work = static_cast<ThreadWork *>(kernel_take(pool, sizeof(ThreadWork) * (size_t)n));
    t->blocks = static_cast<RowBlock *>(kernel_take(pool, sizeof(RowBlock) * (size_t)n));
    t->wait_events = static_cast<HostEvent **>(kernel_take(pool, sizeof(HostEvent *) * 2 * (size_t)n));
    // One entry more than there are workers: wait_all_free puts the awaited block's event behind
    // the failure events.
    t->wait_scratch = static_cast<HostEvent **>(kernel_take(pool, sizeof(HostEvent *) * ((size_t)n + 1)));
    t->offsets = static_cast<int32_t *>(kernel_take(pool, 4 * ((size_t)nc + 1)));
    t->widths = static_cast<int32_t *>(kernel_take(pool, 4 * ((size_t)nc + 1)));
    t->text_node_sizes = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)nc));
    t->cache_node_sizes = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)nc));
    ok = t->threads && t->work && t->blocks && t->wait_events && t->wait_scratch && t->offsets && t->widths &&
         t->text_node_sizes && t->cache_node_sizes;
  }
  if (ok) {
    t->work_count = n;
    t->array_class_count = nc;
    t->class_count = nc;
    // Block rows: the row number, the frequency, each class variable's raw value.
    int32_t at = spec->frequency_entry ? 16 : 8;
    t->max_char_length = 0;
    for (int32_t k = 0; k < nc; ++k) {
      const VarDescriptor *v = spec->class_vars[k].var;
      // A character variable without a length still gets one byte, so its place in the row is
      // never empty.
      int32_t width = v->var_type == VAR_TYPE_NUMERIC ? 8 : (v->length > 0 ? v->length : 1);
      // Without a frequency, a numeric variable followed by a 5 byte character variable get
      // offsets 8 and 16, and the row ends at 21, rounded up to a stride of 24.
      t->offsets[k] = at;
      t->widths[k] = width;
      at = round8(at + width);
      if (v->var_type != VAR_TYPE_NUMERIC && width > t->max_char_length) t->max_char_length = width;
    }
    t->stride = at;
    int32_t max_width = spec->max_class_width;
    for (int32_t k = 0; k < nc; ++k) {
      const VarDescriptor *v = spec->class_vars[k].var;
      bool numeric = v->var_type == VAR_TYPE_NUMERIC;
      // With a text width of 16, a numeric variable needs 88 bytes; a 5 byte character variable
      // needs 93, rounded up to 96, because its raw bytes are stored behind the text.
      t->text_node_sizes[k] = round8((int64_t)max_width + 72 + (numeric ? 0 : t->widths[k]));
      t->cache_node_sizes[k] =
          round8(numeric ? (int64_t)CACHE_NUM_TEXT + spec->class_vars[k].width
                         : (int64_t)CACHE_CHAR_KEY + t->max_char_length + spec->class_vars[k].width);
    }
    t->tree_extension = reinterpret_cast<AvlExtension *>(kernel_load_extension(host_kernel, u"zqeavl", 6, 0));
    if (t->keep_caches)
      t->assoc_extension = reinterpret_cast<AssocExtension *>(kernel_load_extension(host_kernel, u"zqeaa", 5, 0));
    ok = t->tree_extension && (!t->keep_caches || t->assoc_extension);
  }
  for (int32_t i = 0; ok && i < n; ++i) {
    ThreadWork &w = t->work[i];
    w.owner = t;
    w.index = i;
    w.block = &t->blocks[i];
    size_t pointers = sizeof(void *) * (size_t)nc;
    w.text_blocks = static_cast<char **>(kernel_take(pool, pointers));
    w.num_cache_blocks = static_cast<char **>(kernel_take(pool, pointers));
    w.char_cache_blocks = static_cast<char **>(kernel_take(pool, pointers));
    w.text_trees = static_cast<AvlTree **>(kernel_take(pool, pointers));
    w.value_caches = static_cast<AvlTree **>(kernel_take(pool, pointers));
    w.text_pools = static_cast<HostPool **>(kernel_take(pool, pointers));
    w.cache_pools = static_cast<HostPool **>(kernel_take(pool, pointers));
    // One allocation serves two arrays of nc integers: the capacities first, and the used counts
    // in the second half, where text_used and cache_used are pointed below.
    w.text_capacity = static_cast<int32_t *>(kernel_take(pool, 8 * (size_t)nc));
    w.cache_capacity = static_cast<int32_t *>(kernel_take(pool, 8 * (size_t)nc));
    w.recovery = static_cast<HostRecoveryPoint *>(kernel_take(pool, sizeof(HostRecoveryPoint)));
    // The extra byte matters when no class variable is character: a request for zero bytes would
    // return null and be taken for a failed setup.
    w.key_buffer = static_cast<char *>(kernel_take(pool, (size_t)t->max_char_length + 1));
    ok = w.text_blocks && w.num_cache_blocks && w.char_cache_blocks && w.text_trees && w.value_caches &&
         w.text_pools && w.cache_pools && w.text_capacity && w.cache_capacity && w.recovery && w.key_buffer &&
         make_events(w);
    if (!ok) break;
    w.text_used = w.text_capacity + nc;
    w.cache_used = w.cache_capacity + nc;
    for (int32_t k = 0; ok && k < nc; ++k) {
      const VarDescriptor *v = spec->class_vars[k].var;
      bool numeric = v->var_type == VAR_TYPE_NUMERIC;
      w.text_capacity[k] = kTextBlockNodes;
      w.cache_capacity[k] = kCacheBlockNodes;
      // The pools belong to one worker and one variable, so workers allocate nodes without sharing
      // a pool, as suits a pass that locks nothing.
      w.text_pools[k] = kernel_create_pool(host_kernel, 0x10000001u, 0, nullptr);
      w.cache_pools[k] = kernel_create_pool(host_kernel, 0x10000001u, 0, nullptr);
      AvlKeyDescription texts = {spec->max_class_width, TEXT_NODE_TEXT, AVL_KEY_BYTES, 1};
      AvlKeyDescription values = numeric ? AvlKeyDescription{1, CACHE_NUM_KEY, AVL_KEY_DOUBLE, 1}
                                         : AvlKeyDescription{t->max_char_length, CACHE_CHAR_KEY, AVL_KEY_BYTES, 1};
      w.text_trees[k] = t->tree_extension->ops->create_tree(t->tree_extension, &texts);
      w.value_caches[k] = t->tree_extension->ops->create_tree(t->tree_extension, &values);
      ok = w.text_pools[k] && w.cache_pools[k] && w.text_trees[k] && w.value_caches[k];
    }
  }
  if (ok) {
    int64_t memory = 0;
    host_memory_setting(&memory, 0);
    double M = 256.0 * (double)memory;
    double N = (double)n * (t->stride + (ctx->row_hook ? nc : 0));
    int64_t obs = 0;
    host_dataset_attr(reader, DSATTR_NOBS_INT64, &obs);
    // Sizes the blocks so that a worker is handed several of them. With 8 workers, 100000 rows
    // give 6250 per block and 1000000 give 31250; an unknown or zero count gives 1000.
    int64_t q = obs < 1 ? 1000 : obs < 200000 ? obs / (2 * (int64_t)n) : obs / (4 * (int64_t)n);
    double by_memory = M / (5.0 * N);
    int64_t rows = (double)q < by_memory ? q : (int64_t)by_memory;
    // The floor keeps small data from making tiny blocks: 100 rows and 8 workers would give 6,
    // raised to 20. The limit below comes last, so that stride times rows stays within 31 bits.
    if (rows < 20) rows = 20;
    if (rows > 0x7fffffff / (t->stride > 0 ? t->stride : 1)) rows = 0x7fffffff / (t->stride > 0 ? t->stride : 1);
    t->rows_per_block = (int32_t)rows;
    for (int32_t i = 0; ok && i < n; ++i) {
      RowBlock &b = t->blocks[i];
      b.capacity = t->rows_per_block;
      b.thread_index = i;
      b.stride = t->stride;
      b.text_node_sizes = t->text_node_sizes;
      b.cache_node_sizes = t->cache_node_sizes;
      b.offsets = t->offsets;
      b.widths = t->widths;
      b.spec = spec;
      b.context = ctx;
      b.buffer = static_cast<char *>(kernel_take(pool, (size_t)t->stride * (size_t)b.capacity));
      b.write_pos = b.buffer;
      if (ctx->row_hook) b.row_flags = static_cast<uint8_t *>(kernel_take(pool, (size_t)nc * (size_t)b.capacity));
      ok = b.buffer && (!ctx->row_hook || b.row_flags);
    }
  }
  if (ok) {
    auto *numbers = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)nc));
    int32_t st = 1;
    if (numbers) {
      for (int32_t k = 0; k < nc; ++k) numbers[k] = spec->class_vars[k].var->var_number;
      t->format_pool = create_format_pool(reader, numbers, nc, n, &st, -1);
    }
    ok = t->format_pool != nullptr;
    // A worker formats in a copy of its own, because consume_level_block writes the value to be
    // formatted into it.
    for (int32_t i = 0; ok && i < n; ++i) t->work[i].format_copy = &t->format_pool->copies[i];
  }
  if (ok) {
    // The reading thread reads the class variables' raw values.
    for (int32_t k = 0; k < nc; ++k) {
      int32_t number = spec->class_vars[k].var->var_number;
      host_register_read_vars(reader, 70, &number, 1);
    }
    fill_wait_events(t);
    // The workers start last, since they run on the records built above from their first step.
    // They find no block posted and wait until the pass begins.
    for (int32_t i = 0; ok && i < n; ++i) ok = start_worker(t, i, &run_levelize_worker);
    t->started = 1;
  }
  if (!ok) {
    // Some workers may be running already; the release stops those that have a thread and destroys
    // the rest of the state. With thread_count at 0, setup_combination_threads declines later on.
    release_levelize_threads(t, spec, 1);
    lev->threaded = 0;
    t->thread_count = 0;
    t->failure = THREADFAIL_SETUP;
    return 0;
  }
  t->setup_done = 1;
  return 1;
}

int32_t collect_levels_threaded(LevelizeContext *ctx, DesignSpec *spec) {
  LevelizeThreads *t = ctx->threads;
  ctx->single_thread = 0;
  // Must come before the first acquire, because it is what makes the blocks free. The function
  // returns 1 when the pass is finished or the read has failed, and 0 when the caller is to
  // collect the levels on one thread.
  reset_blocks(t);
  ctx->begin_pass(ctx, spec);
  int32_t current = acquire_free_block(t);
  bool worker_failed = current < 0;
  while (!worker_failed && !ctx->failure && ctx->next_row(ctx, spec)) {
    if (!ctx->get_values(ctx, spec)) {
      if (!ctx->failure) ctx->failure = HOSTST_FAILED;
      break;
    }
    for (int32_t k = 0; k < spec->class_count; ++k) warn_class_width(&spec->class_vars[k]);
    // Counted before the hook and the filters, so that the row numbers, and with them the first
    // appearances, refer to the data as read.
    ++t->rows_read;
    if (ctx->row_hook && !ctx->row_hook(ctx)) continue;
    if (!row_counts_for_levels(ctx, spec)) continue;
    RowBlock *b = t->work[current].block;
    append_level_row(t, ctx, spec, b);
    // The ranges live in the context and are updated here by the reading thread, so they need no
    // merging.
    update_ranges(ctx, spec);
    if (b->row_count == b->capacity) {
      hand_over(t, current);
      current = acquire_free_block(t);
      worker_failed = current < 0;
    }
  }
  if (!worker_failed) {
    // The last block is handed over even if it is part full or empty, since wait_all_free needs
    // its worker to post block_free.
    hand_over(t, current);
    worker_failed = !wait_all_free(t);
  }
  if (worker_failed || ctx->failure) {
    t->keep_caches = 0;
    release_levelize_threads(t, spec, 1);
    t->thread_count = 0;
    // After a worker failure the pass runs again on this thread; a failed
    // read ends the levelization.
    return ctx->failure ? 1 : 0;
  }
  if (!merge_levels(t, ctx, spec) && !ctx->failure) {
    host_report_no_memory(ctx->node_size);
    ctx->failure = HOSTST_NULL_POINTER;
  }
  // The zero keeps worker 0's merged caches, and the pool they depend on, for the combination pass
  // if one is due.
  release_levelize_threads(t, spec, 0);
  return 1;
}

int32_t setup_combination_threads(Levelizer *lev) {
  LevelizeThreads *t = lev->threads;
  DesignSpec *spec = lev->design;
  if (!t || !lev->threaded || spec->class_count == 0 || t->thread_count == 0 || !t->setup_done || !t->pool ||
      !t->caches_kept || t->work_count == 0)
    return 0;
  int32_t d = 0;
  for (int32_t e = 0; e < spec->effect_count; ++e)
    if (spec->effects[e].class_member_count > 0) ++d;
  // Without an effect that has class members there is nothing to count, and no threads are
  // started.
  if (d == 0) return 0;
  HostPool *pool = t->pool;
  int32_t n = t->work_count, nc = spec->class_count;
  t->started = 0;
  t->running = 0;
  t->slot_effects = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)d));
  t->text_node_sizes = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)d));
  t->threads = static_cast<HostThread **>(kernel_take(pool, sizeof(HostThread *) * (size_t)n));
  bool ok = t->slot_effects && t->text_node_sizes && t->threads;
  if (ok) {
    int32_t s = 0;
    for (int32_t e = 0; e < spec->effect_count; ++e) {
      if (spec->effects[e].class_member_count == 0) continue;
      // Slots number only the effects that have class members: with member counts 0, 2 and 1,
      // slots 0 and 1 stand for effects 1 and 2. A node for 2 members takes 40 bytes, one for 3
      // members 44, rounded up to 48.
      t->slot_effects[s] = e;
      t->text_node_sizes[s] = round8((int64_t)spec->effects[e].class_member_count * 4 + 32);
      ++s;
    }
    t->slot_count = d;
    t->class_count = d;
  }
  for (int32_t i = 0; ok && i < n; ++i) {
    ThreadWork &w = t->work[i];
    w.text_pools = static_cast<HostPool **>(kernel_take(pool, sizeof(HostPool *) * (size_t)d));
    w.text_trees = static_cast<AvlTree **>(kernel_take(pool, sizeof(AvlTree *) * (size_t)d));
    w.text_capacity = static_cast<int32_t *>(kernel_take(pool, 8 * (size_t)d));
    w.chunks = static_cast<char **>(kernel_take(pool, sizeof(char *) * (size_t)d));
    w.row_copy = static_cast<int32_t *>(kernel_take(pool, 4 * (size_t)nc));
    if (!w.recovery) w.recovery = static_cast<HostRecoveryPoint *>(kernel_take(pool, sizeof(HostRecoveryPoint)));
    // stop_workers released the events of the level pass and nulled their slots, so make_events
    // creates new ones here.
    ok = w.text_pools && w.text_trees && w.text_capacity && w.chunks && w.row_copy && w.recovery && make_events(w);
    if (!ok) break;
    w.text_used = w.text_capacity + d;
    for (int32_t s = 0; ok && s < d; ++s) {
      const EffectSpec &e = spec->effects[t->slot_effects[s]];
      w.text_capacity[s] = kComboChunkNodes;
      w.text_pools[s] = kernel_create_pool(host_kernel, 0x10000001u, 0, nullptr);
      AvlKeyDescription key = {e.class_member_count, kComboKeyOffset, AVL_KEY_INT32, 1};
      w.text_trees[s] = t->tree_extension->ops->create_tree(t->tree_extension, &key);
      ok = w.text_pools[s] && w.text_trees[s];
    }
  }
  if (ok) {
    int32_t numeric = 0, character = 0;
    for (int32_t k = 0; k < nc; ++k) {
      const VarDescriptor *v = spec->class_vars[k].var;
      // Variables without a descriptor get no value slot. threaded_row_status passes over the same
      // ones, which keeps its two counters in step with these arrays.
      if (!v) continue;
      if (v->var_type == VAR_TYPE_NUMERIC) ++numeric;
      else ++character;
    }
    t->numeric_values = numeric ? static_cast<double *>(kernel_take(pool, 8 * (size_t)numeric)) : nullptr;
    t->char_values = character ? static_cast<CharValue *>(kernel_take(pool, sizeof(CharValue) * (size_t)character))
                               : nullptr;
    ok = (!numeric || t->numeric_values) && (!character || t->char_values);
    int32_t c = 0;
    for (int32_t k = 0; ok && k < nc; ++k) {
      const VarDescriptor *v = spec->class_vars[k].var;
      if (!v || v->var_type == VAR_TYPE_NUMERIC) continue;
      CharValue &cv = t->char_values[c++];
      cv.length = v->length > 0 ? v->length : 0;
      cv.buffer = cv.length ? static_cast<char *>(kernel_take(pool, (size_t)cv.length + 1)) : nullptr;
      ok = !cv.length || cv.buffer;
    }
  }
  if (ok) {
    t->offsets = static_cast<int32_t *>(kernel_take(pool, 4 * ((size_t)nc + 1)));
    t->widths = static_cast<int32_t *>(kernel_take(pool, 4 * ((size_t)nc + 1)));
    t->stride = round8(4 * (int64_t)nc);
    int64_t memory = 0;
    host_memory_setting(&memory, 0);
    double limit = (double)memory * 102.0;
    // The block size from the level pass is only ever lowered. With a memory setting of 1000000, 8
    // workers and a stride of 16, the limit allows 796875 rows per block; a smaller size already
    // chosen stays.
    if ((double)n * t->stride * t->rows_per_block > limit) {
      int64_t rows = (int64_t)(limit / ((double)n * t->stride));
      t->rows_per_block = (int32_t)(rows < 1 ? 1 : rows > 0x7fffffff ? 0x7fffffff : rows);
    }
    for (int32_t i = 0; ok && i < n; ++i) {
      RowBlock &b = t->blocks[i];
      // The old buffers were sized for raw values. They are given back before the record is
      // cleared, since the clearing loses the pointers.
      if (b.buffer) pool->ops->free(pool, b.buffer, -1, 4);
      if (b.row_flags) pool->ops->free(pool, b.row_flags, -1, 4);
      memset(&b, 0, sizeof b);
      t->work[i].block = &b;
      b.text_node_sizes = t->text_node_sizes;
      b.thread_index = i;
      b.stride = t->stride;
      b.capacity = t->rows_per_block;
      b.offsets = t->offsets;
      b.widths = t->widths;
      b.spec = spec;
      b.buffer = static_cast<char *>(kernel_take(pool, (size_t)t->stride * (size_t)b.capacity));
      b.write_pos = b.buffer;
      ok = t->offsets && t->widths && b.buffer;
    }
  }
  if (ok) {
    t->blocks_ready = 1;
    // The wait lists still name the released events of the level pass and must be filled again
    // before anything waits on them.
    fill_wait_events(t);
    for (int32_t i = 0; ok && i < n; ++i) ok = start_worker(t, i, &run_combination_worker);
    t->started = 1;
  }
  if (!ok) {
    teardown_combination_threads(lev);
    return 0;
  }
  return 1;
}

void teardown_combination_threads(Levelizer *lev) {
  LevelizeThreads *t = lev ? lev->threads : nullptr;
  if (!t) return;
  stop_workers(t, lev->design);
  // The combination structures go first. In this pass text_trees and text_pools hold one entry per
  // slot; they are nulled here, so that free_level_structures, which counts by class variable,
  // passes them by and destroys only the value caches.
  free_combination_structures(t);
  free_level_structures(t, false);
  destroy_thread_state(t);
}

int32_t run_threaded_combination_pass(Levelizer *lev, void **effect_trees, HostPool *key_pool) {
  // Returns 1 when the effect trees are complete, 0 when the caller must count on one thread, and
  // -1 when the pass failed for good.
  if (!setup_combination_threads(lev)) {
    teardown_combination_threads(lev);
    return 0;
  }
  LevelizeThreads *t = lev->threads;
  DesignSpec *d = lev->design;
  bool keep = keep_missing(d);
  double *responses = nullptr, *weight = nullptr, *frequency = nullptr;
  if (!(d->flags & DESIGN_NO_RESPONSE_CHECK)) {
    // One array holds the responses, then the weight, then the frequency: with 3 responses the
    // weight is element 3 and the frequency element 4.
    responses = static_cast<double *>(host_pool_alloc(key_pool, 8 * (size_t)(lev->response_count + 2), 0x3006));
    if (!responses) {
      teardown_combination_threads(lev);
      note_read_failure(lev, HOSTST_NULL_POINTER);
      return -1;
    }
    weight = responses + lev->response_count;
    frequency = weight + 1;
  }
  reset_blocks(t);
  lev->rewind(lev);
  int32_t current = acquire_free_block(t);
  bool worker_failed = current < 0;
  size_t row_bytes = 4 * (size_t)d->class_count;
  while (!worker_failed && !lev->read_status && lev->next_row(lev)) {
    int32_t status = threaded_row_status(lev, t, responses, weight, frequency);
    ++t->rows_read;
    // Unless missing values are kept, a row is left out if its status has a bit other than the two
    // for unknown levels. Rows with only those bits go to the workers with their negative levels.
    if (!keep && (status & ~(ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_NO_MEMBER_LEVEL))) continue;
    RowBlock *b = t->work[current].block;
    memcpy(b->write_pos, lev->row_levels, row_bytes);
    b->write_pos += b->stride;
    if (++b->row_count == b->capacity) {
      hand_over(t, current);
      current = acquire_free_block(t);
      worker_failed = current < 0;
    }
  }
  if (!worker_failed) {
    hand_over(t, current);
    worker_failed = !wait_all_free(t);
  }
  if (worker_failed || lev->read_status) {
    // The workers' trees are not merged: on a worker failure the caller
    // counts the combinations again on one thread.
    teardown_combination_threads(lev);
    return lev->read_status ? -1 : 0;
  }
  int32_t result = 1;
  for (int32_t s = 0; s < t->slot_count && result == 1; ++s) {
    int32_t e = t->slot_effects[s];
    EffectSpec &ef = d->effects[e];
    size_t key_bytes = 4 * (size_t)ef.class_member_count;
    // A spare node is kept per slot, because the key length differs between effects and a node
    // left over from one could be too short for the next.
    char *spare = nullptr;
    for (int32_t u = 0; u < t->work_count && result == 1; ++u) {
      AvlTree *tree = t->work[u].text_trees[s];
      for (char *node = static_cast<char *>(tree->ops->first(tree, nullptr)); node;
           node = static_cast<char *>(tree->ops->next(tree, node))) {
        if (!spare) spare = static_cast<char *>(host_pool_alloc(key_pool, kComboKeyOffset + key_bytes, 0x3006));
        if (!spare) {
          note_read_failure(lev, HOSTST_NULL_POINTER);
          result = -1;
          break;
        }
        // Only the key is copied, into a node from key_pool, because the worker's node goes with
        // its pool at teardown while the effect trees remain.
        memcpy(spare + kComboKeyOffset, node + kComboKeyOffset, key_bytes);
        // The insert returns spare when no earlier worker had the combination. A combination that
        // several workers saw is therefore counted once, and its unused node serves the next key.
        if (ztrebld(&effect_trees[e], spare, (int32_t)key_bytes, kComboKeyOffset, compare_int_tuples) == spare) {
          ++ef.observed_count;
          spare = nullptr;
        }
      }
    }
  }
  // Only now may the workers' trees go: the merge above reads them.
  teardown_combination_threads(lev);
  return result;
}

}  // extern "C"
