// The host summary engine ("vorn", "summary"): one pass over the rows of a BY
// group summarises them per cell of every declared crossing of class
// variables.
//
// Model
// -----
// Class variables are declared engine-wide; the i-th declared class variable
// (engine index i, from 0) has key position i + 1 in every key vector and
// key-flag vector the engine reads or writes (one entry per declared class
// variable).  A crossing holds some class variables; those named by its key
// flags (summary_set_crossing_keys; all of them when never set) are its keys,
// the others only filter rows.  A row enters a crossing when none of the
// crossing's class variables rejects it: a missing value rejects the row
// unless the variable was declared with a missing level, and a filter-only
// variable (see below) can also reject non-positive values.
//
// Levels are told apart by formatted value (the variable's format, or the
// default one), as the levelization of the design does; the raw value that
// stands for a level is the first one seen.  A level exists in the BY group
// when a row that has it enters a crossing that holds the variable.  Level
// numbers (from 1) follow the variable's level order: DATA (1, order of first
// appearance), FORMATTED (2, by the formatted text without leading blanks;
// numeric variables without a format of their own by value) or INTERNAL (3,
// the default: by raw value, missing values first in the order ._ . .A-.Z,
// character values by their bytes).  The cells of a crossing are listed by
// their keys, the first-added variable being the most significant, each by
// the level order given when the variable was added to the crossing.
//
// Options of the declarations whose meaning is the engine's own:
//   summary_declare_class_var: ARGKEY_K2314 true keeps the variable's level
//     table even where it is no key; ARGKEY_K3998 true makes the variable a
//     row filter only (no levels); ARGKEY_K3999 true also rejects rows whose
//     value is not positive.  (The procedure declares its WEIGHT variable so,
//     and adds it to every crossing: rows with a missing or non-positive
//     weight then enter no crossing.)
//   sum-set creation and input data: ARGKEY_K1803 pairs are accepted and
//     have no effect.
//   object options ARGKEY_K5006 (replicate-weight variable numbers) and
//     ARGKEY_K5659 (address of a double: the number of replicate-weight
//     columns in use, read at every run; the number of variables when it is
//     not bound or below 1): without a weight variable, the replicate
//     weights stand in for it.  A row's weight is then the mean of its
//     replicate weights (their sum divided by that number; missing when one
//     is missing), and a row whose weight is missing or not positive enters
//     no crossing but the sets' totals, as it would with that mean declared
//     as the procedure declares its WEIGHT variable (see below).
//   summary_create_crossing: ARGKEY_CELLS_LIMITED true holds the cells of
//     the crossing within the object option ARGKEY_CELLS_LIMIT (bytes, a
//     double; none when not given), together with those of the other
//     crossings so created: the bytes of their tables are counted as they
//     grow, the group's and each chunk's apart, and a pass whose group's
//     cells with those of one chunk of rows would take more ends with
//     ST_CELLS_PAST_LIMIT before they do, whatever the threads (the same
//     outcome on any number).  On threads, chunk states are made only while
//     they and the group's cells take at most half of the limit (one at
//     least).
//   summary_bind_value (set, position, which, address): the cell's value is
//     the value of the first row of the cell (with the value set's missing
//     level flag, a missing value counts; otherwise the first non-missing).
//   summary_reset: ARGKEY_K2794 is accepted; declarations are always kept.
//   summary_release_order_values: forgets the values of the BY group's order
//     columns (statistic 55 reads as an empty column until the next run).
//
// Statistics per cell and sum variable (w is the row's weight: the engine's
// weight variable, or 1 without one).  A row counts for a variable when the
// value is not missing (any NaN; an IEEE infinity counts as missing too) and
// w is positive; rows with a missing or non-positive weight count only in
// statistic 34 (when the weight is not missing) and the cell frequency.
//   1 N       rows that count              2 NMISS  rows with a missing value
//   3 MIN  4 MAX  5 RANGE = MAX - MIN       6 SUMWGT = sum w
//   7 sum w^2   8 SUM = sum w y   10 sum w^2 y   11 sum w^2 y^2
//   12 sum w^2 x y (a product variable: summary_add_sum_var with
//      ARGKEY_SECOND_VAR; rows where both values count)
//   13 MEAN = SUM / SUMWGT       14 CSS = sum w (y - MEAN)^2
//   15 USS = sum w y^2           16 VAR = CSS / (N - 1)
//   18 STDDEV = sqrt(VAR)        19 CV = 100 STDDEV / MEAN
//   20 STDERR = STDDEV / sqrt(SUMWGT)      21 T = MEAN / STDERR
//   22 PROBT: two-sided p-value of T with N - 1 degrees of freedom
//   24, 25: MEAN plus and minus the 0.975 quantile of t(N - 1) times STDERR
//   26 K: the variable's shift in the BY group, its first value that counts
//      (the same in every cell of every crossing)
//   27 sum w (y - K)
//   28, 29, 30: with u = w (y - K), the sums over the rows that count of
//      (u - mean u)^2, (u - mean u)(w - mean w) and (w - mean w)^2
//   31 sum w^2 (x - Kx)(y - Ky) of a product variable
//   56, 57: d = MEAN - K to twice the precision: 56 its rounded value, 57
//      the rest (56 + 57 is d to the last digits of the spread of the
//      cell's values, however far they lie from K)
//   58, 59: with r = w (y - MEAN), the co-moments of (r, w) about their plain
//      means (r's is 0): sum r^2 and sum r (w - mean w); with 30 they give
//      every co-moment about another centre c, as for 28 and 29 with
//      u = r + (MEAN - c) w, without the digits a centre far from the
//      cell's values would cost
//   60 sum w^2 (x - xbar)(y - ybar) of a product variable, about the
//      weighted means of its rows (kept and merged as the moments of a sum
//      variable are, so that values far from 0 or from the shifts keep
//      their digits): for the rows where both count it is sum r_x r_y with
//      r = w (value - MEAN), as 58 is sum r^2
//   65, 66: the powers of 2 a and b at which the group's sums take the
//      variable's values and the weights (0 and 0 but where they are small,
//      or large, see below; a of a variable of counts only is 0; b is even)
//   67 CSS times 2^(2a + b), 68 and 69 statistics 58 and 59 times
//      2^(2a + 2b) and 2^(a + 2b), 70 statistic 30 times 2^2b, 71 statistic
//      7 times 2^2b, and of a product variable 72, statistic 60 times
//      2^(ax + ay + 2b) (ax and ay statistic 65 of its two variables): the
//      sums of squares of small values and weights with their digits
//   73, 74: the rests of 6 and 71 beyond their rounded values (the
//      weights' sums are kept to twice the precision: 6 + 73 is sum w to
//      the last digits of the block sums it is formed from; a cell of a
//      selection that aggregates cells is their sums' sum to those digits)
//   75 of a residual variable (summary_add_sum_var with ARGKEY_RESIDUAL 1
//      and ARGKEY_SECOND_VAR x: the values e = y - R0 x of the variable y
//      and x, formed with one rounding, R0 the ratio y / x of the group's
//      first row where both count and x is not 0): R0; missing for another
//      variable.  With ARGKEY_RESIDUAL 2 the variable is the product of e and
//      x (statistics 12, 31, 60 and 72), so that nearly proportional y and x
//      (a ratio's residuals) keep the digits of y - R x that sums of y and x
//      taken apart lose
//   34 rows of the cell whose weight is not missing (all rows without a
//      weight variable), whatever the variable's value
//   35 every row of the cell (the cell frequency), whatever its weight and
//      values: of a set's totals, the rows of the BY group
//   55 the order column of an order variable (OrderColumn, host_types.h):
//      every counted value of the crossing's rows (finite, with a positive
//      weight), ascending, each with its weight and its cell, and where each
//      cell lies in the listing of the selection read
// A statistic that cannot be formed (no rows, N < 2 for VAR, a zero
// divisor) is the ordinary missing value.  A character sum variable has
// statistics 1, 2, 6, 7, 34 and 35 (a blank value is missing); its value
// statistics are missing.  With VAR = CSS/(N-1), VAR/SUMWGT is the usual
// simple-random-sampling variance of the weighted mean (it equals s^2/n for
// equal weights), and the closed-form Taylor moments built from statistics 6,
// 7, 8, 10 and 11 are sums over exactly the rows that count.
//
// Numerical care: sums are accumulated in blocks of at most 64 rows and each
// block is folded into a total to twice the precision (TwiceDouble,
// frame/twice_precision.h), so every sum is as accurate as a compensated sum.  The moments of the values come from per-block sums of
// deviations from a shift (the running mean of the cell; a block that would
// weigh over 1024 times the rows behind its shift starts anew, so that a
// light first row far from the rest costs no digit) and are kept about
// the cell's own weighted mean, to which they are moved and merged with the
// exact update of Chan, Golub and LeVeque: the mean (to twice the
// precision), CSS and the co-moments of w (y - mean) and w.  So CSS keeps its
// digits for data with a large mean and a small spread, and statistics 8, 10,
// 11, 15 and 26 to 30 are formed from those moments when a cell is read
// (engine_impl.h, Sums): 27 to 30 about the variable's shift K keep their
// digits too, and equal weights give exact zeros where the weights' spread
// enters (the sums 10 and 11 lose digits when the values are large).  A CSS
// not above the set's tolerance times the smaller of the weight total times
// the squared range of the values and the sum of w (y - K)^2 is 0.
// Statistic 31 is summed about the shifts of its two variables, which the
// pass finds before it sums.
// Where the values of a variable, or the weights, are all below 2^-200 in
// magnitude (and so are the products of the values and the weights), the
// squares of the rows would lose their digits below the smallest normal
// number: the group is then summed a second time with those values times
// 2^a and the weights times 2^b (a and b bring the largest near 1;
// statistics 65 and 66), which changes no digit; every statistic is read as
// it is, and 67 to 72 give the sums of squares at those scales.  Weights of
// which a cell's sum lies above 2^400 are taken near 1 in that second pass
// the same way (no further than keeps the smallest sum of weights of a cell
// a normal number), and values whose products with the weights (so taken)
// lie above 2^400 down to 2^400 (no further than keeps the smallest extreme
// a normal number), so that the squares of the weights and of the products
// stay numbers.  Where that pass finds the rows' smallest weights, or every
// product w y of a variable, taken below the range, the group is summed a
// third time at scales chosen from the rows it measured (the weights no
// further down than keeps the smallest a normal number, the values up so
// that the products lie near 1).  The scales come from the cells of the
// crossings created by the caller and the rows that enter one of them: a
// row that enters none (a class value missing, counted only by the sets'
// totals) sets no scale, unless no crossing of the caller's sums the
// variable (or has weights), when the totals set it.
// PROBT and the limits use Boost.Math's Student t distribution.
//
// Chunks and threads: the rows of a BY group are cut into chunks of a fixed
// number of rows (qum/parallel.h), read in blocks of a fixed number of rows
// from the chunk's start.  Each chunk is summarised on its own (its levels,
// its cells, its sums folded at its end) and merged into the group's levels
// and cells in data order: levels and cells keep their order of first
// appearance, and the sums of a cell are those chunk sums merged in chunk
// order.  The threads (THREADS, CPUCOUNT) only decide which chunks are
// summarised at the same time, so every statistic has the same bits whatever
// their number.  Where chunks hold many cells, the merging thread only
// numbers each chunk's cells in the group's table, and the threads merge the
// sums of parts of the cells, each part chunk after chunk: the same sums in
// the same order.
//
// Speed: one pass per BY group.  Class levels are hashed (raw value first, so
// each distinct raw value is formatted once per chunk).  A crossing whose class
// variables, keys and sets lie within another's is not accumulated row by
// row: its cells are aggregated from that crossing's cells after the pass,
// and only rows that enter it but not that crossing are accumulated for it
// directly.  Selections of key subsets are aggregated from the crossing's
// cells on demand and kept for the BY group.  Memory grows with the number
// of cells, and for order sets with the number of values kept: 20 bytes a
// value, in memory up to MEMSIZE bytes for all the order columns of a BY
// group, past it each in a utility file once it is worth one.  A crossing with an order set takes every
// row itself (it is never aggregated from another crossing's cells); its
// values are sorted once after the pass (in memory, by a sample sort on the
// threads; spilled, by the host sort), by value, then weight, then cell, so
// that ties come in the same order however they were sorted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_types.h"

