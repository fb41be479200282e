"""Which tables, rows and columns a step prints (docs/language.md: "Options
of the PROC statement", "Statistic keywords", "Statements of a step",
"DOMAIN options"), derived from the program and the data alone, and the
outputs of a BY group checked against them: a table, a row (a variable, a
class level, a DOMAIN level, a fraction, a pair of levels, a ratio pair) or
a column missing or extra is a failure.
"""
from fractions import Fraction

from compare import Failure
from design import is_missing_level, missing_order, var_level_text
import strata_info

# statistic keyword -> the Statistics table's columns it shows, and those it brings after them
KEYWORD_COLUMNS = {
    "NOBS": ("N",), "NMISS": ("NMiss",), "SUMWGT": ("SumWgt",), "MEAN": ("Mean",), "STDERR": ("StdErr",),
    "VAR": ("Var",), "CV": ("CV",), "CLM": ("LowerCLMean",), "LCLM": ("L1SideCLMean",), "UCLM": ("U1SideCLMean",),
    "SUM": ("Sum",), "STD": ("StdDev",), "STDDEV": ("StdDev",), "VARSUM": ("VarSum",), "CVSUM": ("CVSUM",),
    "CLSUM": ("LowerCLSum",), "LCLSUM": ("L1SideCLSum",), "UCLSUM": ("U1SideCLSum",), "DEFF": ("DEFF",),
    "DF": ("DF",), "T": ("t",), "PROBT": ("Probt",), "PRT": ("Probt",), "MIN": ("Min",), "MAX": ("Max",),
    "RANGE": ("Range",), "NCLUSTER": ("Clusters",), "NCLU": ("Clusters",), "FRACTION": ("Fraction",),
    "FRAC": ("Fraction",), "TOTALPSU": ("TotalPSU",),
}
BROUGHT = {"CLM": "UpperCLMean", "MEAN": "StdErr", "SUM": "StdDev", "CLSUM": "UpperCLSum", "T": "Probt"}
ALL_COLUMNS = ("N", "NMiss", "Clusters", "Min", "Max", "Range", "SumWgt", "DF", "Mean", "StdErr", "Var", "t", "Probt",
               "LowerCLMean", "UpperCLMean", "L1SideCLMean", "U1SideCLMean", "DEFF", "CV", "Sum", "StdDev", "VarSum",
               "LowerCLSum", "UpperCLSum", "L1SideCLSum", "U1SideCLSum", "CVSUM")
# ALL brings every quantile of the deciles, the quartiles and the extremes
ALL_FRACTIONS = tuple(Fraction(k, 100) for k in (0, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 100))
DEFAULT_KEYWORDS = ("NOBS", "MEAN", "STDERR", "CLM")
# GEOMEAN brings its standard error with it, as MEAN does
GEO_KEYWORDS = {"GEOMEAN": ("GeoMean", "GMStdErr"), "GMSTDERR": ("GMStdErr",), "GMCLM": ("LowerCLGM", "UpperCLGM"),
                "LGMCLM": ("L1SideCLGM",), "UGMCLM": ("U1SideCLGM",)}
GEO_ORDER = ("GeoMean", "GMStdErr", "LowerCLGM", "UpperCLGM", "L1SideCLGM", "U1SideCLGM")
QUANTILE_KEYWORDS = {"MEDIAN": (Fraction(1, 2),), "Q1": (Fraction(1, 4),), "Q3": (Fraction(3, 4),),
                     "QUARTILES": (Fraction(1, 4), Fraction(1, 2), Fraction(3, 4)),
                     "DECILES": tuple(Fraction(k, 10) for k in range(1, 10))}
# the Ratio table's counterpart of a Statistics column (none: not shown for ratios)
RATIO_OF = {"N": "N", "SumWgt": "SumWgt", "DF": "DF", "Mean": "Ratio", "StdErr": "StdErr", "Var": "Var", "t": "t",
            "Probt": "Probt", "LowerCLMean": "LowerCL", "UpperCLMean": "UpperCL", "L1SideCLMean": "L1SideCL",
            "U1SideCLMean": "U1SideCL", "Clusters": "Clusters"}
QUANTILE_COLUMNS = ("Estimate", "StdErr", "LowerCL", "UpperCL")


def fraction_label(p):
    """the Statistics table's column suffix of a fraction: Pctl_25, Pctl_2_5"""
    pct = p * 100
    if pct.denominator == 1:
        return str(pct.numerator)
    return repr(float(pct)).replace(".", "_")


