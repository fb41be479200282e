// The summary engine's run over a BY group: the pass over its rows, in chunks
// summarised on the threads and merged in data order, then the work after it.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "qum/parallel.h"
#include "qum/runtime.h"
#include "qum/summary/engine_impl.h"

namespace qum::summary {

Engine::~Engine() = default;

int32_t Engine::merge_solo(ChunkState &st) {
  if (!merge_fits(st)) return status(ST_CELLS_PAST_LIMIT);
  merge_chunk(st);
  return 0;
}

// The rows of `b` from row `from`, `n` of them.
static RowBlock slice(const RowBlock &b, int32_t from, int32_t n, const std::vector<VarInfo> &cols) {
  RowBlock part;
  part.rows = n;
  part.num.assign(b.num.size(), nullptr);
  part.chars.assign(b.chars.size(), nullptr);
  for (size_t i = 0; i < b.num.size(); ++i)
    if (b.num[i]) part.num[i] = b.num[i] + from;
  for (size_t i = 0; i < b.chars.size(); ++i)
    if (b.chars[i]) part.chars[i] = b.chars[i] + (size_t)from * (size_t)cols[i].length;
  return part;
}

// One reader of the whole group (next_block): its rows cut into chunks here.
int32_t Engine::run_sequential() {
  group_chunks_ = 0;
  const int64_t chunk_rows = qum::chunk_shape().chunk_rows;
  ChunkState &st = solo();
  begin_chunk(st, 0);
  RowBlock b;
  for (;;) {
    int32_t n = source_->next_block(&b);
    if (n < 0) return status(ST_READ_FAILED);
    if (n == 0) break;
    b.rows = n;
    for (int32_t done = 0; done < n;) {
      int32_t take = (int32_t)std::min<int64_t>(n - done, chunk_rows - st.rows);
      process_block(st, take == n ? b : slice(b, done, take, col_info_));
      done += take;
      if (st.rows == chunk_rows) {
        if (int32_t r = merge_solo(st); r != 0) return r;
        begin_chunk(st, st.row_ordinal);
      }
    }
  }
  return st.rows > 0 ? merge_solo(st) : 0;
}

int32_t Engine::run_chunks(int64_t chunks, size_t *freed) {
  group_chunks_ = chunks;
  const int threads = (int)std::min<int64_t>(std::max(qum::thread_count(), 1), chunks);
  std::vector<std::unique_ptr<ChunkRows>> readers((size_t)threads);
  for (auto &r : readers)
    if (!(r = source_->chunk_reader())) return status(ST_READ_FAILED);
  int32_t failure = 0;
  if (!fix_shifts(*readers[0], chunks, &failure)) {
    group_chunks_ = 0;
    if (failure < 0) {
      readers[0]->report_failure();
      return failure;
    }
    shift_.assign(col_info_.size(), 0);
    shift_set_.assign(col_info_.size(), 0);
    reset_residuals();
    return run_sequential();
  }
  shifts_fixed_ = true;
  auto summarise = [&](ChunkState &st, ChunkRows &rows, int64_t k) -> int32_t {
    uint64_t first = 0;
    if (rows.start(k, &first) < 0) return status(ST_READ_FAILED);
    begin_chunk(st, first);
    RowBlock b;
    for (;;) {
      int32_t n = rows.next_block(&b);
      if (n < 0) return status(ST_READ_FAILED);
      if (n == 0) return 0;
      b.rows = n;
      process_block(st, b);
    }
  };
  if (threads == 1) {
    ChunkState &st = solo();
    for (int64_t k = 0; k < chunks; ++k) {
      int32_t r = summarise(st, *readers[0], k);
      if (r < 0) {
        readers[0]->report_failure();
        return r;
      }
      if (int32_t r = merge_solo(st); r != 0) return r;
    }
    return 0;
  }

  // Threads summarise chunks in increasing order; this thread merges them in
  // that order.  At most `window` chunks are ahead of the merge (several per
  // thread, so that a thread the system holds back does not stop the others
  // at the next chunk to merge), and a new chunk state is made only while
  // all of them together stay within the budget (a chunk whose rows spread
  // over many cells has a large one).  With cells held within a limit
  // (limits_cells), a state is made only once every state made before was
  // measured, and while what the limited cells hold (held_cells_bytes_),
  // with the new state's own memory (counted there) and one more chunk's
  // cells as large as the largest, stays within half of the limit; a chunk
  // whose cells would take all that is held past the limit is given up and
  // summarised again in its turn, where the rest of the pass goes on on this
  // thread alone (as it does when the merge finds no room): no more than the
  // limit is ever held, and the outcome is that of one thread.
  //
  // With many cells a chunk (start_parts), this thread merges a chunk's
  // levels only, and the cells are merged in parts: a thread that finds a
  // part idle with chunks to merge takes them (before new chunks to
  // summarise), so that each part merges the chunks in order, one thread at
  // a time.  A chunk's state is free once every part has merged it.
  const int64_t window = 2 * (int64_t)threads;
  constexpr size_t kStateBudget = size_t(32) << 20;
  constexpr int32_t kGivenUp = 1;  // a Done's status: the chunk was given up
  struct Done {
    std::unique_ptr<ChunkState> st;
    int32_t status = 0;
    int worker = 0;
    bool ready = false;
  };
  std::vector<Done> done((size_t)window);
  std::vector<std::unique_ptr<ChunkState>> spare;
  std::vector<size_t> counted;  // per state made: the bytes it was counted with
  std::vector<uint8_t> seen;    // per state made: measured
  size_t made = 0, state_bytes = 0;
  size_t measured = 0, largest = 0;  // states measured, and the largest
  int64_t own_bytes = 0;             // the largest own memory of a state measured (its bytes but its limited cells)
  const bool limited = limits_cells();
  auto room_for_state = [&] {
    if (!limited) return state_bytes < kStateBudget;
    return measured == made && !giving_up_.load() &&
           held_cells_bytes_.load() + own_bytes + (int64_t)largest <= shared_cells_limit() / 2;
  };
  int64_t next = 0, merged = 0;
  bool stop = false;
  // The merge in parts: the chunks whose levels are merged (their states
  // held until every part has merged them), and per part the chunks it has
  // merged and whether a thread is merging it.
  bool in_parts = false;
  int64_t leveled = 0;
  std::vector<std::unique_ptr<ChunkState>> held((size_t)window);
  std::vector<int64_t> part_done((size_t)threads, 0);
  std::vector<uint8_t> part_busy((size_t)threads, 0);
  std::mutex mu;
  std::condition_variable cv;
  // Merges the chunks waiting for an idle part, if any (called and left with
  // the lock held): whether there were some.
  auto merge_a_part = [&](std::unique_lock<std::mutex> &lk) {
    if (!in_parts) return false;
    for (int p = 0; p < threads; ++p) {
      if (part_busy[(size_t)p] || part_done[(size_t)p] >= leveled) continue;
      part_busy[(size_t)p] = 1;
      const int64_t from = part_done[(size_t)p], to = leveled;
      lk.unlock();
      // The states of these chunks stay in `held` until this part has
      // merged them (merging allocates nothing).
      for (int64_t k = from; k < to; ++k) merge_part(p, threads, *held[(size_t)(k % window)]);
      lk.lock();
      part_busy[(size_t)p] = 0;
      part_done[(size_t)p] = to;
      const int64_t all = *std::min_element(part_done.begin(), part_done.end());
      for (; merged < all; ++merged) spare.push_back(std::move(held[(size_t)(merged % window)]));
      cv.notify_all();
      return true;
    }
    return false;
  };
  auto worker = [&](int w) {
    for (;;) {
      std::unique_ptr<ChunkState> st;
      int64_t k;
      {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
          if (stop) return;
          if (merge_a_part(lk)) continue;
          if (next >= chunks || giving_up_.load()) {
            // Idle parts wait for the levels of the chunks still to merge.
            if (!in_parts || merged >= chunks) return;
          } else if (next - merged < window && (!spare.empty() || made == 0 || room_for_state())) {
            break;
          }
          cv.wait(lk);
        }
        k = next++;
        if (!spare.empty()) {
          st = std::move(spare.back());
          spare.pop_back();
        } else {
          st = std::make_unique<ChunkState>();
          st->id = made++;
          counted.push_back(0);
          seen.push_back(0);
          // A state beyond the first: its own memory counted with the cells.
          if (limited && st->id > 0) {
            st->own_counted = own_bytes;
            held_cells_bytes_.fetch_add(own_bytes);
          }
        }
      }
      int32_t r;
      try {
        r = summarise(*st, *readers[(size_t)w], k);
      } catch (const std::bad_alloc &) {
        r = status(ST_NO_MEMORY);
      } catch (const CellsPastLimit &) {
        r = status(ST_CELLS_PAST_LIMIT);
      } catch (const ChunkGivenUp &) {
        drop_limited_cells(*st);
        r = kGivenUp;
        ++limited_chunks_given_up;
      } catch (...) {
        r = status(ST_READ_FAILED);
      }
      size_t bytes = st->bytes();
      std::lock_guard<std::mutex> g(mu);
      if (!seen[st->id]) {
        seen[st->id] = 1;
        ++measured;
      }
      state_bytes += bytes - counted[st->id];
      counted[st->id] = bytes;
      largest = std::max(largest, bytes);
      if (limited) {
        // The state's own memory as measured now, in place of the estimate
        // it was counted with.
        const int64_t own = (int64_t)bytes - st->limited_bytes + st->shell_bytes();
        own_bytes = std::max(own_bytes, own);
        if (st->id > 0) {
          held_cells_bytes_.fetch_add(own - st->own_counted);
          st->own_counted = own;
        }
      }
      done[(size_t)(k % window)] = Done{std::move(st), r, w, true};
      cv.notify_all();
    }
  };
  // The threads end however this function is left (before the limited
  // cells stop being shared); without them the rest of the pass runs on this
  // thread (alone).
  struct Shared {
    Engine &e;
    Shared(Engine &engine, bool on) : e(engine) { e.shared_cells_ = on; }
    ~Shared() {
      e.shared_cells_ = false;
      e.giving_up_ = false;
      e.make_room_ = nullptr;
    }
  } shared(*this, limited);
  qum::StoppableThreads pool(mu, cv, stop);
  if (pool.start(threads, worker) == 0) return status(ST_NO_MEMORY);
  bool alone = false;
  std::unique_ptr<ChunkState> own;  // the state of the chunks summarised alone
  // Stops the threads (a chunk being summarised is given up at its next
  // growth of limited cells) and frees every state but the merging one: the
  // chunks not merged are summarised again, on this thread.  The parts
  // left to merge are merged here.
  auto go_alone = [&] {
    if (alone) return;
    ++limited_passes_left_alone;
    giving_up_ = true;
    pool.stop();
    alone = true;
    shared_cells_ = false;
    giving_up_ = false;
    std::unique_lock<std::mutex> lk(mu);
    while (merge_a_part(lk)) {
    }
    auto forget = [&](std::unique_ptr<ChunkState> &st) {
      if (!st) return;
      drop_limited_cells(*st);
      held_cells_bytes_.fetch_sub(st->own_counted);
      st.reset();
    };
    for (Done &x : done) {
      forget(x.st);
      x.ready = false;
    }
    for (auto &st : spare) forget(st);
    spare.clear();
    give_back_chunks_freed();
    // The one state left counts as one thread's.
    for (ChunkState *st : {merging_, own.get()})
      if (st) {
        held_cells_bytes_.fetch_sub(st->own_counted);
        st->own_counted = 0;
      }
  };
  if (limited) make_room_ = [&](int64_t) { go_alone(); };
  for (int64_t k = 0; k < chunks; ++k) {
    Done d;
    if (!alone) {
      std::unique_lock<std::mutex> lk(mu);
      // This thread merges parts too while it waits.
      while (!done[(size_t)(k % window)].ready)
        if (!merge_a_part(lk)) cv.wait(lk);
      d = std::move(done[(size_t)(k % window)]);
      done[(size_t)(k % window)].ready = false;
    }
    if (!alone && d.status == kGivenUp) {
      // The chunk once more, on this thread, and every one after it.
      own = std::move(d.st);
      go_alone();
    }
    if (alone) {
      if (!own) own = std::make_unique<ChunkState>();
      int32_t r;
      try {
        r = summarise(*own, *readers[0], k);
      } catch (const CellsPastLimit &) {
        r = status(ST_CELLS_PAST_LIMIT);
      }
      if (r < 0) {
        if (r == status(ST_READ_FAILED)) readers[0]->report_failure();
        return r;
      }
      d = Done{std::move(own), 0, 0, true};
    }
    if (d.status < 0) {
      pool.stop();
      if (d.status == status(ST_READ_FAILED)) readers[(size_t)d.worker]->report_failure();
      return d.status;
    }
    if (!merge_fits(*d.st)) {
      pool.stop();
      return status(ST_CELLS_PAST_LIMIT);
    }
    if (k == 0 && !alone) {
      const bool parts = start_parts(*d.st, threads);
      std::lock_guard<std::mutex> g(mu);
      in_parts = parts;
    } else if (in_parts && !has_room_for(*d.st)) {
      // The tables' arrays move as they get more room: once no part merges.
      std::unique_lock<std::mutex> lk(mu);
      auto busy = [&] {
        for (int p = 0; p < threads; ++p)
          if (part_busy[(size_t)p] || part_done[(size_t)p] < leveled) return true;
        return false;
      };
      while (busy())
        if (!merge_a_part(lk)) cv.wait(lk);
      room_for(*d.st);
    }
    merge_chunk(*d.st);
    if (alone) {
      // Its parts here, at once.
      if (in_parts)
        for (int p = 0; p < threads; ++p) merge_part(p, threads, *d.st);
      own = std::move(d.st);
      std::lock_guard<std::mutex> g(mu);
      leveled = merged = k + 1;
      std::fill(part_done.begin(), part_done.end(), k + 1);
      continue;
    }
    // (A chunk's limited tables give their memory back once merged.)
    if (limited) give_back_chunks_freed();
    const size_t after = limited ? d.st->bytes() : 0;
    std::lock_guard<std::mutex> g(mu);
    if (limited) {
      state_bytes -= counted[d.st->id] - std::min(after, counted[d.st->id]);
      counted[d.st->id] = std::min(after, counted[d.st->id]);
    }
    if (in_parts) {
      held[(size_t)(k % window)] = std::move(d.st);
      leveled = k + 1;
    } else {
      ++merged;
      spare.push_back(std::move(d.st));
    }
    cv.notify_all();
  }
  if (!alone) {
    std::unique_lock<std::mutex> lk(mu);
    while (merged < chunks)
      if (!merge_a_part(lk)) cv.wait(lk);
  }
  *freed = state_bytes;
  pool.stop();
  // The states' own memory counted with the cells goes with them.
  auto uncount = [&](const std::unique_ptr<ChunkState> &st) {
    if (st) held_cells_bytes_.fetch_sub(st->own_counted + st->limited_bytes);
  };
  for (const auto &st : spare) uncount(st);
  for (const Done &x : done) uncount(x.st);
  uncount(own);
  // The chunk states are freed on a thread of their own: unmapping their
  // memory takes a while that the group's estimation need not wait for.
  try {
    std::thread([states = std::move(spare), one = std::move(own)]() mutable {
      states.clear();
      one.reset();
    }).detach();
  } catch (...) {
    // Without a thread they are freed here.
  }
  return 0;
}

