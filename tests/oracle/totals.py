"""Weighted totals of the rows' quantities, exact.

Every statistic of the oracle is a function of totals T(key) = sum over the
used rows of w q_key, q_key a quantity of the row (its value, 1, a level's
indicator, a logarithm, ...), within a DOMAIN level or the whole sample.
The totals are kept per unit (PSU, or row without CLUSTER) and post-stratum,
so that the Taylor method takes their units' sums and every replicate its
totals from the units' sums and the replicate's factors.

A key is (kind, domain, *arguments), domain None or (variable, level):
  ALL             1 for every row (the post-strata's weights)
  W var           1 where var has a value
  Y var           the value
  YY var          the value squared
  LN var          its natural logarithm (values above 0)
  WC var          1 where the class variable var has a level
  IND var level   1 where the class variable var has that level
  RW n d          1 where the ratio's numerator n and denominator d both have values
  RN n d, RD n d  the numerator's, the denominator's value there
  LE var q        1 where var has a value at or below q
"""
import math
from fractions import Fraction

import exact
from program import Unsupported

ONE = Fraction(1)


def common(xs):
    """(ints, D): the rational numbers xs (None kept) as integers over one
    denominator D, their least common one: a power of 2 for doubles and for
    the logarithms as the oracle carries them, so that sums of rows are sums
    of integers"""
    pairs = [None if x is None else (x.as_integer_ratio() if isinstance(x, float) else (x.numerator, x.denominator))
             for x in xs]
    D = 1
    for p in pairs:
        if p is not None and D % p[1]:
            D = math.lcm(D, p[1])
    return [None if p is None else p[0] * (D // p[1]) for p in pairs], D


class Quantities:
    def __init__(self, design, poststratum=None):
        """poststratum: per used row its post-stratum (None without POSTSTRATA)"""
        self.d = design
        self.ps = poststratum or [None] * len(design.rows)
        self.strata_ps = sorted(set(self.ps), key=str)
        # without post-strata every sum follows the rows alone: the steps of
        # one design share them
        shared = design.shared if poststratum is None else {}
        self._values = shared.setdefault("values", {})
        self._levels = shared.setdefault("levels", {})
        self._ln = shared.setdefault("ln", {})
        self._unit_sums = shared.setdefault("unit_sums", {})
        self._row_values = shared.setdefault("row_values", {})

    # -- the rows' values
    def values(self, var):
        """the variable's values (the doubles, None missing): exact values,
        whose arithmetic goes through integers (row_ints) or Fractions"""
        if var not in self._values:
            self._values[var] = self.d.floats(var)
        return self._values[var]

    def levels(self, var):
        if var not in self._levels:
            self._levels[var] = self.d.levels(var)
        return self._levels[var]

    def side(self, spec):
        """a ratio's numerator or denominator per row: a variable's value, or
        for (class variable, level) 1 in the level and 0 in its others"""
        if not isinstance(spec, tuple):
            return self.values(spec)
        var, level = spec
        if level is None:
            return self.values(var)
        return [None if x is None else (1.0 if x == level else 0.0) for x in self.levels(var)]

    def logs(self, var):
        if var not in self._ln:
            out = []
            for y in self.values(var):
                if y is None:
                    out.append(None)
                elif y <= 0:
                    raise Unsupported("a geometric mean of a value not above 0")
                else:
                    out.append(exact.ln(y))
            self._ln[var] = out
        return self._ln[var]

    def in_domain(self, dom):
        if dom is None:
            return None
        key = ("IN", dom)
        if key not in self._row_values:
            cols = [self.levels(v) for v in dom[0]]
            self._row_values[key] = [all(c[k] == x for c, x in zip(cols, dom[1])) for k in range(len(self.d.rows))]
        return self._row_values[key]

    def floats(self, var):
        """the variable's values as the doubles they are (None missing): for
        comparisons, which doubles make exactly"""
        key = ("FLOATS", var)
        if key not in self._row_values:
            self._row_values[key] = self.values(var)
        return self._row_values[key]

    def row_values(self, key):
        """per used row, q_key as a Fraction (None where the row adds
        nothing)"""
        if key in self._row_values:
            return self._row_values[key]
        ints, D = self.row_ints(key)
        q = [None if v is None else Fraction(v, D) for v in ints]
        self._row_values[key] = q
        return q

    def present(self, key):
        """per used row, whether it holds q_key (a value, 0 included)"""
        return [v is not None for v in self.row_ints(key)[0]]

    def row_ints(self, key):
        """(per used row q_key as an integer over D (None where the row adds
        nothing), D): every double is an integer over a power of 2, and so
        are their products and the logarithms as the oracle carries them"""
        ck = ("INTS", key)
        if ck in self._row_values:
            return self._row_values[ck]
        kind, dom = key[0], key[1]
        if dom is not None:
            # the whole sample's, within the level
            q, D = self.row_ints((kind, None) + tuple(key[2:]))
            inside = self.in_domain(dom)
            self._row_values[ck] = ([v if ins else None for v, ins in zip(q, inside)], D)
            return self._row_values[ck]
        n = len(self.d.rows)
        D = 1
        if kind == "ALL":
            q = [1] * n
        elif kind == "W":
            q = [None if y is None else 1 for y in self.values(key[2])]
        elif kind == "Y":
            q, D = common(self.values(key[2]))
        elif kind == "YY":
            y, D = self.row_ints(("Y", None, key[2]))
            q = [None if v is None else v * v for v in y]
            D *= D
        elif kind == "LN":
            q, D = common(self.logs(key[2]))
        elif kind == "WC":
            q = [None if x is None else 1 for x in self.levels(key[2])]
        elif kind == "IND":
            lv = key[3]
            q = [None if x is None else (1 if x == lv else None) for x in self.levels(key[2])]
        elif kind in ("RW", "RN", "RD"):
            a, Da = self._side_ints(key[2])
            b, Db = self._side_ints(key[3])
            if kind == "RW":
                q = [None if (x is None or y is None) else 1 for x, y in zip(a, b)]
            elif kind == "RN":
                q, D = [None if (x is None or y is None) else x for x, y in zip(a, b)], Da
            else:
                q, D = [None if (x is None or y is None) else y for x, y in zip(a, b)], Db
        elif kind == "LE":
            t = float(key[3])  # a value of the data: a double, compared exactly
            q = [None if y is None else (1 if y <= t else None) for y in self.floats(key[2])]
        else:
            raise ValueError(key)
        self._row_values[ck] = (q, D)
        return q, D

    def _side_ints(self, spec):
        if isinstance(spec, tuple) and spec[1] is not None:
            var, level = spec
            return [None if x is None else (1 if x == level else 0) for x in self.levels(var)], 1
        return self.row_ints(("Y", None, spec[0] if isinstance(spec, tuple) else spec))

    def _cells(self):
        """per used row the number of its (unit, post-stratum) cell, and the
        cells"""
        if not hasattr(self, "_cell_of") and "CELLS" in self._row_values:
            self._cell_of, self._cell_list, self._w_ints = self._row_values["CELLS"]
        if not hasattr(self, "_cell_of"):
            index, cells = {}, []
            of = []
            for u, s in zip(self.d.unit, self.ps):
                c = index.get((u, s))
                if c is None:
                    c = index[(u, s)] = len(cells)
                    cells.append((u, s))
                of.append(c)
            self._cell_of, self._cell_list = of, cells
            self._w_ints = common(self.d.weight)
            self._row_values["CELLS"] = (of, cells, self._w_ints)
        return self._cell_of, self._cell_list

    def weight_ints(self):
        """(the rows' weights as integers over D, D)"""
        self._cells()
        return self._w_ints

    # -- sums
    def unit_sums(self, key):
        """unit -> {post-stratum: sum of w q_key}, summed as integers"""
        if key in self._unit_sums:
            return self._unit_sums[key]
        of, cells = self._cells()
        q, Dq = self.row_ints(key)
        w, Dw = self._w_ints
        acc = [0] * len(cells)
        for c, wk, v in zip(of, w, q):
            if v:
                acc[c] += wk * v
        D = Dq * Dw
        out = {}
        for (u, s), a in zip(cells, acc):
            if a:
                out.setdefault(u, {})[s] = Fraction(a, D)
        self._unit_sums[key] = out
        return out

    def scaled_unit_sums(self, key):
        """(unit -> {post-stratum: integer}, D): the units' sums over one
        common denominator D, so that sums of many of them are sums of
        integers"""
        ck = ("SCALED", key)
        if ck not in self._row_values:
            sums = self.unit_sums(key)
            D = 1
            for cell in sums.values():
                for v in cell.values():
                    D = math.lcm(D, v.denominator)
            scaled = {u: {s: v.numerator * (D // v.denominator) for s, v in cell.items()} for u, cell in sums.items()}
            self._row_values[ck] = (scaled, D)
        return self._row_values[ck]

    def totals_by_ps(self, key):
        ck = ("TOTALS", key)
        if ck in self._row_values:
            return self._row_values[ck]
        out = {s: Fraction(0) for s in self.strata_ps}
        for cell in self.unit_sums(key).values():
            for s, v in cell.items():
                out[s] += v
        self._row_values[ck] = out
        return out

    def stratum_sums(self, key, stratum):
        """post-stratum -> the sum of w q_key over a stratum's units (every
        unit when stratum is None)"""
        cache = self._unit_sums.setdefault(("STRATUM-SUMS", key), {})
        if stratum not in cache:
            out = {}
            for u, cell in self.unit_sums(key).items():
                if stratum is None or self.d.unit_stratum[u] == stratum:
                    for s, v in cell.items():
                        out[s] = out.get(s, 0) + v
            cache[stratum] = out
        return cache[stratum]

    def units_outside(self, doms):
        """the units with a row in none of the DOMAIN levels doms"""
        ck = ("OUTSIDE", doms)
        if ck not in self._row_values:
            ins = [self.in_domain(x) for x in doms]
            unit = self.d.unit
            if len(ins) == 1:
                self._row_values[ck] = {unit[k] for k, i in enumerate(ins[0]) if not i}
            else:
                self._row_values[ck] = {unit[k] for k in range(len(unit)) if not any(i[k] for i in ins)}
        return self._row_values[ck]

    def count_units(self, key):
        """the units with a row where q_key is present (a value, 0 included)"""
        ck = ("UNITS", key)
        if ck not in self._row_values:
            q = self.row_ints(key)[0]
            unit = self.d.unit
            self._row_values[ck] = {unit[k] for k, v in enumerate(q) if v is not None}
        return self._row_values[ck]
