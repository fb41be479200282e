/*
 * Sorts fixed-length rows of one utility file into another by a list of double and byte keys,
 * keeping rows with equal keys in input order. Direct calls, host requests and the engine's
 * callback all end in run_sort, which checks the request and then picks a path by size. Input that
 * fits the memory budget is sorted in one piece; larger input becomes sorted runs in temporary
 * utility files, merged at most 64 at a time. Stability rests on row numbers inside a run and on
 * the order of the runs between them, so runs must stay in input order throughout.
 */
#include "qum/data/sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <queue>
#include <string>
#include <vector>

#include "qum/data/install.h"
#include "qum/data/utilfile.h"
#include "qum/data/values.h"
#include "qum/parallel.h"
#include "qum/runtime.h"

namespace qum::data {

namespace {

// Zero means that no limit is set, and memory_budget then derives one. run_sort reads the budget
// once, so a change affects later sorts only.
std::atomic<int64_t> g_memory_limit{0};
constexpr int kMaxFanIn = 64;

// Offsets count bytes from the start of a row. run_sort has checked that the key lies inside the
// row, so the comparisons do no bounds checks.
struct Key {
  uint32_t offset;
  uint32_t length;
  bool is_double;
  bool ascending;
};

int compare_rows(const char *a, const char *b, const std::vector<Key> &keys) {
  for (const Key &k : keys) {
    int c;
    if (k.is_double) {
      double x, y;
      // A row is plain bytes and the key may lie at any offset, so the double is copied out rather
      // than read through a cast pointer.
      std::memcpy(&x, a + k.offset, 8);
      std::memcpy(&y, b + k.offset, 8);
      c = compare_numeric(x, y);
    } else {
      c = std::memcmp(a + k.offset, b + k.offset, k.length);
      // memcmp may return any int; reducing it to -1, 0 or 1 makes the negation for a descending
      // key safe.
      c = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (c != 0) return k.ascending ? c : -c;
  }
  return 0;
}

// A limit that was set is used as it is, while the default is held between 8 MiB and 1 GiB: a
// memory setting of 16 MiB gives 8 MiB, not 4, and one of 8 GiB gives 1 GiB, not 2.
int64_t memory_budget() {
  int64_t limit = g_memory_limit.load();
  if (limit > 0) return limit;
  return std::clamp<int64_t>(qum::memsize() / 4, 8LL << 20, 1LL << 30);
}

// A sort that fails because a utility file did (a read or a write: a full
// device, a file-size limit): that file's ERROR, written where it failed,
// is the one ERROR of the failure.
bool file_failed(SortRequest *q) {
  status_explained(kStatusSortFailed);
  q->status = kStatusSortFailed;
  return false;
}
// A sort that fails says why in one ERROR, and the module's report of the
// failed call adds nothing to it.
bool fail(SortRequest *q, int32_t number, const std::string &why) {
  message(kSortGroup, number, why.c_str());
  return file_failed(q);
}

// Sorts rows in memory (stable) and appends them to `out`.
bool sort_and_write(std::vector<char> &rows, int64_t n, int64_t len, const std::vector<Key> &keys, UtilFile &out) {
  // Row numbers take 32 bits; run_sort keeps n at or below UINT32_MAX.
  std::vector<uint32_t> order((size_t)n);
  const char *base = rows.data();
  if (keys[0].is_double) {
    // The first key (and a second double key) taken out beside the row
    // numbers: the comparisons read them without touching the rows, which
    // they reach only for their ties.  Parts are sorted on the host's
    // threads, then merged two by two; the row number decides the last
    // ties, so the order is the stable one whatever the number of threads.
    struct Keyed {
      double key, key2;
      uint32_t row;
    };
    const bool second = keys.size() > 1 && keys[1].is_double;
    std::vector<Keyed> keyed((size_t)n), merged;
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(&keyed[(size_t)i].key, base + i * len + keys[0].offset, 8);
      keyed[(size_t)i].key2 = 0;
      if (second) std::memcpy(&keyed[(size_t)i].key2, base + i * len + keys[1].offset, 8);
      keyed[(size_t)i].row = (uint32_t)i;
    }
    const int sign = keys[0].ascending ? 1 : -1;
    const int sign2 = second && keys[1].ascending ? 1 : -1;
    auto less = [&](const Keyed &a, const Keyed &b) {
      int c = sign * compare_numeric(a.key, b.key);
      if (c == 0 && second) c = sign2 * compare_numeric(a.key2, b.key2);
      // Reached only when the keys held in Keyed tie and others remain. compare_rows starts again
      // at the first key, finds the same ties and decides by the rest.
      if (c == 0 && keys.size() > (second ? 2u : 1u))
        c = compare_rows(base + (int64_t)a.row * len, base + (int64_t)b.row * len, keys);
      // With the row number as last resort no two entries are equal, so std::sort, which is not
      // stable itself, has just one possible result.
      return c != 0 ? c < 0 : a.row < b.row;
    };
    // A part has at least 65536 rows, unless there is only one. For n = 200000 and 8 threads, n >>
    // 16 is 3, so there are 3 parts, cut at 0, 66666, 133333 and 200000.
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(qum::thread_count(), n >> 16));
    std::vector<int64_t> cut((size_t)parts + 1);
    for (int64_t t = 0; t <= parts; ++t) cut[(size_t)t] = n * t / parts;
    qum::parallel_for((int)parts, parts, [&](int64_t t, int) {
      std::sort(keyed.begin() + cut[(size_t)t], keyed.begin() + cut[(size_t)t + 1], less);
    });
    if (parts > 1) merged.resize((size_t)n);
    for (size_t width = 1; width < (size_t)parts; width *= 2) {
      // The number of pairs, rounded up. With 3 parts, the first round merges parts 0 and 1 and
      // pairs part 2 with an empty range; the second merges the two results. The lone part must
      // still be copied, as the swap below makes `merged` the data of the next round.
      const int64_t pairs = (parts + 2 * (int64_t)width - 1) / (2 * (int64_t)width);
      qum::parallel_for((int)pairs, pairs, [&](int64_t q, int) {
        const size_t a = (size_t)q * 2 * width, m = std::min(a + width, (size_t)parts), e = std::min(a + 2 * width, (size_t)parts);
        std::merge(keyed.begin() + cut[a], keyed.begin() + cut[m], keyed.begin() + cut[m], keyed.begin() + cut[e],
                   merged.begin() + cut[a], less);
      });
      keyed.swap(merged);
    }
    merged = std::vector<Keyed>();
    for (int64_t i = 0; i < n; ++i) order[(size_t)i] = keyed[(size_t)i].row;
  } else {
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return compare_rows(base + (int64_t)a * len, base + (int64_t)b * len, keys) < 0;
    });
  }
  std::vector<char> chunk;
  chunk.reserve((size_t)std::min<int64_t>(n * len, 1 << 20));
  for (uint32_t i : order) {
    chunk.insert(chunk.end(), base + (int64_t)i * len, base + (int64_t)(i + 1) * len);
    if (chunk.size() >= (1u << 20)) {
      if (!out.append(chunk.data(), (int64_t)chunk.size())) return false;
      chunk.clear();
    }
  }
  return chunk.empty() || out.append(chunk.data(), (int64_t)chunk.size());
}

