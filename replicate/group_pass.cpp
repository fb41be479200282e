// The group pass of the replication methods: one read of the BY group's
// rows that codes each row in the summary engine's numbering and sums its
// linear components per unit, per stratum and for the whole sample (see
// replication.h), followed by the design checks of the method: the number
// of PSUs of every stratum.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "estimate/doda_vector.h"
#include "estimate/variance_scales.h"
#include "frame/host_objects.h"
#include "frame/missing_values.h"
#include "frame/reader_rows.h"
#include "frame/return_codes.h"
#include "frame/twice_precision.h"
#include "numeric/log_scale.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"
#include "store/in_memory_store.h"
#include "store/store.h"
#include "setup/setup.h"

namespace orv_rep {
namespace {

inline bool has_weight(const ProcContext *ctx) { return ctx->weight_var && ctx->weight_var[0]; }
inline bool finite(double x) { return !is_special_value(x); }
// The store's post-strata weigh the rows.
inline bool poststratified(const ProcContext *ctx) {
  return ctx->poststrata_opts && ctx->store && ctx->store->has_poststrata;
}

// The row layout of the pass: the raw values of a row of the DATA= set in
// one buffer, copied from the blocks of columns the host reads.
struct Reader {
  ProcContext *ctx = nullptr;
  std::vector<int32_t> vars, offsets, widths;  // per column read: variable, offset in the buffer, bytes
  std::vector<char> buffer;
  int32_t weight_offset = -1;
  int32_t repweight_offset = -1;           // R doubles
  // The replicate weights are read where the host's block holds them: the
  // first of their columns among the columns read.
  int32_t first_repweight_column = -1;
  std::vector<const double *> repweight_columns;
  std::vector<int32_t> cont_offset;        // per continuous column
  std::vector<ClassReader> classes;        // one per class entry read
  std::vector<int32_t> strata_reader;      // per STRATA variable, its ClassReader
  std::vector<int32_t> cluster_reader;     // per CLUSTER variable
  std::vector<int32_t> cat_reader;         // per categorical analysis variable
  std::vector<std::vector<int32_t>> dom_reader;  // per DOMAIN effect, per variable
  std::vector<std::vector<int32_t>> dom_pos;     // per DOMAIN effect, per variable: key position
  std::vector<int32_t> ps_reader;          // per POSTSTRATA variable
  std::unordered_map<std::string, int32_t> strata_keys;       // level tuple -> stratum
  std::vector<std::unordered_map<std::string, int32_t>> domain_keys;  // per effect: tuple -> level
  std::unordered_map<std::string, int32_t> ps_keys;           // level tuple -> the store's post-stratum
  std::string key;
};

std::string_view right_trimmed(const char *p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string_view(p, n);
}

// The engine's level texts of a class reader's variable, right-trimmed.
void ensure_texts(Reader &rd, ClassReader &c) {
  if (c.texts_built) return;
  ClassVarEntry &e = rd.ctx->class_vars[c.entry];
  for (int32_t l = 0; l < e.level_count; ++l)
    c.texts.emplace(
        std::string(right_trimmed(e.level_texts + (size_t)l * (size_t)e.formatted_width, (size_t)e.formatted_width)), l);
  c.texts_built = true;
}

// The engine level of a raw value: the level whose text is the value's
// formatted text, or -1 (also for a missing value that forms no level).
int32_t level_of_value(Reader &rd, ClassReader &c, const char *raw, bool missing) {
  ProcContext *ctx = rd.ctx;
  if (missing && !ctx->missing_as_level) return -1;
  ClassVarEntry &e = ctx->class_vars[c.entry];
  ensure_texts(rd, c);
  std::string text((size_t)(e.formatted_width > 0 ? e.formatted_width : 1), ' ');
  double number = 0;
  if (c.numeric) memcpy(&number, raw, 8);
  if (host_format_var_value(ctx->dataset, c.var_number, number, c.numeric ? nullptr : raw, c.numeric ? 0 : c.length,
                            (int32_t)text.size(), text.data()) != 0)
    return -1;
  auto t = c.texts.find(std::string(right_trimmed(text.data(), text.size())));
  return t != c.texts.end() ? t->second : -1;
}

// The engine level of the current row's value of class reader c, through
// the cache of raw values.
int32_t class_level(Reader &rd, ClassReader &c, const char *raw) {
  // Numbers, and texts of at most 8 bytes, by their bits: the previous
  // row's value, then the last few values met, then every value met.
  if (c.numeric || c.length <= 8) {
    uint64_t bits = 0;
    memcpy(&bits, raw, c.numeric ? 8 : (size_t)c.length);
    if (c.has_last && bits == c.last_bits) return c.last_level;
    int32_t level = -1;
    bool found = false;
    for (int32_t i = 0; i < c.recent_count && !found; ++i)
      if (c.recent_bits[i] == bits) {
        level = c.recent_level[i];
        found = true;
      }
    if (!found) {
      auto it = c.numbers.find(bits);
      if (it != c.numbers.end()) {
        level = it->second;
      } else {
        const bool missing = c.numeric ? !finite(double_from_bits(bits)) : right_trimmed(raw, (size_t)c.length).empty();
        level = level_of_value(rd, c, raw, missing);
        c.numbers.emplace(bits, level);
      }
      const int32_t slot = c.recent_count < ClassReader::kRecent ? c.recent_count++ : c.recent_next;
      c.recent_next = (slot + 1) % ClassReader::kRecent;
      c.recent_bits[slot] = bits;
      c.recent_level[slot] = level;
    }
    c.has_last = true;
    c.last_bits = bits;
    c.last_level = level;
    return level;
  }
  if (c.has_last && memcmp(c.last_raw.data(), raw, (size_t)c.length) == 0) return c.last_level;
  std::string value(raw, (size_t)c.length);
  auto it = c.chars.find(value);
  const int32_t level =
      it != c.chars.end() ? it->second : level_of_value(rd, c, raw, right_trimmed(raw, (size_t)c.length).empty());
  if (it == c.chars.end()) c.chars.emplace(value, level);
  c.has_last = true;
  c.last_raw.assign(raw, (size_t)c.length);
  c.last_level = level;
  return level;
}

// The engine's stratum of a STRATA level tuple (1-based levels), or -1.
int32_t stratum_of(Reader &rd, const std::vector<int32_t> &levels) {
  ProcContext *ctx = rd.ctx;
  rd.key.assign(reinterpret_cast<const char *>(levels.data()), levels.size() * sizeof(int32_t));
  auto it = rd.strata_keys.find(rd.key);
  if (it != rd.strata_keys.end()) return it->second;
  int32_t h = -1;
  if (ctx->stratum_dictionary) {
    std::vector<int32_t> key(levels);
    int32_t found = -1;
    if (find_stratum_index(ctx, key.data(), (int32_t)key.size(), &found) < 0) return -2;
    if (found >= 0 && found < ctx->stratum_count) h = found;
  }
  rd.strata_keys.emplace(rd.key, h);
  return h;
}

bool define(Reader &rd, int32_t width, int32_t *offset) {
  size_t at = rd.buffer.size();
  at = (at + 7) & ~(size_t)7;
  rd.buffer.resize(at + (size_t)width);
  *offset = (int32_t)at;
  return true;
}

// What the group pass reads, one list for the pass (build_reader) and for
// the columns kept for it before the summary engine's pass
// (keep_replication_columns), so that the two cannot differ: the weight,
// the replicate weights, the class entries of the STRATA and CLUSTER
// variables (none with replicate weights), of the categorical, DOMAIN and
// POSTSTRATA variables, each entry once in the order first met, then the
// continuous variables.
struct PassColumns {
  bool weight = false;
  int32_t repweights = 0;        // replicate weight columns
  std::vector<int32_t> entries;  // the class entries read
  // Per variable of each role, its place in entries; -1 for an entry that
  // the set-up did not resolve.
  std::vector<int32_t> strata, clusters, cats, poststrata;
  std::vector<std::vector<int32_t>> domains;  // per DOMAIN effect, per variable
  bool domain_unresolved = false;             // a DOMAIN variable without a class entry
  std::vector<int32_t> vars;                  // the variables of the columns, in the order read
};

PassColumns pass_columns(const ProcContext *ctx) {
  const DesignContext *d = ctx->design;
  PassColumns pc;
  auto entry_at = [&](int32_t entry) -> int32_t {
    if (entry < 0 || entry >= ctx->class_var_count) return -1;
    const auto at = std::find(pc.entries.begin(), pc.entries.end(), entry);
    if (at != pc.entries.end()) return (int32_t)(at - pc.entries.begin());
    pc.entries.push_back(entry);
    return (int32_t)pc.entries.size() - 1;
  };
  pc.weight = has_weight(ctx);
  pc.repweights = d->repweights && d->repwt_count > 0 ? d->repwt_count : 0;
  for (int32_t i = 0; i < ctx->strata_count && !d->repweights; ++i)
    pc.strata.push_back(entry_at(ctx->strata_table[i].class_index));
  for (int32_t i = 0; i < ctx->cluster_var_count && !d->repweights; ++i)
    pc.clusters.push_back(entry_at(ctx->cluster_vars[i].class_index));
  for (int32_t k = 0; k < ctx->categorical_count; ++k) pc.cats.push_back(entry_at(ctx->categorical_vars[k].class_index));
  pc.domains.resize((size_t)ctx->domain_count);
  for (int32_t e = 0; e < ctx->domain_count; ++e)
    for (int32_t j = 0; j < ctx->domain_effect_var_counts[e]; ++j) {
      const int32_t entry = ctx->domain_effect_class_index[ctx->domain_effect_var_offsets[e] + j];
      pc.domain_unresolved = pc.domain_unresolved || entry < 0;
      pc.domains[(size_t)e].push_back(entry_at(entry));
    }
  if (poststratified(ctx))
    for (int32_t i = 0; i < ctx->poststrata_count; ++i) pc.poststrata.push_back(entry_at(ctx->poststrata_table[i].class_index));
  if (pc.weight) pc.vars.push_back(ctx->weight_var[0]->var_number);
  for (int32_t r = 0; r < pc.repweights; ++r) pc.vars.push_back(d->repwt_var_numbers[r]);
  for (int32_t entry : pc.entries) pc.vars.push_back(ctx->class_vars[entry].descriptor->var_number);
  for (int32_t i = 0; i < ctx->continuous_count; ++i) pc.vars.push_back(ctx->continuous_vars[i].descriptor->var_number);
  return pc;
}

// Builds the row layout and the class readers of the pass.
int32_t build_reader(ProcContext *ctx, Group &g, Reader &rd) {
  rd.ctx = ctx;
  const PassColumns pc = pass_columns(ctx);
  if (pc.repweights != g.R) {
    host_internal_error("The replicate weights of the replication methods' pass do not match their layout.");
    return RC_HOST_ERROR;
  }
  for (int32_t entry : pc.entries) {
    ClassReader c;
    c.entry = entry;
    const VarDescriptor *d = ctx->class_vars[entry].descriptor;
    c.var_number = d->var_number;
    c.numeric = d->var_type != VAR_TYPE_CHARACTER;
    c.length = c.numeric ? 8 : (d->length > 0 ? d->length : 1);
    rd.classes.push_back(std::move(c));
  }
  rd.strata_reader = pc.strata;
  rd.cluster_reader = pc.clusters;
  rd.cat_reader = pc.cats;
  rd.dom_reader = pc.domains;
  rd.ps_reader = pc.poststrata;
  if (pc.domain_unresolved) return RC_HOST_ERROR;
  rd.dom_pos.resize((size_t)ctx->domain_count);
  rd.domain_keys.resize((size_t)ctx->domain_count);
  for (int32_t e = 0; e < ctx->domain_count; ++e) {
    const int32_t first = ctx->domain_effect_var_offsets[e], n = ctx->domain_effect_var_counts[e];
    for (int32_t j = 0; j < n; ++j) {
      const int32_t entry = ctx->domain_effect_class_index[first + j];
      rd.dom_pos[(size_t)e].push_back(ctx->domaxing[e]->key_position[entry] - 1);
    }
    // The engine's levels of the effect by their level tuples.
    for (int32_t l = 0; l < ctx->domain_level_counts[e]; ++l) {
      const DomainLevel &level = ctx->domain_levels[e][l];
      std::vector<int32_t> key;
      for (int32_t p : rd.dom_pos[(size_t)e]) key.push_back(p >= 0 ? level.level_key[p] : -1);
      rd.domain_keys[(size_t)e].emplace(std::string(reinterpret_cast<const char *>(key.data()), key.size() * 4), l);
    }
  }
  if (g.lay.poststrata) {
    // The store's post-strata by the engine levels of their POSTSTRATA values.
    InMemoryStore *s = ctx->store;
    const int32_t np = s->poststrata_vars.var_count;
    if (np != (int32_t)rd.ps_reader.size() || !s->poststrata_tuples ||
        std::find(rd.ps_reader.begin(), rd.ps_reader.end(), -1) != rd.ps_reader.end()) {
      host_internal_error("The post-strata of the replication methods do not match the store's.");
      return RC_HOST_ERROR;
    }
    for (int32_t p = 0; p < g.lay.P; ++p) {
      std::string key;
      bool ok = true;
      for (int32_t i = 0; i < np && ok; ++i) {
        int32_t width = 0;
        const char *text = store_level_text(s, s->poststrata_vars.var_numbers[i], s->poststrata_tuples[(size_t)p * (size_t)np + (size_t)i], &width);
        ClassReader &c = rd.classes[(size_t)rd.ps_reader[(size_t)i]];
        ensure_texts(rd, c);
        auto it = text ? c.texts.find(std::string(right_trimmed(text, (size_t)width))) : c.texts.end();
        ok = it != c.texts.end();
        if (ok) key.append(reinterpret_cast<const char *>(&it->second), sizeof(int32_t));
      }
      if (ok) rd.ps_keys.emplace(key, p);
    }
  }
  auto unresolved = [](const std::vector<int32_t> &v) { return std::find(v.begin(), v.end(), -1) != v.end(); };
  bool missing_entry = unresolved(rd.strata_reader) || unresolved(rd.cluster_reader) || unresolved(rd.cat_reader) ||
                       unresolved(rd.ps_reader);
  for (const auto &v : rd.dom_reader) missing_entry = missing_entry || unresolved(v);
  if (missing_entry) {
    host_internal_error("A design variable of the replication methods has no class entry.");
    return RC_HOST_ERROR;
  }
  // The row buffer, column by column in the order of pc.vars.
  if (pc.weight) {
    define(rd, 8, &rd.weight_offset);
    rd.offsets.push_back(rd.weight_offset);
    rd.widths.push_back(8);
  }
  if (pc.repweights > 0) {
    define(rd, 8 * pc.repweights, &rd.repweight_offset);
    rd.first_repweight_column = (int32_t)rd.offsets.size();
    rd.repweight_columns.assign((size_t)pc.repweights, nullptr);
    for (int32_t r = 0; r < pc.repweights; ++r) {
      rd.offsets.push_back(rd.repweight_offset + 8 * r);
      rd.widths.push_back(8);
    }
  }
  for (ClassReader &c : rd.classes) {
    define(rd, c.length, &c.view_offset);
    rd.offsets.push_back(c.view_offset);
    rd.widths.push_back(c.length);
  }
  rd.cont_offset.resize((size_t)ctx->continuous_count);
  for (int32_t &offset : rd.cont_offset) {
    define(rd, 8, &offset);
    rd.offsets.push_back(offset);
    rd.widths.push_back(8);
  }
  if (rd.buffer.empty()) rd.buffer.resize(8);
  rd.vars = pc.vars;
  return 0;
}

inline double at_offset(const Reader &rd, int32_t offset) {
  double v;
  memcpy(&v, rd.buffer.data() + offset, 8);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// The component layout.

int32_t build_layout(ProcContext *ctx, Group &g) {
  Layout &L = g.lay;
  L.V = ctx->continuous_count;
  L.K = ctx->categorical_count;
  L.E = ctx->domain_count;
  L.geo = ctx->geometric_requested != 0;
  L.cont_stride = L.geo ? 3 : 2;
  int32_t off = L.V * L.cont_stride;
  L.cat_offset.assign((size_t)L.K, 0);
  L.cat_levels.assign((size_t)L.K, 0);
  for (int32_t k = 0; k < L.K; ++k) {
    L.cat_offset[(size_t)k] = off;
    L.cat_levels[(size_t)k] = ctx->categorical_vars[k].level_count;
    off += 1 + L.cat_levels[(size_t)k];
  }
  L.combos.clear();
  for (int32_t s = 0; s < ctx->ratio_count; ++s) {
    const RatioStatement &st = ctx->ratio_statements[s];
    for (int32_t a = 0; a < st.num_count; ++a) {
      if (st.num_index[a] < 0) continue;
      for (int32_t b = 0; b < st.den_count; ++b) {
        if (st.den_index[b] < 0) continue;
        RatioCombo c;
        c.statement = s;
        c.num_kind = st.num_kind[a];
        c.num_index = st.num_index[a];
        c.den_kind = st.den_kind[b];
        c.den_index = st.den_index[b];
        c.num_width = c.num_kind == 1 ? 1 : ctx->categorical_vars[c.num_index].level_count;
        c.den_width = c.den_kind == 1 ? 1 : ctx->categorical_vars[c.den_index].level_count;
        c.offset = off;
        off += 1 + c.num_width + c.den_width;
        if (c.num_kind == 1 && c.den_kind == 1) c.residual = off++;
        L.combos.push_back(c);
      }
    }
  }
  L.B = off > 0 ? off : 1;
  L.T = 1;
  L.first_target.assign((size_t)L.E, 0);
  L.level_count.assign((size_t)L.E, 0);
  for (int32_t e = 0; e < L.E; ++e) {
    L.first_target[(size_t)e] = L.T;
    L.level_count[(size_t)e] = ctx->domain_level_counts[e];
    L.T += ctx->domain_level_counts[e];
  }
  L.poststrata = poststratified(ctx);
  L.P = L.poststrata && ctx->store->poststratum_levels > 0 ? ctx->store->poststratum_levels : 1;
  L.M = (int64_t)L.P * L.T * L.B;
  L.psw = -1;
  if (L.poststrata) {
    L.psw = L.M;
    L.M += L.P;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The pass.

namespace {

// acc[r] += w[r] * v for r < n, Lanes at a time (a multiple, then one by
// one): each element rounds as the plain loop's does, as no multiply and
// add are fused, and w[r] * 1 is w[r].
#if defined(__GNUC__)
template <int Lanes>
struct LaneOf;
template <>
struct LaneOf<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct LaneOf<4> {
  typedef double type __attribute__((vector_size(32)));
};
#endif

template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_scaled_lanes(double *__restrict acc, const double *__restrict w, double v, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    Lane vv;
    for (int i = 0; i < Lanes; ++i) vv[i] = v;
    if (v == 1.0) {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b;
        memcpy(&a, acc + r, sizeof a);
        memcpy(&b, w + r, sizeof b);
        a += b;
        memcpy(acc + r, &a, sizeof a);
      }
    } else {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b;
        memcpy(&a, acc + r, sizeof a);
        memcpy(&b, w + r, sizeof b);
        a += b * vv;
        memcpy(acc + r, &a, sizeof a);
      }
    }
  }
#endif
  for (; r < n; ++r) acc[r] += w[r] * v;
}

// The replicate sums: for component c and replicate r, the sum over the
// kept rows of w_r * value, and its shift, the sum of (w_r - w) * value
// (w the row's weight), which the replicate's deviations are formed from:
// a row that a replicate weighs as the full sample does adds nothing to it,
// whatever the values share.  Each block of the host's rows is summed by
// itself, from zero and in the order of its rows, into sums of the
// components that it touches, and the blocks' sums are added to the group's
// in the order of the blocks.  A block's sums depend on its rows alone,
// wherever they are formed, and the host cuts blocks by rows, so no sum
// depends on the threads.
constexpr size_t kTileRows = 256;
// A block whose sums would take more than this many doubles (many
// components touched, times the replicates) is summed row by row straight
// into the group's sums on the pass's thread instead.
constexpr size_t kMaxBlockSums = size_t(1) << 18;

struct RepRows {
  const double *const *columns;  // per replicate, the block's column of weights
  int32_t R;
  const int32_t *rows;           // the kept rows, in order
  size_t count;
  const size_t *item_begin;      // per row of the block: its first item
  const uint32_t *item_count;
  const std::pair<int64_t, double> *items;
  const int32_t *local_of;       // component -> row of sums; null: the component itself
  const int32_t *alike;          // per row of sums: the earlier row it copies (alike_sums), -1: none; or null
  bool pairs;                    // rows may be summed two at a time (no component twice in a row)
  double *sums;                  // rows of R sums
  double *shifts;                // rows of R shifts, as the sums
  double *shift_lo;              // what the shifts of weights (a value of 1) lost to rounding
  const double *weights;         // per row of the block: its weight
  uint8_t *nonzero;              // per replicate: a nonzero weight met
  double *tile;                  // kTileRows by R
  double *shift_tile;            // the same of w_r - w
  bool *bad;                     // set when a weight is missing, infinite or negative
  int32_t scale;                 // the weights are summed times 2^scale (Group::item_scale)
};

// Rows [i0, i0 + height) of the kept rows into the tile, row by row, with
// which replicates have a nonzero weight among them and whether a weight is
// missing, infinite or negative: one value at a time.
inline void fill_tile_plain(const RepRows &a, size_t i0, size_t height, size_t r_from) {
  const size_t R = (size_t)a.R;
  bool bad = false;
  for (size_t r = r_from; r < R; ++r) {
    const double *column = a.columns[r];
    bool nz = false;
    for (size_t i = 0; i < height; ++i) {
      const double v = column[a.rows[i0 + i]];
      a.tile[i * R + r] = a.scale != 0 ? std::ldexp(v, a.scale) : v;
      nz |= v != 0;
      bad |= !(v >= 0) | (v > DBL_MAX);
    }
    a.nonzero[r] |= nz;
  }
  *a.bad |= bad;
}

// hi[r] + lo[r] += x[r] for r < n, to twice the precision: the shifts of
// weight totals, whose terms w_r - w of a replicate that moves few weights
// cancel to what the rounding of the others would swamp: the rule add_to
// (frame/twice_precision.h) at the lanes' width.
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_twice(double *__restrict hi, double *__restrict lo, const double *__restrict x, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    for (; r + Lanes <= n; r += Lanes) {
      Lane a, b, l;
      memcpy(&a, hi + r, sizeof a);
      memcpy(&b, x + r, sizeof b);
      memcpy(&l, lo + r, sizeof l);
      add_to(a, l, b);
      memcpy(hi + r, &a, sizeof a);
      memcpy(lo + r, &l, sizeof l);
    }
  }
#endif
  for (; r < n; ++r) add_to(hi[r], lo[r], x[r]);
}

// The shift tile of rows [i0, i0 + height) from the tile: w_r - w, at the
// tile's power of 2 (formed before it, so that nothing rounds but the
// difference).
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void fill_shift_tile(const RepRows &a, size_t i0, size_t height) {
  const size_t R = (size_t)a.R;
  for (size_t i = 0; i < height; ++i) {
    const int32_t row = a.rows[i0 + i];
    const double w = a.weights[row];
    double *to = a.shift_tile + i * R;
    if (a.scale == 0) {
      const double *from = a.tile + i * R;
      size_t r = 0;
#if defined(__GNUC__)
      if constexpr (Lanes > 1) {
        typedef typename LaneOf<Lanes>::type Lane;
        Lane ww;
        for (int j = 0; j < Lanes; ++j) ww[j] = w;
        for (; r + Lanes <= R; r += Lanes) {
          Lane f;
          memcpy(&f, from + r, sizeof f);
          f -= ww;
          memcpy(to + r, &f, sizeof f);
        }
      }
#endif
      for (; r < R; ++r) to[r] = from[r] - w;
    } else {
      for (size_t r = 0; r < R; ++r) to[r] = std::ldexp(a.columns[r][row] - w, a.scale);
    }
  }
}

// One row's item of value v into a component's sums and shifts (rows of
// n): sum[r] += t[r] v, and shift[r] += x[r] v, to twice the precision
// (with lo) where v is 1 (add_twice); one pass over the lanes doing as
// add_scaled_lanes and add_twice would one after the other, bit for bit.
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_item(double *__restrict sum, double *__restrict shift, double *__restrict lo, const double *__restrict t,
                     const double *__restrict x, double v, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    Lane vv;
    for (int i = 0; i < Lanes; ++i) vv[i] = v;
    if (v == 1.0) {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b, h, l, y;
        memcpy(&a, sum + r, sizeof a);
        memcpy(&b, t + r, sizeof b);
        memcpy(&h, shift + r, sizeof h);
        memcpy(&l, lo + r, sizeof l);
        memcpy(&y, x + r, sizeof y);
        a += b;
        add_to(h, l, y);
        memcpy(sum + r, &a, sizeof a);
        memcpy(shift + r, &h, sizeof h);
        memcpy(lo + r, &l, sizeof l);
      }
    } else {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b, h, y;
        memcpy(&a, sum + r, sizeof a);
        memcpy(&b, t + r, sizeof b);
        memcpy(&h, shift + r, sizeof h);
        memcpy(&y, x + r, sizeof y);
        a += b * vv;
        h += y * vv;
        memcpy(sum + r, &a, sizeof a);
        memcpy(shift + r, &h, sizeof h);
      }
    }
  }
