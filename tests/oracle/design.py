"""The sample design of a step: the rows it uses, their weights, strata and
units (PSUs, or rows without CLUSTER), and the sampling fractions of TOTAL=
and RATE= (docs/language.md: "Options of the PROC statement", FRACTION, and
"Finite population correction")."""
from fractions import Fraction

from dataset import DataSet, find_data_set, formatted, open_data
from program import Unsupported

# the level of a missing value where MISSING makes it one (character and numeric)
MISSING_LEVEL = {False: "", True: "."}


def missing_level(text):
    """the level of a numeric missing value under MISSING: ".", "._" or ".A" to
    ".Z" as the data write it (NA and the empty field are ".")"""
    t = text.strip().upper()
    return t if t in SPECIAL_MISSING else "."


SPECIAL_MISSING = {"._"} | {"." + c for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}


def is_missing_level(x):
    return x in ("", ".") or x in SPECIAL_MISSING


def var_level_text(x):
    """a class level as the VarLevel column writes it: a special missing
    value by its letter alone ("A", "_")"""
    return x[1:] if x in SPECIAL_MISSING else x


def missing_order(x):
    """the order of the missing levels, before every value: ._ . .A ... .Z"""
    if x == "._":
        return 0
    if x in (".", ""):
        return 1
    return 2 + ord(x[1])


def text_of(ds, name, v):
    """a value of a categorical variable of the data set ds as its level:
    its formatted text under the variable's sidecar format"""
    fmt = ds.format_of(name)
    if fmt is None or v is None:
        return level_text(v)
    return formatted(fmt, v)


def level_text(v):
    """a class variable's level as the step's tables key it"""
    if v is None:
        return None
    if isinstance(v, float):
        return str(int(v)) if v.is_integer() else repr(v)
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
        # ascending, or descending for a variable after DESCENDING; missing
        # values below every value
        def key(g):
            out = []
            for x, desc in zip(groups[g][0], step.by_descending):
                k = (x is not None, x if x is not None else 0)
                out.append(_Reversed(k) if desc else k)
            return out
        order = sorted(range(len(groups)), key=key)
        if order != list(range(len(groups))):
            raise Unsupported("data not sorted by the BY variables")
    # a group is a run of one value of each BY variable (its key the value,
    # not its formatted text, which two groups may share)
    return [(tuple((v.upper(), "." if x is None else level_text(x)) for v, x in zip(step.by, key)), rows)
            for key, rows in groups]


class _Reversed:
    """a sort key in the reverse order"""

    def __init__(self, k):
        self.k = k

    def __lt__(self, other):
        return other.k < self.k

    def __eq__(self, other):
        return self.k == other.k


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


# the rows of the last design read (its steps share them): key -> lists
_ROWS = {}


