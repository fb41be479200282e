// The Taylor variance of a linearized value in double precision, for the
// tests whose reference values need no exact arithmetic: per stratum n/(n-1)
// times the sum of squares of its n units' sums about their mean.
#pragma once

namespace orv_test {

// units: per stratum, per unit, the unit's sum (maps of maps).
template <class Units>
double stratified_variance(const Units &units) {
  double v = 0;
  for (const auto &[h, us] : units) {
    const double n = (double)us.size();
    if (n < 2) continue;
    double mean = 0, ss = 0;
    for (const auto &[u, z] : us) mean += z / n;
    for (const auto &[u, z] : us) ss += (z - mean) * (z - mean);
    v += n / (n - 1) * ss;
  }
  return v;
}

}  // namespace orv_test
