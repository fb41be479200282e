// Independent Taylor computations for domains and ratios, from the textbook
// formulas: a domain estimate is the estimate of y * I(domain) over the full
// design (units outside the domain are units with zero values); a ratio
// R = Y / X has the linearized values w (y - R x) / X.
#pragma once

#include <boost/math/distributions/students_t.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace domain_ref {

struct Row {
  int by = 1;
  int st = 1;
  int psu = 0;
  double w = 1;
  double y = NAN;
  double x = NAN;
  std::string g;     // categorical analysis variable ("" missing)
  std::string sex;   // domain variables
  int reg = 0;
};

// The rows as a data set of columns st, psu, w, y and d (the domain
// variable, sex), to the last digit.
inline std::string level_csv(const std::vector<Row> &rows) {
  std::ostringstream s;
  s.precision(17);
  s << "st,psu,w,y,d\n";
  for (const Row &r : rows) s << r.st << "," << r.psu << "," << r.w << "," << r.y << "," << r.sex << "\n";
  return s.str();
}

struct Est {
  double n = 0;            // observations with a value in the domain
  double mean = NAN, se = NAN, total = NAN, sd = NAN, df = NAN, lower = NAN, upper = NAN;
};

struct Design {
  bool cluster = true;
  bool strata = true;
  double alpha = 0.05;
};

inline double tq(double p, double df) { return boost::math::quantile(boost::math::students_t(df), p); }

using Pred = std::function<bool(const Row &)>;
using Val = std::function<double(const Row &)>;  // NaN: missing

// Stratified variance of unit sums: sum over strata of n/(n-1) sum (z - zbar)^2.
inline double stratified_variance(const std::map<int, std::map<long, double>> &units) {
  double v = 0;
  for (auto &[h, us] : units) {
    double n = (double)us.size();
    if (n < 2) continue;
    double zb = 0;
    for (auto &[k, z] : us) zb += z / n;
    double ss = 0;
    for (auto &[k, z] : us) ss += (z - zb) * (z - zb);
    v += n / (n - 1) * ss;
  }
  return v;
}

inline long unit_of(const Row &r, size_t i, const Design &d) { return d.cluster ? r.psu : (long)i; }
inline int stratum_of(const Row &r, const Design &d) { return d.strata ? r.st : 1; }

// The units of a domain's variance: every PSU (every observation without
// clusters) except those made up only of rows of the domain without a value.
inline std::set<std::pair<int, long>> dropped_units(const std::vector<Row> &rows, const Pred &D, const Val &v,
                                                    const Design &d) {
  std::map<std::pair<int, long>, bool> all_missing_in_domain;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    auto key = std::make_pair(stratum_of(r, d), unit_of(r, i, d));
    const bool m = D(r) && std::isnan(v(r));
    auto it = all_missing_in_domain.find(key);
    if (it == all_missing_in_domain.end())
      all_missing_in_domain[key] = m;
    else
      it->second = it->second && m;
  }
  std::set<std::pair<int, long>> out;
  for (auto &[k, m] : all_missing_in_domain)
    if (m) out.insert(k);
  return out;
}

// The mean and total of value v within domain D.  Units: those of
// dropped_units; DF: the whole sample's, units holding a value less the
// strata that hold them.
inline Est domain_estimate(const std::vector<Row> &rows, const Pred &D, const Val &v, const Design &d) {
  Est e;
  double W = 0, Y = 0;
  for (const Row &r : rows)
    if (D(r) && !std::isnan(v(r))) {
      e.n += 1;
      W += r.w;
      Y += r.w * v(r);
    }
  e.mean = Y / W;
  e.total = Y;
  std::map<int, std::map<long, double>> zm, zt;
  std::set<std::pair<int, long>> df_units;
  std::set<int> strata;
  const auto dropped = dropped_units(rows, D, v, d);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    int h = stratum_of(r, d);
    long u = unit_of(r, i, d);
    bool in = D(r), has = !std::isnan(v(r));
    if (has) df_units.insert({h, u}), strata.insert(h);
    if (dropped.count({h, u})) continue;
    zm[h][u] += in && has ? r.w * (v(r) - e.mean) / W : 0;
    zt[h][u] += in && has ? r.w * v(r) : 0;
  }
  e.se = std::sqrt(stratified_variance(zm));
  e.sd = std::sqrt(stratified_variance(zt));
  e.df = (double)df_units.size() - (double)strata.size();
  double q = tq(1 - d.alpha / 2, e.df);
  e.lower = e.mean - q * e.se;
  e.upper = e.mean + q * e.se;
  return e;
}

