// Random variates over a stream: beta, gamma, binomial, Poisson, Cauchy,
// discrete table, normal, Tweedie and inverse Gaussian.  Each keeps the
// constants it derived for the last parameters in the stream.
//
// Parameters outside a distribution's domain give the ordinary missing value.
// Every rejection loop is bounded: a stream that can only give unusable
// uniforms (a degenerate state) is reported and the variate is missing.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "rng/rng_internal.h"

using namespace rng;

namespace {

// Turns a stream's uniform numbers into variates of other distributions, by rejection, inversion
// or a normal approximation depending on the parameters. A call checks its parameters, refreshes
// the constants kept in the stream if the parameters changed, and then draws through U, so the
// stream must be initialised first. The normal generator keeps its second value in the stream, and
// the inverse Gaussian shares it; Tweedie is built from the Poisson and gamma variates and
// therefore overwrites their constants. Rejection loops stop after kMaxTries rounds and end in
// give_up.
constexpr long kMaxTries = 1000000;
// About ten times the smallest normal double; binomial terms below it are too small to carry on
// the recurrence.
constexpr double kTiny = 2.2250738585072018e-307;
// One minus 2^-53. A cumulative sum beyond it has no probability left that a double could resolve.
constexpr double kBound = 0.9999999999999999;
constexpr double kTwoM53d = 1.0 / 9007199254740992.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLn4 = 1.3862943611198906;

inline double U(RngStream *s) { return s->uniform(s->state); }

double give_up() {
  report_degenerate_state();
  return ordinary_missing();
}

// One normal by the polar method, sharing the stream's spare.
double normal_one(RngStream *s, bool *ok) {
  // The polar method yields two independent normals at a time, so every second call can be served
  // without drawing.
  if (s->normal_has_spare) {
    s->normal_has_spare = 0;
    return s->normal_spare;
  }
  for (long i = 0; i < kMaxTries; ++i) {
    double x = 2.0 * U(s) - 1.0;
    double y = 2.0 * U(s) - 1.0;
    double q = x * x + y * y;
    // The point must lie inside the unit circle, and q = 0 would break the logarithm and the
    // division. Uniforms 0.75 and 0.25 give x = 0.5, y = -0.5, q = 0.5 and g = 1.665, so 0.833 is
    // returned and -0.833 kept.
    if (q < 1.0 && q > 0.0) {
      double g = std::sqrt(-2.0 * std::log(q) / q);
      s->normal_spare = y * g;
      s->normal_has_spare = 1;
      return x * g;
    }
  }
  *ok = false;
  return 0.0;
}

// Adds up Poisson probabilities from zero until they reach u; p0 must be exp(-mean). With mean 1
// and u = 0.8 the sums run 0.368, 0.736, 0.920, so the result is 2. The two breaks end the search
// when rounding keeps the sum below u.
double poisson_inversion(RngStream *s, double mean, double p0) {
  double u = U(s);
  double k = 0.0, cum = p0, term = p0;
  while (u > cum) {
    double next = term * mean / (k + 1.0);
    if (cum > kBound) break;
    cum += next;
    if (term < kTwoM53d) break;
    k += 1.0;
    term = next;
  }
  return k;
}

}  // namespace

