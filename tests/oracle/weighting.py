"""The totals of one weighting of the sample: the full sample's weights, or
one replicate's (the full sample's times a factor per unit), each
post-stratified with POSTSTRATA: a post-stratum's weights times its control
over their sum (docs/language.md, POSTSTRATA; under a replication method the
replicate weights are post-stratified in every replicate)."""
from fractions import Fraction


class Weighting:
    def __init__(self, q, controls=None, factors=None):
        """q: Quantities; controls: post-stratum -> control total, or None;
        factors: unit -> factor of the replicate (units absent keep 1), or
        None for the full sample"""
        self.q = q
        self.controls = controls
        self.factors = factors
        self._raw = {}
        self._tot = {}
        if controls is not None:
            self.ps_weight = self.raw(("ALL", None))
            for s in controls:
                if self.ps_weight.get(s, 0) == 0:
                    raise ZeroDivisionError("an empty post-stratum")

    def raw(self, key):
        """post-stratum -> total of key under this weighting, before
        post-stratification"""
        if key in self._raw:
            return self._raw[key]
        base = self.q.totals_by_ps(key)
        if self.factors is None:
            out = base
        elif hasattr(self.factors, "deleted"):
            # a jackknife replicate: its units' sums scaled, the deleted unit's taken out
            jk = self.factors
            out = dict(base)
            for s, v in self.q.stratum_sums(key, jk.stratum).items():
                out[s] += (jk.scale - 1) * v
            for s, v in self.q.unit_sums(key).get(jk.deleted, {}).items():
                out[s] -= jk.scale * v
        else:
            # the units grouped by their factor: each group's sums, times it
            out = dict(base)
            sums, D = self.q.scaled_unit_sums(key)
            for a, units in self.groups().items():
                if a == 1:
                    continue
                acc = {}
                for u in units:
                    for s, v in sums.get(u, {}).items():
                        acc[s] = acc.get(s, 0) + v
                for s, v in acc.items():
                    out[s] += (a - 1) * Fraction(v, D)
        self._raw[key] = out
        return out

    def groups(self):
        """factor -> the units that take it (grouped by the factor's object:
        the methods give the units of one factor one object)"""
        if not hasattr(self, "_groups"):
            by_id = {}
            for u, a in self.factors.items():
                by_id.setdefault(id(a), (a, []))[1].append(u)
            self._groups = dict(by_id.values()) if len(by_id) == len({a for a, _ in by_id.values()}) \
                else self._merge(by_id.values())
        return self._groups

    @staticmethod
    def _merge(groups):
        out = {}
        for a, units in groups:
            out.setdefault(a, []).extend(units)
        return out

    def ps_factor(self, s):
        """a post-stratum's factor: its control over its weights"""
        if self.controls is None:
            return Fraction(1)
        return self.controls[s] / self.ps_weight[s]

    def __call__(self, key):
        if key in self._tot:
            return self._tot[key]
        r = self.raw(key)
        if self.controls is None:
            t = sum(r.values(), Fraction(0))
        else:
            t = sum((self.controls[s] * v / self.ps_weight[s] for s, v in r.items() if v), Fraction(0))
        self._tot[key] = t
        return t
