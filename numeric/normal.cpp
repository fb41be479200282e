// Erf and erfc are W. J. Cody's rational Chebyshev approximations (1969),
// with the break points 0.46875 and 4.
#include "numeric/normal.h"

#include <cmath>

#include "frame/kernel_wrappers.h"
#include "frame/missing_values.h"
#include "numeric/exp_pow.h"
#include "numeric/gamma_beta.h"

namespace {

// kA / kB serve erf near 0, kC / kD and kP / kQ serve erfc further out. The last entry of kA, kC
// and kP is the leading coefficient and the one before it the constant term; the loops depend on
// this order.
const double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                      3.20937758913846947e03, 1.85777706184603153e-1};
const double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                      2.84423683343917062e03};
const double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                      2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                      2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
const double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                      1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                      3.43936767414372164e03, 1.23033935480374942e03};
const double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                      1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
const double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                      6.05183413124413191e-2, 2.33520497626869185e-3};
const double kSqrtPiInv = 0.5641895835477563;
const double kRootHalf = 0.7071067811865476;
const double kLnRoot2Pi = 0.9189385332046728;

// Callers must test for kSmall before using the kernel's value, since there it is erf and they
// have to form the complement themselves.
enum ErfRange { kSaturated = 1, kAsymptotic = 2, kMiddle = 3, kSmall = 4 };

// The kernel for y = |argument|: erfc(y) in ranges 1 to 3, erf(y) in range 4.
double erf_kernel(double y, ErfRange *range) {
  if (y > 1003.7843389117924) {
    *range = kSaturated;
    return 0.0;
  }
  if (y > 4.0) {
    *range = kAsymptotic;
    double ysq = y * y;
    // (64 ln 2: a tail below the normal numbers is formed at 2^64 and
    // brought down once, to the digits a subnormal number keeps.)
    const double lift = 44.3614195558365;
    if (-ysq + lift < EXP_UNDERFLOW_LIMIT) return 0.0;
    double w = 1.0 / ysq;
    double xnum = kP[5] * w, xden = w;
    for (int i = 0; i < 4; ++i) {
      xnum = (xnum + kP[i]) * w;
      xden = (xden + kQ[i]) * w;
    }
    // erfc(y) is e^(-y^2) (1 / sqrt(pi) - r) / y, with r a correction that shrinks as w = 1 / y^2
    // does.
    double r = w * (xnum + kP[4]) / (xden + kQ[4]);
    r = (kSqrtPiInv - r) / y;
    if (-ysq < EXP_UNDERFLOW_LIMIT) return ldexp(exp_with_overflow_trap(-ysq + lift) * r, -64);
    return exp_with_overflow_trap(-ysq) * r;
  }
  if (y > 0.46875) {
    *range = kMiddle;
    double xnum = kC[8] * y, xden = y;
    for (int i = 0; i < 7; ++i) {
      xnum = (xnum + kC[i]) * y;
      xden = (xden + kD[i]) * y;
    }
    double r = (xnum + kC[7]) / (xden + kD[7]);
    return exp_with_overflow_trap(-(y * y)) * r;
  }
  *range = kSmall;
  // For tiny y the square adds nothing and could underflow. With 0 in its place the result is y
  // kA[3] / kB[3] = 1.1284 y, the slope 2 / sqrt(pi) of erf at 0.
  double ysq = y > 4.2e-16 ? y * y : 0.0;
  double xnum = kA[4] * ysq, xden = ysq;
  for (int i = 0; i < 3; ++i) {
    xnum = (xnum + kA[i]) * ysq;
    xden = (xden + kB[i]) * ysq;
  }
  return y * (xnum + kA[3]) / (xden + kB[3]);
}

// x / 2: exact for normal numbers, and rounded once where it falls below
// them (a tail of 1e-316 keeps its digits rather than becoming 0).
inline double half(double x) { return ldexp(x, -1); }

}  // namespace