#endif
  add_scaled_lanes<1>(sum + r, t + r, v, n - r);
  if (v == 1.0)
    add_twice<1>(shift + r, lo + r, x + r, n - r);
  else
    add_scaled_lanes<1>(shift + r, x + r, v, n - r);
}

// One row's term of an item in a lane (a double or a vector of them):
// sum += t v and shift += x v, the shift to twice the precision with lo
// where v is 1 (One), each rounded as add_item rounds it.
template <bool One, class L>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void item_term(L &a, L &h, L &l, L t, L x, L v) {
  if constexpr (One) {
    a += t;
    add_to(h, l, x);
  } else {
    a += t * v;
    h += x * v;
  }
}

// The same item of two rows one after the other (values v0 and v1, tile
// rows t0, x0 and t1, x1): each lane's sums loaded and stored once, its
// terms added in the rows' order, so that every sum is add_item's twice,
// bit for bit.
template <int Lanes, bool One0, bool One1>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_item_pair_as(double *__restrict sum, double *__restrict shift, double *__restrict lo,
                             const double *__restrict t0, const double *__restrict x0, double v0,
                             const double *__restrict t1, const double *__restrict x1, double v1, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    Lane w0, w1;
    for (int i = 0; i < Lanes; ++i) w0[i] = v0, w1[i] = v1;
    for (; r + Lanes <= n; r += Lanes) {
      Lane a, h, l = {}, ta, xa, tb, xb;
      memcpy(&a, sum + r, sizeof a);
      memcpy(&h, shift + r, sizeof h);
      if constexpr (One0 || One1) memcpy(&l, lo + r, sizeof l);
      memcpy(&ta, t0 + r, sizeof ta);
      memcpy(&xa, x0 + r, sizeof xa);
      memcpy(&tb, t1 + r, sizeof tb);
      memcpy(&xb, x1 + r, sizeof xb);
      item_term<One0>(a, h, l, ta, xa, w0);
      item_term<One1>(a, h, l, tb, xb, w1);
      memcpy(sum + r, &a, sizeof a);
      memcpy(shift + r, &h, sizeof h);
      if constexpr (One0 || One1) memcpy(lo + r, &l, sizeof l);
    }
  }
