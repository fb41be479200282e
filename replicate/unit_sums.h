// The components of the units of a clustered design as the group pass sums
// them, in one of three forms by their size:
//
//   dense:   U x M, every component of every unit, while that fits its
//            share of MEMSIZE (the usual case: few DOMAIN levels);
//   sparse:  only the components that a unit's rows touch (many DOMAIN
//            levels make M large while a unit holds few of them), found
//            through an open-addressing table keyed by (unit, component);
//   spilled: past the sparse share, the sums so far and then every row's
//            terms go to a utility file, which is ordered by unit and folded
//            at the end.
//
// Every form adds a component's terms in the order of the rows from zero,
// so that the sums are the same whichever form holds them; a component that
// is zero in a unit is left out of the sparse forms, where adding it would
// change nothing.  finish() hands the sums over in the order of the units'
// ranks: the dense table (Group::unit_totals), the sparse entries as
// without clusters (unit_ptr, unit_idx, unit_val), or the unit file.
#ifndef ORV_REPLICATE_UNIT_SUMS_H
#define ORV_REPLICATE_UNIT_SUMS_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "replicate/unit_file.h"

namespace orv_rep {

class UnitSums {
 public:
  enum Form { kDense, kSparse, kSpilled };

  // M components per unit; the dense table may take dense_budget bytes,
  // the sparse table sparse_budget bytes.
  void begin(int64_t M, int64_t dense_budget, int64_t sparse_budget);
  Form form() const { return form_; }
  // A new unit (numbered in the order met); 0, or a return code after the
  // host's message.
  int32_t add_unit();
  // The dense row of unit u (dense form only).
  double *row(int32_t u) { return &dense_[(size_t)u * (size_t)M_]; }
  // Adds v to component c of unit u (sparse and spilled forms); 0, or a
  // return code after the host's message.
  int32_t add(int32_t u, int64_t c, double v) {
    if (form_ == kSparse) {
      entries_[find(u, c)].value += v;
      return entries_.size() > limit_ ? spill() : 0;
    }
    return append_term(u, c, v);
  }

  // The sums in rank order (unit u becomes rank[u], of stratum
  // stratum[rank[u]]): the dense form into *dense (U x M), the sparse one
  // into ptr, idx, val, the spilled one into *file (in rank order).  0, or
  // a return code after the host's message.
  int32_t finish(const std::vector<int32_t> &rank, const std::vector<int32_t> &stratum, std::vector<double> *dense,
                 std::vector<int64_t> *ptr, std::vector<int32_t> *idx, std::vector<double> *val, UnitFile *file);

 private:
  struct Entry {
    int32_t unit;
    int32_t component;
    double value;
  };
  size_t find(int32_t u, int64_t c);
  void grow();
  void to_sparse();
  int32_t spill();
  int32_t append_term(int32_t u, int64_t c, double v);

  Form form_ = kDense;
  int64_t M_ = 0;
  int64_t dense_budget_ = 0;
  int32_t units_ = 0;
  std::vector<double> dense_;
  std::vector<Entry> entries_;
  std::vector<int32_t> slots_;  // entry + 1, 0 for none
  size_t mask_ = 0;
  size_t limit_ = 0;            // entries past which the sparse table spills
  std::unique_ptr<UnitFile> terms_;  // the spilled terms, numbered by the order met
};

}  // namespace orv_rep

#endif
