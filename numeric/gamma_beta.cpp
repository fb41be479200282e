/*
 * Evaluates ln Gamma, ln B, the incomplete beta function, its inverse and the multivariate ln
 * Gamma. The density is formed in logarithms through log_beta, and beta_fraction supplies the
 * factor P that makes a tail equal to w times density times P. The quantile search inverts that
 * value and density pair, using the density as its slope. No state is kept between calls.
 */
#include "numeric/gamma_beta.h"
#include "numeric/beta_fraction.h"

#include <cfloat>
#include <cmath>

#include "frame/kernel_wrappers.h"
#include "frame/missing_values.h"
#include "numeric/exp_pow.h"
#include "numeric/normal.h"

namespace {

const double kLnRoot2Pi = 0.9189385332046728;
const double kHalfUlpFuzz = 1.110223024625157e-16;  // two units above 2^-53
const double kLn2Times64 = 44.3614195558365;           // 64 ln 2, for tails formed at 2^64

// The Bernoulli-number series of Stirling's formula divided by x.
double stirling_series(double x) {
  double z = 1.0 / (x * x);
  double s = 0.08333333333333333 +
             z * (-0.002777777777777778 +
                  z * (0.0007936507936507937 +
                       z * (-0.0005952380952380953 + z * (0.0008417508417508417 + z * -0.0019175269175269176))));
  return (1.0 / x) * s;
}

double horner(const double *c, int degree, double u) {
  double r = c[degree];
  for (int i = degree - 1; i >= 0; --i) r = r * u + c[i];
  return r;
}

}  // namespace

// The continued fraction of the incomplete beta function at w with shapes
// (A, v); a first shape below 1 is raised by one and corrected.  tol: 2^-50
// plus two units in beta_cdf.
bool beta_fraction(double w, double A, double v, double tol, double *P) {
  double m = v - 1;
  double A1 = A < 1 ? A + 1 : A;
  double y = (1 - w) / w;
  double T2 = 2 * y, D = A1 + v, F = A1 * T2, G = D, I = D, J = A1 - v, H = -m * A1, M = y * A1 * (1 + A1);
  double K = 1, L = 1, S = 0, N = 1, E = 1, O = 0;
  bool converged = false;
  for (int k = 1; k <= BETA_FRACTION_PASSES; ++k) {
    // E and O hold the newest and the previous convergent; starting them at 1 and 0 keeps a small
    // tolerance from being met before the first pass.
    if (tol * E > std::fabs(E - O)) {
      converged = true;
      break;
    }
    double alpha = H / M;
    double Q = M + F + T2;
    double R = I / Q;
    K = K * alpha + L;
    L = L * R + K;
    F = F + 2 * T2;
    Q = Q + F;
    S = N + alpha * S;
    N = S + R * N;
    double next;
    if (L == 0) {
      next = DBL_MAX;
    } else {
      int32_t ex;
      double mant = split_exponent(L, &ex);
      // K, S, N and L enter the recurrences linearly, so scaling all four by one power of two
      // keeps them in range and leaves N / L unchanged.
      if (ex > 354 || ex < -354) {
        K = scale_by_power_of_two(K, -ex);
        S = scale_by_power_of_two(S, -ex);
        N = scale_by_power_of_two(N, -ex);
        L = mant;
      }
      next = N / L;
    }
    G = G + 2;
    J = J + 2;
    H = H + J;
    I = I + G;
    M = Q;
    O = E;
    E = next;
  }
  // P is the tail divided by w times the density. For A below 1 it rests on I_w(A, v) = w^A
  // (1-w)^v / (A B(A, v)) + I_w(A+1, v); there D - 1 is A + v and A1 - 1 is A, which refers the
  // raised shape back to the caller's density.
  if (!converged) return false;
  *P = A >= 1 ? E / A1 : (1 - w + (D - 1) * w * E / A1) / (A1 - 1);
  return true;
}