int32_t Engine::run() {
  if (!ended_) return status(ST_PHASE);
  // The sums of a group whose values or weights are so small that their
  // squares would lose their digits below the range of numbers, or whose
  // values or weights are so large that they would overflow, are taken once more, at a
  // power of 2 that keeps them numbers (choose_scales): ordinary data take
  // one pass, as they are.
  scaled_ = false;
  value_scale_.assign(col_info_.size(), 0);
  weight_scale_ = 0;
  int32_t st = pass();
  if (st < 0) return st;
  if (choose_scales()) {
    scaled_ = true;
    if ((st = pass()) < 0) return st;
    // Scales chosen from the cells' magnitudes alone may lose the smallest
    // weights (2^-540 beside 2^540) or take every product w y below the
    // range (weights and values spread apart, their products near 1): the
    // rows the pass measured then choose them, for a pass once more.
    if (rechoose_scales() && (st = pass()) < 0) return st;
  }
  source_->end_group();
  try {
    finish_run();
  } catch (const CellsPastLimit &) {
    return status(ST_CELLS_PAST_LIMIT);
  }
  note_uncounted();
  if ((st = sort_order_columns()) < 0) return st;
  ran_ = true;
  return 0;
}

int32_t Engine::pass() {
  int32_t st = reset();
  if (st < 0) return st;
  product_exponent_.assign(col_info_.size(), INT32_MIN);
  smallest_weight_ = INFINITY;
  size_t maxk = 1;
  for (Crossing &c : crossings_) {
    maxk = std::max(maxk, c.key_vars.size());
    c.base.reset(&c.plan, (int)c.key_vars.size());
    c.residual.reset(&c.plan, (int)c.key_vars.size());
  }
  order_budget_ = qum::memsize();
  order_spilled_ = order_failed_ = false;
  tuple_.assign(maxk, 0);
  repweight_divisor_ = repweight_count_ && *repweight_count_ >= 1 ? *repweight_count_ : (double)repweight_cols_.size();
  shift_.assign(col_info_.size(), 0);
  shift_set_.assign(col_info_.size(), 0);
  reset_residuals();
  shifts_fixed_ = false;
  parted_.clear();
  if (source_->begin_group() < 0) return status(ST_READ_FAILED);
  int64_t chunks = source_->chunk_count();
  size_t freed = 0;
  // The limited cells of the group: what their tables hold from the groups
  // before (they keep their memory), then what they take.
  if (solo_) drop_limited_cells(*solo_);
  group_cells_bytes_ = group_limited_bytes();
  held_cells_bytes_ = group_cells_bytes_.load();
  chunks_freed_ = 0;
  if (limits_cells()) {
    limited_pass_peak_bytes = held_cells_bytes_.load();
    limited_cells_uncounted = 0;
  }
  try {
    st = chunks > 0 ? run_chunks(chunks, &freed) : run_sequential();
  } catch (const CellsPastLimit &) {
    st = status(ST_CELLS_PAST_LIMIT);
  }
  // The chunk states were freed into the threads' heaps, where they would
  // stay resident beside the group's tables: given back when large.
  give_back_freed(freed);
  return st < 0 ? st : 0;
}

