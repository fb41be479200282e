// The rows a group pass keeps for the steps after it (ratios within DOMAIN
// levels, replicate quantiles, the replicate-weight output): rows of a fixed
// number of doubles, appended in data order and read back in that order.
// They stay in memory while they take at most their share of MEMSIZE; past
// it every row goes to a utility file of the host, read back a block at a
// time, so that their memory does not grow with the rows.  Either way a
// reader sees the same rows, number for number.
#ifndef ORV_REPLICATE_KEPT_ROWS_H
#define ORV_REPLICATE_KEPT_ROWS_H

#include <stdint.h>

#include <type_traits>
#include <vector>

#include "frame/large_array.h"
#include "host/host_api.h"

namespace orv_rep {

class KeptRows {
 public:
  KeptRows() = default;
  KeptRows(const KeptRows &) = delete;
  KeptRows &operator=(const KeptRows &) = delete;
  ~KeptRows() { release(); }

  // Starts empty rows of `width` doubles that may take `budget` bytes in
  // memory; `expected` rows (0 when unknown) are given room at once when
  // they fit.
  void begin(int32_t width, int64_t budget, int64_t expected);
  // Appends a row; 0, or RC_HOST_ERROR after the host's message.
  int32_t append(const double *row);
  // Appends n rows in memory at once, for the caller to write every one of
  // them: their first, or null when they would pass the budget (or the rows
  // are in the file), and then they are appended one by one.
  double *room(int64_t n);
  // Ends the appending (the last rows to the file); 0, or RC_HOST_ERROR
  // after the host's message.
  int32_t finish();
  // Column `column` of every row, a number below rank.size(), becomes
  // rank[value] (in memory at once, in the file as the rows are read).
  void renumber(int32_t column, std::vector<int32_t> rank);
  void release();

  int32_t width() const { return width_; }
  int64_t count() const { return count_; }
  bool in_file() const { return file_ != nullptr; }

  // Reads the rows in order, a block at a time: f(rows, n) with n rows of
  // width() doubles.  0, or RC_HOST_ERROR after the host's message (the
  // blocks before it were read).  Each call reads from the first row.  An f
  // that returns a bool stops the reading with false (0 is returned): a
  // caller whose own work failed reads no further, so that a read that
  // would fail too adds no second message.
  template <class F>
  int32_t each_block(F f) {
    Cursor c(*this);
    for (;;) {
      int64_t n = 0;
      const double *rows = c.next_block(&n);
      if (!rows) return c.status();
      if (n == 0) return 0;
      if constexpr (std::is_same_v<std::invoke_result_t<F &, const double *, int64_t>, bool>) {
        if (!f(rows, n)) return 0;
      } else {
        f(rows, n);
      }
    }
  }

  // The rows one block after another from the first; several cursors may
  // read at once (each reads at its own place).
  class Cursor {
   public:
    explicit Cursor(KeptRows &rows) : rows_(&rows) {}
    // The next block of rows and their number (0 at the end); null after a
    // failed read (its message written, status() RC_HOST_ERROR).
    const double *next_block(int64_t *n);
    // The next row, or null at the end or after a failed read.
    const double *next_row();
    int32_t status() const { return status_; }

   private:
    KeptRows *rows_;
    int64_t next_ = 0;      // the first row not yet handed out
    std::vector<double> buffer_;
    const double *block_ = nullptr;
    int64_t in_block_ = 0, taken_ = 0;
    int32_t status_ = 0;
  };

  // Rows of a block read from the file.
  static constexpr int64_t kBlockRows = 4096;

 private:
  int32_t spill();  // the rows in memory to the file
  int32_t write_pending();

  int32_t width_ = 0;
  int64_t count_ = 0;
  int64_t budget_ = 0;
  LargeVector<double> memory_;
  UtilityFile *file_ = nullptr;
  LargeVector<double> pending_;  // rows waiting to be written to the file
  int32_t rank_column_ = -1;
  std::vector<int32_t> rank_;
};

// The bytes of memory the replication methods' rows may take: their share
// of MEMSIZE.
int64_t kept_rows_budget();

// A failed call of the host's utility files: the host's message for status
// st, and RC_HOST_ERROR.
int32_t utility_file_failure(int32_t st);

}  // namespace orv_rep

#endif