extern "C" {

double log_gamma(double x) {
  if (!(x > double_from_bits(0x0010000000000001ull))) return LOG_GAMMA_INVALID;
  // The largest double below 1 lies 2^-53 away, just inside this bound, so an argument one
  // rounding off 1 still gives an exact zero.
  if (std::fabs(x - 1) < kHalfUlpFuzz || std::fabs(x - 2) < kHalfUlpFuzz) return 0.0;
  if (x >= 15) return kLnRoot2Pi - x + (x - 0.5) * std::log(x) + stirling_series(x);
  double f = 1.0, y = x;
  // Gamma(x) = f Gamma(y) with y brought into [1, 2]. For x = 3.5 the second loop gives y = 1.5
  // and f = 2.5 * 1.5 = 3.75, and the half-integer shortcut returns ln 3.75 + ln Gamma(1.5) =
  // 1.2010.
  while (y < 1) {
    f = f / y;
    y = y + 1;
  }
  while (y > 2) {
    y = y - 1;
    f = f * y;
  }
  if (std::fabs(x - 0.5 - std::trunc(x)) < kHalfUlpFuzz) return std::log(f) - 0.12078223763524522;
  static const double P1[7] = {-0.5772156649015329, -0.8017986934675778, 0.2079812846119617, 0.7494577256954738,
                               0.36252537533106266, 0.05692342633165193, 0.002126546376940967};
  static const double Q1[7] = {1, 2.8139668163177345, 2.9550965510668346, 1.4276752135116328,
                               0.31469269123782706, 0.026724016735058816, 0.0005124543681927987};
  static const double P2[7] = {0.42278433509846713, 0.9712118746069075,   0.8058203645027399,
                               0.3098673634213962,  0.05678875296955259,  0.004410493669232917,
                               9.627912858833401e-05};
  static const double Q2[7] = {1, 1.5344580849517535, 0.8949255863507323, 0.24611091348667924,
                               0.03194668377437606, 0.0016767266689027731, 2.1326962979603636e-05};
  double r;
  if (y < 1.5) {
    // Factoring out u, the distance from the zero of ln Gamma at 1 (at 2 in the other branch),
    // keeps relative accuracy as the result nears 0.
    double u = y - 1;
    r = u * horner(P1, 6, u) / horner(Q1, 6, u);
  } else {
    double u = y - 2;
    r = u * horner(P2, 6, u) / horner(Q2, 6, u);
  }
  return std::log(f) + r;
}

double stirling_correction(double x) { return stirling_series(x); }

double log_one_plus(double x) {
  if (std::fabs(x) > 1.0 / 32) return std::log(1 + x);
  // With s = 2x / (2 + x), ln(1 + x) is s + s^3 / 12 + ..., so 1 + x is not formed and a tiny x
  // keeps its digits.
  double s = x / (1 + x / 2);
  double s2 = s * s;
  return s + s2 * s * (0.08333333333333427 - 0.0023812878804825234 * s2) / (1 - 0.178575454351365 * s2);
}

double log_beta(double a, double b) {
  if (a <= 0 || b <= 0) return LOG_BETA_INVALID;
  double lo = a < b ? a : b, hi = a < b ? b : a;
  if (hi < 15) return log_gamma(hi) + log_gamma(lo) - log_gamma(hi + lo);
  // Stirling's formula for hi and hi + lo with the large terms cancelled on paper; subtracting two
  // log_gamma values of a large argument would lose the digits of their small difference.
  return (hi - 0.5 + lo) * log_one_plus(-lo / (hi + lo)) + lo - lo * std::log(hi) + log_gamma(lo) +
         stirling_correction(hi) - stirling_correction(hi + lo);
}

}  // extern "C"

