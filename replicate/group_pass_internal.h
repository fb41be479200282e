// What the pieces of the replication methods' group pass share: the row
// layout and its reader (pass_reader.cpp), the rows of a block as they are by
// themselves (block_rows.cpp), a block's sums of the supplied replicate
// weights (replicate_weight_sums.cpp), and the pass that takes the blocks'
// rows in data order into the units' and strata's sums (group_pass.cpp).
#ifndef ORV_REPLICATE_GROUP_PASS_INTERNAL_H
#define ORV_REPLICATE_GROUP_PASS_INTERNAL_H

#include <stdint.h>

#include <cmath>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "host/host_types.h"
#include "replicate/replication.h"
#include "setup/proc_context.h"
#include "store/in_memory_store.h"

namespace orv_rep {
namespace group_pass {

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

inline double at_offset(const Reader &rd, int32_t offset) {
  double v;
  memcpy(&v, rd.buffer.data() + offset, 8);
  return v;
}

// The engine level of the current row's value of class reader c, through
// the cache of raw values (pass_reader.cpp, as the three below).
int32_t class_level(Reader &rd, ClassReader &c, const char *raw);
// The engine's stratum of a STRATA level tuple (1-based levels), or -1 (-2:
// the lookup failed).
int32_t stratum_of(Reader &rd, const std::vector<int32_t> &levels);
// Builds the row layout and the class readers of the pass.
int32_t build_reader(ProcContext *ctx, Group &g, Reader &rd);
// A reader of its own for the thread that prepares a block: the row buffer
// and the class readers' caches.  The dictionaries of DOMAIN and
// post-stratum levels are read from the pass's reader, which nothing changes
// while blocks are prepared.
Reader prepare_reader(const Reader &rd);

inline int32_t design_error(ProcContext *ctx) { return ctx->by_count > 0 ? RC_GROUP_DATA_ERROR : RC_DATA_ERROR; }

// A row of a block, once described: left out for its weight, its cluster or
// its post-stratum (whose checks come after the stratum's), kept, or left out.
enum RowState : int8_t { kKept, kWeightBad, kUnitBad, kPostStratumBad, kDropped };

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

// Appends the components of one kept row to `out`; returns their count
// (block_rows.cpp).
uint32_t row_components(const Group &g, int32_t p, const int32_t *targets, int32_t target_count, const int32_t *cats,
                        const double *ys, RowItems &out);

// A row's weight as its components are summed with it: times 2^item_scale
// (the weight, not the components, so that values near the largest number
// beside small weights stay numbers).
inline double scaled_weight(const Group &g, double w) { return g.item_scale != 0 ? std::ldexp(w, g.item_scale) : w; }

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

  void begin(int32_t rows, size_t strata_vars, size_t cluster_vars, const Layout &L);
  const std::pair<int64_t, double> *items_of(int32_t i) const { return items.data() + item_begin[(size_t)i]; }

  // Each row's values to the row buffer, then its weight, levels,
  // post-stratum, DOMAIN targets and values.  `shared` is the pass's reader.
  // `check_weights` false: the replicate weights are checked where they are
  // summed (sum_replicates), which reads them anyway.  (Out of line, as is
  // find_runs: inlined into the callback that prepares a block, in
  // group_pass.cpp, their loops ran short of registers.)
  void describe(const Group &g, const Reader &shared, const HostRowBlock *block, bool stand_in, bool check_weights);

  // The components of the rows that may be kept (those left out later for
  // their stratum take none), about the group's centres.
  void find_components(const Group &g);

  // The runs of rows of one unit and their sums (see Run), once the
  // components are found.
  void find_runs(const Group &g);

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
  void alike_row(int64_t k, const std::pair<int64_t, double> *begin, const std::pair<int64_t, double> *end);

  // rep_alike from what the rows gave.
  void alike_sums();

  // The kept rows' replicate sums, once their components are found: `columns`
  // holds the block's column of each replicate's weights.
  void sum_replicates(const Group &g, const double *const *columns);

  // The block's replicate sums added to the group's, on the pass's thread.
  void add_replicate_sums(Group &g, const double *const *columns);
};

}  // namespace group_pass
}  // namespace orv_rep

#endif
