// The "zqlev" extension: the levelizer of the in-memory observation store.
// It reads a BY group's observation records through the caller's reader,
// numbers the levels of the classification variables and of the effects of
// its named designs, and replays the observations one at a time.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host_extensions.h"
#include "qum/areas.h"
#include "qum/guard.h"
#include "qum/data/dataset.h"
#include "qum/data/reader.h"
#include "qum/parallel.h"
#include "qum/runtime.h"

namespace qum {

namespace {

// A level in the making: the first observation's value, raw bytes and
// text, and its row number in the group.
struct LevelKey {
  double x = 0;
  std::string raw;
  std::string text;
  int64_t first = 0;
  bool missing = false;
};

struct Var {
  LevVariable rec{};              // handed out; its address stays put
  LevVarSpec spec{};
  bool classification = false;
  std::vector<int32_t> row_level;  // per observation, while the records are kept
  int32_t level_count = 0;
  int32_t level_width = 0;
  std::string level_texts;         // level_count texts of level_width bytes
  // The numbering of a group's levels: in order of first appearance as the
  // rows are read (looked up by raw value, then by text), then `rank` gives
  // each its level.
  const VarDescriptor *desc = nullptr;
  int32_t width = 0;
  std::unordered_map<std::string, int32_t> by_raw, by_text;
  std::vector<LevelKey> keys;
  std::string last_raw, text;
  int32_t last_id = -1;
  int32_t current_id = -1;  // the current row's number of first appearance
  std::vector<int32_t> rank;
  // The raw values of up to kRecent levels met lately (short values only),
  // tried before the look-up: a variable of few levels in no order meets
  // them over and over.
  static constexpr size_t kRecent = 16;
  struct Recent {
    unsigned char raw[16];
    int32_t id;
  };
  std::vector<Recent> recent;
  size_t recent_next = 0;
  // Where a kept record holds the value (-1: not kept; a classification
  // variable's levels are kept instead, unless another role reads its value).
  int32_t kept_offset = -1;
};

struct Effect {
  LevEffect pub{};
  LevLevelInfo info{};
  std::u16string name;
  std::vector<Var *> vars;
  // Per observation, the effect's level: its own numbering (own_levels), or
  // that of an effect of the same variables met before (`same`), or, for an
  // effect of one variable, the variable's levels, which are the same
  // numbers (`single`).
  std::vector<int32_t> own_levels;
  const std::vector<int32_t> *row_level = &own_levels;
  Effect *same = nullptr;
  bool single = false;
  // The combinations in order of first appearance (one hash look-up a row,
  // none when the row has the previous row's), then `rank` numbers them in
  // lexicographic order of the variables' levels.
  struct Hash {
    size_t operator()(const std::vector<int32_t> &k) const {
      uint64_t h = 0x9E3779B97F4A7C15ull;
      for (int32_t x : k) h = (h ^ (uint32_t)x) * 0x100000001B3ull;
      return (size_t)(h ^ (h >> 29));
    }
  };
  std::unordered_map<std::vector<int32_t>, int32_t, Hash> seen;
  std::vector<const std::vector<int32_t> *> combos;
  std::vector<int32_t> key, last;
  int32_t last_id = -1;
  int32_t current_id = -1;  // the current row's number of first appearance
  int32_t current = -1;     // the current row's level, when the records are not kept
  std::vector<int32_t> rank;
};

struct Design {
  LevDesign pub{};
  std::u16string name;
  Var *weight = nullptr, *freq = nullptr;
  std::vector<std::unique_ptr<Effect>> effects;
};

struct Lev {
  LevelizerObject object{};
  LevReaderRecord reader{};
  LevelizerParams params{};
  std::vector<std::unique_ptr<Var>> vars;
  std::vector<std::unique_ptr<Design>> designs;
  // The group's records in pages of kPageRows (growing moves none), within
  // MEMSIZE with their levels; past it none are kept (`streaming`): the
  // levels are numbered as the rows go by, and every replay reads the
  // group's rows again through the reader, a page at a time (`page`).  A
  // kept record holds only the values a replay hands out (kept_width bytes):
  // the levels stand for the classification variables' values.
  static constexpr int64_t kPageRows = 4096;
  std::vector<std::unique_ptr<unsigned char[]>> pages;
  int64_t kept_width = 0;
  int64_t budget = 0;
  int64_t rows = 0;
  int64_t current = -1;
  bool replaying = false;
  bool streaming = false;
  std::unique_ptr<unsigned char[]> page;
  int64_t page_rows = 0, page_next = 0;
  bool restart = false;
};

Lev *self(void *p) { return static_cast<Lev *>(static_cast<LevelizerObject *>(p)->host); }

int64_t record_width(const Lev &L) { return L.params.record_bytes > 0 ? L.params.record_bytes : 8; }

// Kept record r.
const unsigned char *record(const Lev &L, int64_t r) {
  return L.pages[(size_t)(r / Lev::kPageRows)].get() + (r % Lev::kPageRows) * L.kept_width;
}

bool value_missing(const Var &v, const unsigned char *rec) {
  if (v.spec.var_type == 1) {
    double x;
    std::memcpy(&x, rec + v.spec.record_offset, 8);
    return std::isnan(x);
  }
  for (int32_t i = 0; i < v.spec.value_width; ++i)
    if (rec[v.spec.record_offset + i] != ' ' && rec[v.spec.record_offset + i] != 0) return false;
  return true;
}

// The rank of a missing value among missing values: underscore, ordinary,
// then the letters A to Z (as the summary engine orders them).
int missing_rank(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  if ((bits >> 48) != 0xFFFF) return 1;
  const uint8_t code = (uint8_t)(bits >> 40);
  if (code == 0xD2) return 0;
  if (code == 0xD1) return 1;
  const uint8_t letter = (uint8_t)~code;
  if (letter >= 'A' && letter <= 'Z') return 2 + (letter - 'A');
  return 1;
}

std::string_view both_trimmed(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return std::string_view(s).substr(a, b - a);
}

// The data set's descriptor of a classification variable, when the format
// pool covers it: its values are then levelled by their formatted texts.
const VarDescriptor *pool_descriptor(const Lev &L, int32_t number) {
  auto *pool = static_cast<const LevFormatPoolView *>(L.params.format_pool);
  if (!pool || !pool->var_numbers || !pool->reader) return nullptr;
  bool listed = false;
  for (int32_t k = 0; k < pool->var_count && !listed; ++k) listed = pool->var_numbers[k] == number;
  if (!listed) return nullptr;
  data::Reader *r = data::Reader::from(pool->reader);
  if (!r || number < 1 || (size_t)number > r->descs.size()) return nullptr;
  return &r->descs[(size_t)number - 1];
}

// Starts the numbering of a classification variable's levels for a group.
void start_variable(Lev &L, Var &v) {
  v.desc = pool_descriptor(L, v.spec.var_number);
  v.width = v.desc ? std::max<int32_t>(v.spec.formatted_width, 1) : v.spec.value_width;
  v.by_raw.clear();
  v.by_text.clear();
  v.keys.clear();
  v.last_raw.clear();
  v.last_id = v.current_id = -1;
  v.rank.clear();
  v.row_level.clear();
  v.recent.clear();
  v.recent_next = 0;
}

// The w bytes at a and b are the same.
inline bool same_bytes(const unsigned char *a, const char *b, int32_t w) {
  if (w == 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y;
  }
  if (w < 8) {
    for (int32_t i = 0; i < w; ++i)
      if (a[i] != (unsigned char)b[i]) return false;
    return true;
  }
  return std::memcmp(a, b, (size_t)w) == 0;
}

// The number of first appearance of record r's level of a classification
// variable (one level per formatted value, per raw value without a format
// pool); -1 for a missing value that forms no level.
int32_t first_number(Var &v, const unsigned char *rec, int64_t r) {
  const int32_t off = v.spec.record_offset, w = v.spec.value_width;
  // Rows of one level often come together: the previous row's raw value
  // is tried first.
  if (v.last_id >= 0 && same_bytes(rec + off, v.last_raw.data(), w)) return v.last_id;
  const bool short_value = w <= (int32_t)sizeof(Var::Recent::raw);
  if (short_value)
    for (const Var::Recent &c : v.recent)
      if (same_bytes(rec + off, reinterpret_cast<const char *>(c.raw), w)) {
        v.last_raw.assign(reinterpret_cast<const char *>(rec + off), (size_t)w);
        v.last_id = c.id;
        return c.id;
      }
  const bool missing = value_missing(v, rec);
  if (missing && !v.spec.missing_levels) return -1;
  const bool numeric = v.spec.var_type == 1;
  std::string raw(reinterpret_cast<const char *>(rec + off), (size_t)w);
  auto it = v.by_raw.find(raw);
  if (it == v.by_raw.end()) {
    std::string &text = v.text;
    if (v.desc) {
      text.assign((size_t)v.width, ' ');
      if (numeric) {
        double x;
        std::memcpy(&x, rec + off, 8);
        data::format_value(*v.desc, x, text.data(), v.width);
      } else {
        std::string_view t(raw);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
        data::format_value(*v.desc, t, text.data(), v.width);
      }
    } else {
      text = raw;
    }
    auto t = v.by_text.find(text);
    int32_t id;
    if (t != v.by_text.end()) {
      id = t->second;
    } else {
      id = (int32_t)v.keys.size();
      LevelKey key;
      if (numeric) std::memcpy(&key.x, rec + off, 8);
      key.raw = raw;
      key.text = text;
      key.first = r;
      key.missing = missing;
      v.keys.push_back(std::move(key));
      v.by_text.emplace(text, id);
    }
    it = v.by_raw.emplace(raw, id).first;
  }
  if (short_value) {
    Var::Recent c{};
    std::memcpy(c.raw, raw.data(), (size_t)w);
    c.id = it->second;
    if (v.recent.size() < Var::kRecent)
      v.recent.push_back(c);
    else
      v.recent[v.recent_next++ % Var::kRecent] = c;
  }
  v.last_raw = std::move(raw);
  v.last_id = it->second;
  return it->second;
}

// Orders a variable's levels as the summary engine orders the levels of a
// class variable (their raw value that of their first observation): `rank`,
// the count and the texts.
void finish_variable(Var &v) {
  const std::vector<LevelKey> &keys = v.keys;
  const bool numeric = v.spec.var_type == 1;
  const VarDescriptor *desc = v.desc;
  const int32_t width = v.width;
  std::vector<int32_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = (int32_t)i;
  const int letter = v.spec.order_letter;
  const bool by_text_first = letter == 'M' && !(numeric && !(desc && (desc->format_ind1 || desc->format_ind2)));
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const LevelKey &x = keys[(size_t)a], &y = keys[(size_t)b];
    if (letter == 'D') return x.first < y.first;
    if (by_text_first) {
      int c = both_trimmed(x.text).compare(both_trimmed(y.text));
      if (c != 0) return c < 0;
    }
    if (numeric) {
      const bool mx = std::isnan(x.x), my = std::isnan(y.x);
      if (mx != my) return mx;
      if (mx) {
        const int rx = missing_rank(x.x), ry = missing_rank(y.x);
        if (rx != ry) return rx < ry;
      } else if (x.x != y.x) {
        return x.x < y.x;
      }
    } else {
      int c = x.raw.compare(y.raw);
      if (c != 0) return c < 0;
    }
    return x.first < y.first;
  });
  v.rank.assign(keys.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) v.rank[(size_t)order[i]] = (int32_t)i;
  v.level_count = (int32_t)keys.size();
  v.level_width = width;
  v.level_texts.assign((size_t)width * keys.size(), ' ');
  for (size_t i = 0; i < order.size(); ++i)
    std::memcpy(v.level_texts.data() + i * (size_t)width, keys[(size_t)order[i]].text.data(), (size_t)width);
  v.rec.level_texts = v.level_texts.data();
  v.rec.level_count = v.level_count;
  v.rec.level_text_width = width;
}

