/*
 * Provides the exponential, e^x - 1 and two forms of x^y built on argument reduction and direct
 * work on the bits of doubles. pow_with_overflow_trap reports range and domain errors by raising
 * host exceptions, and splits its work between repeated squaring for integral exponents and
 * pow_fraction for the others. power_with_status instead screens its arguments and the size of the
 * result first, reports trouble through a status code with a missing value, and passes on only
 * what remains. Since a host handler may let execution continue, each raise is followed by a
 * defined path.
 */
#include "numeric/exp_pow.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "frame/kernel_wrappers.h"
#include "frame/missing_values.h"
#include "host/host_api.h"

// The platform exceptions of this file go to the host with
// host_raise_exception: the host ends the step with an error unless a handler
// lets execution continue.  The processor's floating-point exceptions stay
// masked, so no floating-point signal can reach the process.

extern "C" {

double exp_with_overflow_trap(double x) {
  if (std::isnan(x)) return x;
  if (x > double_from_bits(0x40862E42FEFA3A24ull)) {  // 709.78271289339
    // The bound below keeps n + 1 within int32_t if execution resumes; infinity also leaves there.
    host_raise_exception(EXCEPTION_FLT_OVERFLOW, 0);
    // Execution continues only when the host's handler lets it.
    if (x * 1.4426950408889634 >= 2147483646.0) return HUGE_VAL;
  }
  if (x < EXP_UNDERFLOW_LIMIT) return 0.0;
  if (std::fabs(x) < double_from_bits(0x3BDFFFFFAA96DD5Bull)) return 1.0;  // 2.710505e-20
  // Reduce to x = n ln 2 + g with n the nearest integer, so |g| is at most about 0.35. For x = 10,
  // 14.43 + 0.5 truncates to n = 14 and g = 0.296.
  int32_t n = (int32_t)(std::fabs(x) * 1.4426950408889634 + 0.5);
  if (x < 0) n = -n;
  double g = x + (double)n * -0.6931471805599453;
  double z = g * g;
  double gp = g * ((1.6520330026827912e-05 * z + 0.006943600015117929) * z + 0.25);
  double q = (0.0004958628849054413 * z + 0.05555386669690012) * z + 0.5;
  // r is half of e^g, hence the n + 1 in the scaling: for x = 10, 0.6722 times 2^15 is 22026.
  double r = 0.5 + gp / (q - gp);
  return scale_by_power_of_two(r, n + 1);
}

double exp_minus_one(double x) {
  // Near zero the subtraction would cancel the leading digits: at x = 1e-20 the exponential is
  // exactly 1 and the difference 0, while the series returns x.
  if (std::fabs(x) > 0.01) return exp_with_overflow_trap(x) - 1.0;
  return x * (1 + x / 2 * (1 + x / 3 * (1 + x / 4 * (1 + x / 5 * (1 + x / 6)))));
}

namespace {

inline int32_t high_word(double x) { return (int32_t)(double_bits(x) >> 32); }
inline uint32_t low_word(double x) { return (uint32_t)double_bits(x); }
// Called with lo = 0, this cuts a double to its leading 21 significant bits, so the product of two
// such values is exact.
inline double with_low_word(double x, uint32_t lo) {
  return double_from_bits((double_bits(x) & 0xFFFFFFFF00000000ull) | lo);
}
inline double with_high_word(double x, uint32_t hi) {
  return double_from_bits((double_bits(x) & 0xFFFFFFFFull) | ((uint64_t)hi << 32));
}

// Reference points for the reduced argument; dp_h + dp_l is log2 of bp[k], split into a short
// leading part and a remainder.
const double bp[] = {1.0, 1.5};
const double dp_h[] = {0.0, 5.84962487220764160156e-01};
const double dp_l[] = {0.0, 1.35003920212974897128e-08};
const double two53 = 9007199254740992.0;
const double L1 = 5.99999999999994648725e-01, L2 = 4.28571428578550184252e-01, L3 = 3.33333329818377432918e-01,
             L4 = 2.72728123808534006489e-01, L5 = 2.30660745775561754067e-01, L6 = 2.06975017800338417784e-01;
const double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03, P3 = 6.61375632143793436117e-05,
             P4 = -1.65339022054652515390e-06, P5 = 4.13813679705723846039e-08;
const double lg2 = 6.93147180559945286227e-01;  // 0.6931471805599453
const double ovt = 8.0085662595372944372e-17;
const double cp = 9.61796693925975554329e-01, cp_h = 9.61796700954437255859e-01,
             cp_l = -7.02846165095275826516e-09;

// x^y for x > 0 finite or +infinity and y not integral with |y| < 2^31: the
// freely distributable pow algorithm (log2 x in extra precision, then 2 to
// the y log2 x).  The final step multiplies both halves of the fraction by
// the one constant ln 2 and drops the correction of its addition; overflow
// gives the standard missing value, underflow +0.
double pow_fraction(double x, double y) {
  int32_t hx = high_word(x), hy = high_word(y);
  uint32_t lx = low_word(x), ly = low_word(y);
  int32_t ix = hx & 0x7fffffff;
  if (ly == 0 && hy == 0x3fe00000) return std::sqrt(x);  // y = 0.5
  if (hx == 0x3ff00000 && lx == 0) return 1.0;           // x = 1
  if (lx == 0 && ix == 0x7ff00000) return hy < 0 ? 1.0 / x : x;  // x = +infinity
  double ax = std::fabs(x);
  double t1, t2;
  {
    double ss, s2, s_h, s_l, t_h, t_l, u, v, r, p_h, p_l, z_h, z_l, t;
    int32_t n = 0, j, k;
    // Subnormals have no implicit leading bit; scaling by 2^53 normalizes them and n takes the 53
    // back.
    if (ix < 0x00100000) {
      ax *= two53;
      n -= 53;
      ix = high_word(ax);
    }
    n += (ix >> 20) - 0x3ff;
    j = ix & 0x000fffff;
    ix = j | 0x3ff00000;
    // Choose the reference point nearest the significand: 1 up to about 1.2247, 1.5 up to about
    // 1.732, and beyond that halve it and use 1. So 10 = 1.25 * 2^3 takes 1.5 with n = 3, and 3.6
    // = 1.8 * 2 becomes 0.9 * 2^2.
    if (j <= 0x3988E) k = 0;
    else if (j < 0xBB67A) k = 1;
    else {
      k = 0;
      n += 1;
      ix -= 0x00100000;
    }
    ax = with_high_word(ax, (uint32_t)ix);
    u = ax - bp[k];
    v = 1.0 / (ax + bp[k]);
    // ln(ax / bp[k]) is 2 atanh(ss); s_h and s_l carry the quotient in two parts so its rounding
    // error is not lost.
    ss = u * v;
    s_h = with_low_word(ss, 0);
    // Builds the leading part of ax + bp[k] from exponent bits: for ax = 1, k = 0 it gives
    // 0x40000000, the high word of 2.
    t_h = with_high_word(0.0, (uint32_t)(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18)));
    t_l = ax - (t_h - bp[k]);
    s_l = v * ((u - s_h * t_h) - s_h * t_l);
    s2 = ss * ss;
    r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
    r += s_l * (s_h + ss);
    s2 = s_h * s_h;
    t_h = with_low_word(3.0 + s2 + r, 0);
    t_l = r - ((t_h - 3.0) - s2);
    u = s_h * t_h;
    v = s_l * t_h + t_l * ss;
    p_h = with_low_word(u + v, 0);
    p_l = v - (p_h - u);
    z_h = cp_h * p_h;
    z_l = cp_l * p_h + p_l * cp + dp_l[k];
    t = (double)n;
    // t1 + t2 is log2 x. The cleared low word of t1 makes y1 * t1 below exact, leaving the
    // rounding to the small part p_l.
    t1 = with_low_word(((z_h + z_l) + dp_h[k]) + t, 0);
    t2 = z_l - (((t1 - t) - dp_h[k]) - z_h);
  }
  double y1 = with_low_word(y, 0);
  double p_l = (y - y1) * t1 + y * t2;
  double p_h = y1 * t1;
  double z = p_l + p_h;
  int32_t j = high_word(z);
  uint32_t i = low_word(z);
  if (j >= 0x40900000) {  // z >= 1024
    // Above 1024 the power overflows outright; at exactly 1024 the part lost in rounding z
    // decides.
    if (((j - 0x40900000) | (int32_t)i) != 0) return missing_std();
    // Positive z left for the next branch is below 1024, so its masked comparison catches only
    // negative values.
    if (p_l + ovt > z - p_h) return missing_std();
  } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
    if (((uint32_t)j - 0xc090cc00u) | i) return 0.0;
    if (p_l <= z - p_h) return 0.0;
  }
  int32_t ii = j & 0x7fffffff;
  int32_t k = (ii >> 20) - 0x3ff;
  int32_t n = 0;
  if (ii > 0x3fe00000) {
    // Round z to the nearest integer n by adding half a unit at the right bit, and keep the rest
    // in p_h. For z = 3.7, n is 4 and -0.3 remains.
    n = j + (0x00100000 >> (k + 1));
    k = ((n & 0x7fffffff) >> 20) - 0x3ff;
    double t = with_high_word(0.0, (uint32_t)(n & ~(0x000fffff >> k)));
    n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
    if (j < 0) n = -n;
    p_h -= t;
  }
  double t = with_low_word(p_l + p_h, 0);
  double u = t * lg2;
  double v = (p_l - (t - p_h)) * lg2;
  z = u + v;
  t = z * z;
  double tt1 = z - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  double r = (z * tt1) / (tt1 - 2.0);
  z = 1.0 - (r - z);
  // Multiply by 2^n by adding n to the exponent field; a field that falls to zero or below means a
  // subnormal result, which scalbn must round.
  int32_t hz = high_word(z) + (int32_t)((uint32_t)n << 20);
  if ((hz >> 20) <= 0) return std::scalbn(z, n);
  return with_high_word(z, (uint32_t)hz);
}

}  // namespace