class Design:
    def __init__(self, step, data_dir, group_rows=None):
        """group_rows: the data set's rows of the BY group (all without BY)"""
        self.step = step
        self.data_dir = data_dir
        ds = open_data(data_dir, step.data, step.data_opts)
        self.ds = ds
        self.method = step.method
        self.repw_vars = step.repweights[0] if step.repweights else []
        if self.repw_vars and step.method not in ("TAYLOR", "JK", "BRR", "BOOTSTRAP"):
            raise Unsupported("REPWEIGHTS with " + step.method)
        key = (id(ds.ds), repr(sorted(step.data_opts.items())), step.weight, tuple(step.strata),
               tuple(step.cluster), tuple(self.repw_vars), step.missing,
               None if group_rows is None else (group_rows[0], len(group_rows)))
        cached = _ROWS.get(key)
        if cached is None:
            self._read_rows(ds, step, group_rows)
            _ROWS.clear()  # one design at a time: the last step's
            self.shared = {}
            _ROWS[key] = (self.rows_read, self.missing_weight, self.nonpositive, self.missing_design, self.rows,
                          self.weight, self.stratum, self.unit, self.shared)
        else:
            (self.rows_read, self.missing_weight, self.nonpositive, self.missing_design, self.rows, self.weight,
             self.stratum, self.unit, self.shared) = cached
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

    def _read_rows(self, ds, step, group_rows):
        """the rows the step uses, their weights, strata and units"""
        # rows used: a weight present and above 0, design values present
        # (tested on the doubles, which compare exactly)
        wfl = ds.floats(step.weight) if step.weight else None
        scols = [ds.floats(v) if ds.is_numeric(v) else ds.column(v) for v in step.strata]
        ccols = [ds.floats(v) if ds.is_numeric(v) else ds.column(v) for v in step.cluster]
        rcols = [ds.column(v) for v in self.repw_vars]
        group = range(ds.nrows) if group_rows is None else group_rows
        self.rows_read = len(group)
        # the weight of each row (None: the row is not used)
        if self.repw_vars and not step.weight:
            weights = []
            for i in group:
                rv = [c[i] for c in rcols]
                w = None if any(v is None for v in rv) else sum(rv, Fraction(0)) / len(rv)
                weights.append(w if w is not None and w > 0 else None)
        elif wfl is not None:
            weights = [wfl[i] for i in group]  # doubles, exact
        else:
            weights = [Fraction(1)] * len(group)
        # the rows left out: for a missing weight, one not above 0, a missing
        # STRATA or CLUSTER value (which MISSING makes a level instead)
        self.missing_weight = sum(1 for w in weights if w is None) if wfl is not None else 0
        weights = [w if w is not None and w > 0 else None for w in weights]
        self.nonpositive = sum(1 for w in weights if w is None) - self.missing_weight
        before = sum(1 for w in weights if w is not None)
        if not step.missing:
            for c in scols + ccols:
                weights = [None if c[i] is None else w for w, i in zip(weights, group)]
        self.missing_design = before - sum(1 for w in weights if w is not None)
        keep = [k for k, w in enumerate(weights) if w is not None]
        self.rows = [group[k] for k in keep]
        self.weight = [weights[k] for k in keep]

        def texts_of(v, c):
            """the level texts of a design variable's used rows (one text a value)"""
            memo = {}
            out = []
            for i in self.rows:
                x = c[i]
                t = memo.get(x)
                if t is None:
                    # MISSING makes a missing value a level of its own
                    t = memo[x] = text_of(ds, v, x) if x is not None else \
                        (missing_level(ds.texts(v)[i]) if ds.is_numeric(v) else MISSING_LEVEL[False])
                out.append(t)
            return out
        if self.repw_vars:
            self.stratum = [()] * len(self.rows)
        else:
            cols = [texts_of(v, c) for v, c in zip(step.strata, scols)]
            self.stratum = list(zip(*cols)) if cols else [()] * len(self.rows)
        if ccols and not self.repw_vars:
            cols = [texts_of(v, c) for v, c in zip(step.cluster, ccols)]
            ids = cols[0] if len(cols) == 1 else list(zip(*cols))
            self.unit = list(zip(self.stratum, ids))
        else:
            self.unit = [(h, "#%d" % i) for h, i in zip(self.stratum, self.rows)]

    # -- values of the used rows
    def values(self, name):
        col = self.ds.column(name)
        return [col[i] for i in self.rows]

    def floats(self, name):
        col = self.ds.floats(name)
        return [col[i] for i in self.rows]

    def levels(self, name):
        """the levels of a categorical variable in the used rows: None for a
        missing value, which forms a level of its own with MISSING"""
        col = self.ds.floats(name) if self.ds.is_numeric(name) else self.ds.column(name)
        out = [text_of(self.ds, name, col[i]) for i in self.rows]
        if self.step.missing and any(x is None for x in out):
            texts = self.ds.texts(name)
            if self.ds.is_numeric(name):
                # each special missing value is a level of its own: "._", ".A" ...
                out = [missing_level(texts[i]) if x is None else x for x, i in zip(out, self.rows)]
            else:
                out = [MISSING_LEVEL[False] if x is None else x for x in out]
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
                    table[tuple(text_of(self.ds, v, c[i]) for v, c in zip(step.strata, cols))] = vals[i]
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