extern "C" {

double variate_beta(double a, double b, RngStream *s) {
  rng_empty_hook();
  if (!(a > 0.0 && b > 0.0 && std::isfinite(a) && std::isfinite(b))) return ordinary_missing();
  double *k = s->beta_k;
  // The slots of beta_k mean different things in each branch below. That works because the branch
  // depends only on a and b, and a change of either refills them.
  bool fresh = !(a == s->beta_a && b == s->beta_b);
  s->beta_a = a;
  s->beta_b = b;
  if (a < 1.0 && b < 1.0) {
    if (fresh) {
      // Splits the unit interval at t = k[0]; k[1] is the chance of proposing from the left part.
      // For a = b = 0.5 both are 0.5.
      k[0] = 1.0 / (std::sqrt(b * (1.0 - b) / (a * (1.0 - a))) + 1.0);
      k[1] = b * k[0] / ((1.0 - k[0]) * a + b * k[0]);
    }
    double t = k[0], p = k[1];
    for (long i = 0; i < kMaxTries; ++i) {
      double u1 = U(s);
      double e = -std::log(U(s));
      if (u1 <= p) {
        double x = t * pow_with_overflow_trap(u1 / p, 1.0 / a);
        // The first test needs no logarithm and implies the second, since log(1 + y) <= y. The
        // right-hand part below uses the same pair of tests.
        if (e >= (1.0 - b) * (t - x) / (1.0 - t) || e >= (1.0 - b) * std::log((1.0 - x) / (1.0 - t))) return x;
      } else {
        double x = 1.0 - (1.0 - t) * pow_with_overflow_trap((1.0 - u1) / (1.0 - p), 1.0 / b);
        if (e >= (1.0 - a) * (x / t - 1.0) || e >= (1.0 - a) * std::log(x / t)) return x;
      }
    }
    return give_up();
  }
  if (a > 1.0 && b > 1.0) {
    if (fresh) {
      k[0] = std::min(a, b);
      k[1] = std::max(a, b);
      k[2] = k[0] + k[1];
      // For a = 2 and b = 3 the sum is 5, so k[3] = sqrt(3 / 7) = 0.655 and k[4] = 2 + 1 / 0.655 =
      // 3.53.
      k[3] = std::sqrt((k[2] - 2.0) / (2.0 * k[0] * k[1] - k[2]));
      k[4] = k[0] + 1.0 / k[3];
    }
    double sm = k[0], l = k[1], alpha = k[2], beta = k[3], gamma = k[4];
    for (long i = 0; i < kMaxTries; ++i) {
      double u1 = U(s), u2 = U(s);
      double v = beta * std::log(u1 / (1.0 - u1));
      double w = sm * exp_with_overflow_trap(v);
      double z = u1 * u1 * u2;
      double r = gamma * v - 1.38629436;
      double q = sm + r - w;
      // The tests run from cheap to exact: 2.60943791 is 1 + ln 5, and log(z) never exceeds 5z - 1
      // - ln 5, so passing the first implies the second. The result is swapped back if a was the
      // larger parameter.
      if (q + 2.60943791 > 5.0 * z || q >= std::log(z) || r + alpha * std::log(alpha / (l + w)) >= std::log(z))
        return a <= b ? w / (l + w) : l / (l + w);
    }
    return give_up();
  }
  if ((a < 1.0 && b > 1.0) || (a > 1.0 && b < 1.0)) {
    if (fresh) {
      k[0] = std::max(a, b);
      k[1] = std::min(a, b);
      k[2] = k[0] + k[1];
      k[3] = 1.0 / k[1];
      k[4] = 1.0 + k[0] - k[1];
      k[5] = k[4] * (0.0138888889 + 0.0416666667 * k[1]) / (k[0] * k[3] - 0.777777778);
      k[6] = 0.25 + (0.5 + 0.25 / k[4]) * k[1];
      // 709.78 is the logarithm of the largest double, so k[7] is the largest v for which k[0] *
      // exp(v) still fits.
      k[7] = 709.782712893384 - std::log(k[0]);
    }
    double l = k[0], sm = k[1], alpha = k[2], beta = k[3];
    for (long i = 0; i < kMaxTries; ++i) {
      double u1 = U(s), u2 = U(s);
      double z;
      bool accept = false;
      // Both halves settle many candidates by comparing with k[5], 0.25 or k[6], without a
      // logarithm; the rest go to the exact test.
      if (u1 < 0.5) {
        double y = u1 * u2;
        z = u1 * y;
        if (0.25 * u2 + z - y >= k[5]) continue;
      } else {
        z = u1 * u1 * u2;
        if (z <= 0.25) accept = true;
        else if (z >= k[6]) continue;
      }
      double v = beta * std::log(u1 / (1.0 - u1));
      double w = v > k[7] ? DBL_MAX : l * exp_with_overflow_trap(v);
      if (!accept) accept = std::log(z) <= alpha * (std::log(alpha / (sm + w)) + v) - 1.38629436;
      if (!accept) continue;
      // A capped w stands for infinity, so the ratio is replaced by its limit, 1 or 0.
      if (a > b) return w == DBL_MAX ? 1.0 : w / (sm + w);
      return w == DBL_MAX ? 0.0 : sm / (sm + w);
    }
    return give_up();
  }
  if (a == 1.0 && b == 1.0) return U(s);
  // With b = 1 the distribution function is x^a, inverted directly: a = 2 and a uniform of 0.25
  // give 0.5. The case a = 1 mirrors this.
  if (b == 1.0) {
    k[0] = 1.0 / a;
    return pow_with_overflow_trap(U(s), k[0]);
  }
  if (a == 1.0) {
    k[1] = 1.0 / b;
    return 1.0 - pow_with_overflow_trap(U(s), k[1]);
  }
  return ordinary_missing();
}

double variate_gamma(double a, RngStream *s) {
  rng_empty_hook();
  // The upper limit lets floor(a) fit the 32-bit gamma_int.
  if (!(a > 0.0 && std::isfinite(a) && a < 2147483647.0)) return ordinary_missing();
  if (!(a == s->gamma_shape)) {
    s->gamma_shape = a;
    s->gamma_inv_sqrt = a > 1.0 ? 1.0 / std::sqrt(2.0 * a - 1.0) : 0.0;
    s->gamma_a_minus_ln4 = a - kLn4;
    s->gamma_sqrt_plus_a = a > 1.0 ? std::sqrt(2.0 * a - 1.0) + a : a;
    s->gamma_int = (int32_t)std::floor(a);
    s->gamma_frac = a - std::floor(a);
    s->gamma_frac_minus_1 = s->gamma_frac - 1.0;
    s->gamma_inv_frac = s->gamma_frac > 0.0 ? 1.0 / s->gamma_frac : 0.0;
    // The chance of proposing below 0.5, where 0.6065 is exp(-0.5). For a = 0.5 it is 0.5 / 0.803
    // = 0.622.
    s->gamma_switch = 0.5 / (0.606530659712633 * s->gamma_frac + 0.5);
  }
  if (a > 1.0) {
    for (long i = 0; i < kMaxTries; ++i) {
      double u1 = U(s), u2 = U(s);
      double v = std::log(u1 / (1.0 - u1)) * s->gamma_inv_sqrt;
      double x = a * exp_with_overflow_trap(v);
      if (std::log(u1 * u1 * u2) <= s->gamma_a_minus_ln4 - x + v * s->gamma_sqrt_plus_a) return x;
    }
    return give_up();
  }
  double g = 0.0;
  // From here a is at most 1. Below 1 the fraction is a itself and this rejection loop gives the
  // result; at exactly 1 it is skipped and the product below yields -log(U), an exponential.
  if (s->gamma_frac != 0.0) {
    long i = 0;
    for (; i < kMaxTries; ++i) {
      double u1 = U(s), u2 = U(s), u3 = U(s);
      double e, h;
      if (u1 > s->gamma_switch) {
        e = 0.5 - std::log(u2);
        h = pow_with_overflow_trap(2.0 * e, s->gamma_frac_minus_1);
      } else {
        e = 0.5 * pow_with_overflow_trap(u2, s->gamma_inv_frac);
        h = exp_with_overflow_trap(-e);
      }
      if (h >= u3) {
        g = e;
        break;
      }
    }
    if (i == kMaxTries) return give_up();
  }
  double product = 1.0;
  for (int32_t j = 0; j < s->gamma_int; ++j) product *= U(s);
  return g - std::log(product);
}

double variate_binomial(int64_t n, double p, RngStream *s) {
  rng_empty_hook();
  if (n < 0 || !(p >= 0.0 && p <= 1.0)) return ordinary_missing();
  double nd = (double)n;
  double q = 1.0 - p;
  // A count too large for 32 bits is stored as a negative marker, so it never matches and its
  // constants are derived on each call.
  bool cached = p == s->binomial_p && n == (int64_t)s->binomial_n;
  if (!cached) {
    s->binomial_p = p;
    s->binomial_n = n <= INT32_MAX ? (int32_t)n : (int32_t)0x80000001u;
    s->binomial_np = nd * p;
    s->binomial_sd = std::sqrt(nd * p * q);
    // Works with the rarer outcome and turns the count round at the end. For n = 10 and p = 0.8, r
    // is 0.2 and p0 = 0.8^10 = 0.107; one failure found returns 9.
    double r = p <= 0.5 ? p : q;
    s->binomial_p0 = exp_with_overflow_trap(nd * std::log(1.0 - r));
    s->binomial_ratio = r / (1.0 - r);
    s->binomial_ratio_n1 = (nd + 1.0) * r / (1.0 - r);
  }
  // With this many expected successes and failures a rounded normal is used; values outside 0..n
  // are drawn again.
  if (n > 300 && nd * p > 5.0 && nd * q > 5.0) {
    for (long i = 0; i < kMaxTries; ++i) {
      double u1 = U(s), u2 = U(s);
      double x = std::floor(0.5 + s->binomial_np + std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2) *
                                                       s->binomial_sd);
      if (x >= 0.0 && x <= nd) return x;
    }
    return give_up();
  }
  if (s->binomial_p0 < kTiny) {
    // The flag limits the message to one until the seed is applied again, even if n or p changes.
    if (!s->binomial_underflow) rng_message(RNG_LEVEL_ERROR, RNG_MSG_BINOMIAL_UNDERFLOW, (long long)n, p);
    s->binomial_underflow = 1;
    return ordinary_missing();
  }
  double u = U(s);
  double k = 0.0, term = s->binomial_p0, cum = term;
  while (u > cum && cum <= kBound && term >= kTiny) {
    k += 1.0;
    // Steps from P(k-1) to P(k). In the example above the first factor is 2.75 - 0.25 = 2.5,
    // giving 0.268.
    term *= s->binomial_ratio_n1 / k - s->binomial_ratio;
    cum += term;
  }
  return p > 0.5 ? nd - k : k;
}