namespace qum::summary {

// The message group of the engine's status words (qum/catalog/summary.msg).
constexpr int32_t kGroup = 164;
enum Status : int32_t {
  ST_NO_INPUT = 1,        // no input data set
  ST_NO_VARIABLE = 2,     // the variable is not in the input data set
  ST_BAD_SET = 3,         // no such set
  ST_BAD_CROSSING = 4,    // no such crossing
  ST_BAD_CLASS_VAR = 5,   // no such class variable
  ST_PHASE = 6,           // declarations already ended / not yet ended
  ST_BAD_STATISTIC = 7,   // statistic not kept by this kind of set
  ST_BAD_POSITION = 8,    // no variable at that position of the set
  ST_MISSING_ARG = 9,     // a required argument is missing
  ST_NOT_A_KEY = 10,      // a flagged position is not a key of the crossing
  ST_NO_CURRENT_CELL = 11,
  ST_READ_FAILED = 12,    // the input rows could not be read
  ST_NO_MEMORY = 13,
  ST_WEIGHT_TYPE = 14,    // the weight variable is not numeric
  ST_BAD_LEVEL = 15,      // no level of that number
  ST_SHORT_KEY = 16,      // the key vector is shorter than the crossing's keys
  ST_NOT_RUN = 17,        // no BY group has been summarised
  ST_VALUE_TYPE = 18,     // a value variable must be numeric
  ST_SET_KIND = 19,       // the set is of another kind
  ST_ORDER_FILE = 20,     // the values of an order variable could not be kept in a utility file
  ST_BAD_RANGE = 22,      // the cells asked for are not in the crossing's selection, or have no room
  ST_CELLS_PAST_LIMIT = 23,  // the cells of the crossings held within ARGKEY_CELLS_LIMIT would pass it
};
inline int32_t status(Status s) { return HOST_STATUS(kGroup, s); }
static_assert(HOST_STATUS(kGroup, ST_CELLS_PAST_LIMIT) == HOSTST_CELLS_PAST_LIMIT);

static_assert(sizeof(OrderValue) == 20 && alignof(OrderValue) == 4);

// Where the rows come from.  A source delivers the rows of one BY group in
// blocks of columns; the engine says once which variables it reads.
struct VarInfo {
  int32_t number = 0;
  bool numeric = true;
  int32_t length = 8;           // bytes of a character value
  int32_t formatted_width = 12;
  bool has_format = false;      // a format of its own is attached
};

struct RowBlock {
  int32_t rows = 0;
  std::vector<const double *> num;   // per column: rows doubles (numeric columns)
  std::vector<const char *> chars;   // per column: rows x length bytes (character columns)
};

// The rows of one chunk (see RowSource::chunk_count), for one thread.
class ChunkRows {
 public:
  virtual ~ChunkRows() = default;
  // Starts chunk k: 0, or negative on failure.  `first_row` receives the
  // place of its first row in the group (from 0).
  virtual int32_t start(int64_t chunk, uint64_t *first_row) = 0;
  // The next rows of the chunk: > 0 rows, 0 at its end, negative on failure.
  // The arrays stay valid until the next call.
  virtual int32_t next_block(RowBlock *block) = 0;
  // Writes a failure to the log (called on the step's thread).
  virtual void report_failure() {}
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The rows of the current group in chunks that threads may read at once:
  // their number (each but the last holds qum::chunk_shape().chunk_rows
  // rows, read in blocks of its block_rows), or 0 when the rows come only
  // through next_block.  Asked after begin_group.
  virtual int64_t chunk_count() { return 0; }
  // A reader of chunks for one thread (null when there are none).
  virtual std::unique_ptr<ChunkRows> chunk_reader() { return nullptr; }
  // 0 and the description, or a negative status when there is no such variable.
  virtual int32_t describe(int32_t var_number, VarInfo *info) = 0;
  // The columns of the blocks, by variable number, in this order.
  virtual int32_t prepare(const std::vector<int32_t> &var_numbers) = 0;
  // Starts the rows of the current BY group.
  virtual int32_t begin_group() = 0;
  // The next rows of the group: > 0 rows, 0 at the end, negative on failure.
  // The arrays stay valid until the next call.
  virtual int32_t next_block(RowBlock *block) = 0;
  // The pass over the group is over (the source may give its position back).
  virtual void end_group() {}
  // The formatted text of a value of column `column` (exactly `width` bytes).
  virtual int32_t format(int32_t column, double number, const char *chars, char *out, int32_t width) = 0;
};

// Host-internal access for the data layer and tests.
// Test seams: the most bytes that the cells held within a limit took at
// once (with the arrays a growth frees), counted, since the last pass that
// has such cells began: its chunks' tables (on threads, with the chunk
// states made beyond one), the group's and, after the pass, the group's
// listing orders and selections; and the largest difference between what
// was counted of them and what they held, found as a chunk's tables are
// freed, after the pass and after a release (0).
extern std::atomic<int64_t> limited_pass_peak_bytes;
extern std::atomic<int64_t> limited_cells_uncounted;
// Test switches and counts of a pass on threads with such cells: a lower
// limit of all that its chunk states and the group hold at once (0: the
// limit itself), which gives chunks up sooner, never changing the outcome;
// the chunks given up, and the passes that went on on one thread, since
// the program began.
extern std::atomic<int64_t> limited_cells_threads_cap;
extern std::atomic<int64_t> limited_chunks_given_up;
extern std::atomic<int64_t> limited_passes_left_alone;
// Where each thread has a heap of its own (one_heap_for_threads), a pass on
// threads gives the memory of the chunks' limited cells, freed as they are
// merged or given up, back to the system once this many bytes are freed
// (kGiveBackBytes; a test switch), so that the threads' heaps do not each
// keep what their chunks took; the bytes so given back since the program
// began (a test count).
extern std::atomic<int64_t> limited_give_back_bytes;
extern std::atomic<int64_t> limited_bytes_given_back;
class Engine;
Engine *engine_of(HostObject *object);  // null when the object is no summary engine
void set_row_source(HostObject *engine, std::unique_ptr<RowSource> source);
// Makes the row source over a host reader (the input data set).
std::unique_ptr<RowSource> make_reader_source(HostReader *reader);

// The host class.
const HostClass *summary_class();
HostObject *create_summary_engine(MethodArg *args, int64_t count, int32_t *status);

// The associative array ("collection", "AssociativeArray").
const HostClass *assoc_class();
HostObject *create_assoc_array(MethodArg *args, int64_t count, int32_t *status);
constexpr int32_t kAssocGroup = 165;

}  // namespace qum::summary