// The level of a number of first appearance (-1 for none).
inline int32_t ranked(const std::vector<int32_t> &rank, int32_t id) {
  return id >= 0 && (size_t)id < rank.size() ? rank[(size_t)id] : -1;
}

// Starts an effect's numbering for a group: an effect of the same variables
// as one met before (`done`) shares its numbers, and every level of a
// variable is met in some row, so an effect of one variable numbers its
// combinations as the variable numbers its levels.
void start_effect(Effect &e, const std::vector<Effect *> &done) {
  e.seen.clear();
  e.combos.clear();
  e.key.assign(e.vars.size(), 0);
  e.last.clear();
  e.last_id = e.current_id = e.current = -1;
  e.rank.clear();
  e.own_levels.clear();
  e.own_levels.shrink_to_fit();
  e.same = nullptr;
  e.single = e.vars.size() == 1;
  for (Effect *f : done)
    if (!e.single && !e.same && f->vars == e.vars) e.same = f;
  e.row_level = e.single ? &e.vars[0]->row_level : e.same ? e.same->row_level : &e.own_levels;
}

// The number of first appearance of the current row's combination of an
// effect that numbers its own (-1 when a variable has no level).
int32_t first_combination(Effect &e) {
  const size_t nv = e.vars.size();
  for (size_t k = 0; k < nv; ++k)
    if ((e.key[k] = e.vars[k]->current_id) < 0) return -1;
  if (e.last_id < 0 || e.key != e.last) {
    auto [it, added] = e.seen.try_emplace(e.key, (int32_t)e.combos.size());
    if (added) e.combos.push_back(&it->first);
    e.last = e.key;
    e.last_id = it->second;
  }
  return e.last_id;
}