double variate_poisson(double lambda, RngStream *s) {
  rng_empty_hook();
  if (!(lambda >= 0.0 && std::isfinite(lambda))) return ordinary_missing();
  if (!(lambda == s->poisson_lambda)) {
    s->poisson_lambda = lambda;
    s->poisson_bound = kBound;
    double m = std::floor(lambda);
    s->poisson_m = m;
    if (lambda >= 85.0) {
      s->poisson_case = 2;
    } else {
      // Case 1 searches outward from m = floor(lambda), which takes fewer steps than starting at
      // zero; case 0 starts at zero. An integral lambda, 0 included, takes case 1 and needs no
      // remainder.
      s->poisson_case = (lambda >= 8.0 || lambda == m) ? 1 : 0;
      s->poisson_exp_neg = exp_with_overflow_trap(-lambda);
      s->poisson_exp_rest = exp_with_overflow_trap(m - lambda);
      double f = exp_with_overflow_trap(-m), cdf = f;
      for (double k = 1.0; k <= m; k += 1.0) {
        f = f * m / k;
        cdf += f;
      }
      s->poisson_pmf_m = f;
      s->poisson_cdf_m = cdf;
    }
  }
  if (s->poisson_case == 2) {
    double u1 = U(s), u2 = U(s);
    double x = std::floor(0.5 + lambda + std::sqrt(-2.0 * lambda * std::log(u1)) * std::cos(kTwoPi * u2));
    // The normal approximation can fall below zero, so it is cut off there.
    return x > 0.0 ? x : 0.0;
  }
  if (s->poisson_case == 0) return poisson_inversion(s, lambda, s->poisson_exp_neg);
  double m = s->poisson_m;
  double u = U(s);
  double k = m, cdf = s->poisson_cdf_m, prob = s->poisson_pmf_m;
  // For m = 10 the search starts with F = 0.583 and f = 0.125. With u = 0.4 it steps down once, to
  // F = 0.458, and stops at 9 because F(8) = 0.333 is below u.
  if (u <= cdf) {
    while (k > 0.0 && u <= cdf - prob) {
      cdf -= prob;
      prob = prob * k / m;
      k -= 1.0;
    }
  } else {
    while (u > cdf) {
      prob = prob * m / (k + 1.0);
      cdf += prob;
      k += 1.0;
      if (cdf >= s->poisson_bound || prob <= kTwoM53d) break;
    }
  }
  if (lambda == m) return k;
  // A sum of independent Poisson variates is Poisson with the summed mean, so 10.5 is drawn as 10
  // plus 0.5.
  return k + poisson_inversion(s, lambda - m, s->poisson_exp_rest);
}

