// Rows handed in as records: a Levelizer whose caller reads the data itself
// (in blocks, on the host's threads) takes each group's rows as fixed-width
// records.  As they come, the rows are numbered by the raw values of the
// class variables and by the tuples of those numbers of each effect; the
// levelization then formats each distinct value once and collects it, with
// the frequency of its rows, as the level collection collects a row, so
// that the levels, their order and the observed combinations are those of a
// pass that read the rows one by one.  Within the memory setting the rows'
// numbers and doubles are kept and handed out in bulk; past it the rows are
// read again through the caller's reader, a row at a time.
#include <malloc.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/host_ranges.h"
#include "frame/large_array.h"
#include "frame/missing_values.h"
#include "frame/text_helpers.h"
#include "frame/thread_options.h"
#include "frame/trees.h"
#include "levelize/kept_pages.h"
#include "levelize/levelize_internal.h"

namespace {

// Rows a share of the numbering takes (a share is numbered on one thread).
constexpr int64_t kShareRows = 4096;
// Rows the caller's reader hands back at a time when the rows are read
// again: at most 4,096 and 4 MiB of records (one at least), and no more than
// the group's rows, so that wide records or a group of a few rows take no
// more room than they need.
constexpr int64_t kPageRows = 4096, kPageBytes = int64_t(4) << 20;

// The distinct raw values of a class variable, numbered by first appearance.
struct ClassValues {
  int32_t offset = 0;   // in a record
  int32_t width = 0;    // raw bytes
  bool numeric = false;
  bool skip_missing = false;  // a missing value is no level (it is not collected)
  int32_t slot = -1;    // in the format pool
  std::unordered_map<std::string, int32_t> ids;
  std::vector<std::string> raw;       // per value
  std::vector<int64_t> frequency;     // per value: the sum of its rows' increments
  std::vector<std::string> texts;     // per value, after the levelization: its formatted text
  std::vector<int32_t> level;         // per value, after the levelization: its level (-1 none)
  std::vector<int32_t> combination;   // per level, for an effect of this variable alone
  std::vector<int32_t> value_combination;  // per value: that effect's combination
  KeptPages<int32_t> kept;            // per kept row: its value (-1 a missing value that is no level)
  // The replay's last value and its text (rows of one value come together),
  // and, for values of at most 8 bytes, the ones met lately.
  std::string last_raw;
  int32_t last_id = -2;
  static constexpr int kRecent = 16;
  uint64_t recent_bits[kRecent] = {};
  int32_t recent_id[kRecent] = {};
  int32_t recent_count = 0, recent_next = 0;
};

// The distinct tuples of the class values of an effect of several class
// variables (its members in key order: the outer, then the crossed ones).
struct Tuples {
  std::vector<int32_t> vars;
  std::unordered_map<std::string, int32_t> ids;
  std::vector<int32_t> flat;          // the tuples side by side
  std::vector<int32_t> combination;   // per tuple, after the levelization: its combination
  KeptPages<int32_t> kept;
};

// How an effect finds a row's combination.
struct EffectWay {
  int32_t kind = 0;   // 0 no class member, 1 one class member (var), 2 several (tuples)
  int32_t var = -1;
  int32_t tuples = -1;
};

}  // namespace

struct LevelizeRecords {
  int64_t record_bytes = 0;
  std::vector<ClassValues> values;   // per class variable
  std::vector<Tuples> tuples;
  std::vector<EffectWay> effects;    // per effect
  std::vector<int32_t> double_offsets;  // responses, then weights, then the frequency
  int32_t responses = 0, weights = 0, frequency = -1;  // the frequency's index among the doubles
  std::vector<KeptPages<double>> doubles;
  FormatPool *format_pool = nullptr;
  LevelizerRecordReader reader = nullptr;
  // The group's rows.
  int64_t rows = 0;
  bool keep = true;
  bool threaded = false;
  int64_t budget = 0;
  // Rows read again (the Levelizer's next_row).
  std::vector<unsigned char> page;
  int64_t page_rows = 0, page_next = 0;
  bool restart = true;
  const unsigned char *current = nullptr;
  std::vector<char> text;  // a text formatted in the replay
  std::vector<std::vector<int32_t>> scratch;  // a batch's numbers, per class variable and per tuple effect
};

