// Inner records of the summary engine (see engine.h for the model).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qum/summary/engine.h"

namespace qum::summary {

inline double missing_value() { return std::bit_cast<double>(HOST_MISSING_BITS(MISSING_CODE_STD)); }

// A double-double running sum (Knuth's two-sum): the error of every addition
// is kept in `lo`.
struct DD {
  double hi = 0, lo = 0;
  void add(double x) {
    double s = hi + x;
    double bp = s - hi;
    lo += (hi - (s - bp)) + (x - bp);
    hi = s;
  }
  void add(const DD &o) {
    add(o.hi);
    lo += o.lo;
  }
  double value() const { return hi + lo; }
};

constexpr int32_t kBlock = 64;  // rows summed plainly before a fold

// Co-moments of the pairs (u, w) of a cell's counted rows, u = w (y - Kv)
// with Kv the variable's shift in the BY group: their count, means and the
// sums of products of their deviations from the means, which merge exactly
// (Chan, Golub and LeVeque) and so keep their digits for values far from 0.
struct CoMoments {
  double n = 0, mu = 0, mw = 0, cuu = 0, cuw = 0, cww = 0;
  void merge(const CoMoments &b) {
    if (!(b.n > 0)) return;
    if (!(n > 0)) {
      *this = b;
      return;
    }
    const double t = n + b.n, du = b.mu - mu, dw = b.mw - mw, f = n * b.n / t;
    cuu += b.cuu + du * du * f;
    cuw += b.cuw + du * dw * f;
    cww += b.cww + dw * dw * f;
    mu += du * (b.n / t);
    mw += dw * (b.n / t);
    n = t;
  }
};

// Accumulator of one sum variable in one cell.
struct alignas(64) Acc {
  double n = 0, nmiss = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  int32_t bn = 0;  // rows in the open block
  double K = 0;    // shift of the open block
  double Kw = 0;   // weight shift of the open block
  double Kv = 0;   // the variable's shift in the BY group
  // Block sums: w, w y, w y^2, w d, w d^2 (d = y - K), w^2, w^2 d, w^2 d^2,
  // e, e^2 and w d e (e = w - Kw, counted rows only).
  double bw = 0, bwy = 0, bwyy = 0, bwd = 0, bwdd = 0, bw2 = 0, bw2d = 0, bw2dd = 0, be = 0, bee = 0, bwde = 0;
  DD sw, swy, swyy, sw2, sw2y, sw2yy;
  DD swv;                 // sum w (y - Kv)
  double wt = 0, m2 = 0;  // weight and CSS of the folded rows
  DD mean;                // their mean, kept to twice the precision
  CoMoments cm;           // of u = w (y - Kv) and w
};

// Accumulator of a product variable (statistics 12 and 31).
struct PairAcc {
  double n = 0;
  int32_t bn = 0;
  double b = 0, bv = 0;
  DD s, sv;  // sum w^2 x y, sum w^2 (x - Kx)(y - Ky)
};

// The value of a value variable in a cell: that of the earliest row.
struct ValCell {
  double value = 0;
  uint64_t row = UINT64_MAX;
};

struct Entry {
  double value, weight;
};

// Merges the weight, mean and CSS of rows b into those of rows a; `delta` is
// mean b - mean a, formed by the caller without losing digits.
void chan_merge(double &wa, DD &ma, double &m2a, double wb, double delta, double m2b);
void acc_fold(Acc &a);
void acc_merge(Acc &dst, const Acc &src);

inline void acc_add(Acc &a, double y, double w, bool sq) {
  a.n += 1;
  if (y < a.min) a.min = y;
  if (y > a.max) a.max = y;
  if (a.bn == 0) {
    a.K = a.wt > 0 ? a.mean.hi : y;
    a.Kw = w;
  }
  double wy = w * y, d = y - a.K, wd = w * d;
  a.bw += w;
  a.bwy += wy;
  a.bwyy += wy * y;
  a.bwd += wd;
  a.bwdd += wd * d;
  if (sq) {
    double e = w - a.Kw;
    a.bw2 += w * w;
    a.bw2d += w * wd;
    a.bw2dd += wd * wd;
    a.be += e;
    a.bee += e * e;
    a.bwde += wd * e;
  }
  if (++a.bn == kBlock) acc_fold(a);
}

inline void acc_add_count(Acc &a, double w) {
  a.n += 1;
  a.bw += w;
  a.bw2 += w * w;
  if (++a.bn == kBlock) acc_fold(a);
}

// Open-addressing index from a key tuple (stored in a table) to its cell.
class KeyIndex {
 public:
  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0u);
    used_ = 0;
  }
  // The cell whose key equals `key`, or UINT32_MAX.
  uint32_t find(const uint32_t *key, const std::vector<uint32_t> &keys, int nkeys) const;
  // Inserts cell `cell` whose key is stored at keys[cell * nkeys].
  void insert(uint32_t cell, const std::vector<uint32_t> &keys, int nkeys);
  static uint64_t hash(const uint32_t *key, int nkeys) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t)nkeys;
    for (int i = 0; i < nkeys; ++i) {
      h ^= key[i];
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
  }

 private:
  void grow(const std::vector<uint32_t> &keys, int nkeys);
  std::vector<uint32_t> slots_;  // cell + 1, 0 = empty
  size_t used_ = 0;
};