// The covariance of the means of domains A and B over the units of the
// domain variances (dropped_units of the union of A and B).  Per unit the linearized value z = sum over its rows in the domain
// of w (v - mean) / W; per stratum n/(n-1) (1 - f) sum (z_a - zbar_a)(z_b -
// zbar_b), added over strata.  Cov(A, A) is the variance of A's mean.
inline double domain_covariance(const std::vector<Row> &rows, const Pred &A, const Pred &B, const Val &v,
                                const Design &d, const std::map<int, double> &fractions = {}) {
  auto mean_of = [&](const Pred &D, double *W) {
    double Y = 0;
    *W = 0;
    for (const Row &r : rows)
      if (D(r) && !std::isnan(v(r))) {
        *W += r.w;
        Y += r.w * v(r);
      }
    return Y / *W;
  };
  double Wa, Wb;
  const double ma = mean_of(A, &Wa), mb = mean_of(B, &Wb);
  std::map<int, std::map<long, std::pair<double, double>>> z;
  const auto dropped = dropped_units(rows, [&](const Row &r) { return A(r) || B(r); }, v, d);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const bool has = !std::isnan(v(r));
    if (dropped.count({stratum_of(r, d), unit_of(r, i, d)})) continue;
    auto &u = z[stratum_of(r, d)][unit_of(r, i, d)];
    if (has && A(r)) u.first += r.w * (v(r) - ma) / Wa;
    if (has && B(r)) u.second += r.w * (v(r) - mb) / Wb;
  }
  double c = 0;
  for (auto &[h, us] : z) {
    const double n = (double)us.size();
    if (n < 2) continue;
    double za = 0, zb = 0;
    for (auto &[k, p] : us) {
      za += p.first / n;
      zb += p.second / n;
    }
    double s = 0;
    for (auto &[k, p] : us) s += (p.first - za) * (p.second - zb);
    auto f = fractions.find(h);
    c += n / (n - 1) * (1 - (f == fractions.end() ? 0.0 : f->second)) * s;
  }
  return c;
}

struct RatioEst {
  double n = 0, ratio = NAN, se = NAN, df = NAN, lower = NAN, upper = NAN;
};

// R = sum w y / sum w x over the rows where both are present.
inline RatioEst ratio_estimate(const std::vector<Row> &rows, const Val &y, const Val &x, const Design &d) {
  RatioEst e;
  double Y = 0, X = 0;
  for (const Row &r : rows)
    if (!std::isnan(y(r)) && !std::isnan(x(r))) {
      e.n += 1;
      Y += r.w * y(r);
      X += r.w * x(r);
    }
  e.ratio = Y / X;
  std::map<int, std::map<long, double>> z;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    if (std::isnan(y(r)) || std::isnan(x(r))) continue;
    z[stratum_of(r, d)][unit_of(r, i, d)] += r.w * (y(r) - e.ratio * x(r)) / X;
  }
  double units = 0;
  for (auto &[h, us] : z) units += (double)us.size();
  e.se = std::sqrt(stratified_variance(z));
  e.df = units - (double)z.size();
  double q = tq(1 - d.alpha / 2, e.df);
  e.lower = e.ratio - q * e.se;
  e.upper = e.ratio + q * e.se;
  return e;
}

// Under NOMCAR every observation is a unit of the ratio: one without a
// value of y or x enters with the linearized value 0.
inline RatioEst ratio_estimate_nomcar(const std::vector<Row> &rows, const Val &y, const Val &x, const Design &d) {
  RatioEst e = ratio_estimate(rows, y, x, d);
  double Y = 0, X = 0;
  for (const Row &r : rows)
    if (!std::isnan(y(r)) && !std::isnan(x(r))) {
      Y += r.w * y(r);
      X += r.w * x(r);
    }
  std::map<int, std::map<long, double>> z;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const bool both = !std::isnan(y(r)) && !std::isnan(x(r));
    z[stratum_of(r, d)][unit_of(r, i, d)] += both ? r.w * (y(r) - e.ratio * x(r)) / X : 0;
  }
  double units = 0;
  for (auto &[h, us] : z) units += (double)us.size();
  e.se = std::sqrt(stratified_variance(z));
  e.df = units - (double)z.size();
  double q = tq(1 - d.alpha / 2, e.df);
  e.lower = e.ratio - q * e.se;
  e.upper = e.ratio + q * e.se;
  return e;
}

// The ratio R = Y / X of the rows of domain D where both values are present.
// Its units are those of the ratio over the whole sample (every unit holding
// a row with both values); a unit's linearized value is the sum over its
// rows in D of w (y - R x) / X, and 0 for a unit outside D.  DF: those units
// less the strata that hold them, as for the whole sample's ratio.
inline RatioEst domain_ratio_estimate(const std::vector<Row> &rows, const Pred &D, const Val &y, const Val &x,
                                      const Design &d) {
  RatioEst e;
  double Y = 0, X = 0;
  for (const Row &r : rows)
    if (D(r) && !std::isnan(y(r)) && !std::isnan(x(r))) {
      e.n += 1;
      Y += r.w * y(r);
      X += r.w * x(r);
    }
  e.ratio = Y / X;
  std::map<int, std::map<long, double>> z;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    if (std::isnan(y(r)) || std::isnan(x(r))) continue;
    z[stratum_of(r, d)][unit_of(r, i, d)] += D(r) ? r.w * (y(r) - e.ratio * x(r)) / X : 0;
  }
  double units = 0;
  for (auto &[h, us] : z) units += (double)us.size();
  e.se = std::sqrt(stratified_variance(z));
  e.df = units - (double)z.size();
  double q = tq(1 - d.alpha / 2, e.df);
  e.lower = e.ratio - q * e.se;
  e.upper = e.ratio + q * e.se;
  return e;
}

}  // namespace domain_ref