// Numbers an effect's combinations in lexicographic order of its variables'
// levels (the variables finished first).
void finish_effect(Effect &e) {
  if (e.single) {
    e.info.level_count = e.vars[0]->level_count;
  } else if (e.same) {
    e.info.level_count = e.same->info.level_count;
  } else {
    std::vector<std::vector<int32_t>> levels(e.combos.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      levels[i].resize(e.vars.size());
      for (size_t k = 0; k < e.vars.size(); ++k) levels[i][k] = ranked(e.vars[k]->rank, (*e.combos[i])[k]);
    }
    std::vector<int32_t> order(levels.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (int32_t)i;
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return levels[(size_t)a] < levels[(size_t)b]; });
    e.rank.assign(order.size(), 0);
    for (size_t i = 0; i < order.size(); ++i) e.rank[(size_t)order[i]] = (int32_t)i;
    e.info.level_count = (int32_t)e.combos.size();
  }
  e.info.current_level = -1;
}

// Numbers record r's levels of every classification variable and effect as
// they first appear; with `keep`, records them for the row.
void number_row(Lev &L, const unsigned char *rec, int64_t r, bool keep) {
  for (auto &v : L.vars) {
    if (!v->classification) continue;
    v->current_id = first_number(*v, rec, r);
    if (keep) v->row_level.push_back(v->current_id);
  }
  for (auto &d : L.designs)
    for (auto &e : d->effects) {
      if (e->vars.empty() || e->single || e->same) continue;
      e->current_id = first_combination(*e);
      if (keep) e->own_levels.push_back(e->current_id);
    }
}

// Drops the kept records and row levels (MEMSIZE passed, or the group done)
// and gives their memory back to the system.
void drop_rows(Lev &L) {
  const bool held = !L.pages.empty();
  L.pages.clear();
  L.pages.shrink_to_fit();
  for (auto &v : L.vars) {
    v->row_level.clear();
    v->row_level.shrink_to_fit();
  }
  for (auto &d : L.designs)
    for (auto &e : d->effects) {
      e->own_levels.clear();
      e->own_levels.shrink_to_fit();
    }
  if (held) malloc_trim(0);
}

// Bytes the kept records and their levels hold.
int64_t kept_bytes(const Lev &L) {
  int64_t per_row = 0;
  for (auto &v : L.vars) per_row += v->classification ? 4 : 0;
  for (auto &d : L.designs)
    for (auto &e : d->effects) per_row += e->vars.empty() || e->single || e->same ? 0 : 4;
  return (int64_t)L.pages.size() * Lev::kPageRows * L.kept_width + L.rows * per_row;
}

// The layout of a kept record: every variable that is not a classification
// variable, and a classification variable that shares its number with one
// (a variable is looked up by number: the first registered answers).
void lay_out_kept(Lev &L) {
  L.kept_width = 0;
  for (auto &v : L.vars) {
    bool read = !v->classification;
    for (auto &o : L.vars) read = read || (!o->classification && o->spec.var_number == v->spec.var_number);
    v->kept_offset = read ? (int32_t)L.kept_width : -1;
    if (read) L.kept_width += v->spec.value_width;
  }
}

