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

import dof
from design import SPECIAL_MISSING
import exact
import phantoms
import stats
import strata_info
from derived import clamp, finish, is_zero_df
from exact import Missing, Undefined
from compare import Failure
from program import Unsupported


class UnknownLevel(Exception):
    """a row of a level the data do not hold (the layout reports it)"""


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
    vals = [v if isinstance(v, float) else float(v) for v in values if v is not None]
    if not vals:
        return Fraction(1)
    # the extremes found among the doubles (exactly so for data, nearly for
    # logarithms and ratios: a tolerance's factor), then taken exactly
    lo, hi = Fraction(min(vals)), Fraction(max(vals))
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
    return Fraction(df) if df is not None and not isinstance(df, (Undefined, Missing)) \
        else Undefined("no degrees of freedom")


def _deff(E, stat, var, df):
    if is_zero_df(df):
        return Missing("0 degrees of freedom")
    if E.rep is not None and E.rep.method not in ("BOOTSTRAP",):
        f = Fraction(0)
    else:
        f = E.d.overall_f
    base = E.srs_variance(stat)
    if isinstance(base, Undefined) or base == 0 or isinstance(var, Undefined) or var is None:
        return Undefined("no design effect")
    return var / ((1 - f) * base)


def _scope(dom):
    return "*".join(dom[0]) if dom else None