#endif
  for (; r < n; ++r) {
    double a = sum[r], h = shift[r], l = lo[r];
    item_term<One0>(a, h, l, t0[r], x0[r], v0);
    item_term<One1>(a, h, l, t1[r], x1[r], v1);
    sum[r] = a;
    shift[r] = h;
    lo[r] = l;
  }
}

template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_item_pair(double *sum, double *shift, double *lo, const double *t0, const double *x0, double v0,
                          const double *t1, const double *x1, double v1, int32_t n) {
  if (v0 == 1.0) {
    if (v1 == 1.0)
      add_item_pair_as<Lanes, true, true>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
    else
      add_item_pair_as<Lanes, true, false>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
  } else if (v1 == 1.0) {
    add_item_pair_as<Lanes, false, true>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
  } else {
    add_item_pair_as<Lanes, false, false>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
  }
}

// The tile's rows' items into their sums; two rows one after the other
// whose items are of the same components in the same order are summed
// together (add_item_pair), each component's terms still in the rows'
// order.
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void sum_tile_rows(const RepRows &a, size_t i0, size_t height) {
  const size_t R = (size_t)a.R;
  auto place = [&a](int64_t c) -> int64_t { return a.local_of ? a.local_of[c] : c; };
  auto copied = [&a](int64_t at) { return a.alike && a.alike[at] >= 0; };
  for (size_t i = 0; i < height;) {
    const size_t row = (size_t)a.rows[i0 + i];
    const auto *it = a.items + a.item_begin[row];
    const uint32_t n = a.item_count[row];
    if (a.pairs && i + 1 < height) {
      const size_t next = (size_t)a.rows[i0 + i + 1];
      const auto *jt = a.items + a.item_begin[next];
      bool same_items = a.item_count[next] == n;
      for (uint32_t k = 0; k < n && same_items; ++k) same_items = it[k].first == jt[k].first;
      if (same_items) {
        for (uint32_t k = 0; k < n; ++k) {
          const int64_t at = place(it[k].first);
          if (copied(at)) continue;
          add_item_pair<Lanes>(a.sums + (size_t)at * R, a.shifts + (size_t)at * R, a.shift_lo + (size_t)at * R,
                               a.tile + i * R, a.shift_tile + i * R, it[k].second, a.tile + (i + 1) * R,
                               a.shift_tile + (i + 1) * R, jt[k].second, a.R);
        }
        i += 2;
        continue;
      }
    }
    for (uint32_t k = 0; k < n; ++k) {
      const int64_t at = place(it[k].first);
      if (copied(at)) continue;
      add_item<Lanes>(a.sums + (size_t)at * R, a.shifts + (size_t)at * R, a.shift_lo + (size_t)at * R, a.tile + i * R,
                      a.shift_tile + i * R, it[k].second, a.R);
    }
    ++i;
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The tile from four rows and four replicates at a time (one transposition
// of four vectors) where the kept rows follow one another in the block.
__attribute__((target("avx"))) void fill_tile_avx(const RepRows &a, size_t i0, size_t height) {
  const size_t R = (size_t)a.R, R4 = R & ~(size_t)3;
  const int32_t first = a.rows[i0];
  if (R4 == 0 || a.scale != 0 || height % 4 != 0 || a.rows[i0 + height - 1] - first != (int32_t)height - 1) {
    fill_tile_plain(a, i0, height, 0);
    return;
  }
  const __m256d zero = _mm256_setzero_pd(), largest = _mm256_set1_pd(DBL_MAX);
  __m256d bad = zero;
  for (size_t r = 0; r < R4; r += 4) {
    const double *c0 = a.columns[r] + first, *c1 = a.columns[r + 1] + first, *c2 = a.columns[r + 2] + first,
                 *c3 = a.columns[r + 3] + first;
    __m256d nz0 = zero, nz1 = zero, nz2 = zero, nz3 = zero;
    for (size_t i = 0; i < height; i += 4) {
      const __m256d x0 = _mm256_loadu_pd(c0 + i), x1 = _mm256_loadu_pd(c1 + i), x2 = _mm256_loadu_pd(c2 + i),
                    x3 = _mm256_loadu_pd(c3 + i);
      nz0 = _mm256_or_pd(nz0, _mm256_cmp_pd(x0, zero, _CMP_NEQ_UQ));
      nz1 = _mm256_or_pd(nz1, _mm256_cmp_pd(x1, zero, _CMP_NEQ_UQ));
      nz2 = _mm256_or_pd(nz2, _mm256_cmp_pd(x2, zero, _CMP_NEQ_UQ));
      nz3 = _mm256_or_pd(nz3, _mm256_cmp_pd(x3, zero, _CMP_NEQ_UQ));
      // Missing (NaN), negative or infinite: not (0 <= x <= DBL_MAX).
      const __m256d lo = _mm256_min_pd(_mm256_min_pd(x0, x1), _mm256_min_pd(x2, x3));
      const __m256d hi = _mm256_max_pd(_mm256_max_pd(x0, x1), _mm256_max_pd(x2, x3));
      bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(lo, zero, _CMP_LT_OQ), _mm256_cmp_pd(hi, largest, _CMP_GT_OQ)));
      bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(x0, x1, _CMP_UNORD_Q), _mm256_cmp_pd(x2, x3, _CMP_UNORD_Q)));
      const __m256d t0 = _mm256_unpacklo_pd(x0, x1), t1 = _mm256_unpackhi_pd(x0, x1),
                    t2 = _mm256_unpacklo_pd(x2, x3), t3 = _mm256_unpackhi_pd(x2, x3);
      double *to = a.tile + i * R + r;
      _mm256_storeu_pd(to, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(to + R, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(to + 2 * R, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(to + 3 * R, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    a.nonzero[r] |= _mm256_movemask_pd(nz0) != 0;
    a.nonzero[r + 1] |= _mm256_movemask_pd(nz1) != 0;
    a.nonzero[r + 2] |= _mm256_movemask_pd(nz2) != 0;
    a.nonzero[r + 3] |= _mm256_movemask_pd(nz3) != 0;
  }
  *a.bad |= _mm256_movemask_pd(bad) != 0;
  fill_tile_plain(a, i0, height, R4);
}

// Four at a time on processors with AVX (without fused multiply-add).
__attribute__((target("avx"))) void sum_rep_rows_avx(const RepRows &a) {
  for (size_t i0 = 0; i0 < a.count; i0 += kTileRows) {
    const size_t height = std::min(kTileRows, a.count - i0);
    fill_tile_avx(a, i0, height);
    fill_shift_tile<4>(a, i0, height);
    sum_tile_rows<4>(a, i0, height);
  }
}
const bool kHasAvx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();
#endif

void sum_rep_rows(const RepRows &a) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (kHasAvx) return sum_rep_rows_avx(a);
#endif
  for (size_t i0 = 0; i0 < a.count; i0 += kTileRows) {
    const size_t height = std::min(kTileRows, a.count - i0);
    fill_tile_plain(a, i0, height, 0);
    fill_shift_tile<2>(a, i0, height);
    sum_tile_rows<2>(a, i0, height);
  }
}

// replicate_sum_shortcuts.
std::atomic<bool> &sum_shortcuts() {
  static std::atomic<bool> on{true};
  return on;
}

// Rows' components, (index, value) per unit of weight, end to end: the
// weight they are summed with is taken times 2^item_scale (scaled_weight).
// The buffer only grows (its size is its room, `used` the part in use), so
// that a row's items are written in place, without a test of room for each.
struct RowItems {
  std::vector<std::pair<int64_t, double>> buffer;
  size_t used = 0;
  std::pair<int64_t, double> *room(size_t n) {
    if (buffer.size() < used + n) buffer.resize(std::max(used + n, 2 * buffer.size()));
    return buffer.data() + used;
  }
  const std::pair<int64_t, double> *data() const { return buffer.data(); }
};

// Appends the components of one kept row to `out`; returns their count.
uint32_t row_components(const Group &g, int32_t p, const int32_t *targets, int32_t target_count, const int32_t *cats,
                        const double *ys, RowItems &out) {
  const Layout &L = g.lay;
  const size_t pairs = L.combos.size();
  // At most, per target: two items a continuous column (three with the
  // geometric centre), two a categorical one, four a RATIO pair; then the
  // post-stratum's.
  const size_t most =
      (size_t)target_count * ((size_t)L.V * (L.geo ? 3 : 2) + 2 * (size_t)L.K + 4 * pairs) + 1;
  std::pair<int64_t, double> *const first = out.room(most);
  std::pair<int64_t, double> *o = first;
  for (int32_t ti = 0; ti < target_count; ++ti) {
    const int32_t t = targets[ti];
    if (t < 0) continue;
    const int64_t base = L.at(p, t, 0);
    // The target's own centres and reference ratios.
    const double *centre = g.center.data() + (size_t)t * (size_t)L.V;
    const double *geo_centre = L.geo ? g.geo_center.data() + (size_t)t * (size_t)L.V : nullptr;
    const RatioReference *refs = g.ratio_refs.data() + (size_t)t * pairs;
    for (int32_t i = 0; i < L.V; ++i) {
      const double y = ys[i];
      if (!finite(y)) continue;
      const int64_t at = base + (int64_t)i * L.cont_stride;
      *o++ = {at, 1.0};
      *o++ = {at + 1, y - centre[i]};
      if (L.geo && y > 0) *o++ = {at + 2, log_ratio(y, geo_centre[i])};
    }
    for (int32_t k = 0; k < L.K; ++k) {
      const int32_t j = cats[k];
      if (j < 0 || j >= L.cat_levels[(size_t)k]) continue;
      const int64_t at = base + L.cat_offset[(size_t)k];
      *o++ = {at, 1.0};
      *o++ = {at + 1 + j, 1.0};
    }
    for (size_t ci = 0; ci < pairs; ++ci) {
      const RatioCombo &rc = L.combos[ci];
      const bool num_present = rc.num_kind == 1 ? finite(ys[rc.num_index]) : cats[rc.num_index] >= 0;
      const bool den_present = rc.den_kind == 1 ? finite(ys[rc.den_index]) : cats[rc.den_index] >= 0;
      if (!num_present || !den_present) continue;
      const int64_t at = base + rc.offset;
      *o++ = {at, 1.0};
      if (rc.num_kind == 1)
        *o++ = {at + 1, ys[rc.num_index] - centre[rc.num_index]};
      else if (cats[rc.num_index] < rc.num_width)
        *o++ = {at + 1 + cats[rc.num_index], 1.0};
      if (rc.den_kind == 1)
        *o++ = {at + 1 + rc.num_width, ys[rc.den_index] - centre[rc.den_index]};
      else if (cats[rc.den_index] < rc.den_width)
        *o++ = {at + 1 + rc.num_width + cats[rc.den_index], 1.0};
      // y - rho 2^k x rounded once: what the two values share cancels
      // exactly.
      if (rc.residual >= 0 && refs[ci].rho != 0)
        *o++ = {base + rc.residual, refs[ci].residual(ys[rc.num_index], ys[rc.den_index])};
    }
  }
  if (L.psw >= 0) *o++ = {L.psw + p, 1.0};
  const uint32_t count = (uint32_t)(o - first);
  out.used += count;
  return count;
}

}  // namespace

void settle_ratio_references(Group &g) {
  const Layout &L = g.lay;
  g.ratio_refs.assign((size_t)L.T * L.combos.size(), RatioReference());
  for (int32_t t = 0; t < L.T; ++t)
    for (size_t i = 0; i < L.combos.size(); ++i) {
      int32_t k = 0;
      const double rho = ratio_reference(g.center.data() + (size_t)t * (size_t)L.V, L.combos[i], &k);
      g.ratio_refs[(size_t)t * L.combos.size() + i] = RatioReference(rho, k);
    }
}

double ratio_reference(const double *centre, const RatioCombo &c, int32_t *k) {
  *k = 0;
  const double n = centre[c.num_index], d = centre[c.den_index];
  if (c.residual < 0 || n == 0 || d == 0 || !finite(n) || !finite(d)) return 0;
  const int32_t a = std::ilogb(n), b = std::ilogb(d);
  *k = a - b;
  return std::ldexp(n, -a) / std::ldexp(d, -b);
}

namespace {

// A row's weight as its components are summed with it: times 2^item_scale
// (the weight, not the components, so that values near the largest number
// beside small weights stay numbers).
inline double scaled_weight(const Group &g, double w) { return g.item_scale != 0 ? std::ldexp(w, g.item_scale) : w; }

}  // namespace

namespace {

int32_t design_error(ProcContext *ctx) { return ctx->by_count > 0 ? RC_GROUP_DATA_ERROR : RC_DATA_ERROR; }

// A row of a block, once described: left out for its weight, its cluster or
// its post-stratum (whose checks come after the stratum's), kept, or left out.
enum RowState : int8_t { kKept, kWeightBad, kUnitBad, kPostStratumBad, kDropped };

// A reader of its own for the thread that prepares a block: the row buffer
// and the class readers' caches.  The dictionaries of DOMAIN and
// post-stratum levels are read from the pass's reader, which nothing changes
// while blocks are prepared.
Reader prepare_reader(const Reader &rd) {
  Reader s;
  s.ctx = rd.ctx;
  s.vars = rd.vars;
  s.offsets = rd.offsets;
  s.widths = rd.widths;
  s.buffer.assign(rd.buffer.size(), 0);
  s.weight_offset = rd.weight_offset;
  s.repweight_offset = rd.repweight_offset;
  s.first_repweight_column = rd.first_repweight_column;
  s.cont_offset = rd.cont_offset;
  s.classes = rd.classes;
  s.strata_reader = rd.strata_reader;
  s.cluster_reader = rd.cluster_reader;
  s.cat_reader = rd.cat_reader;
  s.dom_reader = rd.dom_reader;
  s.dom_pos = rd.dom_pos;
  s.ps_reader = rd.ps_reader;
  return s;
}

// What the rows of a block give by themselves, row by row, found on the
// thread that read the block (one per slot of the host's blocks).
struct BlockRows {
  Reader rd;
  std::vector<std::string> last_domain_key;
  std::vector<int32_t> last_domain_target;
  int32_t n = 0;
  size_t nst = 0, ncl = 0;
  int32_t E = 0, K = 0, V = 0;
  bool usable = true;      // no missing or negative replicate weight in the block
  bool components = false; // the kept rows' components are found
  std::vector<int8_t> state;
  std::vector<double> w;
  std::vector<int32_t> h, strata, clusters, p, targets, cats;
  std::vector<double> ys;
  std::vector<size_t> item_begin;
  std::vector<uint32_t> item_count;
  RowItems items;
  // The block's replicate sums (see RepRows): 0 none yet, 1 in rep_sums,
  // 2 too many to hold (summed row by row into the group's).
  int8_t rep_state = 0;
  std::vector<int32_t> local_of;       // per component of the group: its row of rep_sums, or -1
  std::vector<int64_t> rep_components; // per row of rep_sums: the component
  std::vector<double> rep_sums, rep_shifts, rep_shift_lo, rep_tile, rep_shift_tile;
  std::vector<uint8_t> rep_nonzero;
  std::vector<int32_t> kept_rows;
  std::vector<int32_t> rep_alike;       // per row of rep_sums: the earlier row whose sums it copies, or -1
  // With clusters: the runs of kept rows whose strata and cluster levels
  // are alike (rows of one unit), each with the sums of its rows'
  // components, taken in the rows' order from zero: the unit's own sums when
  // the run is the first that the unit meets.
  struct Run {
    int32_t begin, end;
    size_t sums_begin, sums_end;
  };
  bool runs_found = false;
  std::vector<Run> runs;
  std::vector<std::pair<int64_t, double>> run_sums;
  std::exception_ptr thrown;

  void begin(int32_t rows, size_t strata_vars, size_t cluster_vars, const Layout &L) {
    n = rows;
    nst = strata_vars;
    ncl = cluster_vars;
    E = L.E;
    K = L.K;
    V = L.V;
    const size_t r = (size_t)rows;
    state.assign(r, kKept);
    w.assign(r, 0.0);
    h.assign(r, 0);
    strata.assign(r * nst, 0);
    clusters.assign(r * ncl, 0);
    p.assign(r, 0);
    targets.assign(r * (size_t)(E + 1), -1);
    cats.assign(r * (size_t)K, -1);
    ys.assign(r * (size_t)V, 0.0);
    item_begin.assign(r, 0);
    item_count.assign(r, 0);
    items.used = 0;
    components = false;
    rep_state = 0;
    runs_found = false;
    if (last_domain_key.size() != (size_t)E) {
      last_domain_key.assign((size_t)E, std::string());
      last_domain_target.assign((size_t)E, -2);  // -2: none yet
    }
  }
  const std::pair<int64_t, double> *items_of(int32_t i) const { return items.data() + item_begin[(size_t)i]; }

  // Each row's values to the row buffer, then its weight, levels,
  // post-stratum, DOMAIN targets and values.  `shared` is the pass's reader.
  // `check_weights` false: the replicate weights are checked where they are
  // summed (sum_replicates), which reads them anyway.  (Out of line, as is
  // find_runs: inlined into the callback that prepares a block, their loops
  // ran short of registers.)
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  void describe(const Group &g, const Reader &shared, const HostRowBlock *block, bool stand_in, bool check_weights) {
    const Layout &L = g.lay;
    const size_t nv = rd.vars.size();
    const size_t skip_from = rd.first_repweight_column >= 0 ? (size_t)rd.first_repweight_column : nv;
    const size_t skip_to = skip_from + (size_t)(rd.first_repweight_column >= 0 ? g.R : 0);
    // The replicate weights, checked without branches: false for a missing
    // value, an infinity or a negative one.
    usable = true;
    for (size_t c = skip_from; c < skip_to && check_weights; ++c) {
      const double *x = block->numbers[c];
      bool ok = true;
      for (int32_t i = 0; i < n; ++i) ok &= (x[i] >= 0.0) & (x[i] <= DBL_MAX);
      usable = usable && ok;
    }
    for (int32_t i = 0; i < n; ++i) {
      char *buf = rd.buffer.data();
      for (size_t c = 0; c < nv; ++c) {
        if (c == skip_from) {
          c = skip_to - 1;  // read where they are
          continue;
        }
        char *dst = buf + rd.offsets[c];
        if (block->numbers[c]) {
          memcpy(dst, block->numbers[c] + i, 8);
        } else {
          const size_t len = (size_t)block->lengths[c], width = (size_t)rd.widths[c];
          const size_t m = len < width ? len : width;
          memcpy(dst, block->texts[c] + (size_t)i * len, m);
          if (m < width) memset(dst + m, ' ', width - m);
        }
      }
      // The weight: without a WEIGHT statement, the mean of the replicate
      // weights, formed as the summary engine forms it (the sum in the order
      // of the variables over the columns in use), so that the full sample
      // here is the engine's.
      double wi = 1.0;
      if (rd.weight_offset >= 0) {
        wi = at_offset(rd, rd.weight_offset);
      } else if (stand_in) {
        wi = 0.0;
        for (size_t c = skip_from; c < skip_to; ++c) wi += block->numbers[c][i];
        wi /= rd.ctx->repweight_column_count;
      }
      if (!finite(wi) || !(wi > 0)) {
        state[(size_t)i] = kWeightBad;
        continue;
      }
      w[(size_t)i] = wi;
      if (nst > 0) {
        int32_t *lv = strata.data() + (size_t)i * nst;
        for (size_t j = 0; j < nst; ++j) {
          ClassReader &c = rd.classes[(size_t)rd.strata_reader[j]];
          lv[j] = class_level(rd, c, buf + c.view_offset) + 1;
        }
      }
      if (ncl > 0) {
        int32_t *lv = clusters.data() + (size_t)i * ncl;
        bool ok = true;
        for (size_t j = 0; j < ncl && ok; ++j) {
          ClassReader &c = rd.classes[(size_t)rd.cluster_reader[j]];
          lv[j] = class_level(rd, c, buf + c.view_offset);
          ok = lv[j] >= 0;
        }
        if (!ok) {
          state[(size_t)i] = kUnitBad;
          continue;
        }
      }
      if (L.poststrata) {
        std::string pkey;
        bool ok = true;
        for (int32_t r : rd.ps_reader) {
          ClassReader &c = rd.classes[(size_t)r];
          const int32_t l = class_level(rd, c, buf + c.view_offset);
          ok = ok && l >= 0;
          pkey.append(reinterpret_cast<const char *>(&l), sizeof l);
        }
        auto it = ok ? shared.ps_keys.find(pkey) : shared.ps_keys.end();
        if (!ok || it == shared.ps_keys.end()) {
          state[(size_t)i] = kPostStratumBad;
          continue;
        }
        p[(size_t)i] = it->second;
      }
      // DOMAIN levels, categorical levels, continuous values.
      int32_t *t = targets.data() + (size_t)i * (size_t)(E + 1);
      t[0] = 0;
      for (int32_t e = 0; e < E; ++e) {
        rd.key.clear();
        bool ok = true;
        for (size_t j = 0; j < rd.dom_reader[(size_t)e].size() && ok; ++j) {
          ClassReader &c = rd.classes[(size_t)rd.dom_reader[(size_t)e][j]];
          const int32_t l = class_level(rd, c, buf + c.view_offset) + 1;
          ok = l >= 1;
          rd.key.append(reinterpret_cast<const char *>(&l), sizeof l);
        }
        int32_t target = -1;
        if (ok && last_domain_target[(size_t)e] != -2 && rd.key == last_domain_key[(size_t)e]) {
          target = last_domain_target[(size_t)e];
        } else if (ok) {
          auto it = shared.domain_keys[(size_t)e].find(rd.key);
          if (it != shared.domain_keys[(size_t)e].end()) target = L.first_target[(size_t)e] + it->second;
          last_domain_key[(size_t)e] = rd.key;
          last_domain_target[(size_t)e] = target;
        }
        t[e + 1] = target;
      }
      int32_t *ck = cats.data() + (size_t)i * (size_t)K;
      for (int32_t j = 0; j < K; ++j) {
        ClassReader &c = rd.classes[(size_t)rd.cat_reader[(size_t)j]];
        ck[j] = class_level(rd, c, buf + c.view_offset);
      }
      double *y = ys.data() + (size_t)i * (size_t)V;
      for (int32_t v = 0; v < V; ++v) {
        const double x = at_offset(rd, rd.cont_offset[(size_t)v]);
        y[v] = finite(x) ? x : missing_std();
      }
    }
  }

  // The components of the rows that may be kept (those left out later for
  // their stratum take none), about the group's centres.
  void find_components(const Group &g) {
    items.used = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int8_t st = state[(size_t)i];
      if (st != kKept) continue;
      item_begin[(size_t)i] = items.used;
      item_count[(size_t)i] = row_components(g, p[(size_t)i], targets.data() + (size_t)i * (size_t)(E + 1), E + 1,
                                             cats.data() + (size_t)i * (size_t)K, ys.data() + (size_t)i * (size_t)V, items);
    }
    components = true;
  }

  // The runs of rows of one unit and their sums (see Run), once the
  // components are found.
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  void find_runs(const Group &g) {
    runs.clear();
    run_sums.clear();
    if (local_of.size() != (size_t)g.lay.M) local_of.assign((size_t)g.lay.M, -1);
    auto alike = [](const int32_t *a, const int32_t *b, size_t k) {
      for (size_t j = 0; j < k; ++j)
        if (a[j] != b[j]) return false;
      return true;
    };
    for (int32_t i = 0; i < n;) {
      if (state[(size_t)i] != kKept) {
        ++i;
        continue;
      }
      const int32_t *st = strata.data() + (size_t)i * nst, *cl = clusters.data() + (size_t)i * ncl;
      int32_t e = i + 1;
      while (e < n && state[(size_t)e] == kKept && alike(strata.data() + (size_t)e * nst, st, nst) &&
             alike(clusters.data() + (size_t)e * ncl, cl, ncl))
        ++e;
      const size_t base = run_sums.size();
      int32_t *const local_at = local_of.data();
      std::pair<int64_t, double> *sums = run_sums.data() + base;
      for (int32_t r = i; r < e; ++r) {
        const double wr = scaled_weight(g, w[(size_t)r]);
        const auto *it = items_of(r), *end = it + item_count[(size_t)r];
        for (; it != end; ++it) {
          int32_t local = local_at[it->first];
          if (local < 0) {
            // A component new to the run.
            local = local_at[it->first] = (int32_t)(run_sums.size() - base);
            run_sums.push_back({it->first, 0.0});
            sums = run_sums.data() + base;
          }
          sums[local].second += wr * it->second;
        }
      }
      for (size_t k = base; k < run_sums.size(); ++k) local_of[(size_t)run_sums[k].first] = -1;
      runs.push_back(Run{i, e, base, run_sums.size()});
      i = e;
    }
    runs_found = true;
  }

  // Rows of the block's sums whose items over the kept rows are the same
  // (the same rows, the same values, bit for bit: the weights of variables
  // that no row misses, a ratio's sides beside their own variables') take
  // the same terms in the same order, so that their sums are the same: such
  // a row copies an earlier one (rep_alike) instead of summing its own.  A
  // row's candidate is the first item before its own, of the same value, in
  // the first kept row that gives it one; every later row then confirms it
  // (the candidate's item before the row's own, of the same value) or
  // leaves the row to its own sums, and so do different counts of items.
  // A candidate comes before the row in the rows' order, so that the copies
  // are made in that order.
  struct Alike {
    int64_t seen = -1;   // the kept row that last gave the row of sums an item
    double value = 0;    // that item's value
    int32_t first = -2;  // the row it copies; -1: none; -2: not met yet
    uint32_t count = 0;  // its items
  };
  std::vector<Alike> alike;
  bool alike_distinct = true;  // no component met twice in a kept row

  // Kept row k's items (after their rows of sums are numbered).
  void alike_row(int64_t k, const std::pair<int64_t, double> *begin, const std::pair<int64_t, double> *end) {
    auto same = [](double a, double b) { return memcmp(&a, &b, sizeof a) == 0; };
    for (auto *it = begin; it != end; ++it) {
      const size_t l = (size_t)local_of[(size_t)it->first];
      Alike &e = alike[l];
      if (e.seen == k) alike_distinct = false;
      e.seen = k;
      e.value = it->second;
      ++e.count;
      if (e.first == -2) {
        e.first = -1;
        for (auto *before = begin; before != it; ++before)
          if (same(before->second, it->second)) {
            e.first = local_of[(size_t)before->first];
            break;
          }
      } else if (e.first >= 0) {
        const Alike &f = alike[(size_t)e.first];
        if (f.seen != k || !same(f.value, it->second)) e.first = -1;
      }
    }
  }

  // rep_alike from what the rows gave.
  void alike_sums() {
    const size_t C = rep_components.size();
    rep_alike.assign(C, -1);
    if (!alike_distinct) return;
    for (size_t l = 0; l < C; ++l) {
      const int32_t f = alike[l].first;
      if (f >= 0 && alike[(size_t)f].count == alike[l].count) rep_alike[l] = f;
    }
  }

  // The kept rows' replicate sums, once their components are found: `columns`
  // holds the block's column of each replicate's weights.
  void sum_replicates(const Group &g, const double *const *columns) {
    const size_t R = (size_t)g.R;
    if (local_of.size() != (size_t)g.lay.M) local_of.assign((size_t)g.lay.M, -1);
    kept_rows.clear();
    rep_components.clear();
    alike.clear();
    alike_distinct = true;
    for (int32_t i = 0; i < n; ++i) {
      if (state[(size_t)i] != kKept) continue;
      const int64_t k = (int64_t)kept_rows.size();
      kept_rows.push_back(i);
      const auto *begin = items_of(i), *end = begin + item_count[(size_t)i];
      for (auto *it = begin; it != end; ++it) {
        int32_t &local = local_of[(size_t)it->first];
        if (local >= 0) continue;
        local = (int32_t)rep_components.size();
        rep_components.push_back(it->first);
        alike.emplace_back();
      }
      alike_row(k, begin, end);
    }
    const bool fits = rep_components.size() * R <= kMaxBlockSums;
    if (fits) {
      rep_sums.assign(rep_components.size() * R, 0.0);
      rep_shifts.assign(rep_components.size() * R, 0.0);
      rep_shift_lo.assign(rep_components.size() * R, 0.0);
      rep_nonzero.assign(R, 0);
      rep_tile.resize(kTileRows * R);
      rep_shift_tile.resize(kTileRows * R);
      const bool shortcuts = replicate_sum_shortcuts();
      if (shortcuts)
        alike_sums();
      else
        rep_alike.assign(rep_components.size(), -1);
      bool bad = false;
      sum_rep_rows(RepRows{columns, g.R, kept_rows.data(), kept_rows.size(), item_begin.data(), item_count.data(),
                           items.data(), local_of.data(), rep_alike.data(), shortcuts && alike_distinct, rep_sums.data(),
                           rep_shifts.data(), rep_shift_lo.data(), w.data(), rep_nonzero.data(), rep_tile.data(), rep_shift_tile.data(), &bad,
                           g.item_scale});
      for (size_t k = 0; k < rep_alike.size(); ++k) {
        if (rep_alike[k] < 0) continue;
        const size_t from = (size_t)rep_alike[k] * R, to = k * R;
        std::copy_n(rep_sums.begin() + (ptrdiff_t)from, R, rep_sums.begin() + (ptrdiff_t)to);
        std::copy_n(rep_shifts.begin() + (ptrdiff_t)from, R, rep_shifts.begin() + (ptrdiff_t)to);
        std::copy_n(rep_shift_lo.begin() + (ptrdiff_t)from, R, rep_shift_lo.begin() + (ptrdiff_t)to);
      }
      // Only the kept rows' weights are checked, as only theirs count.
      usable = usable && !bad;
    } else {
      for (int32_t i : kept_rows)
        for (size_t r = 0; r < R; ++r) {
          const double v = columns[r][i];
          usable = usable && v >= 0 && v <= DBL_MAX;
        }
    }
    for (int64_t c : rep_components) local_of[(size_t)c] = -1;
    rep_state = fits ? 1 : 2;
  }

  // The block's replicate sums added to the group's, on the pass's thread.
  void add_replicate_sums(Group &g, const double *const *columns) {
    const size_t R = (size_t)g.R;
    if (rep_state == 2) {
      rep_tile.resize(kTileRows * R);
      rep_shift_tile.resize(kTileRows * R);
      bool bad = false;
      sum_rep_rows(RepRows{columns, g.R, kept_rows.data(), kept_rows.size(), item_begin.data(), item_count.data(),
                           items.data(), nullptr, nullptr, false, g.rep_totals.data(), g.rep_shift.data(), g.rep_shift_lo.data(), w.data(),
                           g.rep_nonempty.data(), rep_tile.data(), rep_shift_tile.data(), &bad, g.item_scale});
      return;
    }
    for (size_t k = 0; k < rep_components.size(); ++k) {
      double *to = &g.rep_totals[(size_t)rep_components[k] * R];
      double *to_shift = &g.rep_shift[(size_t)rep_components[k] * R], *to_lo = &g.rep_shift_lo[(size_t)rep_components[k] * R];
      const double *from = &rep_sums[k * R], *from_shift = &rep_shifts[k * R], *from_lo = &rep_shift_lo[k * R];
      for (size_t r = 0; r < R; ++r) to[r] += from[r];
      for (size_t r = 0; r < R; ++r) to_lo[r] += from_lo[r];
      add_twice<2>(to_shift, to_lo, from_shift, (int32_t)R);
    }
    for (size_t r = 0; r < R; ++r) g.rep_nonempty[r] |= rep_nonzero[r];
  }
};

}  // namespace

bool replicate_sum_shortcuts() { return sum_shortcuts().load(std::memory_order_relaxed); }
void set_replicate_sum_shortcuts(bool on) { sum_shortcuts().store(on, std::memory_order_relaxed); }

bool read_row(HostReader *reader, int32_t *failure) {
  HostRequest req;
  if (reader_next_row(reader, &req)) return reader->current_row != nullptr;
  const int32_t status = reader->last_status;
  if (failure && status != 0 && status != HOSTST_END_OF_GROUP) *failure = status;
  return false;
}

std::vector<int32_t> stratum_key(ProcContext *ctx, int32_t h) {
  std::vector<int32_t> key;
  if (!ctx->stratum_dictionary || h < 0 || ctx->strata_count <= 0) return key;
  MethodArg a[2];
  memset(a, 0, sizeof a);
  a[0].type = ARGTYPE_INT;
  a[0].value.i = h;
  a[1].type = ARGTYPE_INT_VECTOR;
  if (invoke_method(ctx->stratum_dictionary, nullptr, assoc_find, 2, a) != 0 || !a[1].address ||
      a[1].length != (uint64_t)ctx->strata_count)
    return key;
  const int32_t *levels = static_cast<const int32_t *>(a[1].address);
  key.assign(levels, levels + ctx->strata_count);
  return key;
}

std::string stratum_name(ProcContext *ctx, int32_t h) {
  std::vector<int32_t> key = stratum_key(ctx, h);
  if (key.empty()) return std::to_string(h + 1);
  std::string out;
  for (int32_t i = 0; i < ctx->strata_count; ++i) {
    ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[i].class_index];
    const int32_t n = level_text(ctx, e, key[(size_t)i]);
    if (!out.empty()) out += ", ";
    out.append(e->descriptor->name, (size_t)e->descriptor->name_length);
    out += '=';
    out.append(e->value_buffer, (size_t)(n > 0 ? n : 0));
  }
  return out;
}