// Keeps record r's values that a replay reads.
void keep_record(Lev &L, const unsigned char *rec, int64_t r) {
  unsigned char *to = L.pages[(size_t)(r / Lev::kPageRows)].get() + (r % Lev::kPageRows) * L.kept_width;
  for (auto &v : L.vars)
    if (v->kept_offset >= 0) std::memcpy(to + v->kept_offset, rec + v->spec.record_offset, (size_t)v->spec.value_width);
}

// Rows a share of the numbering takes at least.
constexpr int64_t kShareRows = 4096;

// Calls f(task) for every task in [0, tasks) on the host's threads; an
// exception of a task is thrown again here once all have ended.
template <class F>
void on_threads(int64_t tasks, const F &f) {
  std::exception_ptr failure;
  std::mutex mu;
  qum::parallel_for(qum::thread_count(), tasks, [&](int64_t t, int) {
    try {
      f(t);
    } catch (...) {
      std::lock_guard<std::mutex> g(mu);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// The numbers of first appearance of the share [a, b) of `count` rows, of
// values (a variable's raw bytes, or an effect's combination of numbers)
// that same(i, j) tells apart: out[i] the value's number in the share (-1
// where missing(i)), `first` the share's row of each number's first
// appearance.
template <class Same, class Missing, class Bytes>
void number_share(int64_t a, int64_t b, Same same, Missing missing, Bytes bytes, int32_t *out,
                  std::vector<int32_t> &first) {
  std::unordered_map<std::string_view, int32_t> seen;
  first.clear();
  int32_t last = -1;
  int64_t last_row = -1;
  for (int64_t i = a; i < b; ++i) {
    if (last >= 0 && same(i, last_row)) {
      out[i] = last;
      continue;
    }
    if (missing(i)) {
      out[i] = -1;
      continue;
    }
    int32_t id = -1;
    if (first.size() <= 16) {
      for (size_t k = 0; k < first.size() && id < 0; ++k)
        if (same(i, a + first[k])) id = (int32_t)k;
    } else {
      if (seen.empty())
        for (size_t k = 0; k < first.size(); ++k) seen.emplace(bytes(a + first[k]), (int32_t)k);
      auto it = seen.find(bytes(i));
      if (it != seen.end()) id = it->second;
    }
    if (id < 0) {
      id = (int32_t)first.size();
      first.push_back((int32_t)(i - a));
      if (!seen.empty()) seen.emplace(bytes(i), id);
    }
    out[i] = last = id;
    last_row = i;
  }
}

// Numbers the levels of `count` records on the host's threads as number_row
// would one row after another, and keeps what a replay needs of them: every
// share of rows numbers the raw values of each classification variable in
// order of their first appearance in it, then (share after share, in data
// order) each first appearance is numbered among the group's levels
// (first_number on its row), which is the number of every row of the share
// with that value; effects of several variables number the combinations of
// those numbers likewise, each effect on its own.
void take_records_shared(Lev &L, const unsigned char *records, int64_t count, int64_t stride, bool keep) {
  std::vector<Var *> cls;
  for (auto &v : L.vars)
    if (v->classification) cls.push_back(v.get());
  std::vector<Effect *> effects;
  for (auto &d : L.designs)
    for (auto &e : d->effects)
      if (!(e->vars.empty() || e->single || e->same)) effects.push_back(e.get());
  const size_t C = cls.size(), E = effects.size();
  const int64_t shares = (count + kShareRows - 1) / kShareRows, first_row = L.rows;
  // The rows' numbers: the tails of the kept row levels, or scratch.
  std::vector<std::vector<int32_t>> scratch(keep ? 0 : C + E, std::vector<int32_t>((size_t)count));
  std::vector<int32_t *> ids(C + E);
  for (size_t c = 0; c < C + E; ++c) {
    if (!keep) {
      ids[c] = scratch[c].data();
      continue;
    }
    std::vector<int32_t> &v = c < C ? cls[c]->row_level : effects[c - C]->own_levels;
    v.resize(v.size() + (size_t)count);
    ids[c] = v.data() + v.size() - (size_t)count;
  }
  // Per share and variable (then effect): its first appearances; then their
  // numbers among the group's.
  std::vector<std::vector<std::vector<int32_t>>> firsts((size_t)shares, std::vector<std::vector<int32_t>>(C + E));
  std::vector<std::vector<std::vector<int32_t>>> global((size_t)shares, std::vector<std::vector<int32_t>>(C + E));
  auto rec = [&](int64_t i) { return records + i * stride; };
  auto share_of = [&](int64_t sh, int64_t &a, int64_t &b) {
    a = sh * kShareRows;
    b = std::min(count, a + kShareRows);
  };
  on_threads(shares, [&](int64_t sh) {
    int64_t a, b;
    share_of(sh, a, b);
    for (size_t c = 0; c < C; ++c) {
      const Var &v = *cls[c];
      const int32_t off = v.spec.record_offset, w = v.spec.value_width;
      number_share(
          a, b,
          [&](int64_t i, int64_t j) { return same_bytes(rec(i) + off, reinterpret_cast<const char *>(rec(j) + off), w); },
          [&](int64_t i) { return value_missing(v, rec(i)) && !v.spec.missing_levels; },
          [&](int64_t i) { return std::string_view(reinterpret_cast<const char *>(rec(i) + off), (size_t)w); }, ids[c],
          firsts[(size_t)sh][c]);
    }
    if (keep && L.kept_width > 0)
      for (int64_t i = a; i < b; ++i) keep_record(L, rec(i), first_row + i);
  });
  auto number_globally = [&](size_t c0, size_t c1, auto number) {
    for (int64_t sh = 0; sh < shares; ++sh)
      for (size_t c = c0; c < c1; ++c) {
        std::vector<int32_t> &g = global[(size_t)sh][c];
        for (int32_t f : firsts[(size_t)sh][c]) g.push_back(number(c, sh * kShareRows + f));
      }
  };
  number_globally(0, C, [&](size_t c, int64_t i) { return first_number(*cls[c], rec(i), first_row + i); });
  // The effects' variables among the classification variables.
  std::vector<std::vector<size_t>> effect_vars(E);
  for (size_t e = 0; e < E; ++e)
    for (Var *v : effects[e]->vars) effect_vars[e].push_back((size_t)(std::find(cls.begin(), cls.end(), v) - cls.begin()));
  on_threads(shares, [&](int64_t sh) {
    int64_t a, b;
    share_of(sh, a, b);
    for (size_t c = 0; c < C; ++c) {
      const std::vector<int32_t> &g = global[(size_t)sh][c];
      for (int64_t i = a; i < b; ++i)
        if (ids[c][i] >= 0) ids[c][i] = g[(size_t)ids[c][i]];
    }
    for (size_t e = 0; e < E; ++e) {
      const std::vector<size_t> &vs = effect_vars[e];
      // The rows' combinations side by side, told apart by their bytes.
      std::vector<int32_t> keys((size_t)(b - a) * vs.size());
      std::vector<uint8_t> missing((size_t)(b - a));
      for (int64_t i = a; i < b; ++i)
        for (size_t k = 0; k < vs.size(); ++k)
          if ((keys[(size_t)(i - a) * vs.size() + k] = ids[vs[k]][i]) < 0) missing[(size_t)(i - a)] = 1;
      const size_t bytes = vs.size() * sizeof(int32_t);
      auto key = [&](int64_t i) { return reinterpret_cast<const char *>(&keys[(size_t)(i - a) * vs.size()]); };
      number_share(
          a, b, [&](int64_t i, int64_t j) { return std::memcmp(key(i), key(j), bytes) == 0; },
          [&](int64_t i) { return missing[(size_t)(i - a)] != 0; },
          [&](int64_t i) { return std::string_view(key(i), bytes); }, ids[C + e], firsts[(size_t)sh][C + e]);
    }
  });
  if (E > 0) {
    number_globally(C, C + E, [&](size_t c, int64_t i) {
      Effect &e = *effects[c - C];
      for (size_t k = 0; k < e.vars.size(); ++k) e.vars[k]->current_id = ids[effect_vars[c - C][k]][i];
      return first_combination(e);
    });
    on_threads(shares, [&](int64_t sh) {
      int64_t a, b;
      share_of(sh, a, b);
      for (size_t c = C; c < C + E; ++c) {
        const std::vector<int32_t> &g = global[(size_t)sh][c];
        for (int64_t i = a; i < b; ++i)
          if (ids[c][i] >= 0) ids[c][i] = g[(size_t)ids[c][i]];
      }
    });
  }
  if (count > 0) {
    for (size_t c = 0; c < C; ++c) cls[c]->current_id = ids[c][count - 1];
    for (size_t e = 0; e < E; ++e) effects[e]->current_id = ids[C + e][count - 1];
  }
}

// Numbers the levels of `count` records (`stride` bytes apart), the group's
// next rows, and keeps what a replay needs of them; past MEMSIZE nothing is
// kept from then on.  Many rows are numbered on the host's threads.
void take_records(Lev &L, const unsigned char *records, int64_t count, int64_t stride) {
  const bool keep = !L.streaming;
  if (keep && L.kept_width > 0)
    for (int64_t r = L.rows; r < L.rows + count; ++r)
      if (r % Lev::kPageRows == 0) L.pages.emplace_back(new unsigned char[(size_t)(Lev::kPageRows * L.kept_width)]);
  if (count < 2 * kShareRows || qum::thread_count() < 2) {
    for (int64_t i = 0; i < count; ++i) {
      number_row(L, records + i * stride, L.rows + i, keep);
      if (keep && L.kept_width > 0) keep_record(L, records + i * stride, L.rows + i);
    }
  } else {
    take_records_shared(L, records, count, stride, keep);
  }
  L.rows += count;
  // Past MEMSIZE the records go: the rows are read again when replayed.
  if (!L.streaming && kept_bytes(L) > L.budget) {
    drop_rows(L);
    L.streaming = true;
  }
}

Var *find_var(Lev &L, int32_t number) {
  for (auto &v : L.vars)
    if (v->spec.var_number == number) return v.get();
  return nullptr;
}

int32_t op_query(void *lev, int32_t code, void **out, int32_t) {
  if (!out) return -1;
  *out = code == 3 ? self(lev)->params.format_pool : nullptr;
  return 0;
}

void op_release(void **lev) {
  if (!lev || !*lev) return;
  delete self(*lev);
  *lev = nullptr;
}

// Forgets the group's records and every observation's levels (the levels'
// counts and texts stay).
void op_reset_group(void *lev) {
  Lev &L = *self(lev);
  drop_rows(L);
  L.rows = 0;
  L.current = -1;
  L.streaming = false;
  L.page.reset();
  L.page_rows = L.page_next = 0;
  L.restart = false;
}

int32_t op_add_variable(void *lev, const LevVarSpec *spec) {
  Lev &L = *self(lev);
  if (!spec || spec->record_offset < 0 || spec->value_width <= 0 ||
      spec->record_offset + (int64_t)spec->value_width > L.params.record_bytes)
    return -1;
  auto v = std::make_unique<Var>();
  v->spec = *spec;
  v->spec.format_text = nullptr;
  v->classification = spec->classification != 0;
  v->rec.level = -1;
  L.vars.push_back(std::move(v));
  return 0;
}

int32_t op_end_variables(void *) { return 0; }

LevVariable *op_variable(void *lev, int32_t, int32_t, int32_t number) {
  Var *v = find_var(*self(lev), number);
  return v ? &v->rec : nullptr;
}

Var *var_of(Lev &L, const void *rec) {
  for (auto &v : L.vars)
    if (&v->rec == rec) return v.get();
  return nullptr;
}

LevDesign *op_create_design(void *lev, const LevDesignRecord *r) {
  Lev &L = *self(lev);
  if (!r || !r->name || r->name_length <= 0) return nullptr;
  auto d = std::make_unique<Design>();
  d->name.assign(r->name, (size_t)r->name_length);
  d->weight = r->weight_var ? var_of(L, r->weight_var) : nullptr;
  d->freq = r->freq_var ? var_of(L, r->freq_var) : nullptr;
  LevDesign *out = &d->pub;
  L.designs.push_back(std::move(d));
  return out;
}

Design *design_of(Lev &L, const LevDesign *h) {
  for (auto &d : L.designs)
    if (&d->pub == h) return d.get();
  return nullptr;
}

// The record handed in: name, name length at 16, variable count at 20, records from 32.
int32_t op_add_effect(void *lev, LevDesign *h, const void *record) {
  Lev &L = *self(lev);
  Design *d = design_of(L, h);
  if (!d || !record) return -1;
  const unsigned char *p = static_cast<const unsigned char *>(record);
  const char16_t *name;
  int32_t length, count;
  std::memcpy(&name, p, sizeof name);
  std::memcpy(&length, p + 16, 4);
  std::memcpy(&count, p + 20, 4);
  if (!name || length <= 0 || count < 0) return -1;
  auto e = std::make_unique<Effect>();
  e->name.assign(name, (size_t)length);
  for (int32_t k = 0; k < count; ++k) {
    void *rec;
    std::memcpy(&rec, p + 32 + 8 * (size_t)k, sizeof rec);
    Var *v = var_of(L, rec);
    if (!v || !v->classification) return -1;
    e->vars.push_back(v);
  }
  e->pub.levels = &e->info;
  d->effects.push_back(std::move(e));
  return 0;
}

int32_t op_finish_design(void *lev, LevDesign *h) { return design_of(*self(lev), h) ? 0 : -1; }

// Starts a pass over the group's rows; room for the levels of `rows` rows
// (within MEMSIZE).
int32_t op_begin_pass(void *lev, int64_t rows) {
  Lev &L = *self(lev);
  drop_rows(L);
  L.rows = 0;
  L.streaming = false;
  L.page.reset(new unsigned char[(size_t)(Lev::kPageRows * record_width(L))]);
  L.page_rows = L.page_next = 0;
  L.restart = false;
  L.budget = memsize();
  lay_out_kept(L);
  std::vector<Effect *> done;
  for (auto &v : L.vars)
    if (v->classification) start_variable(L, *v);
  for (auto &d : L.designs)
    for (auto &e : d->effects) {
      start_effect(*e, done);
      done.push_back(e.get());
    }
  // Room that is only touched as it fills.
  int64_t per_row = L.kept_width;
  for (auto &v : L.vars) per_row += v->classification ? 4 : 0;
  for (auto &d : L.designs)
    for (auto &e : d->effects) per_row += e->vars.empty() || e->single || e->same ? 0 : 4;
  const int64_t room = std::min<int64_t>(rows, L.budget / std::max<int64_t>(per_row, 1) + 1);
  if (room > 0) {
    for (auto &v : L.vars)
      if (v->classification) v->row_level.reserve((size_t)room);
    for (auto &d : L.designs)
      for (auto &e : d->effects)
        if (!(e->vars.empty() || e->single || e->same)) e->own_levels.reserve((size_t)room);
  }
  return 0;
}

int32_t op_add_records(void *lev, const void *records, int64_t count, int64_t stride) {
  Lev &L = *self(lev);
  if (count < 0 || (count > 0 && (!records || stride < record_width(L)))) return -1;
  take_records(L, static_cast<const unsigned char *>(records), count, stride);
  return 0;
}

// Orders the levels met in the pass.
int32_t op_end_pass(void *lev) {
  Lev &L = *self(lev);
  // The rows' numbers of first appearance become their levels, shares of
  // rows on the host's threads.
  auto rank_rows = [](std::vector<int32_t> &rows, const std::vector<int32_t> &rank) {
    const int64_t n = (int64_t)rows.size();
    on_threads((n + kShareRows - 1) / kShareRows, [&](int64_t sh) {
      for (int64_t i = sh * kShareRows; i < std::min(n, (sh + 1) * kShareRows); ++i)
        rows[(size_t)i] = ranked(rank, rows[(size_t)i]);
    });
  };
  for (auto &v : L.vars)
    if (v->classification) {
      finish_variable(*v);
      rank_rows(v->row_level, v->rank);
    }
  for (auto &d : L.designs)
    for (auto &e : d->effects) {
      finish_effect(*e);
      rank_rows(e->own_levels, e->rank);
    }
  L.current = -1;
  return 0;
}

// The pass with the rows read through the caller's reader.
int32_t op_run_pass(void *lev) {
  Lev &L = *self(lev);
  if (!L.reader.read) return LEV_STATUS_UNAVAILABLE;
  const int64_t width = record_width(L);
  try {
    op_begin_pass(lev, 0);
    int64_t count = -1;
    for (;;) {
      int64_t room = Lev::kPageRows;
      int32_t end = L.reader.read(nullptr, L.page.get(), &count, &room, width);
      if (count < 0 || count > room) return LEV_STATUS_REJECTED;
      take_records(L, L.page.get(), count, width);
      if (end) break;
      count = 0;
    }
    op_end_pass(lev);
  } catch (const std::bad_alloc &) {
    return LEV_STATUS_NO_MEMORY;
  }
  return 0;
}

void op_rewind(void *lev) {
  Lev &L = *self(lev);
  L.current = -1;
  L.restart = L.streaming;
  L.page_rows = L.page_next = 0;
}

// Without the records: the next row read again through the reader (from the
// group's first after a rewind), its levels looked up.
const unsigned char *next_streamed(Lev &L) {
  const int64_t width = record_width(L);
  if (L.page_next == L.page_rows) {
    int64_t count = L.restart ? -1 : 0, room = Lev::kPageRows;
    L.restart = false;
    L.reader.read(nullptr, L.page.get(), &count, &room, width);
    if (count <= 0 || count > room) return nullptr;
    L.page_rows = count;
    L.page_next = 0;
  }
  const unsigned char *rec = L.page.get() + L.page_next++ * width;
  number_row(L, rec, L.current + 1, false);
  for (auto &v : L.vars)
    if (v->classification) v->current_id = ranked(v->rank, v->current_id);
  for (auto &d : L.designs)
    for (auto &e : d->effects) {
      if (e->vars.empty()) continue;
      e->current = e->single ? e->vars[0]->current_id : e->same ? e->same->current : ranked(e->rank, e->current_id);
    }
  return rec;
}

int32_t op_next_row(void *lev) {
  Lev &L = *self(lev);
  if (L.current + 1 >= L.rows) {
    L.current = L.rows;
    return 0;
  }
  const unsigned char *rec = nullptr;
  if (L.streaming) {
    try {
      rec = next_streamed(L);
    } catch (const std::bad_alloc &) {
      rec = nullptr;
    }
    if (!rec) {
      L.current = L.rows;
      return 0;
    }
  } else {
    rec = L.kept_width > 0 ? record(L, L.current + 1) : nullptr;
  }
  ++L.current;
  for (auto &v : L.vars) {
    double x = 0;
    const int32_t at = L.streaming ? v->spec.record_offset : v->kept_offset;
    if (v->spec.var_type == 1 && at >= 0) std::memcpy(&x, rec + at, 8);
    v->rec.value = x;
    v->rec.level = !v->classification ? -1 : L.streaming ? v->current_id : v->row_level[(size_t)L.current];
  }
  return 1;
}

int32_t op_evaluate_row(void *lev, LevDesign *h) {
  Lev &L = *self(lev);
  Design *d = design_of(L, h);
  if (!d) return -1;
  uint32_t status = 0;
  if (L.current < 0 || L.current >= L.rows) {
    d->pub.status = LEV_ROW_EXCLUDED;
    return 0;
  }
  for (auto &e : d->effects) {
    e->info.current_level = e->vars.empty() ? 0 : L.streaming ? e->current : (*e->row_level)[(size_t)L.current];
    if (e->info.current_level < 0) status |= 0x20u;
  }
  if (d->weight) {
    const double w = d->weight->rec.value;
    if (std::isnan(w) || !(w > 0)) status |= 0x1u;
  }
  if (d->freq) {
    const double f = d->freq->rec.value;
    if (std::isnan(f) || f < 1) status |= 0x100u;
  }
  d->pub.status = status;
  return 0;
}

// The kept rows [first, first + count) in bulk (not past MEMSIZE, where no
// row is kept: -1), shared out over the host's threads: f(i) for each.
template <class F>
int32_t each_kept_row(Lev &L, int64_t first, int64_t count, const F &f) {
  if (L.streaming || first < 0 || count < 0 || first > L.rows - count) return -1;
  on_threads((count + kShareRows - 1) / kShareRows, [&](int64_t sh) {
    for (int64_t i = sh * kShareRows; i < std::min(count, (sh + 1) * kShareRows); ++i) f(i);
  });
  return 0;
}

// Kept row r's value of v (0 for a value not kept).
double kept_value(const Lev &L, const Var &v, int64_t r) {
  double x = 0;
  if (v.spec.var_type == 1 && v.kept_offset >= 0) std::memcpy(&x, record(L, r) + v.kept_offset, 8);
  return x;
}

Effect *effect_of(Lev &L, const LevEffect *h) {
  for (auto &d : L.designs)
    for (auto &e : d->effects)
      if (&e->pub == h) return e.get();
  return nullptr;
}

// The level of each of rows [first, first + count) of an effect, as
// evaluate_row gives it row by row.
int32_t op_effect_rows(void *lev, LevEffect *h, int64_t first, int64_t count, int32_t *levels) {
  Lev &L = *self(lev);
  Effect *e = effect_of(L, h);
  if (!e || !levels) return -1;
  return each_kept_row(L, first, count,
                       [&](int64_t i) { levels[i] = e->vars.empty() ? 0 : (*e->row_level)[(size_t)(first + i)]; });
}

// The value and level of a variable in each of rows [first, first + count),
// as next_row gives them row by row (either array may be null).
int32_t op_variable_rows(void *lev, LevVariable *h, int64_t first, int64_t count, double *values, int32_t *levels) {
  Lev &L = *self(lev);
  Var *v = var_of(L, h);
  if (!v) return -1;
  return each_kept_row(L, first, count, [&](int64_t i) {
    if (values) values[i] = kept_value(L, *v, first + i);
    if (levels) levels[i] = v->classification ? v->row_level[(size_t)(first + i)] : -1;
  });
}

// The status word of each of rows [first, first + count) of a design, as
// evaluate_row gives it row by row.
int32_t op_design_rows(void *lev, LevDesign *h, int64_t first, int64_t count, uint32_t *status) {
  Lev &L = *self(lev);
  Design *d = design_of(L, h);
  if (!d || !status) return -1;
  return each_kept_row(L, first, count, [&](int64_t i) {
    const int64_t r = first + i;
    uint32_t st = 0;
    for (auto &e : d->effects)
      if (!e->vars.empty() && (*e->row_level)[(size_t)r] < 0) st |= 0x20u;
    if (d->weight) {
      const double w = kept_value(L, *d->weight, r);
      if (std::isnan(w) || !(w > 0)) st |= 0x1u;
    }
    if (d->freq) {
      const double f = kept_value(L, *d->freq, r);
      if (std::isnan(f) || f < 1) st |= 0x100u;
    }
    status[i] = st;
  });
}

LevVariable *op_design_role_variable(void *lev, LevDesign *h, int32_t role, int32_t) {
  Design *d = design_of(*self(lev), h);
  if (!d) return nullptr;
  Var *v = role == LEV_ROLE_WEIGHT ? d->weight : role == LEV_ROLE_FREQ ? d->freq : nullptr;
  return v ? &v->rec : nullptr;
}

int32_t op_map_value(void *, LevVariable *) { return -1; }

LevVariable *op_role_variable(void *lev, int32_t, int32_t role, int32_t index) {
  int32_t k = 0;
  for (auto &v : self(lev)->vars)
    if (v->spec.role == role && k++ == index) return &v->rec;
  return nullptr;
}

int32_t op_effect_level(void *, LevDesign *, void *, LevLevelInfo *) { return -1; }

LevEffect *op_find_effect(void *lev, LevDesign *h, const char16_t *name, int32_t length) {
  Design *d = design_of(*self(lev), h);
  if (!d || !name || length <= 0) return nullptr;
  std::u16string n(name, (size_t)length);
  for (auto &e : d->effects)
    if (e->name == n) return &e->pub;
  return nullptr;
}

static_assert(offsetof(LevOps, begin_pass) == LEVOP_BEGIN_PASS * sizeof(void *) &&
              offsetof(LevOps, add_records) == LEVOP_ADD_RECORDS * sizeof(void *) &&
              offsetof(LevOps, end_pass) == LEVOP_END_PASS * sizeof(void *) &&
              offsetof(LevOps, design_rows) == LEVOP_DESIGN_ROWS * sizeof(void *) &&
              offsetof(LevOps, find_effect) == LEVOP_FIND_EFFECT * sizeof(void *));

const LevOps lev_ops = [] {
  LevOps o{};
  o.query = guarded<op_query>;
  o.release = guarded<op_release>;
  o.reset_group = guarded<op_reset_group>;
  o.add_variable = guarded<op_add_variable>;
  o.end_variables = guarded<op_end_variables>;
  o.variable = guarded<op_variable>;
  o.create_design = guarded<op_create_design>;
  o.add_effect = guarded<op_add_effect>;
  o.finish_design = guarded<op_finish_design>;
  o.run_pass = guarded<op_run_pass>;
  o.begin_pass = guarded<op_begin_pass>;
  o.add_records = guarded<op_add_records>;
  o.end_pass = guarded<op_end_pass>;
  o.effect_rows = guarded<op_effect_rows>;
  o.variable_rows = guarded<op_variable_rows>;
  o.design_rows = guarded<op_design_rows>;
  o.rewind = guarded<op_rewind>;
  o.next_row = guarded<op_next_row>;
  o.evaluate_row = guarded<op_evaluate_row>;
  o.design_role_variable = guarded<op_design_role_variable>;
  o.map_value = guarded<op_map_value>;
  o.role_variable = guarded<op_role_variable>;
  o.effect_level = guarded<op_effect_level>;
  o.find_effect = guarded<op_find_effect>;
  return o;
}();

int64_t release_levelizer(HostObject *o, void *, int32_t, int64_t, MethodArg *) {
  delete static_cast<Lev *>(reinterpret_cast<LevelizerObject *>(o)->host);
  return 0;
}

LevelizerObject *create_levelizer(void *, const LevelizerParams *params, int32_t) {
  if (!params || params->record_bytes < 0) return nullptr;
  auto *L = new (std::nothrow) Lev{};
  if (!L) return nullptr;
  static const HostClass *cls = ClassBuilder("qum.zqlev.levelizer").release(release_levelizer).build();
  L->object.object.cls = cls;
  L->object.host = L;
  L->object.ops = &lev_ops;
  L->object.reader = &L->reader;
  L->params = *params;
  return &L->object;
}

void unload(void *) {}

const LevExtensionOps extension_ops = [] {
  LevExtensionOps o{};
  o.unload = unload;
  o.create_levelizer = guarded<create_levelizer>;
  return o;
}();

int64_t no_release(HostObject *, void *, int32_t, int64_t, MethodArg *) { return 0; }

}  // namespace

void install_lev_extension(Runtime &rt) {
  rt.register_extension("zqlev", [] {
    static LevExtension *ext = [] {
      auto *e = new LevExtension{};
      e->object.cls = ClassBuilder("qum.zqlev").release(no_release).build();
      e->ops = &extension_ops;
      return e;
    }();
    return &ext->object;
  });
}

}  // namespace qum
