// host_read_group_blocks and host_format_var_value: a module's own pass over
// the rows of a BY group in blocks of columns; host_run_ranges: the module's
// work on a block shared out over the host's threads.  Without BY variables the
// chunks of rows (qum/parallel.h) are read ahead on the host's threads, each
// into a block of its own, and handed to the module on the calling thread in
// data order, so that what the module does with them does not depend on the
// number of threads (the module may first prepare each block on the thread
// that read it); with BY variables the group is read in blocks on the
// calling thread.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qum/data/dataset.h"
#include "qum/data/install.h"
#include "qum/data/kept_columns.h"
#include "qum/data/reader.h"
#include "qum/parallel.h"
#include "qum/runtime.h"

namespace qum::data {

namespace {

constexpr int32_t kStatusBadRequest = -2;
constexpr int32_t kStatusReadFailed = HOSTST_GROUP_READ_FAILED;
// What the blocks read ahead may hold together at most (at least two
// chunks are read ahead whatever their size).
constexpr size_t kAheadBudget = size_t(64) << 20;

// The variables' columns split by type, and where each asked-for column is.
struct Plan {
  std::vector<int32_t> num, chr;
  std::vector<std::pair<bool, size_t>> where;  // numeric?, index among its type
  size_t row_bytes = 0;
};

bool make_plan(Reader &r, const int32_t *vars, int32_t count, Plan &p) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t v = vars[i];
    if (!r.valid_var(v)) return false;
    const bool numeric = r.is_numeric(v);
    p.where.push_back({numeric, numeric ? p.num.size() : p.chr.size()});
    (numeric ? p.num : p.chr).push_back(v);
    p.row_bytes += numeric ? 8 : (size_t)std::max(r.var_length(v), 1);
  }
  return true;
}

// The module's view of one block: the columns in the order asked for.
struct BlockView {
  std::vector<const double *> numbers;
  std::vector<const char *> texts;
  std::vector<int32_t> lengths;
  HostRowBlock block{};

  void build(const ColumnBlock &b, const Plan &p, int32_t slot) {
    const size_t n = p.where.size();
    numbers.assign(n, nullptr);
    texts.assign(n, nullptr);
    lengths.assign(n, 8);
    for (size_t i = 0; i < n; ++i) {
      if (p.where[i].first) {
        numbers[i] = b.column(p.where[i].second);
      } else {
        texts[i] = b.text(p.where[i].second, 0);
        lengths[i] = b.text_length(p.where[i].second);
      }
    }
    block = HostRowBlock{b.rows(), (int32_t)n, numbers.data(), texts.data(), lengths.data(), slot};
  }

  // Chunk c of the kept columns (index: per column asked for, its column there).
  void build(const KeptColumns &kept, const std::vector<int32_t> &index, int64_t c, int32_t slot) {
    const size_t n = index.size();
    const int64_t first = kept.chunk_first(c);
    numbers.assign(n, nullptr);
    texts.assign(n, nullptr);
    lengths.assign(n, 8);
    for (size_t i = 0; i < n; ++i) {
      const size_t k = (size_t)index[i];
      if (kept.numeric(k)) {
        numbers[i] = kept.numbers(k) + first;
      } else {
        lengths[i] = kept.text_length(k);
        texts[i] = kept.texts(k) + (size_t)first * (size_t)lengths[i];
      }
    }
    block = HostRowBlock{(int32_t)kept.chunk_length(c), (int32_t)n, numbers.data(), texts.data(), lengths.data(), slot};
  }
};

// The module's two calls on a block read on this thread.
int32_t prepare_and_consume(const ColumnBlock &b, const Plan &p, HostBlockConsumer prepare,
                            HostBlockConsumer consume, void *context) {
  BlockView v;
  v.build(b, p, 0);
  if (prepare)
    if (int32_t st = prepare(context, &v.block); st != 0) return st;
  return consume(context, &v.block);
}

int32_t read_sequential(HostReader *reader, const Plan &p, HostBlockConsumer prepare, HostBlockConsumer consume,
                        void *context) {
  BlockReader br(reader, p.num, p.chr, qum::chunk_shape().block_rows);
  if (!br.ok() || !br.rewind()) return kStatusReadFailed;
  for (;;) {
    const int32_t n = br.next();
    if (n < 0) return kStatusReadFailed;
    if (n == 0) return 0;
    if (int32_t st = prepare_and_consume(br, p, prepare, consume, context); st != 0) return st;
  }
}

