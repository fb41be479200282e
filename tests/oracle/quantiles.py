"""Quantiles of a weighted distribution (docs/language.md "Quantiles").

Each distinct value carries the sum of its rows' weights; the cumulative
weight rises through the distinct values in order and is interpolated
linearly between two of them; the quantile of fraction p is the value at
which it reaches p W: the smallest value while p W is at or below the
smallest value's weight, a value itself where p W equals its cumulative
weight, the largest value when p is 1.  The distribution function at a
value is the share of the weight at or below it (at a quantile between two
values, the share through the lower one).  All exact.
"""
from fractions import Fraction


class Distribution:
    def __init__(self, values, weights):
        """values and weights of the rows (rows of weight 0 or without a
        value are left out)"""
        acc = {}
        self.rows = 0
        self.first_row_weight = None
        smallest = None
        for y, w in zip(values, weights):
            if y is None or not w > 0:
                continue
            self.rows += 1
            acc[y] = acc.get(y, 0) + w
            if smallest is None or y < smallest:
                smallest, self.first_row_weight = y, w
            elif y == smallest:
                self.first_row_weight = min(self.first_row_weight, w)
        self.values = sorted(acc)
        self.cum = []
        c = Fraction(0)
        for v in self.values:
            c += acc[v]
            self.cum.append(c)
        self.W = c

    def empty(self):
        return not self.values

    def quantile(self, p):
        target = p * self.W
        v, c = self.values, self.cum
        if target <= c[0]:
            return v[0]
        for i in range(1, len(v)):
            if target <= c[i]:
                if target == c[i]:
                    return v[i]
                return v[i - 1] + (target - c[i - 1]) / (c[i] - c[i - 1]) * (v[i] - v[i - 1])
        return v[-1]

    def cdf(self, x):
        """the share of the weight at values at or below x"""
        c = Fraction(0)
        for v, cv in zip(self.values, self.cum):
            if v <= x:
                c = cv
            else:
                break
        return c / self.W

    def lower_value(self, x):
        """the largest distinct value at or below x (the Cdf's threshold)"""
        best = None
        for v in self.values:
            if v <= x:
                best = v
            else:
                break
        return best