// A sorted run being merged.
struct Run {
  UtilFile *file;
  int64_t offset = 0;  // next unread byte in the file
  // Rows still in the file; those already in buf are not counted.
  int64_t rows_left = 0;
  std::vector<char> buf;
  int64_t buf_rows = 0, cur = 0;
  // Replaces the buffer, so its rows must have been used up and pointers from row() no longer
  // hold. With nothing left it succeeds with an empty buffer.
  bool load(int64_t len, int64_t capacity) {
    int64_t k = std::min(rows_left, capacity);
    buf.resize((size_t)(k * len));
    if (k > 0 && !file->read_at(offset, buf.data(), k * len)) return false;
    offset += k * len;
    rows_left -= k;
    buf_rows = k;
    cur = 0;
    return true;
  }
  const char *row(int64_t len) const { return buf.data() + cur * len; }
};

// Merges runs [first, last) of `runs` into `out`; ties go to the earlier run.
bool merge(std::vector<Run> &runs, size_t first, size_t last, int64_t len, const std::vector<Key> &keys,
           int64_t budget, UtilFile &out) {
  size_t k = last - first;
  // The budget is shared by the k run buffers and the output chunk. With 8 MiB, 64 runs and
  // 100-byte rows, each buffer holds 8388608 / 6500 = 1290 rows. At least one row is loaded even
  // when it exceeds the share.
  int64_t per_run = std::max<int64_t>(1, budget / ((int64_t)(k + 1) * len));
  for (size_t i = first; i < last; ++i)
    if (!runs[i].load(len, per_run)) return false;
  // The priority queue keeps its greatest element on top, so the order is reversed to bring up the
  // smallest row.
  auto worse = [&](size_t a, size_t b) {  // true when a comes after b
    int c = compare_rows(runs[a].row(len), runs[b].row(len), keys);
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(worse)> heap(worse);
  for (size_t i = first; i < last; ++i)
    if (runs[i].buf_rows > 0) heap.push(i);
  std::vector<char> chunk;
  int64_t chunk_cap = std::max<int64_t>(len, std::min<int64_t>(budget / (int64_t)(k + 1), 1 << 20));
  chunk.reserve((size_t)chunk_cap);
  while (!heap.empty()) {
    size_t i = heap.top();
    // The run leaves the heap before its cursor moves, because the heap compares runs by their
    // current rows; it is pushed back once it stands on its next row.
    heap.pop();
    Run &r = runs[i];
    const char *p = r.row(len);
    // The row is copied before the load below can overwrite the buffer it lies in.
    chunk.insert(chunk.end(), p, p + len);
    if ((int64_t)chunk.size() >= chunk_cap) {
      if (!out.append(chunk.data(), (int64_t)chunk.size())) return false;
      chunk.clear();
    }
    if (++r.cur == r.buf_rows) {
      if (r.rows_left > 0 && !r.load(len, per_run)) return false;
      // True only for a finished run: a load that fetches the last rows also leaves rows_left at
      // 0, but sets cur back to 0, below buf_rows.
      if (r.rows_left == 0 && r.cur == r.buf_rows) {
        r.buf.clear();
        r.buf.shrink_to_fit();
        continue;
      }
    }
    heap.push(i);
  }
  return chunk.empty() || out.append(chunk.data(), (int64_t)chunk.size());
}

bool run_sort(SortRequest *q) {
  q->status = 0;
  UtilFile *in = UtilFile::from(q->input);
  UtilFile *out = UtilFile::from(q->output);
  if (!in || !out) return fail(q, 1, "the input or output is not a utility file of this host");
  if (in == out) return fail(q, 1, "the input and the output are the same file");
  int64_t len = q->row_length;
  if (len < 1 || len > (1LL << 30)) return fail(q, 1, "the row length must be from 1 to 1073741824 bytes");
  const auto *spec = static_cast<const SortKeySpec *>(q->key_description ? q->key_description : q->key_spec);
  if (!spec) return fail(q, 1, "it has no keys");
  if (q->key_count < 1 || q->key_count > 64) return fail(q, 1, "the number of keys must be from 1 to 64");
  std::vector<Key> keys;
  for (int32_t i = 0; i < q->key_count; ++i) {
    const SortKeySpec &s = spec[i];
    Key k{s.offset, s.length, s.kind == 1, s.ascending != 0};
    if (s.kind != 1 && s.kind != 2)
      return fail(q, 1, "key " + std::to_string(i + 1) + " has the unknown kind " + std::to_string(s.kind));
    if (k.is_double && s.length != 8)
      return fail(q, 1, "key " + std::to_string(i + 1) + " is a double key but not 8 bytes long");
    // The sum is taken in 64 bits so that it cannot wrap. In a 16-byte row, an 8-byte key at
    // offset 8 passes and one at offset 9 is refused.
    if (s.length < 1 || (int64_t)s.offset + s.length > len)
      return fail(q, 1, "key " + std::to_string(i + 1) + " does not lie inside the row");
    keys.push_back(k);
  }
  int64_t n;
  // A negative count asks for all rows of the input, which must then divide evenly into rows.
  if (q->row_count < 0) {
    if (in->size() % len != 0)
      return fail(q, 2, "the input holds " + std::to_string(in->size()) + " bytes, which is no whole number of " +
                            std::to_string(len) + "-byte rows");
    n = in->size() / len;
  } else {
    n = q->row_count;
    // Comparing with the quotient avoids a product that could overflow; once this passes, n * len
    // is no more than the input's size.
    if (n > in->size() / len)
      return fail(q, 2, "the input holds " + std::to_string(in->size() / len) + " rows of " + std::to_string(len) +
                            " bytes, fewer than the " + std::to_string(n) + " asked for");
  }
  int64_t budget = memory_budget();
  // A run's rows, their numbers and keys and a merge's copy of them.
  int64_t per_run = std::max<int64_t>(2, std::min<int64_t>(budget / (len + 52), UINT32_MAX));
  // With a budget of 8 MiB and 100-byte rows, per_run is 8388608 / 152 = 55188 rows. An empty
  // input also goes this way and appends nothing.
  if (n <= per_run) {
    std::vector<char> rows((size_t)(n * len));
    if (n > 0 && !in->read_at(0, rows.data(), n * len)) return file_failed(q);
    if (!sort_and_write(rows, n, len, keys, *out)) return file_failed(q);
    return true;
  }
  // Sorted runs, then merges of at most kMaxFanIn consecutive runs at a time.
  std::vector<UtilFile *> temps;
  // Releases the temporary files still listed in temps. Each return from here on must come after
  // it.
  auto cleanup = [&] {
    for (UtilFile *t : temps) Registry::instance().release(&t->head);
  };
  std::vector<Run> runs;
  {
    // This block ends before the merging starts, so that the row buffer is freed before the merge
    // buffers are allocated.
    std::vector<char> rows;
    for (int64_t done = 0; done < n;) {
      int64_t k = std::min(per_run, n - done);
      rows.resize((size_t)(k * len));
      if (!in->read_at(done * len, rows.data(), k * len)) {
        cleanup();
        return file_failed(q);
      }
      UtilFile *t = UtilFile::create();
      if (!t) {
        cleanup();
        return fail(q, 2, "no utility file for a sorted run");
      }
      temps.push_back(t);
      if (!sort_and_write(rows, k, len, keys, *t)) {
        cleanup();
        return file_failed(q);
      }
      Run r;
      r.file = t;
      r.rows_left = k;
      runs.push_back(std::move(r));
      done += k;
    }
  }
  // Groups are taken in order, which keeps ties stable: 100 runs become one of runs 0 to 63 and
  // one of 64 to 99, which the final merge joins.
  while (runs.size() > (size_t)kMaxFanIn) {
    std::vector<Run> next;
    for (size_t first = 0; first < runs.size(); first += kMaxFanIn) {
      size_t last = std::min(runs.size(), first + (size_t)kMaxFanIn);
      UtilFile *t = UtilFile::create();
      if (!t) {
        cleanup();
        return fail(q, 2, "no utility file for a merged run");
      }
      temps.push_back(t);
      int64_t rows_in = 0;
      // Summed before the merge, whose loads count rows_left down to 0.
      for (size_t i = first; i < last; ++i) rows_in += runs[i].rows_left;
      if (!merge(runs, first, last, len, keys, budget, *t)) {
        cleanup();
        return file_failed(q);
      }
      for (size_t i = first; i < last; ++i) {
        Registry::instance().release(&runs[i].file->head);
        // A released file must leave temps, or cleanup would release it a second time.
        temps.erase(std::find(temps.begin(), temps.end(), runs[i].file));
      }
      Run r;
      r.file = t;
      r.rows_left = rows_in;
      next.push_back(std::move(r));
    }
    runs.swap(next);
  }
  bool ok = merge(runs, 0, runs.size(), len, keys, budget, *out);
  cleanup();
  if (!ok) return file_failed(q);
  return true;
}

// The request whose wrapper is running on this thread, and whether the callback has sorted it.
// s_sort_run saves and restores both, so a sort started inside a wrapper does not disturb the
// outer one.
thread_local SortRequest *t_active = nullptr;
thread_local bool t_ran = false;

int32_t s_sort_run(SortRequest *q) {
  if (!q) return kStatusBadRequest;
  bool ran = false;
  bool ok = true;
  if (q->engine_first && q->wrapper_thunk) {
    SortRequest *outer = t_active;
    bool outer_ran = t_ran;
    t_active = q;
    t_ran = false;
    reinterpret_cast<HostSortRoutine>(q->wrapper_thunk)(&q->key_description, 0, 0, 0);
    ran = t_ran;
    t_active = outer;
    t_ran = outer_ran;
    ok = q->status == 0;
  }
  // Sorts here when there was no wrapper, or when it returned without calling back for this
  // request. Sorting again after a callback would append the rows twice.
  if (!ran) ok = run_sort(q);
  return ok ? 0 : q->status;
}

// The engine's first routine: runs the sort of the request around `part`.
int64_t s_sort_cb_slot5(void *part, int64_t, int64_t, int64_t) {
  if (!part) return kStatusBadRequest;
  // `part` must be the address of the key_description member, as s_sort_run passes it; the request
  // is found by stepping back over that member's offset.
  auto *q = reinterpret_cast<SortRequest *>(static_cast<char *>(part) - offsetof(SortRequest, key_description));
  if (q == t_active) t_ran = true;
  return run_sort(q) ? 0 : q->status;
}

int64_t s_sort_cb_noop(void *, int64_t, int64_t, int64_t) { return 0; }

}  // namespace

void set_sort_memory_limit(int64_t bytes) { g_memory_limit = bytes > 0 ? bytes : 0; }

// Goes straight to run_sort, past any wrapper; the row count of -1 selects the whole input.
bool sort_rows(UtilFile &in, UtilFile &out, int64_t row_length, const SortKeySpec *keys, int32_t key_count) {
  SortRequest q{};
  q.input = &in.head;
  q.output = &out.head;
  q.row_length = row_length;
  q.row_count = -1;
  q.key_description = keys;
  q.key_count = key_count;
  return run_sort(&q);
}

void install_sort_services(HostServices &s) {
  s.host_sort_run = s_sort_run;
  s.host_sort_cb_slot5 = s_sort_cb_slot5;
  s.host_sort_cb_slot6 = s_sort_cb_noop;
  s.host_sort_cb_slot7 = s_sort_cb_noop;
  s.host_sort_cb_slot8 = s_sort_cb_noop;
  s.host_sort_cb_slot9 = s_sort_cb_noop;
}

}  // namespace qum::data