namespace {

bool missing_raw(const ClassValues &v, const unsigned char *raw) {
  if (v.numeric) {
    double x;
    memcpy(&x, raw, 8);
    return is_special_value(x);
  }
  return trimmed_length(reinterpret_cast<const char *>(raw), v.width) == 0;
}

// Calls f(task) for every task in [0, count) on the host's threads, each
// thread taking the next task when it is done with one (a thread that the
// system holds back holds back no other's tasks).  What f leaves must not
// depend on which thread ran a task.
template <class F>
void each_task(int64_t count, const F &f) {
  std::atomic<int64_t> next{0};
  run_host_ranges(count, 1, [&](int64_t, int64_t) {
    for (int64_t t = next.fetch_add(1); t < count; t = next.fetch_add(1)) f(t);
  });
}

// Calls f(share) for every share, on the host's threads when the rows are
// numbered there.
template <class F>
void each_share(const LevelizeRecords &r, int64_t shares, const F &f) {
  if (!r.threaded || shares < 2) {
    for (int64_t s = 0; s < shares; ++s) f(s);
    return;
  }
  each_task(shares, f);
}

// Calls f(begin, end) for ranges of rows [0, count) of `grain` rows, on the
// host's threads.
template <class F>
void each_range(int64_t count, int64_t grain, const F &f) {
  each_task((count + grain - 1) / grain, [&](int64_t t) { f(t * grain, std::min(count, (t + 1) * grain)); });
}

// The numbers of first appearance in the rows [a, b) of the values that
// same(i, j) tells apart: out[i] the value's number in the share (-1 where
// skip(i)); `first` the row of each number's first appearance.
template <class Same, class Skip, class Bytes>
void number_share(int64_t a, int64_t b, const Same &same, const Skip &skip, const Bytes &bytes, int32_t *out,
                  std::vector<int64_t> &first) {
  std::unordered_map<std::string_view, int32_t> seen;
  first.clear();
  int32_t last = -1;
  int64_t last_row = -1;
  for (int64_t i = a; i < b; ++i) {
    if (last >= 0 && same(i, last_row)) {
      out[i] = last;
      continue;
    }
    if (skip(i)) {
      out[i] = -1;
      continue;
    }
    int32_t id = -1;
    if (first.size() <= 16) {
      for (size_t k = 0; k < first.size() && id < 0; ++k)
        if (same(i, first[k])) id = (int32_t)k;
    } else {
      if (seen.empty())
        for (size_t k = 0; k < first.size(); ++k) seen.emplace(bytes(first[k]), (int32_t)k);
      auto it = seen.find(bytes(i));
      if (it != seen.end()) id = it->second;
    }
    if (id < 0) {
      id = (int32_t)first.size();
      first.push_back(i);
      if (!seen.empty()) seen.emplace(bytes(i), id);
    }
    out[i] = last = id;
    last_row = i;
  }
}

// Copies n numbers into a kept column from row r on.
void keep_ids(KeptPages<int32_t> &column, int64_t r, const int32_t *from, int64_t n) {
  while (n > 0) {
    const int64_t in_page = KeptPages<int32_t>::run_in_page(r, n);
    memcpy(&column.at(r), from, sizeof(int32_t) * (size_t)in_page);
    r += in_page;
    from += in_page;
    n -= in_page;
  }
}

int64_t kept_bytes_per_row(const LevelizeRecords &r) {
  return 4 * (int64_t)(r.values.size() + r.tuples.size()) + 8 * (int64_t)r.doubles.size();
}

// Frees the kept rows, and gives the memory back to the system when they
// took a large array's bytes or more (kLargeArrayBytes): below that, keeping
// the heap's free pages costs less than giving them back (each page given
// back is a fault again when the heap reuses it, in every BY group).
void drop_kept(LevelizeRecords &r) {
  size_t held = 0;
  for (ClassValues &v : r.values) held += v.kept.clear();
  for (Tuples &t : r.tuples) held += t.kept.clear();
  for (KeptPages<double> &d : r.doubles) held += d.clear();
  if (held >= kLargeArrayBytes) malloc_trim(0);
}

// Numbers `count` records (the group's next rows) and keeps what the bulk
// reads give of them.  Every share of rows numbers the values of each class
// variable in order of their first appearance in it; then, share after
// share in data order, each first appearance is numbered among the group's
// values, which is the number of every row of the share with that value;
// the effects of several variables number the tuples of those numbers
// likewise.  The numbers are those of one row after another, whatever the
// threads.
void take_records(LevelizeRecords &r, const unsigned char *records, int64_t count, int64_t stride) {
  const size_t C = r.values.size(), T = r.tuples.size(), D = r.doubles.size();
  const int64_t r0 = r.rows, shares = (count + kShareRows - 1) / kShareRows;
  // Past the memory setting the kept rows go (before they grow past it):
  // the rows are read again when they are needed one by one.  Within it
  // their room follows the rows, and stays within the setting.
  const int64_t row_bytes = kept_bytes_per_row(r);
  if (r.keep && row_bytes > 0 && r0 + count > r.budget / row_bytes) {
    drop_kept(r);
    r.keep = false;
  }
  if (r.keep) {
    const int64_t limit = row_bytes > 0 ? r.budget / row_bytes : r0 + count;
    for (ClassValues &v : r.values) v.kept.grow(r0 + count, limit);
    for (Tuples &t : r.tuples) t.kept.grow(r0 + count, limit);
    for (KeptPages<double> &d : r.doubles) d.grow(r0 + count, limit);
  }
  // The rows' numbers, in buffers kept from batch to batch (memory new to
  // the process costs a fault a page).
  std::vector<std::vector<int32_t>> &ids = r.scratch;
  ids.resize(C + T);
  for (std::vector<int32_t> &v : ids)
    if (v.size() < (size_t)count) v.resize((size_t)count);
  // Per share and variable (then effect): its first appearances, their
  // frequencies, then their numbers among the group's.
  std::vector<std::vector<std::vector<int64_t>>> firsts((size_t)shares, std::vector<std::vector<int64_t>>(C + T));
  std::vector<std::vector<std::vector<int64_t>>> frequency((size_t)shares, std::vector<std::vector<int64_t>>(C));
  std::vector<std::vector<std::vector<int32_t>>> global((size_t)shares, std::vector<std::vector<int32_t>>(C + T));
  auto rec = [&](int64_t i) { return records + i * stride; };
  auto bounds = [&](int64_t s, int64_t &a, int64_t &b) {
    a = s * kShareRows;
    b = std::min(count, a + kShareRows);
  };
  auto increment = [&](int64_t i) -> int64_t {
    if (r.frequency < 0) return 1;
    double f;
    memcpy(&f, rec(i) + r.double_offsets[(size_t)r.frequency], 8);
    return frequency_increment(f);
  };
  each_share(r, shares, [&](int64_t s) {
    int64_t a, b;
    bounds(s, a, b);
    std::vector<uint64_t> bits;
    for (size_t c = 0; c < C; ++c) {
      const ClassValues &v = r.values[c];
      const int32_t off = v.offset, w = v.width;
      auto skip = [&](int64_t i) { return v.skip_missing && missing_raw(v, rec(i) + off); };
      if (w <= 8) {
        // A value of at most 8 bytes told apart by its bits.
        bits.assign((size_t)(b - a), 0);
        for (int64_t i = a; i < b; ++i) memcpy(&bits[(size_t)(i - a)], rec(i) + off, (size_t)w);
        const uint64_t *x = bits.data() - a;
        number_share(
            a, b, [&](int64_t i, int64_t j) { return x[i] == x[j]; }, skip,
            [&](int64_t i) { return std::string_view(reinterpret_cast<const char *>(&x[i]), 8); }, ids[c].data(),
            firsts[(size_t)s][c]);
      } else {
        number_share(
            a, b, [&](int64_t i, int64_t j) { return memcmp(rec(i) + off, rec(j) + off, (size_t)w) == 0; }, skip,
            [&](int64_t i) { return std::string_view(reinterpret_cast<const char *>(rec(i) + off), (size_t)w); },
            ids[c].data(), firsts[(size_t)s][c]);
      }
      std::vector<int64_t> &f = frequency[(size_t)s][c];
      f.assign(firsts[(size_t)s][c].size(), 0);
      const int32_t *id = ids[c].data();
      if (r.frequency < 0) {
        for (int64_t i = a; i < b; ++i)
          if (id[i] >= 0) ++f[(size_t)id[i]];
      } else {
        for (int64_t i = a; i < b; ++i)
          if (id[i] >= 0) f[(size_t)id[i]] += increment(i);
      }
    }
    if (r.keep)
      for (size_t d = 0; d < D; ++d)
        for (int64_t i = a; i < b;) {
          // A run of rows within one page of the column.
          const int64_t page_end = i + KeptPages<double>::run_in_page(r0 + i, b - i);
          double *to = &r.doubles[d].at(r0 + i);
          for (const int32_t off = r.double_offsets[d]; i < page_end; ++i, ++to) memcpy(to, rec(i) + off, 8);
        }
  });
  for (int64_t s = 0; s < shares; ++s)
    for (size_t c = 0; c < C; ++c) {
      ClassValues &v = r.values[c];
      std::vector<int32_t> &g = global[(size_t)s][c];
      const std::vector<int64_t> &f = firsts[(size_t)s][c];
      for (size_t k = 0; k < f.size(); ++k) {
        std::string key(reinterpret_cast<const char *>(rec(f[k]) + v.offset), (size_t)v.width);
        auto [it, added] = v.ids.try_emplace(std::move(key), (int32_t)v.raw.size());
        if (added) {
          v.raw.push_back(it->first);
          v.frequency.push_back(0);
        }
        v.frequency[(size_t)it->second] += frequency[(size_t)s][c][k];
        g.push_back(it->second);
      }
    }
  each_share(r, shares, [&](int64_t s) {
    int64_t a, b;
    bounds(s, a, b);
    for (size_t c = 0; c < C; ++c) {
      const int32_t *g = global[(size_t)s][c].data();
      int32_t *id = ids[c].data();
      for (int64_t i = a; i < b; ++i)
        if (id[i] >= 0) id[i] = g[id[i]];
      if (r.keep) keep_ids(r.values[c].kept, r0 + a, id + a, b - a);
    }
    for (size_t t = 0; t < T; ++t) {
      const std::vector<int32_t> &vs = r.tuples[t].vars;
      const size_t n = vs.size();
      // The rows' tuples side by side, told apart by their bytes.
      std::vector<int32_t> keys((size_t)(b - a) * n);
      std::vector<uint8_t> skip((size_t)(b - a));
      for (int64_t i = a; i < b; ++i)
        for (size_t k = 0; k < n; ++k)
          if ((keys[(size_t)(i - a) * n + k] = ids[(size_t)vs[k]][(size_t)i]) < 0) skip[(size_t)(i - a)] = 1;
      const size_t bytes = n * sizeof(int32_t);
      auto key = [&](int64_t i) { return reinterpret_cast<const char *>(&keys[(size_t)(i - a) * n]); };
      number_share(
          a, b, [&](int64_t i, int64_t j) { return memcmp(key(i), key(j), bytes) == 0; },
          [&](int64_t i) { return skip[(size_t)(i - a)] != 0; },
          [&](int64_t i) { return std::string_view(key(i), bytes); }, ids[C + t].data(), firsts[(size_t)s][C + t]);
      // The first appearances' tuples, for the numbering among the group's.
      std::vector<int64_t> &f = firsts[(size_t)s][C + t];
      std::vector<int32_t> &g = global[(size_t)s][C + t];
      g.assign(f.size() * n, 0);
      for (size_t k = 0; k < f.size(); ++k) memcpy(&g[k * n], key(f[k]), bytes);
    }
  });
  for (size_t t = 0; t < T; ++t) {
    Tuples &tu = r.tuples[t];
    const size_t n = tu.vars.size();
    for (int64_t s = 0; s < shares; ++s) {
      std::vector<int32_t> &g = global[(size_t)s][C + t];
      const size_t firsts_here = firsts[(size_t)s][C + t].size();
      std::vector<int32_t> numbers(firsts_here);
      for (size_t k = 0; k < firsts_here; ++k) {
        std::string key(reinterpret_cast<const char *>(&g[k * n]), n * sizeof(int32_t));
        auto [it, added] = tu.ids.try_emplace(std::move(key), (int32_t)(tu.flat.size() / (n ? n : 1)));
        if (added) tu.flat.insert(tu.flat.end(), g.begin() + (ptrdiff_t)(k * n), g.begin() + (ptrdiff_t)((k + 1) * n));
        numbers[k] = it->second;
      }
      g = std::move(numbers);
    }
  }
  if (T > 0)
    each_share(r, shares, [&](int64_t s) {
      int64_t a, b;
      bounds(s, a, b);
      for (size_t t = 0; t < T; ++t) {
        const int32_t *g = global[(size_t)s][C + t].data();
        int32_t *id = ids[C + t].data();
        for (int64_t i = a; i < b; ++i)
          if (id[i] >= 0) id[i] = g[id[i]];
        if (r.keep) keep_ids(r.tuples[t].kept, r0 + a, id + a, b - a);
      }
    });
  r.rows += count;
}

bool out_of_memory(int64_t bytes) {
  host_report_no_memory(bytes);
  return false;
}

// The text of a class variable's raw value formatted into its width, by the
// variable's format in the format pool (copy 0).  0, or the format's failure.
int32_t format_raw(LevelizeRecords &r, const ClassVarSpec &c, const ClassValues &v, const char *raw, char *out) {
  if (!r.format_pool || !r.format_pool->copies || v.slot < 0) return 1;
  FormatCopy *copy = &r.format_pool->copies[0];
  if (v.numeric) {
    memcpy(&copy->value, raw, 8);
  } else {
    int32_t n = v.width < r.format_pool->max_raw ? v.width : r.format_pool->max_raw;
    memcpy(copy->input, raw, (size_t)n);
    copy->input[n] = 0;
    copy->input_length = n;
  }
  return format_value_fitted(copy, v.slot, out, c.width);
}

bool records_serve(const DesignSpec *d) {
  return (d->flags5 & DESIGN5_KEEP_MISSING) && !(d->flags & DESIGN_CODED) && d->continuous_count == 0 &&
         d->term_count == 0;
}

}  // namespace

