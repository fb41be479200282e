"""Exact numbers of the oracle.

Everything rational is a Fraction: the data's doubles are read exactly, and
sums, means, variances, covariances, ratios and proportions are formed
without rounding.  What is not rational (square roots, logarithms,
exponentials, Student's t) is taken at PRECISION decimal digits, far beyond
the 16 of a double, and carried on as a Fraction of that approximation, so
that it enters the rational arithmetic after it unchanged.
"""
from fractions import Fraction
import math

import mpmath

PRECISION = 60
mpmath.mp.dps = PRECISION

DBL_MAX = Fraction(2 ** 1024 - 2 ** 971)
MIN_NORMAL = Fraction(1, 2 ** 1022)
MIN_SUBNORMAL = Fraction(1, 2 ** 1074)

ZERO = Fraction(0)
ONE = Fraction(1)


class Undefined:
    """A statistic whose definition gives no value (a division by 0): the
    output shows it missing, or as the infinity the docs name (the t value
    of a constant variable)."""

    def __init__(self, why, sign=0, allow_inf=False):
        self.why = why
        self.sign = sign  # the sign of the infinity the quotient tends to, 0 if none
        self.allow_inf = allow_inf  # shown as that infinity (.I or .M) or missing

    def __repr__(self):
        return "Undefined(%s)" % self.why


class Missing:
    """A cell the docs show no value in (a class level's extremes, a
    variance on 0 degrees of freedom): it must be missing."""

    def __init__(self, why):
        self.why = why

    def __repr__(self):
        return "MISSING(%s)" % self.why


def _fraction_of_ints(n, d):
    """the Fraction n/d of coprime n and d > 0, made without a gcd (the
    slots of CPython's fractions module; Fraction(n, d) elsewhere)"""
    f = object.__new__(Fraction)
    f._numerator, f._denominator = n, d
    return f


try:
    _fraction_of_ints(1, 2) + 1
except AttributeError:  # another implementation of Fraction
    def _fraction_of_ints(n, d):
        return Fraction(n, d)


def of_double(x):
    """the exact value of a finite double, fast (as_integer_ratio gives it in
    lowest terms already)"""
    return _fraction_of_ints(*x.as_integer_ratio())


def to_fraction(x):
    """the exact value of a double, an int or an mpmath number"""
    if isinstance(x, Fraction):
        return x
    if isinstance(x, (int, float)):
        return Fraction(x)
    if isinstance(x, mpmath.mpf):
        sign, man, exp, _ = x._mpf_
        if man == 0:
            return ZERO
        v = Fraction(man << exp) if exp >= 0 else Fraction(man, 1 << -exp)
        return -v if sign else v
    raise TypeError(type(x))


def mp(x):
    """an mpmath number of a Fraction (at the working precision)"""
    if isinstance(x, Fraction):
        return mpmath.mpf(x.numerator) / x.denominator
    return mpmath.mpf(x)