class Builder:
    def __init__(self, E):
        self.E = E
        self.alpha = E.alpha

    def reason(self, kind, var, dom):
        """a NOTE or WARNING the cells ask for (notes.py)"""
        self.E.reasons.add((kind, var, _scope(dom)))

    def used_replicates(self, *ests):
        """records the variances that lacked replicates"""
        for e in ests:
            if getattr(e, "unused", None):
                return True
        return False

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

    def class_level_of(self, var, text):
        """the level of a class variable that a VarLevel text names (a special
        missing value by its letter alone)"""
        if self.E.d.ds.is_numeric(var) and text and ("." + text) in SPECIAL_MISSING:
            return "." + text
        return text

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


    # -- continuous variables (Statistics, Domain)
    def continuous(self, var, dom):
        E, q = self.E, self.E.q
        m, tot = stats.Mean(var, dom), stats.Total(var, dom)
        em, et = E.estimate(m), E.estimate(tot)
        ys = q.floats(var)
        inside = q.in_domain(dom) or [True] * len(ys)
        vals = [y for y, ins in zip(ys, inside) if ins and y is not None]
        # a level whose rows all miss the variable has no degrees of freedom either
        df = E.column_df(m) if vals else None
        dft = E.column_df(tot) if vals else None
        dm = finish(em.value, em.var, df, self.alpha)
        dt = finish(et.value, et.var, dft, self.alpha)
        if vals and self.used_replicates(em, et):
            self.reason("replicate", var, dom)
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
            "DEFF": _deff(E, m, em.var, df),
        }
        if vals:
            c["Min"], c["Max"] = Fraction(min(vals)), Fraction(max(vals))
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
        has = not isinstance(ep.value, (Undefined, Missing))
        df = E.column_df(p) if has else None
        dft = E.column_df(lt) if has else None
        dm = clamp(finish(ep.value, ep.var, df, self.alpha), 0, 1)
        dt = clamp(finish(et.value, et.var, dft, self.alpha), 0)
        if has and self.used_replicates(ep, et):
            self.reason("replicate", var, dom)
        lv = q.levels(var)
        inside = q.in_domain(dom) or [True] * len(lv)
        n = sum(1 for x, ins in zip(lv, inside) if ins and x == level)
        # a level's row counts its own observations (the missing level's, with
        # MISSING, its missing values): none of them is missing
        nmiss = 0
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
            "DEFF": _deff(E, p, ep.var, df),
        }
        if E.d.has_cluster:
            c["Clusters"] = Fraction(len(q.count_units(("IND", dom, var, level))))
        return c

    # -- quantiles
    def quantile(self, var, p, dom, nonsym):
        """the cells of a quantile: Estimate, StdErr, LowerCL, UpperCL, and ZELK's
        FYp (F(Q), the share of the weight at or below Q) and varFYp (its
        variance under Taylor and FULLER2, else the quantile's own)"""
        E = self.E
        dist = E.distribution(var, dom, E.full)
        if dist.empty():
            u = Undefined("no observation")
            return {k: u for k in ("Estimate", "StdErr", "LowerCL", "UpperCL", "FYp", "varFYp")}
        Q = dist.quantile(p)
        F = dist.cdf(Q)
        out = {"Estimate": Q, "FYp": F}
        none = None
        if E.taylor:
            cdf = stats.Cdf(var, dist.lower_value(Q), dom, fixed="NOADJQ" in self.poststrata_options())
            est = E.estimate(cdf)
            out["varFYp"] = est.var
            if dom is None and p in (0, 1):
                none = Missing("the whole sample's extremes have no Woodruff limits")
                out["varFYp"] = none
            else:
                none = self.woodruff(out, dist, Q, est.value, est.var, E.column_df(cdf), nonsym)
                if none is not None:
                    self.reason("woodruff" if none.why.startswith("the interval") else "woodruff?", var, dom)
        else:
            way = E.step.quantile_way()
            # the whole sample's degrees of freedom of the variable, in every level
            df = E.column_df(stats.Mean(var, None))
            if way == "FULLER2":
                reps = []
                for w in E.rep_w:
                    dr = E.distribution(var, dom, w)
                    reps.append(None if dr.empty() else dr.cdf(Q))
                var_F, _ = E.rep.variance(F, reps, center="sample")
                out["varFYp"] = var_F
                if any(x is None for x in reps):
                    self.reason("replicate", var, dom)
                none = var_F if isinstance(var_F, Undefined) else \
                    self.woodruff(out, dist, Q, F, var_F, df, False)
                if isinstance(none, Missing) and none.why.startswith("the interval"):
                    self.reason("woodruff", var, dom)
            else:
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
                var_, _ = E.rep.variance(Q, reps, center="sample" if naive else "mean")
                out["varFYp"] = var_
                if any(x is None for x in reps):
                    self.reason("replicate", var, dom)
                if isinstance(var_, Undefined):
                    none = var_
                elif is_zero_df(df) or df is None:
                    none = Missing("0 degrees of freedom")
                else:
                    se = exact.sqrt(var_)
                    tq = exact.t_quantile(1 - self.alpha / 2, df)
                    out["StdErr"] = se
                    out["LowerCL"], out["UpperCL"] = Q - tq * se, Q + tq * se
        if none is not None:
            out["StdErr"] = out["LowerCL"] = out["UpperCL"] = none
        return out

    def quantile_estimate(self, var, p, dom):
        dist = self.E.distribution(var, dom, self.E.full)
        return Undefined("no observation") if dist.empty() else dist.quantile(p)

    def woodruff(self, out, dist, Q, F, var_F, df, nonsym):
        """Woodruff's standard error and limits into out: F -/+ t SE(F) turned
        back into values through the distribution (None), or why they are
        missing"""
        if is_zero_df(df) or df is None:
            return Missing("0 degrees of freedom")
        tq = exact.t_quantile(1 - self.alpha / 2, df)
        se = exact.sqrt(var_F)
        lo, hi = F - tq * se, F + tq * se
        if lo < 0 or hi > 1:
            return Missing("the interval of F(Yp) leaves 0 to 1")
        qlo, qhi = dist.quantile(lo), dist.quantile(hi)
        h = (qhi - qlo) / 2
        out["StdErr"] = h / tq
        out["LowerCL"], out["UpperCL"] = (qlo, qhi) if nonsym else (Q - h, Q + h)
        return None

    def poststrata_options(self):
        ps = self.E.step.poststrata
        return ps[3] if ps else {}

    # -- geometric means
    def geometric(self, var, dom):
        E = self.E
        lm = stats.LogMean(var, dom)
        e = E.estimate(lm)
        if isinstance(e.value, Undefined):
            u = e.value
            return {k: u for k in ("GeoMean", "GMStdErr", "LowerCLGM", "UpperCLGM", "L1SideCLGM", "U1SideCLGM")}
        g = exact.exp(e.value)
        ys = [y for y, ins in zip(E.q.floats(var), E.q.in_domain(dom) or [True] * len(E.d.rows))
              if ins and y is not None]
        out = {"GeoMean": exact.Within(g, Fraction(min(ys)), Fraction(max(ys)))}
        limits = (("LowerCLGM", self.alpha / 2), ("UpperCLGM", 1 - self.alpha / 2), ("L1SideCLGM", self.alpha),
                  ("U1SideCLGM", 1 - self.alpha))
        if E.taylor:
            df = E.column_df(lm)
            if is_zero_df(df):
                return self._no_gm_variance(out, limits)
            se_m = exact.sqrt(e.var)
            out["GMStdErr"] = g * se_m
            for name, p in limits:
                out[name] = exact.exp(e.value + exact.t_quantile(p, df) * se_m)
        else:
            reps = [exact.exp(lm.value(w)) if lm.valid(w) else None for w in E.rep_w]
            var_, df = E.rep.variance(g, reps, df=dof.method_dfadj(E, lm.presence))
            if any(x is None for x in reps):
                self.reason("replicate", var, dom)
            if isinstance(var_, Undefined):
                for k in ("GMStdErr",) + tuple(n for n, _ in limits):
                    out[k] = var_
                return out
            if is_zero_df(df):
                return self._no_gm_variance(out, limits)
            se = exact.sqrt(var_)
            out["GMStdErr"] = se
            for name, p in limits:
                out[name] = g * exact.exp(exact.t_quantile(p, df) * se / g)
        return out

    def difference(self, var, a, c, pairs):
        """the cells of a row of differences of level means (docs "DOMAIN
        options"): a's mean less c's, its variance from their variances and
        covariance, a's degrees of freedom, and with ADJUST=BON the p-value
        and limits adjusted for the number of pairs"""
        E = self.E
        ma, mc = stats.Mean(var, a), stats.Mean(var, c)
        ea, ec = E.estimate(ma), E.estimate(mc)
        if not (isinstance(ea.value, Fraction) and isinstance(ec.value, Fraction)):
            # a level without a mean: nothing of the pair is shown, its DF neither
            diff = df = v = Undefined("a level without a mean")
        else:
            diff = ea.value - ec.value
            df = E.column_df(ma)
            parts = (E.covariance(ma, ma), E.covariance(mc, mc), E.covariance(ma, mc))
            bad = [x for x in parts if not isinstance(x, Fraction)]
            v = bad[0] if bad else parts[0] + parts[1] - 2 * parts[2]
            if isinstance(v, Fraction) and v < 0:
                v = Undefined("a negative variance of the difference")
                self.reason("negdiff", var, a)
        d = finish(diff, v, df, self.alpha)
        cells = {"DiffEst": d["est"], "StdErr": d["se"], "DF": _df_value(df), "tValue": d["t"],
                 "Probt": d["p"], "Lower": d["lo2"], "Upper": d["hi2"], "L1SideCL": d["lo1"], "U1SideCL": d["hi1"],
                 "Adjustment": "Bonferroni"}
        p = d["p"]
        cells["Adjp"] = p
        if isinstance(p, Fraction):
            cells["Adjp"] = exact.Sensitive(min(Fraction(1), pairs * p), getattr(p, "cond", 1))
        ak = self.alpha / pairs
        for name, prob, limit in (("AdjLower", ak / 2, "lo2"), ("AdjUpper", 1 - ak / 2, "hi2"),
                                  ("AdjL1SideCL", ak, "lo1"), ("AdjU1SideCL", 1 - ak, "hi1")):
            se = d["se"]
            if isinstance(d[limit], Fraction) and isinstance(se, Fraction):
                cells[name] = exact.derived(d["est"] + exact.t_quantile(prob, df) * se, v)
            else:
                cells[name] = d[limit]
        if isinstance(ea.value, Fraction) and isinstance(ec.value, Fraction) and ea.value != ec.value:
            # a difference of two means: their size over its own
            cells["DiffEst"] = exact.Conditioned(cells["DiffEst"], max(abs(ea.value), abs(ec.value))
                                                 / abs(ea.value - ec.value))
        return cells

    @staticmethod
    def _no_gm_variance(out, limits):
        for k in ("GMStdErr",) + tuple(n for n, _ in limits):
            out[k] = Missing("0 degrees of freedom")
        return out

    # -- ratios
    def spread(self, var, dom, logs=False):
        """the offset over the spread of a variable's values in a DOMAIN
        level (the whole sample with dom None), or of their logarithms"""
        q = self.E.q
        key = ("SPREAD", var, dom, logs)
        if key in self.E._cache:
            return self.E._cache[key]
        ys = q.logs(var) if logs else q.floats(var)
        inside = q.in_domain(dom) if dom is not None else None
        if inside is not None:
            ys = [y for y, ins in zip(ys, inside) if ins]
        self.E._cache[key] = offset_over_spread(ys)
        return self.E._cache[key]

    def ratio_spread(self, num, den, dom):
        """the offset over the spread of the rows' own ratios num / den"""
        q = self.E.q
        a, b = q.side(num), q.side(den)
        inside = q.in_domain(dom) if dom is not None else [True] * len(a)
        return offset_over_spread([float(x) / float(y) for x, y, ins in zip(a, b, inside) if ins and x is not None
                                   and y is not None and y != 0])

    def categorical(self, var):
        return var.upper() in {v.upper() for v in self.E.step.klass} or not self.E.d.ds.is_numeric(var)

    def ratio(self, num, den, dom, statement):
        """num, den: (variable, level or None); statement: the RATIO
        statement's number (from 0)"""
        E, q = self.E, self.E.q
        r = stats.Ratio(num, den, dom)
        e = E.estimate(r)
        kw = ("RW", dom, num, den)
        df = E.column_df(r) if any(q.present(kw)) else None
        d = finish(e.value, e.var, df, self.alpha)
        d = self.ratio_bounds(d, num, den, statement)
        n = sum(q.present(kw))
        if n and not isinstance(e.value, Undefined) and self.used_replicates(e):
            self.reason("ratio", None, None)
        c = {
            "N": Fraction(n), "SumWgt": E.full(kw), "DF": _df_value(df),
            "Ratio": d["est"], "StdErr": d["se"], "Var": d["var"], "t": d["t"], "Probt": d["p"],
            "LowerCL": d["lo2"], "UpperCL": d["hi2"], "L1SideCL": d["lo1"], "U1SideCL": d["hi1"],
            "LowerCLAsterisk": Fraction(d["moved"]["lo2"]), "UpperCLAsterisk": Fraction(d["moved"]["hi2"]),
            "L1SideCLAsterisk": Fraction(d["moved"]["lo1"]), "U1SideCLAsterisk": Fraction(d["moved"]["hi1"]),
        }
        if e.unused is not None:
            c["UnusedReps"] = Fraction(e.unused)
        if E.d.has_cluster:
            c["Clusters"] = Fraction(len(q.count_units(kw)))
        return c


    def ratio_bounds(self, d, num, den, statement):
        """the limits moved onto the RATIO statement's bounds, missing where so
        moved past the ratio or crossing; a ratio of two class levels at least
        0 without LOWERCLBOUND= (docs: RATIO); d gets the flags of the limits
        that stay moved ("moved": limit key -> 0 or 1)"""
        _, _, (lower, upper) = self.E.step.ratios[statement]
        if lower is None and num[1] is not None and den[1] is not None:
            lower = 0
        d["moved"] = {k: 0 for k in ("lo2", "hi2", "lo1", "hi1")}
        if lower is None and upper is None:
            return d
        R = d["est"]
        for lo_k, hi_k in (("lo2", "hi2"), ("lo1", "hi1")):
            for k, bound, past in ((hi_k, upper, lambda x, b: x > b), (lo_k, lower, lambda x, b: x < b)):
                v = d[k]
                if bound is None or not isinstance(v, Fraction):
                    continue
                b = exact.decimal_of(bound) if not isinstance(bound, int) else Fraction(bound)
                if past(v, b):
                    d[k] = b
                    d["moved"][k] = 1
        for k, side in (("hi2", 1), ("hi1", 1), ("lo2", -1), ("lo1", -1)):
            v = d[k]
            if not isinstance(v, Fraction) or not isinstance(R, Fraction):
                continue
            if (side > 0 and R > v) or (side < 0 and v > R):
                d[k] = Missing("a limit moved onto its bound past the ratio")
                d["moved"][k] = 0
        lo, hi = d["lo2"], d["hi2"]
        if isinstance(lo, Fraction) and isinstance(hi, Fraction) and lo > hi:
            d["lo2"] = d["hi2"] = Missing("limits that cross")
            d["moved"]["lo2"] = d["moved"]["hi2"] = 0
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