double pow_with_overflow_trap(double x, double y) {
  if (x == 0) return y == 0 ? 1.0 : 0.0;
  if (std::isnan(x) || std::isnan(y)) return x + y;
  // Exponents outside this range cannot be converted to int32_t, so they go through the logarithm;
  // it also keeps k = -k from overflowing.
  if (y < -2147483647.0 || y > 2147483647.0) {
    if (x < 0) {
      host_raise_exception(EXCEPTION_NEGATIVE_BASE_POWER, 0);
      return DBL_MAX;
    }
    double z = std::log(x) * y;
    if (z > double_from_bits(0x40862E42FEFA39EFull)) {  // ln of the largest double
      host_raise_exception(EXCEPTION_FLT_OVERFLOW, 0);
      return DBL_MAX;
    }
    if (z < EXP_UNDERFLOW_LIMIT) return 0.0;
    return exp_with_overflow_trap(z);
  }
  int32_t k = (int32_t)y;
  if (y == (double)k) {
    double b = x;
    if (k < 0) {
      b = 1.0 / b;
      k = -k;
    }
    double r = 1.0;
    // Repeated squaring over the bits of the exponent: 3^5 multiplies r by 3, skips 9, then
    // multiplies by 81 to give 243.
    for (uint32_t e = (uint32_t)k; e != 0; e >>= 1) {
      if (e & 1u) r *= b;
      b *= b;
    }
    // The product left the range of doubles: the overflow goes to the host
    // as the trap of the processor would.
    if (std::isinf(r) && !std::isinf(x)) host_raise_exception(EXCEPTION_FLT_OVERFLOW, 0);
    return r;
  }
  if (x < 0) {
    host_raise_exception(EXCEPTION_NEGATIVE_BASE_POWER, 0);
    return DBL_MAX;
  }
  // Here x is positive and y not integral, as pow_fraction requires; its overflow returns the
  // missing value without a host exception.
  return pow_fraction(x, y);
}