extern "C" {

int32_t levelizer_use_records(Levelizer *lev, const LevelizerRecordLayout *layout) {
  DesignSpec *d = lev ? lev->design : nullptr;
  if (!d || !layout || (d->class_count > 0 && !layout->class_offsets) || !records_serve(d) || layout->record_bytes <= 0) {
    host_internal_error("levelizer_use_records: the design cannot take records");
    return LEVELIZE_HOST_FAILED;
  }
  try {
    auto r = std::make_unique<LevelizeRecords>();
    r->record_bytes = layout->record_bytes;
    r->format_pool = layout->format_pool;
    r->reader = layout->reader;
    r->values.resize((size_t)d->class_count);
    for (int32_t k = 0; k < d->class_count; ++k) {
      const ClassVarSpec &c = d->class_vars[k];
      ClassValues &v = r->values[(size_t)k];
      if (!c.var) continue;
      v.numeric = c.var->var_type == VAR_TYPE_NUMERIC;
      v.width = v.numeric ? 8 : c.var->length;
      v.offset = layout->class_offsets[k];
      v.slot = layout->format_slots ? layout->format_slots[k] : -1;
      if (v.width <= 0 || v.offset < 0 || v.offset + (int64_t)v.width > layout->record_bytes) {
        host_internal_error("levelizer_use_records: a class variable lies outside the record");
        return LEVELIZE_HOST_FAILED;
      }
    }
    auto add_double = [&](int32_t offset) {
      if (offset < 0 || offset + 8 > layout->record_bytes) return false;
      r->double_offsets.push_back(offset);
      return true;
    };
    bool ok = true;
    r->responses = layout->response_offsets ? lev->response_count : 0;
    for (int32_t i = 0; i < r->responses && ok; ++i) ok = add_double(layout->response_offsets[i]);
    r->weights = lev->weights && layout->weight_offsets ? (lev->weight_count > 0 ? lev->weight_count : 1) : 0;
    for (int32_t i = 0; i < r->weights && ok; ++i) ok = add_double(layout->weight_offsets[i]);
    if (lev->frequency && layout->frequency_offset >= 0) {
      r->frequency = (int32_t)r->double_offsets.size();
      ok = ok && add_double(layout->frequency_offset);
    }
    if (!ok) {
      host_internal_error("levelizer_use_records: a double lies outside the record");
      return LEVELIZE_HOST_FAILED;
    }
    r->doubles.resize(r->double_offsets.size());
    // The effects: those of several class variables number tuples, an effect
    // with the members of an earlier one shares its numbers.
    r->effects.resize((size_t)d->effect_count);
    for (int32_t e = 0; e < d->effect_count; ++e) {
      const EffectSpec &ef = d->effects[e];
      EffectWay &way = r->effects[(size_t)e];
      if (ef.class_member_count == 0) continue;
      std::vector<int32_t> vars;
      for (int32_t i = 0; i < ef.outer_count; ++i) vars.push_back(ef.outer_members[i]);
      for (int32_t i = 0; i < ef.crossed_count; ++i) vars.push_back(ef.crossed_members[i]);
      if (vars.size() == 1) {
        way.kind = 1;
        way.var = vars[0];
        continue;
      }
      way.kind = 2;
      for (size_t t = 0; t < r->tuples.size() && way.tuples < 0; ++t)
        if (r->tuples[t].vars == vars) way.tuples = (int32_t)t;
      if (way.tuples < 0) {
        way.tuples = (int32_t)r->tuples.size();
        r->tuples.emplace_back();
        r->tuples.back().vars = std::move(vars);
      }
    }
    free_levelizer_records(lev);
    lev->records = r.release();
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return LEVELIZE_NO_MEMORY;
  }
  return LEVELIZE_OK;
}

void free_levelizer_records(Levelizer *lev) {
  if (!lev || !lev->records) return;
  drop_kept(*lev->records);
  delete lev->records;
  lev->records = nullptr;
}

void levelizer_set_record_reader(Levelizer *lev, LevelizerRecordReader reader) {
  if (lev && lev->records) lev->records->reader = reader;
}

void levelizer_end_records(Levelizer *lev) {
  LevelizeRecords *r = lev ? lev->records : nullptr;
  if (!r) return;
  drop_kept(*r);
  for (ClassValues &v : r->values) {
    std::unordered_map<std::string, int32_t>().swap(v.ids);
    std::vector<std::string>().swap(v.raw);
    std::vector<int64_t>().swap(v.frequency);
    std::vector<std::string>().swap(v.texts);
    std::vector<int32_t>().swap(v.level);
    std::vector<int32_t>().swap(v.combination);
    std::vector<int32_t>().swap(v.value_combination);
    v.last_id = -2;
    v.recent_count = v.recent_next = 0;
  }
  for (Tuples &t : r->tuples) {
    std::unordered_map<std::string, int32_t>().swap(t.ids);
    std::vector<int32_t>().swap(t.flat);
    std::vector<int32_t>().swap(t.combination);
  }
  std::vector<unsigned char>().swap(r->page);
  std::vector<std::vector<int32_t>>().swap(r->scratch);
  r->rows = 0;
  r->keep = false;
  r->page_rows = r->page_next = 0;
  r->restart = true;
  r->current = nullptr;
}

int32_t levelizer_begin_records(Levelizer *lev) {
  LevelizeRecords *r = lev ? lev->records : nullptr;
  if (!r) return LEVELIZE_HOST_FAILED;
  levelizer_end_records(lev);
  DesignSpec *d = lev->design;
  // The driver (levelize_steps) clears missing_level2 where missing_level is set.
  for (int32_t k = 0; k < d->class_count; ++k) r->values[(size_t)k].skip_missing = !d->class_vars[k].missing_level;
  r->keep = true;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  r->budget = memory;
  // The thread decision of the levelization pass; the rows handed in are
  // numbered on the host's threads, as many as THREADS and CPUCOUNT give,
  // rather than by the workers of the threaded pass, which read a reader.
  int32_t sw = read_test_thread_switch("zlev", 4);
  if (sw > 0) {
    lev->threaded = 1;
  } else if (sw == 0) {
    lev->threaded = 0;
  }
  uint8_t on = 0;
  int32_t cpus = 0;
  read_threads_cpucount(&on, &cpus);
  r->threaded = lev->threaded && on && cpus != 1;
  return LEVELIZE_OK;
}

int32_t levelizer_add_records(Levelizer *lev, const void *records, int64_t count, int64_t stride) {
  LevelizeRecords *r = lev ? lev->records : nullptr;
  if (!r || count < 0 || (count > 0 && (!records || stride < r->record_bytes))) return LEVELIZE_HOST_FAILED;
  if (count == 0) return LEVELIZE_OK;
  try {
    take_records(*r, static_cast<const unsigned char *>(records), count, stride);
  } catch (const std::bad_alloc &) {
    drop_kept(*r);
    r->keep = false;
    return LEVELIZE_NO_MEMORY;
  }
  return LEVELIZE_OK;
}

int64_t levelizer_record_count(const Levelizer *lev) { return lev && lev->records ? lev->records->rows : 0; }

int32_t levelizer_records_kept(const Levelizer *lev) { return lev && lev->records && lev->records->keep; }

// The levelization pass's collection over the records: each distinct value of a class
// variable is collected once, with the frequency of its rows, in order of
// first appearance (every row counts: the design keeps missing values).
int32_t collect_levels_from_records(Levelizer *lev, LevelizeContext *ctx) {
  LevelizeRecords &r = *lev->records;
  DesignSpec *d = lev->design;
  LevelNode *spare = nullptr;
  try {
    for (int32_t k = 0; k < d->class_count && !ctx->failure; ++k) {
      const ClassVarSpec &c = d->class_vars[k];
      ClassValues &v = r.values[(size_t)k];
      if (!c.var) continue;
      const int32_t slot = ctx->raw_slot[k];
      v.texts.assign(v.raw.size(), std::string());
      for (size_t id = 0; id < v.raw.size() && !ctx->failure; ++id) {
        const std::string &raw = v.raw[id];
        char *text = ctx->formatted_values[k];
        if (format_raw(r, c, v, raw.data(), text) != 0) {
          ctx->failure = HOSTST_FAILED;
          host_internal_error("levelization: a class value could not be formatted");
          break;
        }
        v.texts[id].assign(text, (size_t)c.width);
        if (v.numeric) {
          memcpy(&ctx->numeric_raw_values[slot], raw.data(), 8);
        } else {
          CharValue &cv = ctx->char_raw_values[slot];
          memcpy(cv.buffer, raw.data(), (size_t)std::min<int32_t>(cv.length, v.width));
        }
        if (!collect_class_value(ctx, d, k, v.frequency[id], &spare) && !ctx->failure) ctx->failure = HOSTST_NULL_POINTER;
      }
    }
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    ctx->failure = HOSTST_NULL_POINTER;
  }
  return ctx->failure;
}

int32_t record_levels_found(Levelizer *lev) {
  LevelizeRecords &r = *lev->records;
  DesignSpec *d = lev->design;
  try {
    std::vector<char> text;
    for (int32_t k = 0; k < d->class_count; ++k) {
      ClassVarSpec &c = d->class_vars[k];
      ClassValues &v = r.values[(size_t)k];
      v.level.assign(v.raw.size(), -1);
      if (!c.var || c.width <= 0) continue;
      text.resize((size_t)c.width);
      for (size_t id = 0; id < v.raw.size(); ++id) {
        memcpy(text.data(), v.texts[id].data(), (size_t)c.width);
        v.level[id] = find_level_index(lev->head, &c, text.data());
      }
    }
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return LEVELIZE_NO_MEMORY;
  }
  return LEVELIZE_OK;
}

// The observed combinations over the records: the rows' distinct tuples of levels go into the
// effects' trees (a tuple with a value that is no level is left out, as the
// design keeps missing values).
int32_t record_combinations(Levelizer *lev, void **roots, HostPool *key_pool) {
  LevelizeRecords &r = *lev->records;
  DesignSpec *d = lev->design;
  constexpr int32_t kKeyOffset = 24;
  for (int32_t e = 0; e < d->effect_count; ++e) {
    EffectSpec &ef = d->effects[e];
    const EffectWay &way = r.effects[(size_t)e];
    if (way.kind == 0) continue;
    const int32_t n = ef.class_member_count;
    char *key = nullptr;
    auto insert = [&](const int32_t *levels) -> bool {
      if (!key) key = static_cast<char *>(host_pool_alloc(key_pool, kKeyOffset + 4 * (size_t)n, 0x3006));
      if (!key) return out_of_memory(kKeyOffset + 4 * (int64_t)n);
      memcpy(key + kKeyOffset, levels, 4 * (size_t)n);
      if (ztrebld(&roots[e], key, 4 * n, kKeyOffset, compare_int_tuples) == key) {
        ++ef.observed_count;
        key = nullptr;
      }
      return true;
    };
    if (way.kind == 1) {
      const ClassValues &v = r.values[(size_t)way.var];
      std::vector<uint8_t> seen((size_t)d->class_vars[way.var].level_count, 0);
      for (int32_t level : v.level) {
        if (level < 0 || seen[(size_t)level]) continue;
        seen[(size_t)level] = 1;
        if (!insert(&level)) return LEVELIZE_NO_MEMORY;
      }
      continue;
    }
    const Tuples &t = r.tuples[(size_t)way.tuples];
    std::vector<int32_t> levels((size_t)n);
    for (size_t i = 0; i + (size_t)n <= t.flat.size(); i += (size_t)n) {
      bool skip = false;
      for (int32_t m = 0; m < n; ++m) {
        const int32_t id = t.flat[i + (size_t)m];
        levels[(size_t)m] = r.values[(size_t)t.vars[(size_t)m]].level[(size_t)id];
        skip |= levels[(size_t)m] < 0;
      }
      if (!skip && !insert(levels.data())) return LEVELIZE_NO_MEMORY;
    }
  }
  return LEVELIZE_OK;
}

int32_t record_combinations_found(Levelizer *lev) {
  LevelizeRecords &r = *lev->records;
  DesignSpec *d = lev->design;
  try {
    std::vector<int32_t> levels((size_t)(d->class_count > 0 ? d->class_count : 1), -1);
    for (int32_t e = 0; e < d->effect_count; ++e) {
      const EffectSpec &ef = d->effects[e];
      const EffectWay &way = r.effects[(size_t)e];
      if (way.kind == 1) {
        ClassValues &v = r.values[(size_t)way.var];
        const int32_t L = d->class_vars[way.var].level_count;
        v.combination.assign((size_t)(L > 0 ? L : 0), ef.observed_count);
        for (int32_t l = 0; l < L && ef.observed_table; ++l) {
          levels[(size_t)way.var] = l;
          v.combination[(size_t)l] = find_effect_combination(&ef, levels.data());
        }
        v.value_combination.resize(v.level.size());
        for (size_t id = 0; id < v.level.size(); ++id)
          v.value_combination[id] = v.level[id] >= 0 ? v.combination[(size_t)v.level[id]] : ef.observed_count;
      } else if (way.kind == 2) {
        Tuples &t = r.tuples[(size_t)way.tuples];
        const size_t n = t.vars.size();
        const size_t count = n ? t.flat.size() / n : 0;
        t.combination.assign(count, ef.observed_count);
        for (size_t i = 0; i < count && ef.observed_table; ++i) {
          bool skip = false;
          for (size_t m = 0; m < n; ++m) {
            const int32_t level = r.values[(size_t)t.vars[m]].level[(size_t)t.flat[i * n + m]];
            levels[(size_t)t.vars[m]] = level;
            skip |= level < 0;
          }
          if (!skip) t.combination[i] = find_effect_combination(&ef, levels.data());
        }
      }
    }
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return LEVELIZE_NO_MEMORY;
  }
  return LEVELIZE_OK;
}

int32_t read_kept_levels(const Levelizer *lev, int32_t k, int64_t first, int64_t count, int32_t *levels) {
  const LevelizeRecords *r = lev ? lev->records : nullptr;
  if (!r || !r->keep || !levels || k < 0 || k >= (int32_t)r->values.size() || first < 0 || count < 0 ||
      first > r->rows - count)
    return -1;
  const ClassValues &v = r->values[(size_t)k];
  if (v.level.size() != v.raw.size()) return -1;
  each_range(count, 16384, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int32_t id = v.kept.at(first + i);
      levels[i] = id >= 0 ? v.level[(size_t)id] : -1;
    }
  });
  return 0;
}