def statistic_keywords(step):
    """the keywords that choose the Statistics table's columns"""
    kws = [k for k in step.keywords if k in KEYWORD_COLUMNS or k == "ALL"]
    if not step.keywords and not step.quantiles:
        kws = list(DEFAULT_KEYWORDS)
    return kws


def fractions(step):
    """the requested fractions, ascending"""
    fs = set()
    for k in step.keywords:
        fs.update(QUANTILE_KEYWORDS.get(k, ()))
    if "ALL" in step.keywords:
        fs.update(ALL_FRACTIONS)
    for kind, v in step.quantiles:
        x = Fraction(v)
        fs.add(x / 100 if kind == "P" else x)
    return sorted(fs)


def statistics_columns(step, has_cluster, has_weight):
    """the Statistics table's statistic columns in order (docs "Statistic
    keywords"), before the quantiles' four columns a fraction"""
    kws = statistic_keywords(step)
    cols = []
    if "ALL" in kws:
        # beside ALL the other keywords of this table add nothing
        return [c for c in ALL_COLUMNS if (c != "Clusters" or has_cluster) and (c != "SumWgt" or has_weight)]
    for k in kws:
        for c in KEYWORD_COLUMNS[k]:
            if c == "Clusters" and not has_cluster:
                continue
            if c not in cols:
                cols.append(c)
    for k in kws:
        c = BROUGHT.get(k)
        if c and c not in cols:
            cols.append(c)
    return cols


def ratio_columns(step, has_cluster, has_weight):
    """the Ratio tables' statistic columns (an asterisk column beside a limit
    is the rows' to ask for: tables.py), then UnusedReps under a
    replication method; Ratio and StdErr where none is asked for"""
    cols = []
    for c in statistics_columns(step, has_cluster, has_weight):
        r = RATIO_OF.get(c)
        if r and r not in cols:
            cols.append(r)
    if step.unusedreps and (step.method != "TAYLOR" or step.repweights):
        cols.append("UnusedReps")
    return cols or ["Ratio", "StdErr"]


def geo_columns(step):
    if "ALLGEO" in step.keywords:
        return list(GEO_ORDER)
    want = set()
    for k in step.keywords:
        want.update(GEO_KEYWORDS.get(k, ()))
    return [c for c in GEO_ORDER if c in want]


def diff_columns(opts):
    """the columns of the differences of level means: the test, then as the
    DOMAIN options ask the Bonferroni p-value and the limits, each beside
    its adjusted one"""
    bon = "BON" in opts
    cols = ["DiffEst", "StdErr", "DF", "tValue", "Probt"] + (["Adjustment", "Adjp"] if bon else [])
    for opt, names in (("LOWER", ["L1SideCL"]), ("UPPER", ["U1SideCL"]), ("CLDIFF", ["Lower", "Upper"])):
        if opt in opts:
            cols += names + (["Adj" + n for n in names] if bon else [])
    return cols


def norm(text):
    """a key text as compared: a number by its value (the JSON writes a
    numeric level formatted), else the text"""
    if text is None:
        return None
    try:
        return repr(float(text))
    except (TypeError, ValueError):
        return str(text)


def effect_name(effect):
    return "*".join(effect).upper()


class Layout:
    """the expected tables of a BY group: (name, key) -> (row keys, columns,
    whether their order is checked)"""

    def __init__(self):
        self.tables = {}

    def add(self, name, key, rows, columns, ordered=False):
        self.tables[(name,) + tuple(key)] = ([_norm_key(r) for r in rows], list(columns), ordered)


def _norm_key(r):
    return tuple(_norm_key(x) if isinstance(x, tuple) else norm(x) for x in r)


KEY_COLUMNS = {"Statistics": ("VarName", "VarLevel"), "Domain": ("VarName", "VarLevel"),
               "Quantiles": ("VarName", "Quantile"), "DomainQuantiles": ("VarName", "Quantile"),
               "GeometricMeans": ("VarName",), "DomainGeoMeans": ("VarName",),
               "Ratio": ("NumeratorName", "NumeratorLevel", "DenominatorName", "DenominatorLevel"),
               "DomainRatio": ("NumeratorName", "NumeratorLevel", "DenominatorName", "DenominatorLevel"),
               "DomainMeanCov": (), "DomainDiffs": (), "ClassVarInfo": ("ClassVar",),
               "StrataInfo": ("Stratum", "VarName", "VarLevel")}