// What one crossing keeps per cell.
struct Plan {
  struct AccSlot {
    int set, pos, col;
    bool is_char, sq;
    bool values;  // statistics of the values are asked (else counts and weight sums only)
  };
  struct PairSlot {
    int set, pos, col_x, col_y;
  };
  struct ValSlot {
    int set, pos, col;
    bool missing_counts;
  };
  struct OrdSlot {
    int set, pos, col;
  };
  std::vector<AccSlot> accs;
  std::vector<PairSlot> pairs;
  std::vector<ValSlot> vals;
  std::vector<OrdSlot> ords;
};

struct Table;
struct SourceRef {
  const Table *table;
  uint32_t cell;
};

// Cells of a crossing (or of a selection of its keys).
struct Table {
  const Plan *plan = nullptr;
  int nkeys = 0;
  uint32_t ncells = 0;
  std::vector<uint32_t> keys;
  std::vector<double> freq, n34;
  std::vector<Acc> accs;
  std::vector<PairAcc> pairs;
  std::vector<ValCell> vals;
  std::vector<std::vector<Entry>> ents;          // owning tables: cell x order slot
  std::vector<std::vector<SourceRef>> sources;   // aggregated tables with order slots
  KeyIndex index;
  uint32_t last = UINT32_MAX;  // cell of the previous row (owning tables)
  bool owning = false;         // keeps the order entries itself (else sources)

  // Empties the table for a new BY group; its memory is kept for the next.
  void reset(const Plan *p, int nk, bool own_entries) {
    plan = p;
    nkeys = nk;
    ncells = 0;
    keys.clear();
    freq.clear();
    n34.clear();
    accs.clear();
    pairs.clear();
    vals.clear();
    ents.clear();
    sources.clear();
    index.clear();
    last = UINT32_MAX;
    owning = own_entries;
  }
  uint32_t add_cell(const uint32_t *key);
  uint32_t find_or_add(const uint32_t *key) {
    if (last != UINT32_MAX) {
      const uint32_t *lk = keys.data() + (size_t)last * nkeys;
      int i = 0;
      while (i < nkeys && lk[i] == key[i]) ++i;
      if (i == nkeys) return last;
    }
    uint32_t c = index.find(key, keys, nkeys);
    if (c == UINT32_MAX) c = add_cell(key);
    last = c;
    return c;
  }
  void rebuild_index();
};

// A level of a class variable in the BY group.
struct Level {
  std::string text;   // formatted, formatted-width bytes
  double number = 0;  // numeric raw value
  std::string chars;  // character raw value
  bool missing = false;
  bool used = false;
  uint32_t final = 0;  // level number from 1 (0: not a level of the group)
};

// Hash of raw numeric values (bit patterns) to pass-local level ids.
class NumIndex {
 public:
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  uint32_t find(uint64_t bits) const;
  void insert(uint64_t bits, uint32_t id);

