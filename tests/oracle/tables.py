"""The exact value of every cell of a step's tables.

For each table of the JSON output the builder below names, cell by cell,
what docs/language.md defines it to be: a Fraction (exact, or an
irrational value to PRECISION digits), `Undefined` where the definition
divides by 0, `MISSING` where the docs show no value (the extremes of a
class level, the standard error of the whole sample's minimum under
Taylor, a Woodruff interval of F(Yp) that leaves 0 to 1), or the text of a
key column.  A column no builder knows is reported, never passed over.
"""
from fractions import Fraction

import exact
import stats
from derived import clamp, finish
from exact import Undefined
from program import Unsupported


class UnknownLevel(Exception):
    """a row of a level the data do not hold (the layout reports it)"""


class Missing:
    def __init__(self, why):
        self.why = why

    def __repr__(self):
        return "MISSING(%s)" % self.why


class Cell:
    def __init__(self, table, row, column, expected, var, scope, conditioning=1):
        self.table, self.row, self.column = table, row, column
        self.expected, self.var, self.scope = expected, var, scope
        self.conditioning = conditioning  # its data's offset over their spread, where they enter its spread


# the cells whose digits follow their data's spread rather than their size:
# variances and what is formed from them
SPREAD_COLUMNS = {"StdErr", "Var", "t", "Probt", "CV", "StdDev", "VarSum", "CVSUM", "DEFF", "GMStdErr", "tValue",
                  "varFYp"}
LIMIT_COLUMNS = {"LowerCLMean", "UpperCLMean", "L1SideCLMean", "U1SideCLMean", "LowerCLSum", "UpperCLSum",
                 "L1SideCLSum", "U1SideCLSum", "LowerCL", "UpperCL", "L1SideCL", "U1SideCL", "LowerCLGM", "UpperCLGM",
                 "L1SideCLGM", "U1SideCLGM", "Lower", "Upper"}


def _se_of(limit):
    """the standard error a limit is formed with"""
    if limit.endswith("Pctl_") or "_Pctl_" in limit:
        return "StdErr_Pctl_" + limit.split("_Pctl_", 1)[1]
    if limit.endswith("Sum"):
        return "StdDev"
    if limit.endswith("GM"):
        return "GMStdErr"
    return "StdErr"


def offset_over_spread(values):
    """max |x| / (max x - min x) of the values a cell's variance is formed
    from: how far their common offset moves their deviations' digits (1
    for data without a spread, whose variance is exactly 0)"""
    vals = [v for v in values if v is not None]
    if not vals:
        return Fraction(1)
    lo, hi = min(vals), max(vals)
    if hi == lo:
        return Fraction(1)
    return max(Fraction(1), max(abs(lo), abs(hi)) / (hi - lo))


def cell_conditioning(column, cells, k_spread):
    """the conditioning of one cell: 1 for an estimate, its data's offset over
    their spread for a variance and what is formed from it, and for a limit
    that spread's share of it (the limit's standard error over the limit)"""
    base = column
    for pre in ("StdErr_Pctl_", "LCL_Pctl_", "UCL_Pctl_"):
        if column.startswith(pre):
            base = {"StdErr_Pctl_": "StdErr", "LCL_Pctl_": "LowerCL", "UCL_Pctl_": "UpperCL"}[pre]
    if base.startswith("Cov") or base in SPREAD_COLUMNS:
        return k_spread
    if base in LIMIT_COLUMNS:
        lim = cells.get(column)
        se = cells.get(_se_of(column))
        if isinstance(lim, Fraction) and isinstance(se, Fraction) and lim != 0:
            return max(Fraction(1), k_spread * abs(se) / abs(lim))
        return k_spread
    return Fraction(1)


ESTIMATE_OF_LIMIT = {"Mean": "Mean", "Sum": "Sum", "GM": "GeoMean"}