// The checks of the method on the PSUs of every stratum.
int32_t check_design(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const int32_t method = d->method;
  if (d->repweights || method == VARMETHOD_TAYLOR) return 0;
  if (g.kept == 0) {
    host_issue_message(836, 114);
    return RC_HOST_ERROR;
  }
  if (g.stratified) {
    for (int32_t h = 0; h < g.H; ++h) {
      const size_t n = g.stratum_units[(size_t)h].size();
      if (n == 0) {
        std::string s = stratum_name(ctx, h);
        if (method == VARMETHOD_BRR) host_issue_message(836, 112, (int32_t)s.size(), s.c_str());
        else if (method == VARMETHOD_JACKKNIFE) host_issue_message(836, 113, (int32_t)s.size(), s.c_str());
        else host_issue_message(836, 2601, (int32_t)s.size(), s.c_str());
        return design_error(ctx);
      }
      if (method == VARMETHOD_BRR && n != 2) {
        std::string s = stratum_name(ctx, h);
        host_issue_message(836, 2380, (int32_t)s.size(), s.c_str(), (int32_t)n);
        return design_error(ctx);
      }
      if (n == 1 && (method == VARMETHOD_JACKKNIFE || method == VARMETHOD_BOOTSTRAP)) {
        std::string s = stratum_name(ctx, h);
        host_issue_message(836, method == VARMETHOD_JACKKNIFE ? 110 : 111, (int32_t)s.size(), s.c_str());
        return design_error(ctx);
      }
    }
  }
  if (g.U < 2 && (method == VARMETHOD_JACKKNIFE || method == VARMETHOD_BOOTSTRAP)) {
    host_issue_message(836, method == VARMETHOD_JACKKNIFE ? 100 : 101, g.U);
    return design_error(ctx);
  }
  return 0;
}