LABEL_COLUMNS = {"DomainLabel", "Levels", "Percentile", "PercentileLabel", "ControlVar", "RatioLabel",
                 # present as the rows ask (tables.py)
                 "LowerCLAsterisk", "UpperCLAsterisk", "L1SideCLAsterisk", "U1SideCLAsterisk"}


def json_layout(outputs, step):
    """the same of the JSON outputs of a BY group, with each table's output"""
    effects = {effect_name(e): e for e, _, _ in step.domains}
    got, seen = {}, {}
    for out in outputs:
        if out.kind != "table":
            continue
        name = out.name
        key = ()
        if name.startswith("Domain"):
            label = out.rows[0][out.columns.index("DomainLabel")] if out.rows and "DomainLabel" in out.columns \
                else out.label.rsplit(" for ", 1)[-1].rsplit(" by ", 1)[-1].replace(" Domains", "")
            effect = effects.get(str(label).upper())
            key = (effect_name(effect) if effect else "?" + str(label),)
        if name in ("DomainMeanCov", "DomainDiffs"):
            var = out.rows[0][out.columns.index("VarName")] if out.rows else "?"
            key += (var.upper(),)
        if name in ("Ratio", "DomainRatio"):
            seen[(name,) + key] = seen.get((name,) + key, 0) + 1
            key += (seen[(name,) + key],)
        effect = effects.get(key[0]) if key and name.startswith("Domain") else None
        rows = [json_row_key(out, k, effect, step) for k in range(len(out.rows))]
        got[(name,) + key] = (rows, out.columns, out)
    return got


def json_row_key(out, k, effect, step):
    row = out.row_dict(k)
    name = out.name
    if name == "HadamardMatrix":
        return (norm(k + 1),)
    key = []
    if name == "StrataInfo":
        return (norm(row.get("Stratum")), tuple(norm(_find(row, v)) for v in step.strata),
                norm(str(row.get("VarName")).upper()), norm(row.get("VarLevel", "")))
    if effect is not None:
        lv = tuple(norm(_find(row, v)) for v in effect)
        key.append(lv)
        if name == "DomainDiffs":
            key.append(tuple(norm(_find(row, "_" + v)) for v in effect))
    for c in KEY_COLUMNS.get(name, ()):
        if c == "VarLevel" and name in ("Statistics", "Domain"):
            key.append(norm(row.get(c, "")))
        elif c in ("NumeratorLevel", "DenominatorLevel"):
            key.append(norm(row.get(c, "")))
        elif c == "Quantile":
            key.append(norm(row.get(c)))
        else:
            key.append(norm(str(row.get(c)).upper()))
    return tuple(key)


def _find(row, var):
    for k, v in row.items():
        if k.upper() == var.upper():
            return v
    return None


def check(layout, got):
    """Failures of tables, rows and columns missing or extra"""
    out = []
    for key, (rows, cols, ordered) in layout.tables.items():
        where = "/".join(str(x) for x in key)
        if key not in got:
            if rows:
                out.append(Failure("missing table", "%s: the table is missing" % where))
            continue
        grows, gcols, _ = got[key]
        if not grows and not rows:
            continue
        want = [c for c in cols]
        missing_cols = [c for c in want if c not in gcols]
        extra_cols = [c for c in gcols if c not in want and c not in LABEL_COLUMNS and not c.startswith("_")
                      and not _is_key_column(c, key)]
        if missing_cols:
            out.append(Failure("missing column", "%s: the columns %s are missing" % (where, ", ".join(missing_cols))))
        if extra_cols:
            out.append(Failure("extra column", "%s: the columns %s are not asked for" % (where, ", ".join(extra_cols))))
        if ordered and not missing_cols and not extra_cols:
            order = [c for c in gcols if c in want]
            if order != want:
                out.append(Failure("column order", "%s: the columns stand as %s, not %s" % (where, order, want)))
        gset = {}
        for r in grows:
            gset[r] = gset.get(r, 0) + 1
        for r in rows:
            if r not in gset:
                out.append(Failure("missing row", "%s: no row %s" % (where, r)))
        wset = set(rows)
        for r, n in gset.items():
            if r not in wset:
                out.append(Failure("extra row", "%s: a row %s that the step does not print" % (where, r)))
            elif n > 1:
                out.append(Failure("extra row", "%s: the row %s %d times" % (where, r, n)))
        # the rows both hold stand in the order the docs give
        want_order = [r for r in rows if r in gset]
        got_order = []
        for r in grows:
            if r in wset and r not in got_order:
                got_order.append(r)
        if got_order != want_order:
            k = next(j for j, (a, b) in enumerate(zip(got_order, want_order)) if a != b)
            out.append(Failure("row order", "%s: row %d is %s where the docs' order has %s"
                               % (where, k + 1, got_order[k], want_order[k])))
    for key, (grows, _, _) in got.items():
        if key not in layout.tables and grows and not str(key[0]).endswith("Phantom"):
            out.append(Failure("extra table", "%s: a table that the step does not print" % "/".join(str(x) for x in key)))
    return out