def sqrt(x):
    """the square root of a Fraction >= 0, to the working precision"""
    if x < 0:
        raise ValueError("square root of a negative number")
    if x == 0:
        return ZERO
    # isqrt of the numerator scaled so that the root keeps 4 * PRECISION bits
    bits = 4 * PRECISION
    p, q = x.numerator, x.denominator
    k = max(0, bits - (p.bit_length() - q.bit_length()) // 2)
    r = math.isqrt((p << (2 * k)) // q)
    return Fraction(r, 1 << k)


def rounded(x, bits=4 * PRECISION):
    """an irrational value's Fraction cut to `bits` significant bits (its
    error is that of the working precision already): a dyadic number, whose
    further sums stay cheap"""
    if x == 0:
        return ZERO
    p, q = x.numerator, x.denominator
    k = bits - (p.bit_length() - q.bit_length())
    if k <= 0:
        return Fraction(round(x))
    return Fraction(round(Fraction(p << k, q)), 1 << k)


def ln(x):
    if x <= 0:
        raise ValueError("logarithm of a number not above 0")
    return to_fraction(mpmath.log(mp(x)))


def exp(x):
    return to_fraction(mpmath.exp(mp(x)))


def div(a, b, why):
    """a / b, or Undefined when b is 0"""
    if isinstance(a, Undefined):
        return a
    if isinstance(b, Undefined):
        return b
    if b == 0:
        return Undefined(why, (a > 0) - (a < 0))
    return a / b


_tq_cache = {}


def t_quantile(p, df):
    """the p quantile of Student's t with df degrees of freedom"""
    key = (p, df)
    if key in _tq_cache:
        return _tq_cache[key]
    pm = mp(p)
    dfm = mpmath.mpf(df)
    if pm == mpmath.mpf(1) / 2:
        q = mpmath.mpf(0)
    else:
        upper = pm > mpmath.mpf(1) / 2
        tail = 1 - pm if upper else pm  # the lower tail of -|q|

        def cdf_low(x):  # P(T <= -x) for x >= 0
            return mpmath.betainc(dfm / 2, mpmath.mpf(1) / 2, 0, dfm / (dfm + x * x), regularized=True) / 2

        # a bracket, then bisection refined by the secant method
        lo, hi = mpmath.mpf(0), mpmath.mpf(1)
        while cdf_low(hi) > tail:
            lo, hi = hi, hi * 2
        x = mpmath.findroot(lambda v: cdf_low(v) - tail, (lo, hi), solver="anderson")
        q = x if upper else -x
    r = to_fraction(q)
    _tq_cache[key] = r
    return r


def t_two_sided_p(t, df):
    """P(|T| >= |t|) for Student's t with df degrees of freedom"""
    tm = mp(t)
    dfm = mpmath.mpf(df)
    return to_fraction(mpmath.betainc(dfm / 2, mpmath.mpf(1) / 2, 0, dfm / (dfm + tm * tm), regularized=True))


class Sensitive(Fraction):
    """an exact value that its inputs' last digits move by more than their
    own relative error: cond is the factor (a p-value of t: d ln p / d ln t)"""

    def __new__(cls, value, cond):
        self = super().__new__(cls, value)
        self.cond = cond
        return self


class Conditioned(Fraction):
    """an exact value whose own conditioning (a difference's cancellation)
    its inputs' rounding moves: cond_data is the factor"""

    def __new__(cls, value, cond):
        self = super().__new__(cls, value)
        self.cond_data = max(Fraction(1), Fraction(cond))
        for attr in ("cond", "lo", "hi", "sources"):
            if hasattr(value, attr):
                setattr(self, attr, getattr(value, attr))
        return self


class Derived(Fraction):
    """a value derived from others (a standard error or limit from a
    variance): missing with the WARNING that names its source where that
    source lies beyond the range of numbers"""

    def __new__(cls, value, sources):
        self = super().__new__(cls, value)
        self.sources = sources
        return self


def derived(value, *sources):
    if isinstance(value, Undefined):
        return value
    d = Derived(value, [x for x in sources if isinstance(x, Fraction)])
    for attr in ("cond", "lo", "hi"):
        if hasattr(value, attr):
            setattr(d, attr, getattr(value, attr))
    return d


class Within(Fraction):
    """an exact value that the docs promise lies within [lo, hi] (a
    geometric mean between the smallest and the largest value): the shown
    value must too, however near the tolerance lets it come"""

    def __new__(cls, value, lo, hi):
        self = super().__new__(cls, value)
        self.lo, self.hi = lo, hi
        return self


def t_p_condition(t, df, p):
    """|d ln p / d ln t| of the two-sided p-value p of t with df degrees of
    freedom: how much a relative error of t moves p"""
    tm, dfm = abs(mp(t)), mpmath.mpf(df)
    dens = mpmath.exp(mpmath.loggamma((dfm + 1) / 2) - mpmath.loggamma(dfm / 2)) / mpmath.sqrt(dfm * mpmath.pi) \
        * (1 + tm * tm / dfm) ** (-(dfm + 1) / 2)
    return to_fraction(2 * tm * dens / mp(p))


def decimal_of(x):
    """the decimal a double is written as (0.1 as a tenth)"""
    return Fraction(repr(float(x)))
