// The units' components of a design without clusters (every kept row a unit),
// or of a clustered design's units folded from their spilled terms
// (unit_sums.h), once they pass their share of MEMSIZE: one row of the host's utility file
// per nonzero component (the unit's stratum, the unit, the component and its
// value), appended in the order of the units and read back in that order (the
// jackknife, whose replicates delete the units in turn), or ordered by
// stratum through the host sort, which keeps the order of the units within a
// stratum (BRR and the bootstrap, whose replicates take the strata in turn).
// A unit without a nonzero component keeps one row of component -1, so that
// every unit is met when the file is read.
#ifndef ORV_REPLICATE_UNIT_FILE_H
#define ORV_REPLICATE_UNIT_FILE_H

#include <stdint.h>

#include <vector>

#include "host/host_api.h"

namespace orv_rep {

struct UnitRow {
  double stratum;   // the sort key
  int32_t unit;
  int32_t component;  // -1: a unit without components
  double value;
};
static_assert(sizeof(UnitRow) == 24, "a unit row is 24 bytes");

class UnitFile {
 public:
  UnitFile() = default;
  UnitFile(const UnitFile &) = delete;
  UnitFile &operator=(const UnitFile &) = delete;
  ~UnitFile() { release(); }

  bool active() const { return file_ != nullptr; }
  // Creates the file; 0, or RC_HOST_ERROR after the host's message.
  int32_t open();
  // Appends unit `unit` of stratum h with its n components (component
  // numbers and values); 0, or RC_HOST_ERROR after the host's message.
  int32_t append(int32_t h, int32_t unit, const int32_t *component, const double *value, int64_t n);
  // Writes the rows still waiting; 0, or RC_HOST_ERROR.
  int32_t finish();
  // Orders the rows by stratum (the units of a stratum in their order);
  // 0, or RC_HOST_ERROR after the host's message.
  int32_t sort_by_stratum();
  // Renumbers the units (unit u becomes rank[u], or stays u when rank is
  // empty) and orders the rows by place[rank[u]], the rows of a unit in the
  // order written; then each row's stratum is strata[unit] again, or, with
  // strata null, the sort key holds the unit's place.  0, or RC_HOST_ERROR
  // after the host's message.
  int32_t order_by_unit(const std::vector<int32_t> &rank, const std::vector<int32_t> &place,
                        const std::vector<int32_t> *strata);
  void release();

  // One unit's components as read.
  struct Unit {
    int32_t unit = -1, stratum = -1;
    std::vector<int32_t> component;
    std::vector<double> value;
  };
  // Reads the units from the first, in the order of the file.
  class Cursor {
   public:
    explicit Cursor(UnitFile &file) : file_(&file) {}
    // The next unit into u: 1, 0 at the end, or RC_HOST_ERROR (negated)
    // after the host's message.
    int32_t next(Unit &u);

   private:
    const UnitRow *peek();
    UnitFile *file_;
    int64_t next_ = 0;  // the first row not yet in the buffer
    std::vector<UnitRow> buffer_;
    size_t at_ = 0;
    int32_t status_ = 0;
  };

  static constexpr int64_t kBlockRows = 1 << 14;

 private:
  int32_t write_pending();
  // The rows written again into a new file, each changed by f first.
  template <class F>
  int32_t rewrite(F f);
  UtilityFile *file_ = nullptr;
  int64_t rows_ = 0;
  std::vector<UnitRow> pending_;
};

}  // namespace orv_rep

#endif