namespace {

constexpr uint8_t kCentrePending = 1, kGeoCentrePending = 2;

// The targets whose centre (or geometric centre) of column v waits for the whole
// sample's take it, now that it is found.
void settle_pending_centres(Group &g, int32_t v, uint8_t which) {
  const size_t V = (size_t)g.lay.V;
  for (int32_t t = 1; t < g.lay.T; ++t) {
    uint8_t &pending = g.center_pending[(size_t)t * V + (size_t)v];
    if (!(pending & which)) continue;
    pending = (uint8_t)(pending & ~which);
    if (which == kCentrePending)
      g.center[(size_t)t * V + (size_t)v] = g.center[(size_t)v];
    else
      g.geo_center[(size_t)t * V + (size_t)v] = g.geo_center[(size_t)v];
  }
}

// Every DOMAIN level's centres (see read_group_rows): its full-sample mean
// and geometric mean where it has them, else the whole
// sample's, at once when known or when found.
void centre_domain_levels(const ProcContext *ctx, Group &g) {
  const Layout &L = g.lay;
  const size_t V = (size_t)L.V;
  for (int32_t e = 0; e < L.E; ++e)
    for (int32_t l = 0; l < L.level_count[(size_t)e]; ++l) {
      const int32_t t = L.first_target[(size_t)e] + l;
      const DomainLevel *level = ctx->domain_levels && ctx->domain_levels[e] ? &ctx->domain_levels[e][l] : nullptr;
      for (size_t v = 0; v < V; ++v) {
        const DodaVector *s = level && level->stats && (int32_t)v < ctx->column_count ? level->stats[v] : nullptr;
        const double m = s ? s->slot[DODA_MEAN] : missing_std();
        const double gm = s ? s->slot[DODA_GEOMEAN] : missing_std();
        const size_t at = (size_t)t * V + v;
        uint8_t pending = 0;
        if (!is_special_value(m))
          g.center[at] = m;
        else
          pending |= kCentrePending;
        if (L.geo && !is_special_value(gm) && gm > 0)
          g.geo_center[at] = gm;
        else if (L.geo)
          pending |= kGeoCentrePending;
        g.center_pending[at] = pending;
      }
    }
  for (int32_t v = 0; v < L.V; ++v) {
    if (g.center_set[(size_t)v] >= 1) settle_pending_centres(g, v, kCentrePending);
    if (g.center_set[(size_t)v] >= 2) settle_pending_centres(g, v, kGeoCentrePending);
  }
}

// The units' components kept so far, to the unit file; the vectors' memory
// goes back.
int32_t spill_units(Group &g) {
  if (int32_t st = g.unit_file.open(); st != 0) return st;
  const int32_t n = (int32_t)g.unit_ptr.size() - 1;
  for (int32_t u = 0; u < n; ++u) {
    const int64_t b = g.unit_ptr[(size_t)u], e = g.unit_ptr[(size_t)u + 1];
    if (int32_t st = g.unit_file.append(g.unit_stratum[(size_t)u], u, g.unit_idx.data() + b, g.unit_val.data() + b, e - b);
        st != 0)
      return st;
  }
  std::vector<int64_t>().swap(g.unit_ptr);
  std::vector<int32_t>().swap(g.unit_idx);
  std::vector<double>().swap(g.unit_val);
  return 0;
}

}  // namespace