double variate_cauchy(RngStream *s) {
  rng_empty_hook();
  for (long i = 0; i < kMaxTries; ++i) {
    double u1 = U(s) - 0.5, u2 = U(s) - 0.5;
    // The ratio of the coordinates of a uniform point in a disc is Cauchy distributed; u2 = 0
    // would divide by zero.
    if (u1 * u1 + u2 * u2 <= 0.25 && u2 != 0.0) return u1 / u2;
  }
  return give_up();
}

double variate_table(int64_t n, const double *probabilities, RngStream *s) {
  rng_empty_hook();
  double u = U(s);
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    sum += probabilities[i];
    // Results count from 1. Probabilities 0.2 and 0.5 give 2 for u = 0.6, while u = 0.9 falls into
    // the remaining mass and gives n + 1 = 3.
    if (sum >= u) return (double)(i + 1);
  }
  return (double)(n < 0 ? 1 : n + 1);
}

double variate_normal(RngStream *s) {
  rng_empty_hook();
  bool ok = true;
  if (!s->draw_buffer) {
    double z = normal_one(s, &ok);
    return ok ? z : give_up();
  }
  for (uint64_t i = 0; i < s->draw_count; ++i) {
    double z = normal_one(s, &ok);
    // A failed element is stored as missing, and ok is set again so that the following elements
    // are judged on their own.
    if (!ok) {
      z = give_up();
      ok = true;
    }
    s->draw_buffer[i] = z;
  }
  return 0.0;
}