// The chunks read ahead on threads, handed over in order.
// With `kept`, the chunks come from the kept columns (kept_index: per column
// asked for, its column there) instead of the file.
int32_t read_chunks(HostReader *reader, const Plan &p, int64_t chunks, HostBlockConsumer prepare,
                    HostBlockConsumer consume, void *context, const KeptColumns *kept,
                    const std::vector<int32_t> &kept_index) {
  const int64_t chunk_rows = ChunkReader::chunk_rows(reader);
  const size_t chunk_bytes = std::max<size_t>(p.row_bytes, 1) * (size_t)chunk_rows;
  const int threads = (int)std::min<int64_t>(std::max(qum::thread_count(), 1), chunks);
  // Blocks in flight: a few per thread, within the budget; one without threads.
  int64_t window =
      threads <= 1 ? 1
                   : std::clamp<int64_t>((int64_t)(kAheadBudget / chunk_bytes), 2,
                                         std::min<int64_t>(2 * (int64_t)threads, HOST_BLOCK_SLOTS));
  // A module that prepares blocks keeps its own rows per block: fewer ahead.
  if (prepare && window > 1) window = std::min<int64_t>(window, (int64_t)threads + 2);
  const int workers = window > 1 ? (int)std::min<int64_t>(threads, window) : 1;
  std::vector<std::unique_ptr<ChunkReader>> slots;
  for (int64_t s = 0; s < window; ++s) {
    slots.push_back(std::make_unique<ChunkReader>(reader, p.num, p.chr, (int32_t)chunk_rows));
    if (!slots.back()->ok()) return kStatusReadFailed;
  }
  std::vector<BlockView> views((size_t)window);
  enum Outcome { kRead, kFailed, kNoMemory };
  struct Done {
    int32_t slot = -1;
    Outcome outcome = kFailed;
    int32_t prepared = 0;  // prepare's result
    bool ready = false;
  };
  std::vector<Done> done((size_t)window);
  std::vector<int32_t> spare;
  for (int32_t s = 0; s < (int32_t)window; ++s) spare.push_back(s);
  int64_t next = 0;
  bool stop = false;
  std::mutex mu;
  std::condition_variable cv;
  // Reads chunk k into a slot, and lets the module prepare it there.
  auto read_one = [&](int32_t slot, int64_t k, int32_t &prepared) {
    try {
      // One block of the chunk's rows: a chunk fills its reader.
      if (kept) {
        views[(size_t)slot].build(*kept, kept_index, k, slot);
      } else {
        ChunkReader &c = *slots[(size_t)slot];
        if (!c.start(k) || c.next() < 0) return kFailed;
        views[(size_t)slot].build(c, p, slot);
      }
      prepared = prepare ? prepare(context, &views[(size_t)slot].block) : 0;
      return kRead;
    } catch (const std::bad_alloc &) {
      return kNoMemory;
    } catch (const std::length_error &) {
      return kNoMemory;
    } catch (...) {
      return kFailed;
    }
  };
  auto worker = [&](int) {
    for (;;) {
      int32_t slot;
      int64_t k;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return stop || next >= chunks || !spare.empty(); });
        if (stop || next >= chunks) return;
        k = next++;
        slot = spare.back();
        spare.pop_back();
      }
      int32_t prepared = 0;
      const Outcome outcome = read_one(slot, k, prepared);
      std::lock_guard<std::mutex> g(mu);
      done[(size_t)(k % window)] = Done{slot, outcome, prepared, true};
      cv.notify_all();
    }
  };
  // The threads end however this function is left.
  qum::StoppableThreads pool(mu, cv, stop);
  if (workers > 1) pool.start(workers, worker);
  for (int64_t k = 0; k < chunks; ++k) {
    Done d;
    if (pool.empty()) {
      // No thread to read ahead: this one reads.
      d.slot = 0;
      d.outcome = read_one(0, k, d.prepared);
    } else {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return done[(size_t)(k % window)].ready; });
      d = done[(size_t)(k % window)];
      done[(size_t)(k % window)].ready = false;
    }
    // An allocation that failed on a reading thread fails here, where the
    // host's guard makes it the step's out-of-memory failure.
    if (d.outcome == kNoMemory) throw std::bad_alloc();
    if (d.outcome != kRead) {
      slots[(size_t)d.slot]->report_failure();
      return kStatusReadFailed;
    }
    const int32_t st = d.prepared != 0 ? d.prepared : consume(context, &views[(size_t)d.slot].block);
    if (!pool.empty()) {
      std::lock_guard<std::mutex> g(mu);
      spare.push_back(d.slot);
      cv.notify_all();
    }
    if (st != 0) return st;
  }
  return 0;
}