def limit_amplification(column, cells):
    """a limit est -/+ t SE near 0 keeps the digits of t SE, not its own: the
    error its SE may carry, times |limit - est| / |limit| (1 for any other
    cell)"""
    base = column
    if "_Pctl_" in column:
        base = "LowerCL"
        est = cells.get("Pctl_" + column.split("_Pctl_", 1)[1])
    elif column not in LIMIT_COLUMNS:
        return Fraction(1)
    else:
        est = None
        for suffix, name in ESTIMATE_OF_LIMIT.items():
            if column.endswith(suffix):
                est = cells.get(name)
        if est is None:
            est = cells.get("Estimate", cells.get("Ratio", cells.get("DiffEst")))
    lim = cells.get(column)
    if base and isinstance(lim, Fraction) and isinstance(est, Fraction) and lim != 0:
        return max(Fraction(1), abs(lim - est) / abs(lim))
    return Fraction(1)


def _df_value(df):
    return Fraction(df) if df is not None and not isinstance(df, Undefined) else Undefined("no degrees of freedom")


def _deff(E, stat, var):
    if E.rep is not None and E.rep.method not in ("BOOTSTRAP",):
        f = Fraction(0)
    else:
        f = E.d.overall_f
    base = E.srs_variance(stat)
    if isinstance(base, Undefined) or base == 0 or isinstance(var, Undefined) or var is None:
        return Undefined("no design effect")
    return var / ((1 - f) * base)