int32_t Engine::reset() {
  for (ClassVar &v : cvars_) v.clear_group();
  for (Crossing &c : crossings_) {
    c.base.reset(&c.plan, (int)c.key_vars.size());
    c.residual.reset(&c.plan, (int)c.key_vars.size());
    c.sorted.clear();
    c.views.clear();
    c.current = nullptr;
  }
  ran_ = false;
  for (int ci : limited_) crossings_[(size_t)ci].cells_released = false;
  released_ = shown_limited_ = 0;
  released_bytes_ = 0;
  group_cells_bytes_ = group_limited_bytes();
  held_cells_bytes_ = group_cells_bytes_.load();
  return 0;
}

// Forgets the values of the group's order columns (their quantiles taken),
// in memory or in utility files; every order column reads as empty until the
// next run.
int32_t Engine::release_order_values() {
  for (Crossing &c : crossings_)
    for (Table *t : {&c.base, &c.residual})
      for (OrderValues &col : t->columns) col.clear();
  for (Crossing &c : crossings_)
    for (auto &v : c.views)
      for (size_t k = 0; c.cells && k < v->columns.size() && k < c.cells->columns.size(); ++k)
        c.cells->columns[k].describe(&v->columns[k]);
  // Their pages went back to the order-page pool, which gives its memory
  // back to the system once no column holds any.
  return 0;
}

}  // namespace qum::summary