extern "C" {

// Phi(x) = erfc(-x / sqrt(2)) / 2. For negative x beyond the small range erfc is halved directly,
// so a far lower tail keeps its relative precision: x = -1 gives 0.3173 / 2 = 0.1587, while x = 1
// goes through erf, (1 + 0.6827) / 2 = 0.8413.
double normal_cdf(double x) {
  if (std::isnan(x)) return x;
  double a = kRootHalf * x;
  ErfRange range;
  double k = erf_kernel(std::fabs(a), &range);
  if (x > 0) {
    double erf = range == kSmall ? k : 1.0 - k;
    return half(1.0 + erf);
  }
  return range == kSmall ? half(1.0 - k) : half(k);
}

double error_function(double x) {
  ErfRange range;
  double k = erf_kernel(std::fabs(x), &range);
  if (range == kSmall) return x < 0 ? -k : k;
  double r = 1.0 - k;
  return x < 0 ? -r : r;
}

double complementary_error_function(double x) {
  ErfRange range;
  double k = erf_kernel(std::fabs(x), &range);
  // In the small range the kernel's erf is odd, so the sign goes on before the subtraction;
  // elsewhere erfc(-y) = 2 - erfc(y).
  if (range == kSmall) return 1.0 - (x < 0 ? -k : k);
  return x < 0 ? 2.0 - k : k;
}

int32_t mills_ratio(double x, double *ratio) {
  if (x < 5.0) {
    double r = exp_with_overflow_trap(x * x / 2 + kLnRoot2Pi);
    // Below -10 the upper tail differs from 1 by less than 1e-23, so the factor is left out.
    if (x >= -10.0) r *= normal_cdf(-x);
    *ratio = r;
    return 0;
  }
  // Laplace's continued fraction by the forward recurrences.
  const double tol = double_from_bits(0x3CC4000000000002ull);
  // Successive quotients a / b close in on the ratio: x = 5 gives 0.2, then 0.2 / 1.04 = 0.1923,
  // then 0.216 / 1.12 = 0.19286. Large x settles fast because b = 1 / x^2 is small.
  double b = 1.0 / (x * x);
  double a_prev = 0.0, a_cur = 1.0 / x, b_prev = 1.0, b_cur = 1.0;
  double prev = 1.0 / x, m = prev;
  for (int k = 1; k <= 101; ++k) {
    double a_next = a_cur + k * b * a_prev;
    double b_next = b_cur + k * b * b_prev;
    a_prev = a_cur;
    a_cur = a_next;
    b_prev = b_cur;
    b_cur = b_next;
    m = a_cur / b_cur;
    if (std::fabs(m - prev) <= tol * m) {
      *ratio = m;
      return k == 101 ? 1 : 0;
    }
    prev = m;
  }
  *ratio = m;
  return 1;
}

int32_t log_normal_tails(double x, double *log_lower, double *log_upper, double *log_density) {
  *log_density = -0.5 * x * x - kLnRoot2Pi;
  double ax = std::fabs(x), s;
  // s is the logarithm of the smaller tail, the one beyond |x|. From 5 on it is ln R + ln phi,
  // which stays finite where erfc itself would underflow; the larger tail follows as ln(1 - e^s).
  if (ax >= 5.0) {
    double r;
    if (mills_ratio(ax, &r) != 0) return 1;
    s = std::log(r) + *log_density;
  } else {
    ErfRange range;
    double k = erf_kernel(ax * kRootHalf, &range);
    double erfc = range == kSmall ? 1.0 - k : k;
    s = std::log(erfc / 2);
  }
  double other = log_one_plus(-exp_with_overflow_trap(s));
  if (x <= 0) {
    *log_lower = s;
    *log_upper = other;
  } else {
    *log_upper = s;
    *log_lower = other;
  }
  return 0;
}

double normal_quantile(double p) {
  if (std::isnan(p)) return p;
  if (p == 0) return NORMAL_QUANTILE_AT_ZERO;
  if (p == 1) return NORMAL_QUANTILE_AT_ONE;
  if (p < 1e-16) {
    // Newton's method on ln Phi(z) = ln p.
    double L = std::log(p);
    // The start comes from ln Phi(z) being roughly -z^2 / 2 and lies too far out: p = 1e-20 gives
    // -9.60, the root being near -9.26.
    double z = -std::sqrt(-2 * L);
    double tol = 1e-12 * std::fabs(L);
    for (int evaluation = 1; evaluation < 30; ++evaluation) {
      double lo, up, dens;
      if (log_normal_tails(z, &lo, &up, &dens) != 0) return NORMAL_QUANTILE_FAILED;
      // The slope of ln Phi is phi / Phi, so the Newton step is multiplied by Phi / phi = e^(lo -
      // dens), formed from logarithms because both may underflow.
      double next = z - exp_with_overflow_trap(lo - dens) * (lo - L);
      if (std::fabs(lo - L) < tol) return next;
      z = next;
    }
    return NORMAL_QUANTILE_FAILED;
  }
  static const double P[8] = {1.4756646266356057, 3.827787912267809,   3.926527220876258,
                              2.0524292014826053, 0.5906175347671243,  0.09433047102597236,
                              0.007748014532123519, 0.00023850990628812184};
  static const double Q[8] = {1, 2.757985744718407, 3.0193046324086072, 1.6853868285749263, 0.5155497927835685,
                              0.08675117268832777, 0.007472090148248392, 0.00023846672191006805};
  static const double N[9] = {1.3896718225467155e-05, 0.0009933095513250212, 0.021322238814693088,
                              0.1971184884114817,     0.9208235553699621,    2.302486886454419,
                              2.9349133839409465,     1.4756630668977935,    2.2366406817573622e-07};
  static const double D[8] = {1.389640654034189e-05, 0.000977052221781334, 0.020255719894916695,
                              0.1775558927085442,    0.7785719242838022,   1.8195065884540687,
                              2.152916059924272,     1.0};
  // The quantile is worked out for the smaller tail q and signed at the end. The constant
  // subtracted in r is sqrt(2 ln 2), so p = 0.5 gives r = 0 and z = 0.
  double q = p < 1 - p ? p : 1 - p;
  double r = std::sqrt(-2 * std::log(q)) - 1.1774100225154747;
  double z;
  if (q > 0.01) {
    double num = P[7], den = Q[7];
    for (int i = 6; i >= 0; --i) {
      num = num * r + P[i];
      den = den * r + Q[i];
    }
    z = r * num / den;
  } else {
    // In the far tail r is large, and polynomials in u = 1 / r (at most about 0.54 here) stay
    // bounded.
    double u = 1.0 / r;
    double num = N[8], den = D[7];
    for (int i = 7; i >= 0; --i) num = num * u + N[i];
    for (int i = 6; i >= 0; --i) den = den * u + D[i];
    z = r * num / den;
  }
  return p > 0.5 ? z : -z;
}

double inverse_gaussian_cdf(double x, double shape) {
  if (x == 0) return 0.0;
  double s = std::sqrt(x), rl = std::sqrt(shape);
  double first = normal_cdf(rl * (s - 1 / s));
  // s + 1 / s is at least 2, so d^2 is at least 2 shape. Rounding aside, the exponent 2 shape -
  // d^2 is therefore not positive, and for d up to 4 the separate factor e^(2 shape) is at most
  // e^16.
  double d = rl * (s + 1 / s) * kRootHalf;
  double second;
  if (d > 4.0) {
    // e^(2 shape) and e^(-d^2) combined so that neither overflows.
    double e = 2 * shape - d * d;
    if (e < EXP_UNDERFLOW_LIMIT) {
      second = 0.0;
    } else {
      // The same quotient as the asymptotic range of erf_kernel, with e^(2 shape) taken into the
      // exponential; a change to one must be made in the other.
      double w = 1.0 / (d * d);
      double xnum = kP[5] * w, xden = w;
      for (int i = 0; i < 4; ++i) {
        xnum = (xnum + kP[i]) * w;
        xden = (xden + kQ[i]) * w;
      }
      double r = w * (xnum + kP[4]) / (xden + kQ[4]);
      r = (kSqrtPiInv - r) / d;
      second = exp_with_overflow_trap(e) * r / 2;
    }
  } else {
    second = exp_with_overflow_trap(2 * shape) * complementary_error_function(d) / 2;
  }
  return first + second;
}

double normal_interval_probability(double upper, double lower, double width) {
  double a = upper, b = lower, w = width;
  // For close limits the difference of two probabilities would lose its digits. A Taylor series
  // about lower is used, multiplied by the caller's width, which can be more exact than upper -
  // lower formed here.
  if (std::fabs(a - b) < 1e-4) {
    double b2 = b * b;
    double phi = 0.3989422804014327 * exp_with_overflow_trap(-b2 / 2);
    return phi * w *
           (1 + w * (-b / 2 + w * ((b2 - 1) / 6 + w * ((3 - b2) * b / 24 + w * (b2 * b2 - 6 * b2 + 3) / 120))));
  }
  // With both limits positive the upper tails are subtracted: for 10 and 9 both values of Phi
  // round to 1 and would give 0, while the tails give about 1.1e-19.
  if (a > 0 && b > 0) {
    ErfRange r1, r2;
    double kb = erf_kernel(b * kRootHalf, &r1), ka = erf_kernel(a * kRootHalf, &r2);
    double tb = half(r1 == kSmall ? 1.0 - kb : kb), ta = half(r2 == kSmall ? 1.0 - ka : ka);
    return tb - ta;
  }
  return normal_cdf(a) - normal_cdf(b);
}

}  // extern "C"