class Builder:
    def __init__(self, E):
        self.E = E
        self.alpha = E.alpha

    # -- levels of DOMAIN variables as the tables write them
    def level(self, dvar, text):
        lv = self.E.q.levels(dvar)
        if text in lv:
            return text
        try:
            x = float(text)
        except ValueError:
            raise UnknownLevel("the level %r of %s" % (text, dvar))
        for l in set(lv):
            if l is not None:
                try:
                    if float(l) == x:
                        return l
                except ValueError:
                    pass
        raise Unsupported("the level %r of %s" % (text, dvar))

    def dom(self, row, prefix=""):
        """the DOMAIN level of a row of a domain table: (effect, levels), the
        effect a tuple of variables (several for a crossing); prefix "_" for
        the second level of a row of differences"""
        effect = self.effect(row["DomainLabel"])
        upper = {k.upper(): k for k in row}
        levels = []
        for v in effect:
            col = upper.get((prefix + v).upper())
            if col is None:
                raise Unsupported("a domain table without the column of " + v)
            levels.append(self.level(v, row[col]))
        return (effect, tuple(levels))

    def effect(self, label):
        for effect, _, _ in self.E.step.domains:
            if "*".join(effect).upper() == str(label).upper():
                return effect
        raise Unsupported("the domain " + str(label))

    def effect_options(self, effect):
        for e, opts, _ in self.E.step.domains:
            if e == effect:
                return opts
        return set()

    def df_of(self, var, est, kind="W"):
        E = self.E
        if E.taylor:
            return E.variable_df(var, kind)
        return est.df

    # -- continuous variables (Statistics, Domain)
    def continuous(self, var, dom):
        E, q = self.E, self.E.q
        m, tot = stats.Mean(var, dom), stats.Total(var, dom)
        em, et = E.estimate(m), E.estimate(tot)
        df = self.df_of(var, em)
        dft = self.df_of(var, et)
        dm = finish(em.value, em.var, df, self.alpha)
        dt = finish(et.value, et.var, dft, self.alpha)
        ys = q.values(var)
        inside = q.in_domain(dom) or [True] * len(ys)
        vals = [y for y, ins in zip(ys, inside) if ins and y is not None]
        nmiss = sum(1 for y, ins in zip(ys, inside) if ins and y is None)
        c = {
            "N": Fraction(len(vals)), "NMiss": Fraction(nmiss), "Nmiss": Fraction(nmiss),
            "SumWgt": E.full(("W", dom, var)) if vals else Undefined("no observation"),
            "DF": _df_value(df),
            "Mean": dm["est"], "StdErr": dm["se"], "Var": dm["var"], "t": dm["t"], "Probt": dm["p"],
            "LowerCLMean": dm["lo2"], "UpperCLMean": dm["hi2"], "L1SideCLMean": dm["lo1"],
            "U1SideCLMean": dm["hi1"], "CV": dm["cv"],
            "Sum": dt["est"], "StdDev": dt["se"], "VarSum": dt["var"], "LowerCLSum": dt["lo2"],
            "UpperCLSum": dt["hi2"], "L1SideCLSum": dt["lo1"], "U1SideCLSum": dt["hi1"], "CVSUM": dt["cv"],
            "DEFF": _deff(E, m, em.var),
        }
        if vals:
            c["Min"], c["Max"] = min(vals), max(vals)
            c["Range"] = c["Max"] - c["Min"]
        else:
            c["Min"] = c["Max"] = c["Range"] = Undefined("no observation")
        if E.d.has_cluster:
            key = ("W", dom, var)
            c["Clusters"] = Fraction(len(q.count_units(key)))
        return c

    def class_level(self, var, level, dom):
        E, q = self.E, self.E.q
        p, lt = stats.Proportion(var, level, dom), stats.LevelTotal(var, level, dom)
        ep, et = E.estimate(p), E.estimate(lt)
        df = self.df_of(var, ep, "WC")
        dft = self.df_of(var, et, "WC")
        dm = clamp(finish(ep.value, ep.var, df, self.alpha), 0, 1)
        dt = clamp(finish(et.value, et.var, dft, self.alpha), 0)
        lv = q.levels(var)
        inside = q.in_domain(dom) or [True] * len(lv)
        n = sum(1 for x, ins in zip(lv, inside) if ins and x == level)
        nmiss = sum(1 for x, ins in zip(lv, inside) if ins and x is None)
        none = Missing("a class level has no extremes")
        c = {
            "N": Fraction(n), "NMiss": Fraction(nmiss), "Nmiss": Fraction(nmiss),
            "Min": none, "Max": none, "Range": none,
            "SumWgt": E.full(("IND", dom, var, level)),
            "DF": _df_value(df),
            "Mean": dm["est"], "StdErr": dm["se"], "Var": dm["var"], "t": dm["t"], "Probt": dm["p"],
            "LowerCLMean": dm["lo2"], "UpperCLMean": dm["hi2"], "L1SideCLMean": dm["lo1"],
            "U1SideCLMean": dm["hi1"], "CV": dm["cv"],
            "Sum": dt["est"], "StdDev": dt["se"], "VarSum": dt["var"], "LowerCLSum": dt["lo2"],
            "UpperCLSum": dt["hi2"], "L1SideCLSum": dt["lo1"], "U1SideCLSum": dt["hi1"], "CVSUM": dt["cv"],
            "DEFF": _deff(E, p, ep.var),
        }
        if E.d.has_cluster:
            c["Clusters"] = Fraction(len(q.count_units(("IND", dom, var, level))))
        return c

    # -- quantiles
    def quantile(self, var, p, dom, nonsym):
        E = self.E
        dist = E.distribution(var, dom, E.full)
        if dist.empty():
            u = Undefined("no observation")
            return {"Estimate": u, "StdErr": u, "LowerCL": u, "UpperCL": u}
        Q = dist.quantile(p)
        out = {"Estimate": Q}
        none = None
        if E.taylor:
            if dom is None and p in (0, 1):
                none = Missing("the whole sample's extremes have no Woodruff limits")
            else:
                at = dist.lower_value(Q)
                est = E.estimate(stats.Cdf(var, at, dom))
                F = est.value
                df = E.variable_df(var)
                tq = exact.t_quantile(1 - self.alpha / 2, df)
                se = exact.sqrt(est.var)
                lo, hi = F - tq * se, F + tq * se
                if lo < 0 or hi > 1:
                    none = Missing("the interval of F(Yp) leaves 0 to 1")
                else:
                    qlo, qhi = dist.quantile(lo), dist.quantile(hi)
                    h = (qhi - qlo) / 2
                    out["StdErr"] = h / tq
                    out["LowerCL"], out["UpperCL"] = (qlo, qhi) if nonsym else (Q - h, Q + h)
        else:
            way = E.step.quantile_way()
            naive = way == "NAIVEQVAR"
            reps = []
            for w in E.rep_w:
                dr = E.distribution(var, dom, w)
                if dr.empty():
                    reps.append(None)
                    continue
                qr = dr.quantile(p)
                if not naive:
                    qr = _smoothed(dr, qr, p, 2 if way == "FULLER3" else 1)
                reps.append(qr)
            var_, df = E.rep.variance(Q, reps, center="sample" if naive else "mean")
            df = E.rep.df if df is None else df
            if isinstance(var_, Undefined):
                none = var_
            else:
                se = exact.sqrt(var_)
                tq = exact.t_quantile(1 - self.alpha / 2, df)
                out["StdErr"] = se
                out["LowerCL"], out["UpperCL"] = Q - tq * se, Q + tq * se
        if none is not None:
            out["StdErr"] = out["LowerCL"] = out["UpperCL"] = none
        return out

    # -- geometric means
    def geometric(self, var, dom):
        E = self.E
        lm = stats.LogMean(var, dom)
        e = E.estimate(lm)
        if isinstance(e.value, Undefined):
            u = e.value
            return {k: u for k in ("GeoMean", "GMStdErr", "LowerCLGM", "UpperCLGM", "L1SideCLGM", "U1SideCLGM")}
        g = exact.exp(e.value)
        ys = [y for y, ins in zip(E.q.values(var), E.q.in_domain(dom) or [True] * len(E.d.rows))
              if ins and y is not None]
        out = {"GeoMean": exact.Within(g, min(ys), max(ys))}
        limits = (("LowerCLGM", self.alpha / 2), ("UpperCLGM", 1 - self.alpha / 2), ("L1SideCLGM", self.alpha),
                  ("U1SideCLGM", 1 - self.alpha))
        if E.taylor:
            df = E.variable_df(var)
            se_m = exact.sqrt(e.var)
            out["GMStdErr"] = g * se_m
            for name, p in limits:
                out[name] = exact.exp(e.value + exact.t_quantile(p, df) * se_m)
        else:
            reps = [exact.exp(lm.value(w)) if lm.valid(w) else None for w in E.rep_w]
            var_, df = E.rep.variance(g, reps)
            if isinstance(var_, Undefined):
                for k in ("GMStdErr",) + tuple(n for n, _ in limits):
                    out[k] = var_
                return out
            se = exact.sqrt(var_)
            out["GMStdErr"] = se
            for name, p in limits:
                out[name] = g * exact.exp(exact.t_quantile(p, df) * se / g)
        return out

    # -- ratios
    def spread(self, var, dom, logs=False):
        """the offset over the spread of a variable's values in a DOMAIN
        level (the whole sample with dom None), or of their logarithms"""
        q = self.E.q
        ys = q.logs(var) if logs else q.values(var)
        inside = q.in_domain(dom) if dom is not None else None
        if inside is not None:
            ys = [y for y, ins in zip(ys, inside) if ins]
        return offset_over_spread(ys)

    def ratio_spread(self, num, den, dom):
        """the offset over the spread of the rows' own ratios num / den"""
        q = self.E.q
        a, b = q.side(num), q.side(den)
        inside = q.in_domain(dom) if dom is not None else [True] * len(a)
        return offset_over_spread([x / y for x, y, ins in zip(a, b, inside) if ins and x is not None
                                   and y is not None and y != 0])

    def categorical(self, var):
        return var.upper() in {v.upper() for v in self.E.step.klass} or not self.E.d.ds.is_numeric(var)

    def ratio(self, num, den, dom):
        """num, den: (variable, level or None)"""
        E, q = self.E, self.E.q
        r = stats.Ratio(num, den, dom)
        e = E.estimate(r)
        if E.taylor:
            df = E.df_of_units(r.units(q))
        else:
            df = e.df
        d = finish(e.value, e.var, df, self.alpha)
        d = self.ratio_bounds(d, num, den)
        kw = ("RW", dom, num, den)
        n = sum(1 for v in q.row_values(kw) if v is not None)
        c = {
            "N": Fraction(n), "SumWgt": E.full(kw), "DF": _df_value(df),
            "Ratio": d["est"], "StdErr": d["se"], "Var": d["var"], "t": d["t"], "Probt": d["p"],
            "LowerCL": d["lo2"], "UpperCL": d["hi2"], "L1SideCL": d["lo1"], "U1SideCL": d["hi1"],
        }
        if E.d.has_cluster:
            c["Clusters"] = Fraction(len(q.count_units(kw)))
        return c


    def ratio_bounds(self, d, num, den):
        """the limits moved onto the RATIO statement's bounds, missing where so
        moved past the ratio or crossing; a ratio of two class levels at least
        0 without LOWERCLBOUND= (docs: RATIO)"""
        lower = upper = None
        for nums, dens, (lo, hi) in self.E.step.ratios:
            if num[0] in nums and den[0] in dens:
                lower, upper = lo, hi
                break
        if lower is None and num[1] is not None and den[1] is not None:
            lower = 0
        if lower is None and upper is None:
            return d
        R = d["est"]
        for lo_k, hi_k in (("lo2", "hi2"), ("lo1", "hi1")):
            for k, bound, past in ((hi_k, upper, lambda x, b: x > b), (lo_k, lower, lambda x, b: x < b)):
                v = d[k]
                if bound is None or isinstance(v, Undefined) or isinstance(v, Missing):
                    continue
                b = exact.decimal_of(bound) if not isinstance(bound, int) else Fraction(bound)
                if past(v, b):
                    d[k] = b
        for k, side in (("hi2", 1), ("hi1", 1), ("lo2", -1), ("lo1", -1)):
            v = d[k]
            if isinstance(v, (Undefined, Missing)) or isinstance(R, Undefined):
                continue
            if (side > 0 and R > v) or (side < 0 and v > R):
                d[k] = Missing("a limit moved onto its bound past the ratio")
        lo, hi = d["lo2"], d["hi2"]
        if isinstance(lo, Fraction) and isinstance(hi, Fraction) and lo > hi:
            d["lo2"] = d["hi2"] = Missing("limits that cross")
        return d


