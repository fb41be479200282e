"""The sample design of a step: the rows it uses, their weights, strata and
units (PSUs, or rows without CLUSTER), and the sampling fractions of TOTAL=
and RATE= (docs/language.md: "Options of the PROC statement", FRACTION, and
"Finite population correction")."""
from fractions import Fraction

from dataset import DataSet, find_data_set
from program import Unsupported


def level_text(v):
    """a class variable's level as the step's tables key it"""
    if v is None:
        return None
    if isinstance(v, Fraction):
        if v.denominator == 1:
            return str(v.numerator)
        return repr(float(v))
    return v


class Design:
    def __init__(self, step, data_dir):
        self.step = step
        self.data_dir = data_dir
        ds = DataSet(find_data_set(data_dir, step.data))
        self.ds = ds
        if step.cluster and len(step.cluster) > 1:
            raise Unsupported("several CLUSTER variables")
        design_vars = {v.upper() for v in step.strata + step.cluster}
        for v, _ in step.domains:
            if v.upper() in design_vars:
                raise Unsupported("a DOMAIN of a STRATA or CLUSTER variable (its own degrees of freedom)")
        self.method = step.method
        self.repw_vars = step.repweights[0] if step.repweights else []
        if self.repw_vars and step.method not in ("TAYLOR", "JK", "BRR", "BOOTSTRAP"):
            raise Unsupported("REPWEIGHTS with " + step.method)
        # rows used: a weight present and above 0, design values present
        wcol = ds.column(step.weight) if step.weight else None
        scols = [ds.column(v) for v in step.strata]
        ccol = ds.column(step.cluster[0]) if step.cluster else None
        rcols = [ds.column(v) for v in self.repw_vars]
        self.rows = []
        self.weight = []
        self.stratum = []
        self.unit = []
        for i in range(ds.nrows):
            if self.repw_vars and not step.weight:
                rv = [c[i] for c in rcols]
                if any(v is None for v in rv):
                    continue
                w = sum(rv, Fraction(0)) / len(rv)
            elif wcol is not None:
                w = wcol[i]
            else:
                w = Fraction(1)
            if w is None or w <= 0:
                continue
            if any(c[i] is None for c in scols) or (ccol is not None and ccol[i] is None):
                continue
            h = tuple(level_text(c[i]) for c in scols) if not self.repw_vars else ()
            u = (h, level_text(ccol[i])) if (ccol is not None and not self.repw_vars) else (h, "#%d" % i)
            self.rows.append(i)
            self.weight.append(w)
            self.stratum.append(h)
            self.unit.append(u)
        if not self.rows:
            raise Unsupported("no rows used")
        self.has_strata = bool(step.strata) and not self.repw_vars
        self.has_cluster = bool(step.cluster) and not self.repw_vars
        self.strata = sorted(set(self.stratum), key=lambda h: [str(x) for x in h])
        self.units_of = {}
        for k, u in enumerate(self.unit):
            self.units_of.setdefault(self.stratum[k], {})[u] = True
        self.units_of = {h: list(us) for h, us in self.units_of.items()}
        self.all_units = [u for h in self.strata for u in self.units_of[h]]
        self.unit_stratum = {u: h for h in self.strata for u in self.units_of[h]}
        self._fractions()

    # -- values of the used rows
    def values(self, name):
        col = self.ds.column(name)
        return [col[i] for i in self.rows]

    def levels(self, name):
        col = self.ds.column(name)
        return [level_text(col[i]) for i in self.rows]

    # -- sampling fractions
    def _fractions(self):
        step = self.step
        self.f = {h: Fraction(0) for h in self.strata}
        self.overall_f = Fraction(0)
        self.fraction_given = False
        if self.method not in ("TAYLOR", "BOOTSTRAP") or (self.repw_vars and self.method != "BOOTSTRAP"):
            return
        if self.repw_vars:
            raise Unsupported("TOTAL= or RATE= with REPWEIGHTS")
        src = step.total if step.total is not None else step.rate
        if src is None:
            return
        self.fraction_given = True
        is_total = step.total is not None
        try:
            number = Fraction(float(src))
        except ValueError:
            number = None
        if number is not None:
            for h in self.strata:
                if is_total:
                    if not self.has_strata:
                        self.f[h] = Fraction(len(self.all_units)) / number
                    else:
                        self.f[h] = Fraction(len(self.units_of[h])) / number
                else:
                    self.f[h] = number / 100 if number > 1 else number
        else:
            ds = DataSet(find_data_set(self.data_dir, src))
            key = "_TOTAL_" if is_total else "_RATE_"
            vals = ds.column(key)
            if not self.has_strata:
                (v,) = [x for x in vals]
                table = {(): v}
            else:
                cols = [ds.column(s) for s in step.strata]
                table = {}
                for i in range(ds.nrows):
                    table[tuple(level_text(c[i]) for c in cols)] = vals[i]
            for h in self.strata:
                v = table[h]
                if is_total:
                    self.f[h] = Fraction(len(self.units_of[h])) / v
                else:
                    self.f[h] = v / 100 if v > 1 else v
        num = sum(len(self.units_of[h]) for h in self.strata if self.f[h] > 0)
        den = sum(Fraction(len(self.units_of[h])) / self.f[h] for h in self.strata if self.f[h] > 0)
        self.overall_f = Fraction(num) / den if den > 0 else Fraction(0)
        if not self.has_strata:
            self.overall_f = self.f[()]