namespace {

// I_x(a, b); y is 1 - x, formed exactly by the caller when `exact_y`, and
// then the logarithms and the complement are taken of the smaller of x and
// y, so that an x near 1 loses no digits to its rounding (with a large
// shape the density x^(a-1) turns one ulp of x into a relative error of a
// ulps).  Without `exact_y`, y is not read: the forms of beta_cdf.
int32_t beta_cdf_of(double x, double y, bool exact_y, double a, double b, double *value, double *density) {
  if (a > 2147483647.0 || b > 2147483647.0) return 1;
  if (!(x >= 0 && x <= 1 && a > 0 && b > 0) || (exact_y && !(y >= 0 && y <= 1))) {
    *value = -1;
    *density = 0;
    return -1;
  }
  if (x == 0 || x == 1) {
    *value = x;
    *density = 0;
    return 0;
  }
  const bool near_one = exact_y && x > 0.5;
  const double log_x = near_one ? log_one_plus(-y) : std::log(x);
  const double log_y = near_one ? std::log(y) : log_one_plus(-x);
  const double one_less_x = exact_y ? y : 1 - x;
  double f = (a - 1) * log_x + (b - 1) * log_y - log_beta(a, b);
  double t = std::sqrt(a * b / (a + b + 1));
  // Picks the side on which the fraction converges well: the complement is used from two standard
  // deviations above the mean, or past (a + 3) / (a + b + 6). For a = 2, b = 3, x = 0.5 the second
  // test reads 5.5 > 5, so w = 0.5, A = 3, v = 2 and the result is 1 - tail.
  bool complement = x * (a + b) > a + 2 * t || 6 * x + x * (a + b) > 3 + a;
  double w = complement ? one_less_x : x, A = complement ? b : a, v = complement ? a : b;
  if (f < EXP_UNDERFLOW_LIMIT) {
    *density = 0;
    *value = x > a / (a + b) ? 1.0 : 0.0;
    // A lower tail below the normal numbers (a p-value of 2e-313): formed at
    // 2^64 and brought down once, to the digits a subnormal number keeps.
    double P;
    if (!complement && f + kLn2Times64 >= EXP_UNDERFLOW_LIMIT &&
        beta_fraction(w, A, v, double_from_bits(0x3CD0000000000002ull), &P) && P > 0)
      *value = std::ldexp(exp_with_overflow_trap(f + kLn2Times64) * (w * P), -64);
    return 0;
  }
  double e = exp_with_overflow_trap(f);
  double P;
  bool converged = beta_fraction(w, A, v, double_from_bits(0x3CD0000000000002ull), &P);
  double result;
  if (converged) {
    double tail = w * e * P;
    result = complement ? 1 - tail : tail;
  } else if ((a > 5000 && b > 100) || (b > 5000 && a > 100)) {
    // Paulson's normal approximation for large shapes.
    const double ninth = 0.1111111111111111;
    double u = std::cbrt(b * x / (a * one_less_x));
    double z = ((1 - ninth / b) * u - (1 - ninth / a)) / std::sqrt(ninth / a + u * u * ninth / b);
    result = normal_cdf(z);
  } else {
    *value = -1;
    *density = 0;
    return -1;
  }
  *value = result < 0 ? 0.0 : result > 1 ? 1.0 : result;
  *density = e;
  return 0;
}

}  // namespace

extern "C" {

int32_t beta_cdf(double x, double a, double b, double *value, double *density) {
  return beta_cdf_of(x, 0, false, a, b, value, density);
}

int32_t beta_cdf_pair(double x, double y, double a, double b, double *value, double *density) {
  return beta_cdf_of(x, y, true, a, b, value, density);
}

int32_t beta_quantile(double p, double a, double b, double *x) {
  int evaluations;
  return beta_quantile_counted(p, a, b, x, &evaluations);
}

}  // extern "C"