// Reads the group's rows once.
int32_t read_group_rows(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const Layout &L = g.lay;
  Reader rd;
  if (int32_t st = build_reader(ctx, g, rd); st != 0) return st;
  g.stratified = ctx->strata_count > 0 && ctx->stratum_count > 0 && !d->repweights;
  g.clustered = ctx->cluster_var_count > 0 && !d->repweights;
  g.H = g.stratified ? ctx->stratum_count : 1;
  g.center.assign((size_t)L.T * (size_t)L.V, 0);
  g.geo_center.assign(L.geo ? (size_t)L.T * (size_t)L.V : (size_t)L.V, 0);
  g.center_set.assign((size_t)L.V, 0);
  g.center_pending.assign((size_t)L.T * (size_t)L.V, 0);
  // A continuous variable's centre is its full-sample mean where the pass
  // before gave one: the components then carry the values' distance from
  // their mean, whatever row comes first (a first value far from the rest,
  // of tiny weight, cost the replicates' deviations the digits of that
  // distance).  Otherwise its first value, found below.
  // So too its geometric centre: its full-sample geometric mean (the
  // in-memory pass's), else its first positive value.
  if (ctx->column_stats)
    for (int32_t v = 0; v < L.V && v < ctx->column_count; ++v) {
      const double m = ctx->column_stats[v].slot[DODA_MEAN];
      if (is_special_value(m)) continue;
      g.center[(size_t)v] = m;
      g.center_set[(size_t)v] = 1;
      const double gm = ctx->column_stats[v].slot[DODA_GEOMEAN];
      if (!L.geo || is_special_value(gm) || !(gm > 0)) continue;
      g.geo_center[(size_t)v] = gm;
      g.center_set[(size_t)v] = 2;
    }
  // A DOMAIN level's centres are its own full-sample mean (and geometric
  // mean): about the whole sample's, a level far from the rest lost its
  // spread in the difference of large sums (1e3 beside 1e13: its ratio's
  // standard error 1e4 times too large), about its first value the same
  // with a far first row.  A level without one takes the whole sample's.
  centre_domain_levels(ctx, g);
  g.item_scale =
      L.poststrata || !rows_weighted(ctx) ? 0 : weight_total_scale(ctx->crossing_weight_total);
  const int64_t M = g.rows_only ? 0 : L.M;
  const bool rounding = strata_rounding(ctx);
  g.unit_budget = kept_rows_budget();
  // The strata's sums: without clusters added as the rows come while they
  // fit their share of MEMSIZE; else, and with clusters, formed from the
  // units' sums after the pass (form_stratum_sums).
  const bool strata_after = g.clustered || (g.sparse_units && strata_past_share(g, M, rounding));
  g.stratum_totals.assign(strata_after ? 0 : (size_t)g.H * (size_t)M, 0.0);
  g.stratum_units.assign((size_t)g.H, {});
  g.row_width = 4 + L.E + L.K + L.V;
  // The kept rows (see KeptRows::begin for their room) and what they hold
  // beyond the row's layout.
  const bool keep_repweights = g.keep_rows && d->repweights && (ctx->quantile.quantiles_requested || g.weights_output);
  int32_t kept_width = g.row_width;
  g.rep_column = keep_repweights ? kept_width : -1;
  kept_width += keep_repweights ? g.R : 0;
  g.input_column = g.weights_output ? kept_width : -1;
  kept_width += g.weights_output ? 1 : 0;
  if (g.keep_rows) {
    const int64_t group_rows = ctx->group_rows > 0 && ctx->group_rows < 1e12 ? (int64_t)ctx->group_rows : 0;
    g.rows.begin(kept_width, kept_rows_budget(), group_rows);
  }
  std::vector<double> kept_row((size_t)kept_width);
  RowItems late;  // a row's components, of a block prepared before the centres were known
  // With clusters, the units' sums: dense while they fit an eighth of
  // MEMSIZE, else sparse within half of it, else in a utility file
  // (unit_sums.h).
  UnitSums sums;
  sums.begin(g.clustered ? M : 0, g.unit_budget / 4, g.unit_budget);
  std::vector<int32_t> spill_idx;
  std::vector<double> spill_val;
  if (d->repweights) {
    g.rep_totals.assign((size_t)L.M * (size_t)g.R, 0.0);
    g.rep_shift.assign((size_t)L.M * (size_t)g.R, 0.0);
    g.rep_shift_lo.assign((size_t)L.M * (size_t)g.R, 0.0);
    g.rep_nonempty.assign((size_t)g.R, 0);
  }
  std::unordered_map<std::string, int32_t> units;  // clustered: (stratum, cluster levels) -> unit
  std::vector<std::string> unit_keys;
  std::vector<int32_t> strata_levels((size_t)ctx->strata_count);
  std::string ukey;
  std::vector<int32_t> last_unit_levels;
  int32_t last_unit = -1, last_unit_stratum = -1, last_stratum = -1;
  bool have_last_stratum = false;
  std::vector<int32_t> last_strata_levels;
  HostReader *reader = ctx->dataset;
  if (host_reader_reposition(reader, REPOS_GROUP_START) != 0) {
    host_report_status(nullptr, reader->last_status ? reader->last_status : HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  int32_t result = 0;
  std::vector<double> wr((size_t)g.R);
  const bool stand_in = repweights_stand_in(ctx) && g.R > 0;
  const size_t ncl = g.clustered ? rd.cluster_reader.size() : 0;
  const size_t nst = g.stratified ? rd.strata_reader.size() : 0;
  // A continuous variable without a full-sample mean takes the first value of
  // the group's kept rows as its centre; once each has one (none changes
  // later), a block's components can be found where the block is prepared.
  std::atomic<bool> centres_final{L.V == 0};
  bool centres_moved = false;  // a centre found in the block at hand
  settle_ratio_references(g);
  auto all_centres_set = [&] {
    for (int32_t v = 0; v < L.V; ++v)
      if (g.center_set[(size_t)v] < (L.geo ? 2 : 1)) return false;
    return true;
  };

  // A block's rows: what each row gives by itself (its weight, levels,
  // post-stratum, DOMAIN targets and values, and its components when the
  // centres are known) is found on the thread that read the block; then, in
  // the order of the rows, which rows are kept and the centres, and the
  // units and the sums, so that every sum adds the rows in the order of the
  // data whatever the threads.
  auto block_rows = [&](BlockRows &br) -> int32_t {
    const int32_t n = br.n;
    // Kept rows and strata, in order.
    for (int32_t i = 0; i < n; ++i) {
      int8_t &state = br.state[(size_t)i];
      if (state == kWeightBad) {
        state = kDropped;
        continue;
      }
      int32_t h = 0;
      if (g.stratified) {
        const int32_t *lv = br.strata.data() + (size_t)i * nst;
        bool ok = true, same = have_last_stratum;
        for (size_t k = 0; k < nst; ++k) {
          ok = ok && lv[k] >= 1;
          same = same && lv[k] == last_strata_levels[k];
          strata_levels[k] = lv[k];
        }
        if (ok && same) {
          h = last_stratum;
        } else {
          h = ok ? stratum_of(rd, strata_levels) : -1;
          if (h == -2) return RC_HOST_ERROR;
          if (ok) {
            last_strata_levels = strata_levels;
            last_stratum = h;
            have_last_stratum = true;
          }
        }
        if (h < 0) {
          state = kDropped;
          continue;
        }
      }
      br.h[(size_t)i] = h;
      if (state == kUnitBad || state == kPostStratumBad) {
        state = kDropped;
        continue;
      }
      if (centres_final.load(std::memory_order_relaxed)) continue;
      const double *y = br.ys.data() + (size_t)i * (size_t)L.V;
      for (int32_t v = 0; v < L.V; ++v) {
        if (!finite(y[v])) continue;
        if (!g.center_set[(size_t)v]) {
          g.center[(size_t)v] = y[v];
          g.center_set[(size_t)v] = 1;
          settle_pending_centres(g, v, kCentrePending);
          centres_moved = true;
        }
        if (L.geo && y[v] > 0 && g.center_set[(size_t)v] < 2) {
          g.geo_center[(size_t)v] = y[v];
          g.center_set[(size_t)v] = 2;
          settle_pending_centres(g, v, kGeoCentrePending);
        }
      }
      if (all_centres_set()) {
        settle_ratio_references(g);
        centres_moved = false;
        centres_final.store(true, std::memory_order_release);
      }
    }
    // (The rows below take their residuals about the centres found so far.)
    if (centres_moved) settle_ratio_references(g);
    centres_moved = false;
    // A block prepared before the centres were known: each row's components
    // are found as the row is taken below (no arrays of them), but for the
    // block's replicate sums.
    if (!br.components && !g.rows_only && d->repweights) br.find_components(g);
    // Units and sums, in order.
    // The block's kept rows are written in place where they stay in memory.
    double *room = nullptr;
    if (g.keep_rows) {
      int64_t kept_here = 0;
      for (int32_t i = 0; i < n; ++i) kept_here += br.state[(size_t)i] == kKept;
      room = g.rows.room(kept_here);
    }
    // A run of a unit met for the first time takes its sums at once; the
    // rest of its rows are then only counted, unless each row is kept or
    // spilled by itself.
    size_t next_run = 0;
    int32_t summed_until = 0;
    const bool rows_by_themselves = g.keep_rows || g.sparse_units;
    for (int32_t i = 0; i < n; ++i) {
      if (br.state[(size_t)i] != kKept) {
        ++g.deleted;
        continue;
      }
      const double w = br.w[(size_t)i];
      const double ws = scaled_weight(g, w);
      const int32_t h = br.h[(size_t)i];
      int32_t unit;
      bool fresh = false;
      if (g.clustered) {
        const int32_t *cl = br.clusters.data() + (size_t)i * ncl;
        bool same = last_unit >= 0 && h == last_unit_stratum;
        for (size_t k = 0; k < ncl && same; ++k) same = cl[k] == last_unit_levels[k];
        if (same) {
          unit = last_unit;  // the previous row's unit
        } else {
          ukey.assign(reinterpret_cast<const char *>(&h), sizeof h);
          ukey.append(reinterpret_cast<const char *>(cl), sizeof(int32_t) * ncl);
          last_unit_stratum = h;
          last_unit_levels.assign(cl, cl + ncl);
          auto it = units.find(ukey);
          if (it == units.end()) {
            it = units.emplace(ukey, (int32_t)unit_keys.size()).first;
            unit_keys.push_back(ukey);
            g.unit_stratum.push_back(h);
            g.stratum_units[(size_t)h].push_back(it->second);
            if (int32_t st = sums.add_unit(); st != 0) return st;
            g.unit_rows.push_back(0);
            fresh = true;
          }
          unit = it->second;
          last_unit = unit;
        }
        ++g.unit_rows[(size_t)unit];
      } else {
        unit = (int32_t)g.kept;
        if (!d->repweights) {
          g.unit_stratum.push_back(h);
          g.stratum_units[(size_t)h].push_back(unit);
        }
      }
      // Replicate weights.
      // Most blocks have only usable weights: the row's are taken only when
      // its rows are kept with them; else one loop takes them, and the checks
      // below run for a row with a missing or negative one.  Which replicates
      // have a nonzero weight is seen where they are summed.
      bool check_repweights = false;
      if (d->repweights && (!br.usable || keep_repweights)) {
        for (int32_t r = 0; r < g.R; ++r) {
          const double v = rd.repweight_columns[(size_t)r][i];
          check_repweights |= !finite(v) || v < 0;
          wr[(size_t)r] = v;
        }
      }
      if (check_repweights) {
        for (int32_t r = 0; r < g.R; ++r) {
          const double v = rd.repweight_columns[(size_t)r][i];
          const VarDescriptor *desc = d->repwt_descriptors[r];
          if (!finite(v)) {
            host_issue_message(836, 554, (int32_t)desc->name_length, desc->name);
            result = design_error(ctx);
            break;
          }
          if (v < 0) {
            if (d->reject_negative_repwts) {
              host_issue_message(836, 555, (int32_t)desc->name_length, desc->name);
              result = design_error(ctx);
              break;
            }
            d->negative_repwts_seen = 1;
          }
          if (v != 0) g.rep_nonempty[(size_t)r] = 1;
          wr[(size_t)r] = v;
        }
        if (result) return result;
      }
      // The components (none with rows_only).
      const std::pair<int64_t, double> *items_begin = nullptr, *items_end = nullptr;
      if (br.components) {
        items_begin = br.items_of(i);
        items_end = items_begin + br.item_count[(size_t)i];
      } else if (M > 0) {
        late.used = 0;
        const uint32_t count =
            row_components(g, br.p[(size_t)i], br.targets.data() + (size_t)i * (size_t)(L.E + 1), L.E + 1,
                           br.cats.data() + (size_t)i * (size_t)L.K, br.ys.data() + (size_t)i * (size_t)L.V, late);
        items_begin = late.data();
        items_end = items_begin + count;
      }
      // A unit's sums outside the dense form are added one by one (sparse).
      const bool sparse = M > 0 && g.clustered && sums.form() != UnitSums::kDense;
      double *dest = M == 0 || sparse ? nullptr
                     : g.clustered    ? sums.row(unit)
                     : strata_after   ? nullptr
                                      : &g.stratum_totals[(size_t)h * (size_t)M];
      if (fresh && br.runs_found) {
        // Every row of a run is kept or dropped with the first (one stratum).
        while (next_run < br.runs.size() && br.runs[next_run].end <= i) ++next_run;
        if (next_run < br.runs.size() && br.runs[next_run].begin == i) {
          const BlockRows::Run &run = br.runs[next_run];
          for (size_t k = run.sums_begin; k < run.sums_end; ++k) {
            if (!sparse)
              dest[br.run_sums[k].first] += br.run_sums[k].second;
            else if (int32_t st = sums.add(unit, br.run_sums[k].first, br.run_sums[k].second); st != 0)
              return st;
          }
          summed_until = run.end;
        }
      }
      if (i >= summed_until && (sparse || dest)) {
        if (!sparse)
          for (auto it = items_begin; it != items_end; ++it) dest[it->first] += ws * it->second;
        else
          for (auto it = items_begin; it != items_end; ++it)
            if (int32_t st = sums.add(unit, it->first, ws * it->second); st != 0) return st;
      }
      if (g.sparse_units) {
        if (g.unit_file.active()) {
          spill_idx.clear();
          spill_val.clear();
          for (auto it = items_begin; it != items_end; ++it) {
            spill_idx.push_back((int32_t)it->first);
            spill_val.push_back(ws * it->second);
          }
          if (int32_t st = g.unit_file.append(h, unit, spill_idx.data(), spill_val.data(), (int64_t)spill_idx.size());
              st != 0)
            return st;
        } else {
          if (g.unit_ptr.empty()) g.unit_ptr.push_back(0);
          for (auto it = items_begin; it != items_end; ++it) {
            g.unit_idx.push_back((int32_t)it->first);
            g.unit_val.push_back(ws * it->second);
          }
          g.unit_ptr.push_back((int64_t)g.unit_idx.size());
          if ((int64_t)(g.unit_ptr.size() * sizeof(int64_t) + g.unit_idx.size() * (sizeof(int32_t) + sizeof(double))) >
              g.unit_budget)
            if (int32_t st = spill_units(g); st != 0) return st;
        }
      }
      if (g.keep_rows) {
        double *r = room ? room : kept_row.data();
        r[0] = w;
        r[1] = h;
        r[2] = unit;
        r[3] = br.p[(size_t)i];
        const int32_t *t = br.targets.data() + (size_t)i * (size_t)(L.E + 1);
        for (int32_t e = 0; e < L.E; ++e) r[4 + e] = t[e + 1];
        const int32_t *c = br.cats.data() + (size_t)i * (size_t)L.K;
        for (int32_t k = 0; k < L.K; ++k) r[4 + L.E + k] = c[k];
        const double *y = br.ys.data() + (size_t)i * (size_t)L.V;
        for (int32_t v = 0; v < L.V; ++v) r[4 + L.E + L.K + v] = y[v];
        if (g.rep_column >= 0) std::copy(wr.begin(), wr.end(), r + g.rep_column);
        if (g.input_column >= 0) r[g.input_column] = (double)(g.kept + g.deleted);
        if (room)
          room += kept_width;
        else if (int32_t st = g.rows.append(r); st != 0)
          return st;
        ++g.row_count;
      }
      ++g.kept;
      if (i + 1 < summed_until && !rows_by_themselves) {
        // The run's rows are kept with its first, in its unit.
        const int32_t rest = summed_until - (i + 1);
        g.unit_rows[(size_t)unit] += rest;
        g.kept += rest;
        i = summed_until - 1;
      }
    }
    return 0;
  };
  struct Pass {
    Reader *rd;
    Group *g;
    bool stand_in, repweights;
    size_t nst, ncl;
    std::atomic<bool> *centres_final;
    std::vector<std::unique_ptr<BlockRows>> slots;
    decltype(block_rows) *body;
    std::exception_ptr thrown;
    std::mutex mu;                      // guards unplaced: a failure before a slot had its rows
    std::exception_ptr unplaced;
  } pass{&rd, &g, stand_in, d->repweights != 0, nst, ncl, &centres_final, {}, &block_rows, nullptr, {}, nullptr};
  pass.slots.resize(HOST_BLOCK_SLOTS);
  constexpr int32_t kThrown = 1 << 30;
  // On the thread that read the block; a slot's blocks come one at a time.
  auto prepare = [](void *context, const HostRowBlock *block) -> int32_t {
    Pass &ps = *static_cast<Pass *>(context);
    if (block->slot < 0 || block->slot >= HOST_BLOCK_SLOTS || block->columns != (int32_t)ps.rd->vars.size())
      return RC_HOST_ERROR;
    std::unique_ptr<BlockRows> &slot = ps.slots[(size_t)block->slot];
    try {
      if (!slot) {
        slot = std::make_unique<BlockRows>();
        slot->rd = prepare_reader(*ps.rd);
      }
      const size_t skip_from = ps.rd->first_repweight_column >= 0 ? (size_t)ps.rd->first_repweight_column : 0;
      for (size_t k = skip_from; ps.rd->first_repweight_column >= 0 && k < skip_from + (size_t)ps.g->R; ++k)
        if (k >= (size_t)block->columns || !block->numbers[k]) return RC_HOST_ERROR;
      slot->thrown = nullptr;
      slot->begin(block->rows, ps.nst, ps.ncl, ps.g->lay);
      // Once the centres are known they stay so: this block's replicate
      // weights are then checked where they are summed, below.
      const bool sum_here = ps.repweights && ps.centres_final->load(std::memory_order_acquire);
      slot->describe(*ps.g, *ps.rd, block, ps.stand_in, !sum_here);
      if (ps.centres_final->load(std::memory_order_acquire) && !ps.g->rows_only) {
        slot->find_components(*ps.g);
        // Which rows are kept is known here: with replicate weights no row
        // is left out for its stratum or cluster.
        if (ps.repweights) slot->sum_replicates(*ps.g, block->numbers + skip_from);
        if (ps.g->clustered && !ps.g->sparse_units) slot->find_runs(*ps.g);
      }
    } catch (...) {
      if (slot) {
        slot->thrown = std::current_exception();
      } else {
        std::lock_guard<std::mutex> lock(ps.mu);
        if (!ps.unplaced) ps.unplaced = std::current_exception();
      }
      return kThrown;
    }
    return 0;
  };
  auto consume = [](void *context, const HostRowBlock *block) -> int32_t {
    Pass &ps = *static_cast<Pass *>(context);
    Reader &r = *ps.rd;
    BlockRows &br = *ps.slots[(size_t)block->slot];
    const size_t n = r.vars.size();
    const size_t skip_from = r.first_repweight_column >= 0 ? (size_t)r.first_repweight_column : n;
    const size_t skip_to = skip_from + r.repweight_columns.size();
    for (size_t k = skip_from; k < skip_to && k < n; ++k) r.repweight_columns[k - skip_from] = block->numbers[k];
    try {
      if (int32_t st = (*ps.body)(br); st != 0) return st;
      // The block's replicate sums, while its columns are there.
      if (ps.repweights) {
        if (br.rep_state == 0) br.sum_replicates(*ps.g, r.repweight_columns.data());
        br.add_replicate_sums(*ps.g, r.repweight_columns.data());
      }
    } catch (...) {
      ps.thrown = std::current_exception();
      return kThrown;
    }
    return 0;
  };
  const int32_t st =
      host_read_group_blocks_prepared(reader, rd.vars.data(), (int32_t)rd.vars.size(), prepare, consume, &pass);
  // The columns kept for this read (keep_replication_columns) are done with.
  host_keep_group_columns(reader, nullptr, 0);
  for (const auto &slot : pass.slots)
    if (!pass.thrown && slot && slot->thrown) pass.thrown = slot->thrown;
  if (!pass.thrown && st == kThrown) pass.thrown = pass.unplaced;
  if (pass.thrown) {
    host_reader_reposition(reader, REPOS_GROUP_START);
    std::rethrow_exception(pass.thrown);
  }
  if (st < 0) {
    if (st != HOSTST_GROUP_READ_FAILED) host_report_status(nullptr, st);
    result = RC_HOST_ERROR;
  } else {
    result = st;
  }
  host_reader_reposition(reader, REPOS_GROUP_START);
  if (result) return result;
  if (g.keep_rows)
    if (int32_t st2 = g.rows.finish(); st2 != 0) return st2;
  if (int32_t st2 = g.unit_file.finish(); st2 != 0) return st2;
  // Units in the order of the engine's strata and cluster levels.
  if (g.clustered) {
    g.U = (int32_t)unit_keys.size();
    std::vector<int32_t> order((size_t)g.U);
    for (int32_t u = 0; u < g.U; ++u) order[(size_t)u] = u;
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      const std::string &x = unit_keys[(size_t)a], &y = unit_keys[(size_t)b];
      const size_t n = x.size() / 4;
      for (size_t i = 0; i < n; ++i) {
        int32_t xa, yb;
        memcpy(&xa, x.data() + 4 * i, 4);
        memcpy(&yb, y.data() + 4 * i, 4);
        if (xa != yb) return xa < yb;
      }
      return a < b;
    });
    std::vector<int32_t> rank((size_t)g.U);
    for (int32_t u = 0; u < g.U; ++u) rank[(size_t)order[(size_t)u]] = u;
    // Each unit's stratum and row count follow it to its rank.
    std::vector<int32_t> stratum((size_t)g.U);
    std::vector<int64_t> rows((size_t)g.U);
    for (int32_t u = 0; u < g.U; ++u) {
      stratum[(size_t)rank[(size_t)u]] = g.unit_stratum[(size_t)u];
      rows[(size_t)rank[(size_t)u]] = g.unit_rows[(size_t)u];
    }
    g.unit_stratum.swap(stratum);
    g.unit_rows.swap(rows);
    for (auto &list : g.stratum_units)
      for (int32_t &u : list) u = rank[(size_t)u];
    if (g.keep_rows) g.rows.renumber(2, rank);
    if (int32_t st2 = sums.finish(rank, g.unit_stratum, &g.unit_totals, &g.unit_ptr, &g.unit_idx, &g.unit_val,
                                  &g.unit_file);
        st2 != 0)
      return st2;
    g.dense_units = sums.form() == UnitSums::kDense;
    if (int32_t st2 = form_stratum_sums(g, M, rounding); st2 != 0) return st2;
    if (M > 0 && g.unit_file.active()) {
      // BRR (a stratum's first and second PSUs) and the bootstrap (whose
      // draws number a stratum's PSUs so) read a stratum's units in the
      // order met; the jackknife deletes them in turn by rank.
      if (d->method == VARMETHOD_BRR || d->method == VARMETHOD_BOOTSTRAP) {
        std::vector<int32_t> place((size_t)g.U);
        int32_t p = 0;
        bool moved = false;
        for (const auto &list : g.stratum_units)
          for (int32_t u : list) {
            moved = moved || u != p;
            place[(size_t)u] = p++;
          }
        if (moved)
          if (int32_t st2 = g.unit_file.order_by_unit({}, place, &g.unit_stratum); st2 != 0) return st2;
      }
    }
  } else {
    g.U = (int32_t)g.kept;
    if (strata_after)
      if (int32_t st2 = form_stratum_sums(g, M, rounding); st2 != 0) return st2;
  }
  g.full.assign((size_t)M, 0.0);
  for (int32_t h = 0; h < g.H && M > 0; ++h) add_stratum(g, h, 1.0, g.full.data());
  return 0;
}

}  // namespace orv_rep

using namespace orv_rep;

extern "C" int32_t keep_replication_columns(ProcContext *ctx) {
  if (!ctx->design || !ctx->dataset) return 0;
  try {
    const std::vector<int32_t> vars = pass_columns(ctx).vars;
    return host_keep_group_columns(ctx->dataset, vars.data(), (int32_t)vars.size()) > 0 ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;  // read from the data again
  }
}