int32_t read_kept_combinations(const Levelizer *lev, int32_t e, int64_t first, int64_t count, int32_t *combinations) {
  const LevelizeRecords *r = lev ? lev->records : nullptr;
  const DesignSpec *d = lev ? lev->design : nullptr;
  if (!r || !r->keep || !combinations || e < 0 || e >= d->effect_count || first < 0 || count < 0 ||
      first > r->rows - count)
    return -1;
  const EffectSpec &ef = d->effects[e];
  const EffectWay &way = r->effects[(size_t)e];
  // As read_design_row finds it.
  int32_t fixed = ef.column_count == 0 ? -1 : way.kind == 0 ? 0 : !ef.observed_table ? -1 : -2;
  if (fixed != -2) {
    for (int64_t i = 0; i < count; ++i) combinations[i] = fixed;
    return 0;
  }
  const int32_t none = ef.observed_count;
  if (way.kind == 1) {
    const ClassValues &v = r->values[(size_t)way.var];
    if (v.value_combination.size() != v.raw.size()) return -1;
    each_range(count, 16384, [&](int64_t b, int64_t end) {
      for (int64_t i = b; i < end; ++i) {
        const int32_t id = v.kept.at(first + i);
        combinations[i] = id >= 0 ? v.value_combination[(size_t)id] : none;
      }
    });
  } else {
    const Tuples &t = r->tuples[(size_t)way.tuples];
    each_range(count, 16384, [&](int64_t b, int64_t end) {
      for (int64_t i = b; i < end; ++i) {
        const int32_t id = t.kept.at(first + i);
        combinations[i] = id >= 0 ? t.combination[(size_t)id] : none;
      }
    });
  }
  return 0;
}

