// Rows of a small survey design for summary-engine tests: stratum h,
// cluster c, weight w and two values y and x (columns H, C, W, Y and X),
// and an engine over them.
#pragma once

#include <memory>
#include <vector>

#include "client.h"
#include "support/test_host.h"

namespace orv_test {

enum { H = 1, C = 2, W = 3, Y = 4, X = 5 };

struct Row {
  double h, c, w, y, x;
};

// A summary engine over the rows, delivered in blocks of `block` rows.
inline HostObject *engine_over(const std::vector<Row> &data, int block) {
  HostObject *e = make_object("vorn", "summary");
  std::vector<TestColumn> cols = {{H}, {C}, {W}, {Y}, {X}};
  for (const Row &r : data) {
    cols[0].num.push_back(r.h);
    cols[1].num.push_back(r.c);
    cols[2].num.push_back(r.w);
    cols[3].num.push_back(r.y);
    cols[4].num.push_back(r.x);
  }
  qum::summary::set_row_source(e, std::make_unique<TestRows>(cols, block));
  return e;
}

}  // namespace orv_test
