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


class Quantities:
    def __init__(self, design, poststratum=None):
        """poststratum: per used row its post-stratum (None without POSTSTRATA)"""
        self.d = design
        self.ps = poststratum or [None] * len(design.rows)
        self.strata_ps = sorted(set(self.ps), key=str)
        self._values = {}
        self._levels = {}
        self._ln = {}
        self._unit_sums = {}
        self._row_values = {}

    # -- the rows' values
    def values(self, var):
        if var not in self._values:
            self._values[var] = self.d.values(var)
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
        return [None if x is None else (ONE if x == level else Fraction(0)) for x in self.levels(var)]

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

    def row_values(self, key):
        """per used row, q_key (None or 0 where the row adds nothing)"""
        if key in self._row_values:
            return self._row_values[key]
        kind, dom = key[0], key[1]
        n = len(self.d.rows)
        if kind == "ALL":
            q = [ONE] * n
        elif kind == "W":
            q = [None if y is None else ONE for y in self.values(key[2])]
        elif kind == "Y":
            q = self.values(key[2])
        elif kind == "YY":
            q = [None if y is None else y * y for y in self.values(key[2])]
        elif kind == "LN":
            q = self.logs(key[2])
        elif kind == "WC":
            q = [None if x is None else ONE for x in self.levels(key[2])]
        elif kind == "IND":
            q = [None if x is None else (ONE if x == key[3] else None) for x in self.levels(key[2])]
        elif kind in ("RW", "RN", "RD"):
            a, b = self.side(key[2]), self.side(key[3])
            pick = {"RW": lambda x, y: ONE, "RN": lambda x, y: x, "RD": lambda x, y: y}[kind]
            q = [None if (x is None or y is None) else pick(x, y) for x, y in zip(a, b)]
        elif kind == "LE":
            t = key[3]
            q = [None if y is None else (ONE if y <= t else None) for y in self.values(key[2])]
        else:
            raise ValueError(key)
        inside = self.in_domain(dom)
        if inside is not None:
            q = [v if ins else None for v, ins in zip(q, inside)]
        self._row_values[key] = q
        return q

    # -- sums
    def unit_sums(self, key):
        """unit -> {post-stratum: sum of w q_key}"""
        if key in self._unit_sums:
            return self._unit_sums[key]
        q = self.row_values(key)
        out = {}
        w = self.d.weight
        unit = self.d.unit
        for k, v in enumerate(q):
            if v is None or v == 0:
                continue
            cell = out.setdefault(unit[k], {})
            s = self.ps[k]
            cell[s] = cell.get(s, 0) + w[k] * v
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

    def count_units(self, key):
        """the units with a row where q_key is present (a value, 0 included)"""
        q = self.row_values(key)
        return {self.d.unit[k] for k, v in enumerate(q) if v is not None}
