// Replicate variances computed the long way, from the textbook definitions:
// every replicate is a vector of row weights, its estimate is the estimator
// applied to those weights, and the variance is the multiplier-weighted sum
// of the squared deviations of the replicate estimates from the full-sample
// estimate (or from their mean), times the method's scale.
#pragma once

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rep_ref {

struct Row {
  int st = 1;
  int psu = 0;
  double w = 1;
  double y = NAN;
  double x = NAN;
  std::string g;    // categorical analysis variable ("" missing)
  std::string sex;  // domain variable
  std::vector<double> rw;  // supplied replicate weights
};

// A set of replicates: per replicate the weight of every row and its multiplier.
struct Replicates {
  std::vector<std::vector<double>> w;
  std::vector<double> mult;
  double scale = 1;  // BRR: 1 / (R (1 - rho)^2); bootstrap: 1 / R
  double df = NAN;
};

using Weights = std::vector<double>;
using Stat = std::function<double(const std::vector<Row> &, const Weights &)>;

inline Weights full_weights(const std::vector<Row> &rows) {
  Weights w;
  for (const Row &r : rows) w.push_back(r.w);
  return w;
}

// The PSUs of every stratum in the order of their first row.
inline std::map<int, std::vector<int>> psus_by_stratum(const std::vector<Row> &rows) {
  std::map<int, std::vector<int>> out;
  for (const Row &r : rows) {
    auto &v = out[r.st];
    if (std::find(v.begin(), v.end(), r.psu) == v.end()) v.push_back(r.psu);
  }
  return out;
}

// Delete-one-PSU jackknife: with strata, replicate (h, j) drops PSU j of
// stratum h and weighs the rest of h by n_h / (n_h - 1), multiplier
// (n_h - 1) / n_h; without strata the whole sample is one stratum.
inline Replicates jackknife(const std::vector<Row> &rows, bool stratified) {
  Replicates R;
  std::map<int, std::vector<int>> by = psus_by_stratum(rows);
  if (!stratified) {
    std::vector<int> all;
    for (auto &[h, v] : by)
      for (int p : v) all.push_back(p);
    std::sort(all.begin(), all.end());
    by.clear();
    by[1] = all;
  }
  size_t units = 0;
  for (auto &[h, v] : by) {
    std::vector<int> psus = v;
    std::sort(psus.begin(), psus.end());
    const double n = (double)psus.size();
    units += psus.size();
    for (int del : psus) {
      Weights w;
      for (const Row &r : rows) {
        const bool same = !stratified || r.st == h;
        w.push_back(r.psu == del ? 0.0 : same ? r.w * n / (n - 1) : r.w);
      }
      R.w.push_back(w);
      R.mult.push_back((n - 1) / n);
    }
  }
  R.df = (double)units - (double)by.size();
  return R;
}

// Balanced repeated replication with Fay's coefficient rho: in replicate r
// stratum h (strata in ascending order) keeps its first PSU (in data order)
// with weight (2 - rho) w when signs[r][h] is +1, else its second one; the
// other PSU gets rho w.
inline Replicates brr(const std::vector<Row> &rows, const std::vector<std::vector<int>> &signs, double rho) {
  Replicates R;
  std::map<int, std::vector<int>> by = psus_by_stratum(rows);
  std::map<int, int> index;
  for (auto &[h, v] : by) index[h] = (int)index.size();
  for (const auto &s : signs) {
    Weights w;
    for (const Row &r : rows) {
      const std::vector<int> &p = by[r.st];
      const int chosen = s[(size_t)index[r.st]] > 0 ? p[0] : p[1];
      w.push_back(r.w * (r.psu == chosen ? 2 - rho : rho));
    }
    R.w.push_back(w);
    R.mult.push_back(1.0);
  }
  R.scale = 1 / ((double)signs.size() * (1 - rho) * (1 - rho));
  R.df = (double)by.size();
  return R;
}

// Replicate weights supplied with the data, with their coefficients.
inline Replicates supplied(const std::vector<Row> &rows, const std::vector<double> &coef, double scale = 1) {
  Replicates R;
  const size_t n = rows.empty() ? 0 : rows[0].rw.size();
  for (size_t k = 0; k < n; ++k) {
    Weights w;
    for (const Row &r : rows) w.push_back(r.rw[k]);
    R.w.push_back(w);
    R.mult.push_back(coef.empty() ? 1.0 : coef[k]);
  }
  R.scale = scale;
  R.df = (double)n;
  return R;
}

// The replicate variance of a statistic: about the full-sample estimate (the
// default, CENTER=SAMPLE) or about the mean of the replicate estimates
// (centered, CENTER=REPS).
inline double variance(const std::vector<Row> &rows, const Replicates &R, const Stat &s, bool centered = false) {
  std::vector<double> t;
  for (const Weights &w : R.w) t.push_back(s(rows, w));
  double c = s(rows, full_weights(rows));
  if (centered) {
    c = 0;
    for (double v : t) c += v / (double)t.size();
  }
  double v = 0;
  for (size_t r = 0; r < t.size(); ++r) v += R.mult[r] * (t[r] - c) * (t[r] - c);
  return v * R.scale;
}

using Pred = std::function<bool(const Row &)>;
inline Pred all() {
  return [](const Row &) { return true; };
}

// Estimators.
inline Stat mean_of(std::function<double(const Row &)> v, Pred D = all()) {
  return [v, D](const std::vector<Row> &rows, const Weights &w) {
    double W = 0, Y = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (D(rows[i]) && !std::isnan(v(rows[i]))) {
        W += w[i];
        Y += w[i] * v(rows[i]);
      }
    return Y / W;
  };
}
inline Stat total_of(std::function<double(const Row &)> v, Pred D = all()) {
  return [v, D](const std::vector<Row> &rows, const Weights &w) {
    double Y = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (D(rows[i]) && !std::isnan(v(rows[i]))) Y += w[i] * v(rows[i]);
    return Y;
  };
}
inline Stat geomean_of(std::function<double(const Row &)> v) {
  return [v](const std::vector<Row> &rows, const Weights &w) {
    double W = 0, L = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (!std::isnan(v(rows[i]))) {
        W += w[i];
        L += w[i] * std::log(v(rows[i]));
      }
    return std::exp(L / W);
  };
}
inline Stat ratio_of(std::function<double(const Row &)> y, std::function<double(const Row &)> x, Pred D = all()) {
  return [y, x, D](const std::vector<Row> &rows, const Weights &w) {
    double Y = 0, X = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (D(rows[i]) && !std::isnan(y(rows[i])) && !std::isnan(x(rows[i]))) {
        Y += w[i] * y(rows[i]);
        X += w[i] * x(rows[i]);
      }
    return Y / X;
  };
}

inline double tq(double p, double df) { return boost::math::quantile(boost::math::students_t(df), p); }

// Post-stratifies the full-sample weights and every replicate's weights:
// within post-stratum p (a row's key) the weights are scaled to sum to its
// control total.
inline void poststratify(std::vector<Row> &rows, Replicates &R, std::function<std::string(const Row &)> key,
                         const std::map<std::string, double> &controls) {
  auto adjust = [&](std::vector<double> &w) {
    std::map<std::string, double> sums;
    for (size_t i = 0; i < rows.size(); ++i) sums[key(rows[i])] += w[i];
    for (size_t i = 0; i < rows.size(); ++i) w[i] *= controls.at(key(rows[i])) / sums[key(rows[i])];
  };
  for (auto &w : R.w) adjust(w);
  Weights full = full_weights(rows);
  adjust(full);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].w = full[i];
}

}  // namespace rep_ref