 private:
  struct Slot {
    uint64_t bits;
    uint32_t id;  // id + 1, 0 = empty
  };
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

struct ClassVar {
  int32_t number = 0;
  bool missing_level = false, keep_levels = false, filter_only = false, positive_only = false;
  int order = 0;  // declared order (0: none)
  // Resolved at the end of the declarations.
  int col = -1;
  VarInfo info;
  bool is_key = false;       // a key of some crossing
  bool needs_levels = false;
  bool marks_rows = false;   // level use marked per row (kept but no key)
  std::vector<int> holders;  // crossings that hold it (marks_rows only)
  int numbering = 3;         // order of the level numbers
  // Per BY group.
  std::vector<Level> levels;  // pass-local ids
  NumIndex num_index;
  std::unordered_map<std::string, uint32_t> char_index;
  std::unordered_map<std::string, uint32_t> text_index;
  std::vector<uint32_t> by_final;  // level number - 1 -> local id
  uint64_t last_bits = 0;
  std::string last_raw;
  uint32_t last_id = UINT32_MAX;
  void clear_group() {
    levels.clear();
    num_index.clear();
    char_index.clear();
    text_index.clear();
    by_final.clear();
    last_id = UINT32_MAX;
  }
};

enum class SetKind { Sum, Order, Value };

struct Request {
  int code, pos;
  bool to_buffer;
  int32_t offset;
  double *dest;
};

struct SumVarDecl {
  int32_t number;
  int32_t second;  // -1, or the second variable of a product
  int col = -1, col2 = -1;
};

struct Set {
  SetKind kind = SetKind::Sum;
  std::vector<SumVarDecl> vars;
  std::vector<Request> requests;
  double tolerance = 0;
  bool value_missing_level = false;
  bool tree_requested = false;
  std::vector<void **> tree_dest;  // per position (order sets)
  std::vector<double *> value_dest;  // per position (value sets)
  bool attached = false;
  int totals = -1;  // its totals crossing
};

struct View {
  std::vector<uint8_t> sel;  // per key of the crossing: selected
  std::vector<int> cols;     // the selected keys (indices into the crossing's keys)
  std::vector<uint32_t> pos_of;  // per cell: its place in `order`
  const Table *table = nullptr;
  std::unique_ptr<Table> own;
  std::vector<uint32_t> order;  // cells in listing order
  size_t cursor = SIZE_MAX;
  std::unordered_map<uint64_t, QuantTreeNode *> trees;
  std::vector<std::unique_ptr<QuantTreeNode[]>> tree_blocks;
};

struct Crossing {
  std::vector<int> vars;     // class variables in the order added
  std::vector<int> orders;   // level order given per variable (0: the variable's)
  std::vector<uint8_t> key;  // per variable: is a key
  bool keys_set = false;
  std::vector<int> sets;     // attached sets
  int totals_of = -1;        // the set whose totals this crossing is
  // Plan.
  std::vector<int> key_vars;  // keys, in the order added
  std::vector<int> key_orders;
  std::vector<uint64_t> mask;  // class variables held
  Plan plan;
  std::vector<std::vector<std::pair<int, int>>> slot_of;  // per attached set, per position: (kind, slot)
  int parent = -1;
  std::vector<int> parent_col;  // per key: its column in the parent's keys
  bool root = true;
  // Per BY group.
  Table base, residual;
  std::vector<uint32_t> sorted;
  std::vector<std::unique_ptr<View>> views;
  View *current = nullptr;
};

class Engine {
 public:
  explicit Engine(HostPool *pool) : pool_(pool) {}
  ~Engine();

  // Declarations.
  void set_source(std::unique_ptr<RowSource> s) { source_ = std::move(s); }
  void set_reader(HostReader *r) { reader_ = r; }
  void set_weight(int32_t number) { weight_number_ = number; }
  void set_repweights(std::vector<int32_t> v) { repweights_ = std::move(v); }
  void set_repweight_count(double *p) { repweight_count_ = p; }
  int32_t create_set(SetKind kind, int32_t *id);
  int32_t set_tolerance(int32_t set, double tol);
  int32_t add_set_var(int32_t set, SetKind kind, int32_t number, int32_t second, int32_t *pos);
  int32_t request(int32_t set, int32_t code, int32_t pos, bool to_buffer, int32_t offset, double *dest);
  int32_t request_set_statistic(int32_t set, int32_t code);
  int32_t bind_tree(int32_t set, int32_t code, int32_t pos, void **dest);
  int32_t bind_value(int32_t set, int32_t pos, double *dest);
  int32_t set_value_missing(int32_t set, bool on);
  int32_t create_crossing(int32_t *id);
  int32_t declare_class_var(int32_t number, bool missing_level, bool keep, bool filter, bool positive, int order,
                            int32_t *index);
  int32_t add_class_var(int32_t crossing, int32_t index, int order, int32_t *position);
  int32_t attach(int32_t crossing, int32_t set, SetKind kind);
  int32_t set_keys(int32_t crossing, const uint8_t *flags);
  int32_t end_declarations();