double variate_tweedie(double p, double mu, double phi, RngStream *s, int32_t *flag) {
  rng_empty_hook();
  if (flag) *flag = 0;
  if (!(p > 1.0 && p < 2.0 && mu > 0.0 && phi > 0.0 && std::isfinite(mu) && std::isfinite(phi)))
    return ordinary_missing();
  // The variate is a sum of a Poisson number of gamma variates. For p = 1.5, mu = 4 and phi = 1,
  // lambda is 2 / 0.5 = 4, and the gamma scale is 0.5 * 2 = 1, so the mean is 4 again.
  double lambda = pow_with_overflow_trap(mu, 2.0 - p) / ((2.0 - p) * phi);
  double n = variate_poisson(lambda, s);
  if (is_missing(n)) return n;
  if (n == 0.0) return 0.0;
  // The n equal gamma terms are drawn as one with n times the shape. This is why n = 0 must return
  // first: a shape of 0 is rejected.
  double g = variate_gamma(n * (2.0 - p) / (p - 1.0), s);
  if (is_missing(g)) return g;
  return g * phi * (p - 1.0) * pow_with_overflow_trap(mu, p - 1.0);
}

double variate_inverse_gaussian(double lambda, double mu, RngStream *s) {
  rng_empty_hook();
  if (!(lambda > 0.0 && mu > 0.0 && std::isfinite(lambda) && std::isfinite(mu))) return ordinary_missing();
  bool ok = true;
  double z = normal_one(s, &ok);
  if (!ok) return give_up();
  double y = z * z;
  double x;
  // For a tiny ratio the general formula subtracts nearly equal numbers and loses its digits;
  // lambda / y is its limit.
  if (lambda / mu < 1e-6) {
    x = lambda / y;
  } else {
    double my = mu * y;
    x = mu + mu / (2.0 * lambda) * (my - std::sqrt(my * (my + 4.0 * lambda)));
  }
  double u = U(s);
  // x is the smaller of two roots whose product is mu * mu. For mu = lambda = 1 and y = 1 it is
  // 0.382, taken with chance 1 / 1.382 = 0.724; otherwise the result is 2.618.
  return u <= mu / (mu + x) ? x : mu * mu / x;
}

}  // extern "C"
