"""The statistics of docs/language.md as functions of totals.

Each statistic gives its value under a weighting (the full sample's or a
replicate's), the derivatives of that value in the totals it reads (for the
Taylor method), the units its Taylor variance counts (docs: "Missing values
(Taylor linearization)", "Ratios (RATIO)"), and for the design effect the
variance that simple random sampling of its observations would give, before
the factor 1 - f ("Design effect (DEFF)").
"""
from fractions import Fraction

import exact
from exact import Undefined


def units_of_levels(q, present_key, doms):
    """the units of a variable's Taylor variance (docs "Missing values (Taylor
    linearization)"): with data for it; within DOMAIN levels (one, or the
    pair of a covariance) also every unit with a row outside them, so that
    a unit drops out only when all its rows lie in them and all miss the
    variable; with POSTSTRATA the units with data in the whole sample
    ("Missing values with POSTSTRATA"); every unit with NOMCAR"""
    if q.d.step.nomcar:
        return set(q.d.all_units)
    have = q.count_units(present_key)
    doms = [x for x in doms if x is not None]
    if not doms or q.d.step.poststrata:
        return have
    return have | q.units_outside(tuple(doms))


def _units_of_variable(q, present_key, dom):
    return units_of_levels(q, present_key, [dom])


class Stat:
    dom = None

    def valid(self, T):
        return True


class Mean(Stat):
    """the mean of var (a proportion's of an indicator has its own class)"""

    def __init__(self, var, dom=None):
        self.var, self.dom = var, dom
        self.kw = ("W", dom, var)
        self.ky = ("Y", dom, var)
        self.presence = ("W", None, var)

    def weight(self, T):
        return T(self.kw)

    def valid(self, T):
        return T(self.kw) != 0

    def value(self, T):
        return exact.div(T(self.ky), T(self.kw), "no weight")

    def grad(self, T):
        W = T(self.kw)
        m = T(self.ky) / W
        return {self.ky: 1 / W, self.kw: -m / W}

    def units(self, q):
        return _units_of_variable(q, ("W", None, self.var), self.dom)

    def srs_variance(self, q):
        sw = sum(q.totals_by_ps(self.kw).values())
        sy = sum(q.totals_by_ps(self.ky).values())
        syy = sum(q.totals_by_ps(("YY", self.dom, self.var)).values())
        n = sum(q.present(self.kw))
        if n < 2 or sw == 0:
            return Undefined("one observation")
        return (syy - sy * sy / sw) / ((n - 1) * sw)


class Total(Mean):
    def valid(self, T):
        return T(self.kw) != 0

    def value(self, T):
        return T(self.ky)

    def grad(self, T):
        return {self.ky: Fraction(1)}


class SumWgt(Mean):
    def value(self, T):
        return T(self.kw)


class Proportion(Stat):
    """the share of a class variable's level among the rows with a level"""

    def __init__(self, var, level, dom=None):
        self.var, self.level, self.dom = var, level, dom
        self.kw = ("WC", dom, var)
        self.ki = ("IND", dom, var, level)
        self.presence = ("WC", None, var)

    def valid(self, T):
        return T(self.kw) != 0

    def value(self, T):
        return exact.div(T(self.ki), T(self.kw), "no weight")

    def grad(self, T):
        W = T(self.kw)
        p = T(self.ki) / W
        return {self.ki: 1 / W, self.kw: -p / W}

    def units(self, q):
        return _units_of_variable(q, ("WC", None, self.var), self.dom)

    def srs_variance(self, q):
        sw = sum(q.totals_by_ps(self.kw).values())
        si = sum(q.totals_by_ps(self.ki).values())
        n = sum(q.present(self.kw))
        if n < 2 or sw == 0:
            return Undefined("one observation")
        p = si / sw
        return p * (1 - p) / (n - 1)


class LevelTotal(Proportion):
    def value(self, T):
        return T(self.ki)

    def grad(self, T):
        return {self.ki: Fraction(1)}


class Ratio(Stat):
    def __init__(self, num, den, dom=None):
        self.num, self.den, self.dom = num, den, dom
        self.kn = ("RN", dom, num, den)
        self.kd = ("RD", dom, num, den)
        self.kw = ("RW", dom, num, den)
        self.presence = ("RW", None, num, den)

    def valid(self, T):
        return T(self.kd) != 0

    def value(self, T):
        return exact.div(T(self.kn), T(self.kd), "a denominator total of 0")

    def grad(self, T):
        X = T(self.kd)
        r = T(self.kn) / X
        return {self.kn: 1 / X, self.kd: -r / X}

    def units(self, q):
        if q.d.step.nomcar:
            return set(q.d.all_units)
        return q.count_units(("RW", None, self.num, self.den))


class LogMean(Mean):
    """the mean logarithm, whose exponential is the geometric mean"""

    def __init__(self, var, dom=None):
        Mean.__init__(self, var, dom)
        self.ky = ("LN", dom, var)


class Cdf(Mean):
    """the share of the weight at or below a value: the distribution
    function of Woodruff's method"""

    def __init__(self, var, at, dom=None, fixed=False):
        Mean.__init__(self, var, dom)
        self.ky = ("LE", dom, var, at)
        # NOADJQ: its Taylor variance takes the post-stratified weights as fixed
        self.fixed_weights = fixed