  // Per BY group.
  int32_t run();
  int32_t reset();
  int32_t level_count(int32_t index, int32_t *count);
  int32_t level_text(int32_t index, int32_t level, char *out, int64_t width);
  int32_t level_value(int32_t index, int32_t level, void *out, int64_t capacity, bool text_arg);
  int32_t find_level(int32_t index, const char *text, int64_t length, int32_t *level);
  // The text is as wide as the variable's formatted width.
  int32_t find_level_formatted(int32_t index, const char *text, int32_t *level) {
    if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
    return find_level(index, text, cvars_[index].info.formatted_width, level);
  }
  int32_t select(int32_t crossing, const uint8_t *flags, int32_t *count);
  int32_t first_cell(int32_t crossing, int32_t *end, int32_t *key, double *freq);
  int32_t next_cell(int32_t crossing, int32_t *end, int32_t *key, double *freq);
  int32_t find_cell(int32_t crossing, const int32_t *key, int64_t count, double *freq);
  int32_t read_cell(int32_t crossing, void *buffer);
  int32_t read_set_totals(int32_t set, void *buffer);

  int32_t key_width() const { return (int32_t)cvars_.size(); }
  bool declared() const { return ended_; }

 private:
  bool valid_set(int32_t s) const { return s >= 0 && (size_t)s < sets_.size(); }
  bool valid_crossing(int32_t c) const { return c >= 0 && (size_t)c < crossings_.size() && crossings_[c].totals_of < 0; }
  int32_t ensure_source();
  void build_plan(Crossing &c);
  int32_t resolve_columns();
  void plan_derivations();
  void process_block(const RowBlock &b);
  uint32_t level_of(ClassVar &v, int cvi, const RowBlock &b, int r, bool *missing);
  void accumulate_block(Table &t, const uint32_t *cells, const RowBlock &b, int n);
  void levels_of_column(ClassVar &v, int vi, const RowBlock &b, int n, uint32_t *ids, uint64_t *invalid);
  void finish_run();
  void number_levels(ClassVar &v, int cvi);
  bool level_less(const ClassVar &v, int order, uint32_t a, uint32_t b) const;
  void aggregate_into(Table &dst, const Table &src, const std::vector<int> &cols, bool remap_sources);
  void merge_cell(Table &dst, uint32_t d, const Table &src, uint32_t s, const std::vector<int> &slot_map_acc,
                  const std::vector<int> &slot_map_pair, const std::vector<int> &slot_map_val);
  void sort_cells(const Crossing &c, const std::vector<int> &cols, const Table &t, std::vector<uint32_t> &order);
  View *make_view(Crossing &c, const std::vector<uint8_t> &sel);
  void write_key(const Crossing &c, const View &v, uint32_t cell, int32_t *key) const;
  int32_t read_into(Crossing &c, View &v, uint32_t cell, void *buffer);
  double statistic(const Set &s, int code, int pos, const Crossing &c, int a, const Table &t, uint32_t cell) const;
  QuantTreeNode *tree_of(View &v, uint32_t cell, int ord_slot);

  HostPool *pool_;
  HostReader *reader_ = nullptr;
  std::unique_ptr<RowSource> source_;
  int32_t weight_number_ = -1;
  std::vector<int32_t> repweights_;
  double *repweight_count_ = nullptr;
  std::vector<Set> sets_;
  std::vector<ClassVar> cvars_;
  std::vector<Crossing> crossings_;
  bool ended_ = false;
  bool ran_ = false;
  // Resolved.
  std::vector<int32_t> columns_;  // variable numbers of the block columns
  std::vector<VarInfo> col_info_;
  int weight_col_ = -1;
  size_t mask_words_ = 1;
  std::vector<int> roots_, deriveds_;
  std::vector<int> level_vars_;  // class variables that need levels or a test
  std::vector<int> mark_vars_;   // level tables kept for variables that are no key
  // Per row.
  std::vector<uint32_t> lv_;
  std::vector<uint64_t> invalid_;
  std::vector<uint32_t> tuple_;
  uint64_t row_ordinal_ = 0;
  std::vector<uint8_t> wflag_;  // per row of a block: 0 weight missing, 1 not positive, 2 positive
  // Per block column: the shift of the variable in the BY group (its first
  // counted value), which every cell's shifted sums and co-moments use.
  std::vector<double> shift_;
  std::vector<uint8_t> shift_set_;
  std::vector<uint32_t> root_cells_, derived_cells_;
  std::vector<uint32_t> root_hits_, derived_hits_;
  std::vector<uint32_t> row_ids_;       // per class variable, per row of a block: its level
  std::vector<uint64_t> row_invalid_;   // per mask word, per row: the rejecting variables
  std::vector<uint64_t> row_any_;       // per row: some variable rejects it
  std::string fmt_buf_;
};

struct EngineObject {
  HostObject head;
  Engine *engine;
};

}  // namespace qum::summary
