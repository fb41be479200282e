// The cells of the crossings held within a limit (the RATIO pairs'): what
// their tables, listing orders, selections and merge maps take, counted
// before they take it (see engine_impl.h, cells_limit_).
#include "qum/summary/engine_impl.h"

namespace qum::summary {

std::atomic<int64_t> limited_pass_peak_bytes{0};
std::atomic<int64_t> limited_cells_uncounted{0};
std::atomic<int64_t> limited_cells_threads_cap{0};
std::atomic<int64_t> limited_chunks_given_up{0};
std::atomic<int64_t> limited_passes_left_alone{0};
std::atomic<int64_t> limited_give_back_bytes{(int64_t)kGiveBackBytes};
std::atomic<int64_t> limited_bytes_given_back{0};

// Notes what the limited cells hold at once, and a difference between what
// was counted of them and what they hold (the test seams).
static void note_most(std::atomic<int64_t> &most, int64_t bytes) {
  int64_t now = most.load();
  while (bytes > now && !most.compare_exchange_weak(now, bytes)) {
  }
}
static void note_held(int64_t bytes) { note_most(limited_pass_peak_bytes, bytes); }
static void note_uncounted_bytes(int64_t bytes) { note_most(limited_cells_uncounted, bytes < 0 ? -bytes : bytes); }

void LimitedCells::reserve(int64_t peak) {
  Engine &e = *engine;
  if (e.cells_limit_ > 0) {
    const int64_t group = e.group_cells_bytes_.load(std::memory_order_relaxed);
    if (chunk) {
      // The chunk's tables with the group's of the chunks merged so far: at
      // most those before it, which one thread would hold beside it.
      const int64_t need = chunk->limited_bytes + peak;
      chunk->limited_need = std::max(chunk->limited_need, need);
      if (group + need > e.cells_limit_) throw CellsPastLimit{};
    } else {
      const int64_t merging = e.merging_ ? e.merging_->limited_bytes : 0;
      if (group + merging + peak > e.cells_limit_) throw CellsPastLimit{};
    }
  }
  e.take_held(peak, chunk != nullptr);
}

void LimitedCells::settle(int64_t peak, int64_t kept) {
  engine->held_cells_bytes_.fetch_sub(peak - kept);
  if (chunk)
    chunk->limited_bytes += kept;
  else
    engine->group_cells_bytes_.fetch_add(kept);
}

int64_t Engine::shared_cells_limit() const {
  const int64_t cap = limited_cells_threads_cap.load();
  return cap > 0 && cap < cells_limit_ ? cap : cells_limit_;
}

void Engine::take_held(int64_t peak, bool may_give_up) {
  int64_t held = held_cells_bytes_.load();
  for (;;) {
    if (shared_cells_ && cells_limit_ > 0) {
      const int64_t limit = shared_cells_limit();
      if (may_give_up && (giving_up_.load() || held + peak > limit)) throw ChunkGivenUp{};
      if (!may_give_up && held + peak > limit) {
        // (The other chunks give theirs up; the group's and the merging
        // chunk's fit, as on one thread.)
        make_room_(peak);
        held = held_cells_bytes_.load();
        continue;
      }
    }
    if (held_cells_bytes_.compare_exchange_weak(held, held + peak)) break;
  }
  note_held(held + peak);
}

void Engine::drop_limited_table(ChunkState &st, int ci) {
  ChunkTable &t = st.tables[(size_t)ci];
  const int64_t b = (int64_t)t.bytes();
  t = ChunkTable();
  st.limited_bytes -= b;
  held_cells_bytes_.fetch_sub(b);
  chunks_freed_.fetch_add(b);
}

void Engine::give_back_chunks_freed() {
  if (one_heap_for_threads()) return;
  const int64_t freed = chunks_freed_.load();
  if (freed < limited_give_back_bytes.load()) return;
  chunks_freed_.fetch_sub(freed);
  give_back();
  limited_bytes_given_back.fetch_add(freed);
}

void Engine::drop_limited_cells(ChunkState &st) {
  if (st.tables.size() >= crossings_.size())
    for (int ci : limited_) drop_limited_table(st, ci);
  // (Each table gave back what it holds: what was counted of them is gone.)
  note_uncounted_bytes(st.limited_bytes);
  held_cells_bytes_.fetch_sub(st.limited_bytes);
  st.limited_bytes = 0;
  st.limited_need = 0;
}

void Engine::counted_room(std::vector<uint32_t> &v, size_t n) {
  if (n <= v.capacity()) return;
  group_budget_.take(
      (int64_t)(n * sizeof(uint32_t)), [&] { return (int64_t)(v.capacity() * sizeof(uint32_t)); },
      [&] { v.reserve(n); });
}

int64_t Engine::limited_bytes(int ci) const {
  const Crossing &c = crossings_[(size_t)ci];
  int64_t b = (int64_t)(c.base.bytes() + c.residual.bytes() + c.sorted.capacity() * sizeof(uint32_t));
  for (const auto &v : c.views) b += v->counted + (v->own ? (int64_t)v->own->bytes() : 0);
  if ((size_t)ci < chunk_cells_.size()) b += (int64_t)(chunk_cells_[(size_t)ci].capacity() * sizeof(uint32_t));
  return b;
}

int64_t Engine::group_limited_bytes() const {
  int64_t b = 0;
  for (int ci : limited_) b += limited_bytes(ci);
  return b;
}

void Engine::note_uncounted() {
  if (limits_cells()) note_uncounted_bytes(group_limited_bytes() - group_cells_bytes_.load());
}

int32_t Engine::release_cells(int32_t crossing) {
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  Crossing &c = crossings_[(size_t)crossing];
  if (!c.cells_limited || c.cells_shown || c.cells_released) return 0;
  const int64_t before = limited_bytes(crossing);
  c.cells_released = true;
  c.current = nullptr;
  c.views.clear();
  std::vector<uint32_t>().swap(c.sorted);
  const int nk = (int)c.key_vars.size();
  for (Table *t : {&c.base, &c.residual}) {
    *t = Table();
    t->reset(&c.plan, nk);
    t->budget = &group_budget_;
  }
  if ((size_t)crossing < chunk_cells_.size()) std::vector<uint32_t>().swap(chunk_cells_[(size_t)crossing]);
  const int64_t freed = before - limited_bytes(crossing);
  group_cells_bytes_.fetch_sub(freed);
  held_cells_bytes_.fetch_sub(freed);
  released_bytes_ += (size_t)freed;
  if (++released_ + shown_limited_ == limited_.size()) {
    // Every such crossing released (but those shown): nothing counted is
    // left of them, and what they freed goes back to the system when large
    // (kept in the heap it would stay resident beside what the group takes
    // next, such as the replicates' sums; once, as it walks the heap).
    note_uncounted();
    give_back_freed(released_bytes_);
    released_bytes_ = 0;
  }
  return 0;
}

}  // namespace qum::summary