int32_t read_kept_values(const Levelizer *lev, int32_t kind, int32_t index, int64_t first, int64_t count,
                         double *values) {
  const LevelizeRecords *r = lev ? lev->records : nullptr;
  if (!r || !r->keep || !values || first < 0 || count < 0 || first > r->rows - count) return -1;
  int32_t at = -1;
  if (kind == KEPT_RESPONSE && index >= 0 && index < r->responses) at = index;
  if (kind == KEPT_WEIGHT && index >= 0 && index < r->weights) at = r->responses + index;
  if (kind == KEPT_FREQUENCY && index == 0) at = r->frequency;
  if (at < 0) return -1;
  const KeptPages<double> &p = r->doubles[(size_t)at];
  each_range(count, 16384, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) values[i] = p.at(first + i);
  });
  return 0;
}

int32_t rewind_records(Levelizer *lev) {
  LevelizeRecords *r = lev ? lev->records : nullptr;
  if (!r) return 1;
  r->restart = true;
  r->page_rows = r->page_next = 0;
  r->current = nullptr;
  return 0;
}

int32_t next_row_from_records(Levelizer *lev) {
  LevelizeRecords *r = lev ? lev->records : nullptr;
  if (!r || !r->reader) return 0;
  if (r->page_next >= r->page_rows) {
    const int64_t room = std::max<int64_t>(1, std::min({kPageRows, kPageBytes / r->record_bytes, r->rows}));
    try {
      r->page.resize((size_t)(room * r->record_bytes));
    } catch (const std::bad_alloc &) {
      note_read_failure(lev, HOSTST_NULL_POINTER);
      return 0;
    }
    int64_t count = r->restart ? -1 : 0;
    r->restart = false;
    r->reader(nullptr, r->page.data(), &count, &room, r->record_bytes);
    if (count > room) note_read_failure(lev, HOSTST_FAILED);
    if (count <= 0 || count > room) {
      r->current = nullptr;
      return 0;
    }
    r->page_rows = count;
    r->page_next = 0;
  }
  r->current = r->page.data() + r->page_next++ * r->record_bytes;
  return 1;
}