def _smoothed(dist, qr, p, k=2):
    """a replicate quantile smoothed along the line through the replicate's
    quantiles at F - s and F + s, s = 2 sqrt(p (1 - p) / n) (FULLER3, the
    default; docs "Quantiles"), the interval cut to [L, 1], L the smallest
    value's first row's share of the weight"""
    F = dist.cdf(qr)
    s = k * exact.sqrt(p * (1 - p) / dist.rows)
    L = dist.first_row_weight / dist.W
    lo, hi = max(L, F - s), min(Fraction(1), F + s)
    if not hi - lo > 0:
        return qr
    qlo, qhi = dist.quantile(lo), dist.quantile(hi)
    return exact.rounded(qlo + (p - lo) * (qhi - qlo) / (hi - lo))


def _percentile_of(col):
    """Pctl_25 -> 25/100 (the column names of the Statistics table)"""
    num = col.split("Pctl_", 1)[1].replace("_", ".")
    return Fraction(num) / 100


PCTL_COLS = {"Pctl_": "Estimate", "StdErr_Pctl_": "StdErr", "LCL_Pctl_": "LowerCL", "UCL_Pctl_": "UpperCL"}


def expected_cells(E, table):
    """[Cell] of one JSON table; [(row, column)] of the cells no definition covers"""
    b = Builder(E)
    name = table["name"]
    cols = [c["name"] for c in table["columns"]]
    rows = [dict(zip(cols, r)) for r in table["rows"]]
    out, unknown = [], []
    # rows of levels the data do not hold have no cells (the layout reports them)
    known = []
    for i, row in enumerate(rows):
        try:
            if "DomainLabel" in row:
                b.dom(row)
                if name == "DomainDiffs":
                    b.dom(row, "_")
            known.append(i)
        except UnknownLevel:
            pass
    if name == "DomainMeanCov" and len(known) < len(rows):
        return [], []
    rows_all = rows
    rows = [rows_all[i] for i in known]
    nonsym = E.step.nonsymcl

    effect_vars = {v.upper() for e, _, _ in E.step.domains for v in e}
    keys = {"VarName", "VarLevel", "DomainLabel", "NumeratorName", "NumeratorLevel", "DenominatorName",
            "DenominatorLevel"} | {c for c in cols if c.upper().lstrip("_") in effect_vars}

    def scope(dom):
        return "*".join(dom[0]) if dom else None

    def emit(i, row, cells, var, scope, keys, k_spread=Fraction(1)):
        i = known[i]
        for col in cols:
            if col in keys or col in ("ControlVar", "PercentileLabel", "Percentile", "Quantile", "Levels"):
                continue
            if col in cells:
                c = Cell(name, i, col, cells[col], var, scope, cell_conditioning(col, cells, k_spread))
                c.amplification = limit_amplification(col, cells)
                out.append(c)
            else:
                unknown.append((name, i, col))

    if name in ("Statistics", "Domain"):
        qcache = {}
        for i, row in enumerate(rows):
            var = row["VarName"]
            level = row.get("VarLevel") or ""
            dom = b.dom(row) if name == "Domain" else None
            if level:
                cells = b.class_level(var, level, dom)
                for col in cols:
                    if "Pctl_" in col:
                        cells[col] = Missing("a class level has no quantiles")
            else:
                cells = b.continuous(var, dom)
                for col in cols:
                    for pre, what in PCTL_COLS.items():
                        if col.startswith(pre) and (pre != "Pctl_" or not col.startswith(("StdErr", "LCL", "UCL"))):
                            p = _percentile_of(col)
                            if (var, p) not in qcache:
                                qcache[(var, p)] = b.quantile(var, p, dom, nonsym)
                            cells[col] = qcache[(var, p)][what]
            emit(i, row, cells, var, scope(dom), keys, Fraction(1) if level else b.spread(var, dom))
    elif name in ("Quantiles", "DomainQuantiles"):
        for i, row in enumerate(rows):
            var = row["VarName"]
            dom = b.dom(row) if name == "DomainQuantiles" else None
            p = exact.decimal_of(row["Quantile"])
            emit(i, row, b.quantile(var, p, dom, nonsym), var, scope(dom), keys, b.spread(var, dom))
    elif name in ("GeometricMeans", "DomainGeoMeans"):
        for i, row in enumerate(rows):
            var = row["VarName"]
            dom = b.dom(row) if name == "DomainGeoMeans" else None
            emit(i, row, b.geometric(var, dom), var, scope(dom), keys, b.spread(var, dom, logs=True))
    elif name in ("Ratio", "DomainRatio"):
        for i, row in enumerate(rows):
            num, den = row["NumeratorName"], row["DenominatorName"]
            nl, dl = row.get("NumeratorLevel") or None, row.get("DenominatorLevel") or None
            nl = nl if nl is not None or not b.categorical(num) else row.get("NumeratorLevel", "")
            dl = dl if dl is not None or not b.categorical(den) else row.get("DenominatorLevel", "")
            dom = b.dom(row) if name == "DomainRatio" else None
            emit(i, row, b.ratio((num, nl), (den, dl), dom), num + " / " + den, scope(dom), keys,
                 b.ratio_spread((num, nl), (den, dl), dom))
    elif name == "DomainMeanCov":
        levels = [b.dom(row) for row in rows]
        for i, row in enumerate(rows):
            var = row["VarName"]
            cells = {}
            for k, other in enumerate(levels):
                cells["Cov%d" % (k + 1)] = E.covariance(stats.Mean(var, levels[i]), stats.Mean(var, other))
            emit(i, row, cells, var, scope(levels[i]), keys, b.spread(var, None))
    elif name == "DomainDiffs":
        for i, row in enumerate(rows):
            var = row["VarName"]
            a, c = b.dom(row), b.dom(row, "_")
            ma, mc = stats.Mean(var, a), stats.Mean(var, c)
            ea, ec = E.estimate(ma), E.estimate(mc)
            parts = (E.covariance(ma, ma), E.covariance(mc, mc), E.covariance(ma, mc))
            bad = [x for x in parts + (ea.value, ec.value) if isinstance(x, Undefined)]
            v = bad[0] if bad else parts[0] + parts[1] - 2 * parts[2]
            df = b.df_of(var, ea)
            d = finish(bad[0] if bad else ea.value - ec.value, v, df, b.alpha)
            cells = {"DiffEst": d["est"], "StdErr": d["se"], "DF": _df_value(df), "tValue": d["t"],
                     "Probt": d["p"], "Lower": d["lo2"], "Upper": d["hi2"]}
            if isinstance(ea.value, Fraction) and isinstance(ec.value, Fraction) and ea.value != ec.value:
                # a difference of two means: their size over its own
                cells["DiffEst"] = exact.Conditioned(cells["DiffEst"], max(abs(ea.value), abs(ec.value))
                                                     / abs(ea.value - ec.value))
            emit(i, row, cells, var, scope(a), keys, b.spread(var, None))
    else:
        return None, None
    return out, unknown
