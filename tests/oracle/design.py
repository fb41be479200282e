"""The sample design of a step: the rows it uses, their weights, strata and
units (PSUs, or rows without CLUSTER), and the sampling fractions of TOTAL=
and RATE= (docs/language.md: "Options of the PROC statement", FRACTION, and
"Finite population correction")."""
from fractions import Fraction

from dataset import DataSet, find_data_set, open_data
from program import Unsupported

# the level of a missing value where MISSING makes it one (character and numeric)
MISSING_LEVEL = {False: "", True: "."}


def level_text(v):
    """a class variable's level as the step's tables key it"""
    if v is None:
        return None
    if isinstance(v, Fraction):
        if v.denominator == 1:
            return str(v.numerator)
        return repr(float(v))
    return v


def by_groups(step, data_dir):
    """[(BY group key, the data set's rows in it)]: runs of rows with the same
    BY values, in the order of the data (the whole data set without BY); the
    key is the BY variables' (NAME, text) pairs"""
    ds = open_data(data_dir, step.data, step.data_opts)
    if not step.by:
        return [((), list(range(ds.nrows)))]
    cols = [ds.column(v) for v in step.by]
    groups, seen = [], set()
    for i in range(ds.nrows):
        key = tuple(c[i] for c in cols)
        if groups and groups[-1][0] == key:
            groups[-1][1].append(i)
            continue
        if key in seen and not step.notsorted:
            raise Unsupported("data not sorted by the BY variables")
        seen.add(key)
        groups.append((key, [i]))
    if not step.notsorted:
        order = sorted(range(len(groups)), key=lambda g: [(x is not None, x if x is not None else 0)
                                                          for x in groups[g][0]])
        if order != list(range(len(groups))):
            raise Unsupported("data not sorted by the BY variables")
    return [(tuple((v.upper(), "." if x is None else level_text(x)) for v, x in zip(step.by, key)), rows)
            for key, rows in groups]


def _level_order(h):
    """the order of the strata: each variable's levels by value (numbers) or
    text"""
    out = []
    for x in h:
        try:
            out.append((0, float(x), ""))
        except (TypeError, ValueError):
            out.append((1, 0.0, str(x)))
    return out


class Design:
    def __init__(self, step, data_dir, group_rows=None):
        """group_rows: the data set's rows of the BY group (all without BY)"""
        self.step = step
        self.data_dir = data_dir
        ds = open_data(data_dir, step.data, step.data_opts)
        self.ds = ds
        design_vars = {v.upper() for v in step.strata + step.cluster}
        for effect, _, _ in step.domains:
            if any(v.upper() in design_vars for v in effect):
                raise Unsupported("a DOMAIN effect of a STRATA or CLUSTER variable (open in the docs)")
        self.method = step.method
        self.repw_vars = step.repweights[0] if step.repweights else []
        if self.repw_vars and step.method not in ("TAYLOR", "JK", "BRR", "BOOTSTRAP"):
            raise Unsupported("REPWEIGHTS with " + step.method)
        # rows used: a weight present and above 0, design values present
        wcol = ds.column(step.weight) if step.weight else None
        scols = [ds.column(v) for v in step.strata]
        ccols = [ds.column(v) for v in step.cluster]
        rcols = [ds.column(v) for v in self.repw_vars]
        self.rows = []
        self.weight = []
        self.stratum = []
        self.unit = []
        self.rows_read = 0
        for i in (range(ds.nrows) if group_rows is None else group_rows):
            self.rows_read += 1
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
            if any(c[i] is None for c in scols) or any(c[i] is None for c in ccols):
                continue
            h = tuple(level_text(c[i]) for c in scols) if not self.repw_vars else ()
            if ccols and not self.repw_vars:
                u = (h, level_text(ccols[0][i]) if len(ccols) == 1 else tuple(level_text(c[i]) for c in ccols))
            else:
                u = (h, "#%d" % i)
            self.rows.append(i)
            self.weight.append(w)
            self.stratum.append(h)
            self.unit.append(u)
        if not self.rows:
            raise Unsupported("no rows used")
        self.has_strata = bool(step.strata) and not self.repw_vars
        self.has_cluster = bool(step.cluster) and not self.repw_vars
        self.strata = sorted(set(self.stratum), key=_level_order)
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
        """the levels of a categorical variable in the used rows: None for a
        missing value, which forms a level of its own with MISSING"""
        col = self.ds.column(name)
        out = [level_text(col[i]) for i in self.rows]
        if self.step.missing and any(x is None for x in out):
            texts = self.ds.texts(name)
            numeric = self.ds.is_numeric(name)
            if numeric and any(texts[i].strip() not in ("", ".") for i in self.rows if col[i] is None):
                raise Unsupported("MISSING with special missing values")
            out = [MISSING_LEVEL[numeric] if x is None else x for x in out]
        return out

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
