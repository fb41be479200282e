// Post-strata controls for tests of exact arithmetic: 5/4 and 3/4 of the
// weight totals of post-strata 1 and 2, so that the post-stratified weights
// are exact.
#pragma once

#include <string>
#include <vector>

#include "support/exact.h"
#include "support/program_output.h"

namespace orv_test {

// The factor of each post-stratum's weights (post-strata 1 and 2).
inline const exact::Q kPostFactor[] = {0, exact::Q(5, 4), exact::Q(3, 4)};

// POSTTOTAL= of rows with post-stratum `ps` (1 or 2) and weight `w`.
template <class Row>
std::string post_totals(const std::vector<Row> &rows) {
  double S[3] = {0, 0, 0};
  for (const Row &r : rows) S[r.ps] += r.w;
  return "posttotal=(" + csv_number(S[1] * 1.25) + " " + csv_number(S[2] * 0.75) + ")";
}

}  // namespace orv_test
