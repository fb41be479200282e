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

A replicate's weights are the full sample's times a factor per unit (and
per post-stratum with POSTSTRATA), so that its cumulative weight at a value
is the full sample's plus the changed units' own, each taken from the
prefix sums of that unit's rows: a replicate costs its changed units, not
the rows.
"""
import bisect
from fractions import Fraction
from math import gcd as _gcd

import exact


class Order:
    """the distinct values of a column (within a DOMAIN level) in order,
    and each row's place among them; the values are doubles (given as
    floats, or as their Fractions), so their order is that of the floats"""

    def __init__(self, values):
        values = [y if y is None or isinstance(y, float) else float(y) for y in values]
        distinct = sorted({y for y in values if y is not None})
        self.floats = distinct
        self.values = _Exact(distinct)
        place = {y: k for k, y in enumerate(distinct)}
        self.place = [None if y is None else place[y] for y in values]
        self.rows = [k for k, y in enumerate(values) if y is not None]


class _Exact:
    """the exact values of a list of doubles, each formed when read"""

    def __init__(self, floats):
        self.floats = floats

    def __len__(self):
        return len(self.floats)

    def __bool__(self):
        return bool(self.floats)

    def __getitem__(self, i):
        return exact.of_double(self.floats[i])


class _Prefix:
    """the sums of weights (integers) of some rows at or below each place:
    their places in order and the running sums"""

    def __init__(self, pairs):
        acc = {}
        for pl, w in pairs:
            acc[pl] = acc.get(pl, 0) + w
        self.places = sorted(acc)
        run, self.sums = 0, []
        for pl in self.places:
            run += acc[pl]
            self.sums.append(run)

    def at(self, i):
        """the sum over the places at or below i"""
        j = bisect.bisect_right(self.places, i)
        return self.sums[j - 1] if j else 0


class Column:
    """a column's rows (a variable, within a DOMAIN level) by their cells
    (unit, post-stratum): the weights as integers over one denominator D, the
    full sample's cumulative sums per post-stratum, and the prefix sums of
    every cell and of every stratum's cells"""

    def __init__(self, order, weights, D, cell_of, cells, unit_stratum):
        """weights: per row an integer over D; cell_of: per row its cell's
        number in cells, a list of (unit, post-stratum)"""
        self.order, self.D = order, D
        self.cells, self._unit_stratum = cells, unit_stratum
        self._weights, self._cell_of = weights, cell_of
        n = len(order.values)
        # each cell's rows by place: a cell's places and weights, in the order
        # of the rows, then sorted into prefix sums
        by_cell = {}
        full = {}
        place = order.place
        for k in order.rows:
            w = weights[k]
            if not w:
                continue
            pl, c = place[k], cell_of[k]
            lst = by_cell.get(c)
            if lst is None:
                lst = by_cell[c] = ([], [])
            lst[0].append(pl)
            lst[1].append(w)
        rows_of_cell = {c: len(lst[0]) for c, lst in by_cell.items()}
        for c, (pls, ws) in by_cell.items():
            s = cells[c][1]
            acc = full.get(s)
            if acc is None:
                acc = full[s] = [0] * n
            for pl, w in zip(pls, ws):
                acc[pl] += w
        self.cell = {c: _Prefix(zip(*lst)) for c, lst in by_cell.items()}
        self.cells_of_unit, self.rows_of_unit = {}, {}
        for c, k in rows_of_cell.items():
            u = cells[c][0]
            self.cells_of_unit.setdefault(u, []).append(c)
            self.rows_of_unit[u] = self.rows_of_unit.get(u, 0) + k
        self.full = {}
        for s, acc in full.items():
            run = 0
            for i, v in enumerate(acc):
                run += v
                acc[i] = run
            self.full[s] = acc
        self.rows = sum(rows_of_cell.values())
        self._stratum = {}
        self._at_place = {}

    def stratum(self, h, s):
        """the prefix sums of the cells of stratum h and post-stratum s (None
        when it has none)"""
        if (h, s) not in self._stratum:
            # merged from the cells' prefix sums: each cell's increments
            pairs = []
            for c, pre in self.cell.items():
                u, cs = self.cells[c]
                if cs == s and self._unit_stratum(u) == h:
                    prev = 0
                    for pl, run in zip(pre.places, pre.sums):
                        pairs.append((pl, run - prev))
                        prev = run
            self._stratum[(h, s)] = _Prefix(pairs) if pairs else None
        return self._stratum[(h, s)]

    def at_place(self, i):
        """the smallest weight of each cell's rows at the value of place i:
        (post-stratum -> [(weight, cell)] ascending, (stratum, post-stratum)
        -> the same of its cells)"""
        if i not in self._at_place:
            least = {}
            place, weights, cell_of = self.order.place, self._weights, self._cell_of
            for k in self.order.rows:
                if place[k] == i and weights[k]:
                    c = cell_of[k]
                    if c not in least or weights[k] < least[c]:
                        least[c] = weights[k]
            by_ps, by_stratum = {}, {}
            for c, w in least.items():
                u, s = self.cells[c]
                by_ps.setdefault(s, []).append((w, c))
                by_stratum.setdefault((self._unit_stratum(u), s), []).append((w, c))
            for lst in list(by_ps.values()) + list(by_stratum.values()):
                lst.sort()
            self._at_place[i] = (by_ps, by_stratum)
        return self._at_place[i]

    @classmethod
    def of_rows(cls, order, weights):
        """a column of rows with their own weights (Fractions), in one cell"""
        from math import lcm
        D = 1
        for w in weights:
            D = lcm(D, w.denominator)
        ints = [w.numerator * (D // w.denominator) for w in weights]
        return cls(order, ints, D, [0] * len(weights), [(None, None)], lambda u: None)


class Distribution:
    """the weighted distribution of a column under a weighting: the full
    sample's (factors None) or a replicate's.  Its cumulative weight at a
    place is a sum of terms, each a rational coefficient times the integer
    prefix sum of some of the column's rows (all of a post-stratum's, a
    stratum's, a unit's); over one common denominator the coefficients are
    integers, and so is every cumulative weight's numerator"""

    def __init__(self, column, factors=None, ps_factor=None):
        """factors: unit -> the replicate's factor (units absent keep 1), or a
        jackknife replicate's (replication.JackknifeFactors); ps_factor:
        post-stratum -> its factor (None: 1)"""
        self.c = column
        self.factors = factors
        self.ps_factor = ps_factor
        self.values = column.order.values
        self._floats = column.order.floats
        n = len(self.values)
        self.n = n
        self._memo = {}
        terms = []  # (coefficient, prefix: a list indexed by place, or a _Prefix)
        zero = []
        for s, acc in column.full.items():
            f = Fraction(1) if ps_factor is None else ps_factor(s)
            if factors is None:
                terms.append((f, acc))
            elif hasattr(factors, "deleted"):  # the jackknife's: a stratum scaled, one unit deleted
                jk = factors
                zero = [jk.deleted]
                if jk.stratum is None:  # without STRATA every unit is scaled
                    terms.append((f * jk.scale, acc))
                else:
                    terms.append((f, acc))
                    h = column.stratum(jk.stratum, s)
                    if h is not None:
                        terms.append((f * (jk.scale - 1), h))
                for cell in column.cells_of_unit.get(jk.deleted, []):
                    if column.cells[cell][1] == s:
                        terms.append((-f * jk.scale, column.cell[cell]))
            else:
                terms.append((f, acc))
                for u, a in factors.items():
                    if a != 1 and u in column.cells_of_unit:
                        if a == 0:
                            zero.append(u)
                        for cell in column.cells_of_unit[u]:
                            if column.cells[cell][1] == s:
                                terms.append((f * (a - 1), column.cell[cell]))
        den = 1
        for coef, _ in terms:
            if den % coef.denominator:
                den = den * coef.denominator // _gcd(den, coef.denominator)
        self._terms = [(coef.numerator * (den // coef.denominator), pre) for coef, pre in terms if coef]
        self._den = den * column.D  # cum(i) = _num(i) / _den
        self.W_num = self._num(n - 1) if n else 0
        self.W = Fraction(self.W_num, self._den)
        self.rows = column.rows - sum(column.rows_of_unit.get(u, 0) for u in set(zero))
        first = self._first_index()
        self.first_index = first
        self.first_row_weight = self._first_row_weight(first) if first is not None else None

    def _unit_factor(self, u):
        if self.factors is None:
            return 1
        return self.factors.get(u, 1)

    def _psf(self, s):
        return 1 if self.ps_factor is None else self.ps_factor(s)

    def _num(self, i):
        """the numerator of the cumulative weight through place i"""
        if i < 0:
            return 0
        v = self._memo.get(i)
        if v is None:
            v = 0
            for coef, pre in self._terms:
                v += coef * (pre[i] if isinstance(pre, list) else pre.at(i))
            self._memo[i] = v
        return v

    def cum(self, i):
        """the cumulative weight through the value of place i (exact)"""
        return Fraction(self._num(i), self._den)

    def empty(self):
        return not self.values or self.W_num <= 0

    def _first_at_least(self, target, strict=False):
        """the smallest place whose cumulative weight reaches target (passes
        it with strict), or n; compared as integers"""
        t = Fraction(target) * self._den
        tn, td = t.numerator, t.denominator
        lo, hi = 0, self.n
        while lo < hi:
            mid = (lo + hi) // 2
            v = self._num(mid) * td
            if v > tn or (not strict and v == tn):
                hi = mid
            else:
                lo = mid + 1
        return lo

    def _first_index(self):
        i = self._first_at_least(Fraction(0), strict=True)
        return i if i < self.n else None

    def _first_row_weight(self, i):
        """the smallest weight of a row at the smallest value of positive
        weight: of the cells whose units keep their weight, the first in
        the ascending list; of the others, each (a jackknife's stratum's
        from its own list)"""
        c = self.c
        by_ps, by_stratum = c.at_place(i)
        f = self.factors
        jk = f is not None and hasattr(f, "deleted")
        best = None
        for s, lst in by_ps.items():
            cands = []
            for w, cell in lst:  # the least weight of the unchanged units
                u = c.cells[cell][0]
                a = self._unit_factor(u)
                if a == 1:
                    cands.append(w)
                    break
                if not jk and a:
                    cands.append(w * a)
            if jk and f.stratum is not None:
                for w, cell in by_stratum.get((f.stratum, s), []):
                    if c.cells[cell][0] != f.deleted:
                        cands.append(w * f.scale)
                        break
            elif jk:
                for w, cell in lst:
                    if c.cells[cell][0] != f.deleted:
                        cands.append(w * f.scale)
                        break
            for x in cands:
                x = Fraction(x, c.D) * self._psf(s)
                if x > 0 and (best is None or x < best):
                    best = x
        return best

    def quantile(self, p):
        target = p * self.W
        v = self.values
        i0 = self.first_index
        if target <= self.cum(i0):
            return v[i0]
        i = self._first_at_least(target)
        if i >= self.n:
            return v[-1]
        ci = self.cum(i)
        if ci == target:
            return v[i]
        below = self.cum(i - 1)
        j = self._first_at_least(below)  # the value of positive weight before v[i]
        return v[j] + (target - below) / (ci - below) * (v[i] - v[j])

    def _place_at_or_below(self, x):
        """the largest place whose value is at or below x, or -1"""
        i = bisect.bisect_right(self._floats, float(x))
        # float(x) may round x up to a value above it: step back while so
        while i > 0 and self.values[i - 1] > x:
            i -= 1
        while i < len(self.values) and self.values[i] <= x:
            i += 1
        return i - 1

    def lower_value(self, x):
        """the largest distinct value of positive weight at or below x, or None"""
        i = self._place_at_or_below(x)
        if i < 0:
            return None
        c = self.cum(i)
        if c == 0:
            return None
        return self.values[self._first_at_least(c)]

    def cdf(self, x):
        """the share of the weight at values at or below x"""
        return self.cum(self._place_at_or_below(x)) / self.W