int32_t s_read_group_blocks_prepared(HostReader *reader, const int32_t *vars, int32_t count,
                                    HostBlockConsumer prepare, HostBlockConsumer consume, void *context) {
  Reader *r = Reader::from(reader);
  if (!r || r->output) return kStatusBadRequest;
  if (!consume || count < 0 || (count > 0 && !vars)) return kStatusBadRequest;
  Plan p;
  if (!make_plan(*r, vars, count, p)) return HOSTST_NO_VARIABLE;
  const int64_t chunks = ChunkReader::chunk_count(reader);
  const int64_t chunk_rows = ChunkReader::chunk_rows(reader);
  const bool in_chunks = chunks > 0 && chunk_rows > 0 && chunk_rows <= (int64_t)1 << 30;
  // Every column asked for kept whole from an earlier pass: no read.
  const KeptColumns *kept =
      in_chunks && r->kept_columns && r->kept_columns->complete() ? r->kept_columns.get() : nullptr;
  std::vector<int32_t> kept_index;
  for (int32_t i = 0; i < count && kept; ++i) {
    kept_index.push_back(kept->index_of(vars[i]));
    if (kept_index.back() < 0) kept = nullptr;
  }
  // Else the kept columns are of no use to this read, which was the one
  // they were kept for: dropped, so that its chunks are not copied there.
  if (!kept) r->kept_columns.reset();
  if (in_chunks) return read_chunks(reader, p, chunks, prepare, consume, context, kept, kept_index);
  return read_sequential(reader, p, prepare, consume, context);
}

int32_t s_read_group_blocks(HostReader *reader, const int32_t *vars, int32_t count, HostBlockConsumer consume,
                            void *context) {
  return s_read_group_blocks_prepared(reader, vars, count, nullptr, consume, context);
}

int32_t s_keep_group_columns(HostReader *reader, const int32_t *vars, int32_t count) {
  Reader *r = Reader::from(reader);
  if (!r || r->output || count < 0 || (count > 0 && !vars)) return kStatusBadRequest;
  for (int32_t i = 0; i < count; ++i)
    if (!r->valid_var(vars[i])) return HOSTST_NO_VARIABLE;
  r->kept_columns.reset();
  if (count == 0 || ChunkReader::chunk_count(reader) <= 0) return 0;
  try {
    // A quarter of MEMSIZE.
    auto kept = std::make_unique<KeptColumns>(*r, std::vector<int32_t>(vars, vars + count), qum::memsize() / 4);
    if (!kept->ok()) return 0;
    r->kept_columns = std::move(kept);
  } catch (const std::bad_alloc &) {
    return 0;  // read again from the file instead
  }
  return 1;
}

int32_t s_format_var_value(HostReader *reader, int32_t var, double number, const char *text, int32_t length,
                           int32_t width, char *buffer) {
  Reader *r = Reader::from(reader);
  if (!r) return kStatusBadRequest;
  if (!r->valid_var(var)) return HOSTST_NO_VARIABLE;
  if (!buffer || width < 1 || length < 0 || (length > 0 && !text)) return kStatusBadRequest;
  const VarDescriptor &d = r->desc(var);
  if (d.var_type == VAR_TYPE_NUMERIC) {
    format_value(d, number, buffer, width);
  } else {
    std::string_view v(text ? text : "", (size_t)length);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    format_value(d, v, buffer, width);
  }
  return 0;
}

int32_t s_run_ranges(int64_t count, int64_t grain, HostRangeWork work, void *context) {
  if (!work || count < 0 || grain < 1 || count > INT64_MAX - grain) return kStatusBadRequest;
  if (count == 0) return 0;
  const int64_t grains = count / grain + (count % grain != 0);
  const int64_t shares = std::min<int64_t>(std::max(qum::thread_count(), 1), grains);
  // Nearly equal shares of whole grains, in order.
  const int64_t each = grains / shares, extra = grains % shares;
  qum::parallel_for((int)shares, shares, [&](int64_t k, int) {
    const int64_t first = k * each + std::min(k, extra), last = first + each + (k < extra);
    work(context, first * grain, std::min(last * grain, count));
  });
  return 0;
}

}  // namespace

void install_block_services(HostServices &s) {
  s.host_run_ranges = s_run_ranges;
  s.host_read_group_blocks = s_read_group_blocks;
  s.host_read_group_blocks_prepared = s_read_group_blocks_prepared;
  s.host_format_var_value = s_format_var_value;
  s.host_keep_group_columns = s_keep_group_columns;
}

}  // namespace qum::data