def _is_key_column(c, key):
    return c in ("VarName", "VarLevel", "NumeratorName", "NumeratorLevel", "DenominatorName", "DenominatorLevel",
                 "Quantile", "ClassVar") or (len(key) > 1 and isinstance(key[1], str)
                                            and c.upper() in key[1].split("*"))


def analysis_variables(step, ds):
    """[(variable, categorical)]: the VAR variables, then the RATIO statements'
    variables that VAR does not name, which join the Statistics and Domain
    tables"""
    names = list(step.var)
    for nums, dens, _ in step.ratios:
        for v in nums + dens:
            if v.upper() not in [n.upper() for n in names]:
                names.append(v)
    klass = {v.upper() for v in step.klass}
    return [(v, v.upper() in klass or not ds.is_numeric(v)) for v in names]


def level_key(E, var):
    """the sort key of a categorical variable's levels (docs ORDER=): by
    value, numbers as numbers and texts by their characters, the missing
    level first (INTERNAL, the default, and FORMATTED, whose texts of
    unformatted values keep that order); with ORDER=DATA by their first row
    in the BY group"""
    lv = E.q.levels(var)
    if E.step.order == "DATA":
        first = {}
        for k, x in enumerate(lv):
            first.setdefault(x, k)
        return lambda x: first.get(x, len(lv))
    numeric = E.d.ds.is_numeric(var)

    def key(x):
        if x is None or is_missing_level(x):
            return (0, missing_order(x or ""), "")
        if numeric:
            return (1, float(x), "")
        return (1, 0.0, x)
    return key


def sorted_levels(E, var):
    key = level_key(E, var)
    return sorted({x for x in E.q.levels(var) if x is not None}, key=key)


def domain_levels(E, effect, listed):
    """the levels of a DOMAIN effect the data hold, in order: by the effect's
    variables in turn"""
    cols = [E.q.levels(v) for v in effect]
    lv = {tuple(c[k] for c in cols) for k in range(len(E.d.rows))}
    lv = [x for x in lv if all(y is not None for y in x)]
    if listed is not None:
        for k, names in enumerate(listed):
            if names is not None:
                want = {norm(x) for x in names}
                lv = [x for x in lv if norm(x[k]) in want]
    keys = [level_key(E, v) for v in effect]
    return sorted(lv, key=lambda t: [k(y) for k, y in zip(keys, t)])


def absent_levels(E):
    """(variable, listed level) of the DOMAIN level lists that the BY group
    does not hold: each an ERROR, and the step ends with 3000"""
    out = []
    spelled = {n.upper(): n for n in E.d.ds.names}  # the ERROR names a variable as the data set does
    for effect, _, listed in E.step.domains:
        for var, names in zip(effect, listed or ()):
            held = {norm(x) for x in E.q.levels(var) if x is not None}
            name = spelled.get(var.upper(), var)
            out += [(name, x) for x in names or () if norm(x) not in held and (name, x) not in out]
    return out


def counts(E, var, dom, level=None):
    """N of a variable (of a class level) in a DOMAIN level (the whole sample
    with dom None): the rows without NOSPARSE leaves out"""
    q = E.q
    inside = q.in_domain(dom) or [True] * len(E.d.rows)
    if level is None:
        return sum(1 for y, ins in zip(q.values(var), inside) if ins and y is not None)
    return sum(1 for x, ins in zip(q.levels(var), inside) if ins and x == level)