int beta_quantile_counted(double p, double a, double b, double *x, int *evaluations) {
  *evaluations = 0;
  if (p == 0 || p == 1) {
    *x = p;
    return 0;
  }
  bool swapped = p > 0.5;
  // I_x(a, b) = 1 - I_(1-x)(b, a), so the search works on the smaller tail and its tolerance is
  // relative to that tail; the answer is turned back on return.
  if (swapped) {
    double t = a;
    a = b;
    b = t;
    p = 1 - p;
  }
  double s = std::sqrt(-2 * std::log(p));
  double y = s - (2.30753 + 0.27061 * s) / (1 + (0.99229 + 0.04481 * s) * s);
  double xc;
  bool halley = a > 1 && b > 1;
  if (halley) {
    double h = 1 / (2 * b - 1), l = 1 / (2 * a - 1), m = 2 / (h + l), lambda = (y * y - 3) / 6;
    double w = y * std::sqrt(lambda + m) / m - (h - l) * (0.8333 + lambda - 0.6666 / m);
    xc = a / (a + b * exp_with_overflow_trap(2 * w));
  } else {
    xc = a / (a + b) - y * std::sqrt(a * b / ((a + b) * (a + b + 1)));
    // Near zero I_x grows like x^a, so p^(1/a) replaces a normal start that came out negative or
    // too close to 0.
    if (xc < 1e-9) xc = exp_with_overflow_trap(std::log(p) / a);
  }
  *x = -1;
  for (int evaluation = 1; evaluation <= 30; ++evaluation) {
    double I, d;
    *evaluations = evaluation;
    if (beta_cdf(xc, a, b, &I, &d) != 0) return 1;
    double diff = I - p;
    double next;
    // With next to no slope a Newton step is useless; the clamp below turns this 0 or 1 into a
    // move halfway to that end.
    if (d < double_from_bits(0x00C3880000000001ull)) {
      next = I > p ? 0.0 : 1.0;
    } else {
      // Halley's correction uses the logarithmic slope of the density, (a-1)/x - (b-1)/(1-x).
      double step = halley ? diff / (d + ((a - 1) / xc - (b - 1) / (1 - xc)) * 0.5 * (-diff)) : diff / d;
      next = xc - step;
    }
    if (next >= 1) next = (xc + 1) / 2;
    else if (next <= 0) next = xc / 2;
    // The test judges xc, but next is returned, one step further on. For p = 0.975 the swapped p
    // is 0.025 and the tolerance 2.5e-9.
    if (std::fabs(diff) < 1e-7 * p) {
      *x = swapped ? 1 - next : next;
      return 0;
    }
    xc = next;
  }
  return 1;
}

extern "C" {

int32_t log_multivariate_gamma(double x, int32_t d, double *result) {
  double xp = x - (d - 1) / 2.0;
  double g1, g2 = 0, r;
  if (xp <= 0 || d <= 0) goto fail;
  g1 = log_gamma(xp);
  if (g1 == LOG_GAMMA_INVALID) goto fail;
  // The constant is ln(pi) / 4, from the factor pi^(d(d-1)/4).
  r = 0.28618247146235004 * d * (d - 1) + g1;
  if (d > 1) {
    g2 = log_gamma(xp + 0.5);
    if (g2 == LOG_GAMMA_INVALID) goto fail;
    r = r + g2;
    // The remaining terms alternate between the chains of g1 and g2.
    double prev[2] = {g1, g2};
    double base = xp;
    // Term j is ln Gamma(xp + j/2), one whole unit above term j - 2 of its chain. For d = 4, j = 2
    // adds ln(xp) to g1 and j = 3 adds ln(xp + 0.5) to g2.
    for (int32_t j = 2; j < d; ++j) {
      int chain = j & 1;
      double arg = base + (j - 2) * 0.5;  // Gamma(arg + 1) = arg Gamma(arg)
      prev[chain] = std::log(arg) + prev[chain];
      r = r + prev[chain];
    }
  }
  *result = r;
  return 0;
fail:
  *result = missing_std();
  return 1;
}

}  // extern "C"
