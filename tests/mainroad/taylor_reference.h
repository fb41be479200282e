// An independent Taylor-series computation from the textbook formulas
// (stratified, clustered, with finite population corrections), used to check
// the procedure's numbers.
#pragma once

#include <boost/math/distributions/students_t.hpp>

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace taylor_ref {

struct Obs {
  int stratum = 1;
  int psu = 0;     // 0: the observation is its own unit
  double w = 1;
  double y = 0;    // NaN: missing
  int group = 1;
};

struct Result {
  double n = 0, nmiss = 0, sumwgt = 0;
  double mean = NAN, var_mean = NAN, se = NAN;
  double total = NAN, var_total = NAN, sd = NAN;
  double df = NAN, lower = NAN, upper = NAN, deff = NAN;
};

struct Design {
  bool cluster = false;
  bool nomcar = false;
  std::map<int, double> fraction;  // f_h by stratum (absent: 0)
  double overall_fraction = 0;     // for the design effect
  double alpha = 0.05;
};

inline double tq(double p, double df) {
  boost::math::students_t t(df);
  return boost::math::quantile(t, p);
}

// The Taylor estimates of the mean and total of y over the observations.
inline Result estimate(const std::vector<Obs> &data, const Design &d) {
  Result r;
  double W = 0, Y = 0;
  for (const Obs &o : data) {
    if (std::isnan(o.y)) {
      r.nmiss += 1;
      continue;
    }
    r.n += 1;
    W += o.w;
    Y += o.w * o.y;
  }
  r.sumwgt = W;
  r.mean = Y / W;
  r.total = Y;
  // Units per stratum: z for the mean, t for the total.
  std::map<int, std::map<long, std::pair<double, double>>> units;
  for (size_t i = 0; i < data.size(); ++i) {
    const Obs &o = data[i];
    long unit = d.cluster ? o.psu : (long)i;
    bool has = !std::isnan(o.y);
    if (!has && !d.nomcar) continue;
    auto &u = units[o.stratum][unit];
    if (has) {
      u.first += o.w * (o.y - r.mean) / W;
      u.second += o.w * o.y;
    }
  }
  // Without NOMCAR a unit counts only when it holds a value.
  if (!d.nomcar)
    for (auto &[h, us] : units) {
      std::set<long> keep;
      for (size_t i = 0; i < data.size(); ++i)
        if (data[i].stratum == h && !std::isnan(data[i].y)) keep.insert(d.cluster ? data[i].psu : (long)i);
      for (auto it = us.begin(); it != us.end();) it = keep.count(it->first) ? std::next(it) : us.erase(it);
    }
  double vm = 0, vt = 0, nunits = 0, nstrata = 0;
  for (auto &[h, us] : units) {
    double n = (double)us.size();
    if (n == 0) continue;
    nunits += n;
    nstrata += 1;
    if (n < 2) continue;
    double zb = 0, tb = 0;
    for (auto &[k, v] : us) {
      zb += v.first / n;
      tb += v.second / n;
    }
    double sz = 0, st = 0;
    for (auto &[k, v] : us) {
      sz += (v.first - zb) * (v.first - zb);
      st += (v.second - tb) * (v.second - tb);
    }
    double f = d.fraction.count(h) ? d.fraction.at(h) : 0;
    vm += (1 - f) * n / (n - 1) * sz;
    vt += (1 - f) * n / (n - 1) * st;
  }
  r.var_mean = vm;
  r.var_total = vt;
  r.se = std::sqrt(vm);
  r.sd = std::sqrt(vt);
  r.df = nunits - nstrata;
  double q = tq(1 - d.alpha / 2, r.df);
  r.lower = r.mean - q * r.se;
  r.upper = r.mean + q * r.se;
  // Design effect: against simple random sampling of the same size.
  double css = 0;
  for (const Obs &o : data)
    if (!std::isnan(o.y)) css += o.w * (o.y - r.mean) * (o.y - r.mean);
  double srs = css / (r.n - 1) / W;
  r.deff = vm / (srs * (1 - d.overall_fraction));
  return r;
}

// The proportion of level `level` of a categorical value (NaN: missing).
// With missing_level the missing values form a level of their own
// (level = NaN selects it).
inline Result proportion(const std::vector<Obs> &data, const Design &d, double level, bool missing_level) {
  std::vector<Obs> ind;
  for (const Obs &o : data) {
    Obs x = o;
    bool miss = std::isnan(o.y);
    if (miss && !missing_level) {
      x.y = NAN;
    } else {
      bool is = std::isnan(level) ? miss : (!miss && o.y == level);
      x.y = is ? 1 : 0;
    }
    ind.push_back(x);
  }
  Result r = estimate(ind, d);
  double n = r.n;
  double p = r.mean;
  r.deff = r.var_mean / (p * (1 - p) / (n - 1) * (1 - d.overall_fraction));
  // Limits of a proportion stay within [0, 1].
  r.lower = std::max(0.0, r.lower);
  r.upper = std::min(1.0, r.upper);
  return r;
}

}  // namespace taylor_ref
