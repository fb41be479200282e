"""Quantiles of a weighted distribution (docs/language.md "Quantiles").

Each distinct value carries the sum of its rows' weights (rows of weight 0
are left out); the cumulative weight rises through the distinct values in
order and is interpolated linearly between two of them; the quantile of
fraction p is the value at which it reaches p W: the smallest value while
p W is at or below the smallest value's weight, a value itself where p W
equals its cumulative weight, the largest value when p is 1.  The
distribution function at a value is the share of the weight at or below it
(at a quantile between two values, the share through the lower one).  All
exact.
"""
import bisect
import itertools
import math
from fractions import Fraction


class Order:
    """the distinct values of a column (within a DOMAIN level) in order,
    and each row's place among them; the values are doubles, so their order
    is that of the floats"""

    def __init__(self, values):
        distinct = sorted({y for y in values if y is not None}, key=float)
        self.values = distinct
        place = {y: k for k, y in enumerate(distinct)}
        self.place = [None if y is None else place[y] for y in values]


class Distribution:
    """the cumulative weights are kept as integers over one common
    denominator D (the weights' least common one), exactly"""

    def __init__(self, order, weights):
        rows = [(k, w) for k, w in zip(order.place, weights) if k is not None and w > 0]
        D = 1
        for _, w in rows:
            D = math.lcm(D, w.denominator)
        acc = [0] * len(order.values)
        for k, w in rows:
            acc[k] += w.numerator * (D // w.denominator)
        kept = [k for k in range(len(acc)) if acc[k] > 0]
        self.rows = len(rows)
        self.values = [order.values[k] for k in kept]
        self.cum = list(itertools.accumulate(acc[k] for k in kept))
        self.D = D
        self.Wint = self.cum[-1] if self.cum else 0
        self.W = Fraction(self.Wint, D)
        first = None
        if kept:
            k0 = kept[0]
            first = min(w for k, w in zip(order.place, weights) if k == k0 and w > 0)
        self.first_row_weight = first
        self._floats = [float(v) for v in self.values]

    def empty(self):
        return not self.values

    def quantile(self, p):
        target = p * self.Wint
        v, c = self.values, self.cum
        i = bisect.bisect_left(c, target)
        if i == 0:
            return v[0]
        if i >= len(v):
            return v[-1]
        if c[i] == target:
            return v[i]
        return v[i - 1] + (target - c[i - 1]) / (c[i] - c[i - 1]) * (v[i] - v[i - 1])

    def lower_value(self, x):
        """the largest distinct value at or below x, or None"""
        i = bisect.bisect_right(self._floats, float(x))
        # float(x) may round x up to a value above it: step back while so
        while i > 0 and self.values[i - 1] > x:
            i -= 1
        while i < len(self.values) and self.values[i] <= x:
            i += 1
        return self.values[i - 1] if i > 0 else None

    def cdf(self, x):
        """the share of the weight at values at or below x"""
        i = bisect.bisect_right(self._floats, float(x))
        while i > 0 and self.values[i - 1] > x:
            i -= 1
        while i < len(self.values) and self.values[i] <= x:
            i += 1
        return Fraction(self.cum[i - 1], self.Wint) if i > 0 else Fraction(0)