ASTERISKS = ("LowerCLAsterisk", "UpperCLAsterisk", "L1SideCLAsterisk", "U1SideCLAsterisk")
PCTL_COLS = {"Pctl_": "Estimate", "StdErr_Pctl_": "StdErr", "LCL_Pctl_": "LowerCL", "UCL_Pctl_": "UpperCL"}


def analysis(E):
    """([(variable, categorical)] of the analysis variables, {categorical
    variable: its levels in order})"""
    from layout import analysis_variables, sorted_levels
    avars = analysis_variables(E.step, E.d.ds)
    return avars, {v: sorted_levels(E, v) for v, cat in avars if cat}


def expected_cells(E, table, statement=0):
    """[Cell] of one JSON table; [(row, column)] of the cells no definition
    covers; [Failure] of columns the table's rows ask for and it lacks (a
    limit moved onto a RATIO bound marks its asterisk column); statement:
    a Ratio or DomainRatio table's RATIO statement (from 0)"""
    b = Builder(E)
    name = table["name"]
    cols = [c["name"] for c in table["columns"]]
    rows = [dict(zip(cols, r)) for r in table["rows"]]
    out, unknown, problems = [], [], []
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
        return [], [], []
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

    if phantoms.is_phantom(name):
        if name not in phantoms.PHANTOMS:
            return [], [], []
        from layout import domain_levels
        texts = {}
        for e, _, listed in E.step.domains:
            for lv in domain_levels(E, e, listed):
                texts[(e, " ".join(lv))] = (e, lv)
        for i, col, var, stat, level, effect in phantoms.entries(table, [e for e, _, _ in E.step.domains]):
            dom = None if level in (None, "Full Sample") else texts.get((effect, level))
            if level not in (None, "Full Sample") and dom is None:
                problems.append(Failure("extra row", "%s row %d: a level %r that the data do not hold"
                                        % (name, i + 1, level)))
                continue
            e = phantoms.expected(b, var, stat, dom)
            c = Cell(name, i, col, e, var, "*".join(effect) if dom else None)
            out.append(c)
        return out, unknown, problems
    if name == "StrataInfo":
        want = {(n, var.upper(), lv): (h, v, level) for n, h, var, lv, v, level in strata_info.rows(E, analysis(E))}
        for i, row in enumerate(rows):
            k = (int(row.get("Stratum") or 0), str(row.get("VarName")).upper(), row.get("VarLevel") or "")
            if k not in want:
                continue  # the layout reports it
            h, v, level = want[k]
            emit(i, row, strata_info.cells(E, h, v, level), v, None,
                 {"Stratum", "VarName", "VarLevel", "VarLabel"} | {c for c in cols if c.upper() in
                                                                    {x.upper() for x in E.step.strata}})
    elif name in ("Statistics", "Domain"):
        qcache = {}
        for i, row in enumerate(rows):
            var = row["VarName"]
            dom = b.dom(row) if name == "Domain" else None
            if b.categorical(var):
                cells = b.class_level(var, b.class_level_of(var, row.get("VarLevel") or ""), dom)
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
            emit(i, row, cells, var, scope(dom), keys, Fraction(1) if b.categorical(var) else b.spread(var, dom))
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
            nl = b.class_level_of(num, nl) if nl is not None else None
            dl = b.class_level_of(den, dl) if dl is not None else None
            dom = b.dom(row) if name == "DomainRatio" else None
            cells = b.ratio((num, nl), (den, dl), dom, statement)
            for col in ASTERISKS:
                if cells[col] and col not in cols and col[:-len("Asterisk")] in cols:
                    problems.append(Failure("missing column", "%s row %d: a limit moved onto its bound, and the "
                                            "column %s is missing" % (name, known[i] + 1, col)))
            emit(i, row, cells, num + " / " + den, scope(dom), keys,
                 b.ratio_spread((num, nl), (den, dl), dom))
    elif name == "DomainMeanCov":
        levels = [b.dom(row) for row in rows]
        for i, row in enumerate(rows):
            var = row["VarName"]
            cells = {}
            for k, other in enumerate(levels):
                a, c = stats.Mean(var, levels[i]), stats.Mean(var, other)
                if any(is_zero_df(E.column_df(x)) for x in (a, c)):
                    # no variance on 0 degrees of freedom, nor covariance
                    cells["Cov%d" % (k + 1)] = Missing("0 degrees of freedom")
                else:
                    cells["Cov%d" % (k + 1)] = E.covariance(a, c)
            emit(i, row, cells, var, scope(levels[i]), keys, b.spread(var, None))
    elif name == "DomainDiffs":
        pairs = len(rows_all)
        for i, row in enumerate(rows):
            var = row["VarName"]
            a, c = b.dom(row), b.dom(row, "_")
            cells = b.difference(var, a, c, pairs)
            emit(i, row, cells, var, scope(a), keys, b.spread(var, None))
    else:
        return None, None, None
    if name in ("Ratio", "DomainRatio"):
        for col in ASTERISKS:
            if col in cols and not any(c.column == col and c.expected for c in out):
                problems.append(Failure("extra column", "%s: the column %s, and no limit is moved onto a bound"
                                        % (name, col)))
    return out, unknown, problems