def expected_layout(E):
    step, d, q = E.step, E.d, E.q
    L = Layout()
    avars = analysis_variables(step, d.ds)
    levels = {v: sorted_levels(E, v) for v, cat in avars if cat}
    sparse = not step.nosparse

    def stat_rows_of(dom):
        """the rows of the Statistics table (dom None) or of a DOMAIN level;
        NOSPARSE leaves out those without observations"""
        out = []
        # the continuous variables first, then the class levels (the analysis
        # columns' order)
        for v, cat in [a for a in avars if not a[1]] + [a for a in avars if a[1]]:
            for lv in (levels[v] if cat else [None]):
                if sparse or counts(E, v, dom, lv):
                    out.append((v.upper(), var_level_text(lv) if cat else ""))
        return out

    def cont_of(dom):
        return [v for v, cat in avars if not cat and (sparse or counts(E, v, dom))]

    stat_rows = stat_rows_of(None)
    cont = cont_of(None)
    fr = fractions(step)
    scols = statistics_columns(step, d.has_cluster, bool(step.weight))
    qcols = []
    for p in fr:
        lab = fraction_label(p)
        qcols += ["Pctl_" + lab, "StdErr_Pctl_" + lab, "LCL_Pctl_" + lab, "UCL_Pctl_" + lab]
    L.add("Statistics", (), stat_rows if scols else [], scols + qcols, ordered=True)
    zelk = ["FYp", "varFYp"] if step.zelk else []
    if fr:
        L.add("Quantiles", (), [(v.upper(), p) for v in cont for p in fr], list(QUANTILE_COLUMNS) + zelk)
    gcols = geo_columns(step)
    if gcols:
        L.add("GeometricMeans", (), [(v.upper(),) for v in cont], gcols)
    cats = [v for v, cat in avars if cat]
    if cats:
        L.add("ClassVarInfo", (), [(v.upper(),) for v in cats], ["Levels", "Nmiss", "Values"])
    pairs = []
    for nums, dens, _ in step.ratios:
        ps = []
        for n in nums:
            for nl in (levels[n] if n in levels else [""]):
                for dn in dens:
                    for dl in (levels[dn] if dn in levels else [""]):
                        ps.append((n.upper(), var_level_text(nl), dn.upper(), var_level_text(dl)))
        pairs.append(ps)
    rcols = ratio_columns(step, d.has_cluster, bool(step.weight))
    for k, ps in enumerate(pairs):
        L.add("Ratio", (k + 1,), ps, rcols)
    for effect, opts, listed in step.domains:
        en = effect_name(effect)
        dl = domain_levels(E, effect, listed)
        dom_of = {x: (effect, x) for x in dl}
        L.add("Domain", (en,), [(x,) + r for x in dl for r in stat_rows_of(dom_of[x])] if scols else [], scols,
              ordered=True)
        all_cont = [v for v, cat in avars if not cat]
        if "COV" in opts:
            for v in all_cont:
                L.add("DomainMeanCov", (en, v.upper()), [(x,) for x in dl], ["Cov%d" % (k + 1) for k in range(len(dl))])
        if "DIFFMEANS" in opts:
            dcols = diff_columns(opts)
            for v in all_cont:
                L.add("DomainDiffs", (en, v.upper()),
                      [(dl[a], dl[b]) for a in range(len(dl)) for b in range(a + 1, len(dl))], dcols)
        if fr:
            L.add("DomainQuantiles", (en,), [(x, v.upper(), p) for x in dl for v in cont_of(dom_of[x]) for p in fr],
                  list(QUANTILE_COLUMNS) + zelk)
        if gcols:
            L.add("DomainGeoMeans", (en,), [(x, v.upper()) for x in dl for v in cont_of(dom_of[x])], gcols)
        for k, ps in enumerate(pairs):
            L.add("DomainRatio", (en, k + 1), [(x,) + p for x in dl for p in ps], rcols)
    if strata_info.wanted(E):
        L.add("StrataInfo", (), [(n, h, var, lv) for n, h, var, lv, _, _ in strata_info.rows(E, (avars, levels))],
              strata_info.columns(E)[:1] + list(step.strata) + strata_info.columns(E)[1:] + ["VarName"]
              + (["VarLevel"] if levels else []) + strata_info.stat_columns(E), ordered=True)
    if step.method == "BRR" and step.method_flag("PRINTH") and not step.repweights:
        R = E.rep.R
        L.add("HadamardMatrix", (), [(k + 1,) for k in range(R)], ["Col%d" % (h + 1) for h in range(len(d.strata))])
    return L