// Status 1 means overflow, 2 a negative base with an exponent not taken as integral, 3 a zero base
// with an exponent that is not positive; each comes with the missing value.
double power_with_status(double a, double b, int32_t *status) {
  *status = 0;
  if (b > 0) {
    if (a == 0) return 0.0;
    if (b == 1) return a;
  } else {
    if (a == 0) {
      *status = 3;
      return missing_std();
    }
    if (b == 0) return 1.0;
  }
  double m = std::fabs(b), d = std::fabs(a);
  bool negative = a < 0;
  bool integral = false;
  int32_t k = 0;
  // Larger magnitudes do not fit k and count as not integral, so a negative base then ends in
  // status 2.
  if (m < 2147483647.0) {
    k = (int32_t)m;
    integral = m == (double)k;
  }
  if (!integral) {
    if (negative) {
      *status = 2;
      return missing_std();
    }
    if (d == 1) return 1.0;
  } else if (d == 1) {
    return (negative && (k & 1)) ? -1.0 : 1.0;
  }
  if (m >= double_from_bits(0x5FF0000000000087ull)) {
    // The result grows when base magnitude and exponent point the same way: 0.5 to a huge negative
    // power overflows, to a huge positive one vanishes.
    if ((d > 1) == (b > 0)) {
      *status = 1;
      return missing_std();
    }
    return 0.0;
  }
  // The factor just above 1 pushes L slightly away from zero, so borderline results count as out
  // of range.
  double L = double_from_bits(0x3FF0000000000003ull) * b * std::log(d);
  if (L >= 709.782712893384) {
    *status = 1;
    return missing_std();
  }
  if (L <= -708.3964185) return 0.0;
  double r;
  if (integral && std::fabs(L) < 72.0873067782343) {
    r = 1.0;
    for (uint32_t e = (uint32_t)k; e != 0; e >>= 1) {
      if (e & 1u) r *= d;
      d *= d;
    }
    // The reciprocal is taken once at the end, whereas pow_with_overflow_trap inverts the base
    // first; the last digits can differ.
    if (!(b > 0)) r = 1.0 / r;
  } else {
    r = pow_with_overflow_trap(d, b);
  }
  // The work was done on |a|, so an odd exponent restores the sign: (-2)^3 computes 8 and returns
  // -8.
  return (negative && (k & 1)) ? -r : r;
}

}  // extern "C"