int32_t get_record_fields(Levelizer *lev, const char *letters, ...) {
  LevelizeRecords *r = lev ? lev->records : nullptr;
  DesignSpec *d = lev ? lev->design : nullptr;
  if (!r || !d || !r->current) return 0;
  double *y = nullptr, *w = nullptr, *f = nullptr, *u = nullptr;
  char **c = nullptr;
  CharValue *b = nullptr;
  va_list ap;
  va_start(ap, letters);
  for (const char *p = letters; p && *p; ++p) {
    switch (*p) {
      case 'z': (void)va_arg(ap, double *); break;
      case 'y': y = va_arg(ap, double *); break;
      case 'w': w = va_arg(ap, double *); break;
      case 'f': f = va_arg(ap, double *); break;
      case 'c': c = va_arg(ap, char **); break;
      case 'u': u = va_arg(ap, double *); break;
      case 'b': b = va_arg(ap, CharValue *); break;
      default: break;
    }
  }
  va_end(ap);
  const unsigned char *rec = r->current;
  auto number = [&](size_t at) {
    double x;
    memcpy(&x, rec + r->double_offsets[at], 8);
    return x;
  };
  if (y)
    for (int32_t i = 0; i < r->responses; ++i) y[i] = number((size_t)i);
  if (w && r->weights > 0) {
    double sum = 0.0;
    for (int32_t i = 0; i < r->weights; ++i) {
      const double v = number((size_t)(r->responses + i));
      sum = is_special_value(sum) || is_special_value(v) ? missing_std() : sum + v;
    }
    if (!is_special_value(sum) && r->weights > 1) sum /= r->weights;
    *w = sum;
  }
  if (f && r->frequency >= 0) *f = number((size_t)r->frequency);
  int32_t iu = 0, ib = 0;
  for (int32_t k = 0; k < d->class_count; ++k) {
    const ClassVarSpec &cls = d->class_vars[k];
    ClassValues &v = r->values[(size_t)k];
    if (!cls.var) continue;
    const char *raw = reinterpret_cast<const char *>(rec + v.offset);
    if (v.numeric) {
      if (u) memcpy(&u[iu], raw, 8);
      ++iu;
    } else {
      if (b && b[ib].buffer) memcpy(b[ib].buffer, raw, (size_t)std::min<int32_t>(b[ib].length, v.width));
      ++ib;
    }
    if (!c || !c[k] || cls.width <= 0) continue;
    // The text of a value the rows showed is known; of another, formatted now.
    if (v.last_id == -2 || v.last_raw.size() != (size_t)v.width || memcmp(v.last_raw.data(), raw, (size_t)v.width) != 0) {
      v.last_raw.assign(raw, (size_t)v.width);
      uint64_t bits = 0;
      int32_t id = -2;
      if (v.width <= 8) {
        memcpy(&bits, raw, (size_t)v.width);
        for (int32_t j = 0; j < v.recent_count && id == -2; ++j)
          if (v.recent_bits[j] == bits) id = v.recent_id[j];
      }
      if (id == -2) {
        auto it = v.ids.find(v.last_raw);
        id = it != v.ids.end() && (size_t)it->second < v.texts.size() ? it->second : -1;
        if (v.width <= 8) {
          const int32_t slot = v.recent_count < ClassValues::kRecent ? v.recent_count++ : v.recent_next;
          v.recent_next = (slot + 1) % ClassValues::kRecent;
          v.recent_bits[slot] = bits;
          v.recent_id[slot] = id;
        }
      }
      v.last_id = id;
    }
    if (v.last_id >= 0) {
      memcpy(c[k], v.texts[(size_t)v.last_id].data(), (size_t)cls.width);
    } else if (format_raw(*r, cls, v, raw, c[k]) != 0) {
      memset(c[k], ' ', (size_t)cls.width);
    }
  }
  return 1;
}

}  // extern "C"
