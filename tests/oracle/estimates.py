"""A step's estimates and their variances by its method, exact.

`Estimates` holds what a step computes once: the design, the totals, the
full sample's weighting (post-stratified with POSTSTRATA), and under a
replication method every replicate's weighting.  `estimate(stat)` gives a
statistic's value, variance and degrees of freedom; `covariance(a, b)` the
covariance of two (DOMAIN COV, DIFFMEANS).
"""
from fractions import Fraction

import dof
import exact
import stats
import taylor
from dataset import DataSet, find_data_set
from design import Design, text_of
from exact import Undefined
from program import Unsupported
from quantiles import Column, Distribution, Order
from replication import Replication
from totals import Quantities
from weighting import Weighting


class Est:
    def __init__(self, value, var, df, unused=None):
        self.value, self.var, self.df = value, var, df
        self.unused = unused  # the replicates that give no estimate (replication methods)


class Estimates:
    def __init__(self, step, data_dir, weights_file=None, group=((), None)):
        """group: (BY group key, the data set's rows in it)"""
        self.step = step
        self.by = group[0]
        self.d = Design(step, data_dir, group[1])
        d = self.d
        self.alpha = exact.decimal_of(float(step.alpha)) if step.alpha is not None else Fraction(1, 20)
        ps = None
        self.controls = None
        if step.poststrata:
            vars_, kind, val, opts = step.poststrata
            cols = [d.levels(v) for v in vars_]
            ps = [tuple(c[k] for c in cols) if len(cols) > 1 else cols[0][k] for k in range(len(d.rows))]
            if any(p is None or (isinstance(p, tuple) and None in p) for p in ps):
                raise Unsupported("a missing post-stratum")
            self.controls = self._controls(vars_, val, sorted(set(ps), key=_sort_key))
        self.q = Quantities(d, ps)
        self.full = Weighting(self.q, self.controls)
        self.rep = None
        self.rep_w = None
        if step.method != "TAYLOR" or d.repw_vars:
            self.rep = Replication(d, weights_file)
            self.rep_w = [Weighting(self.q, self.controls, r.factors) for r in self.rep.reps]
        self._cache = {}
        self.reasons = set()  # the NOTEs and WARNINGs the cells ask for (notes.py)

    def _controls(self, vars_, val, levels):
        """post-stratum -> its control total: POSTTOTAL=(...) in the order of
        the post-strata (of their crossing), or a data set's _PSTOTAL_"""
        if isinstance(val, list):
            nums = [exact.to_fraction(float(v)) for v in val]
            if len(nums) != len(levels):
                raise Unsupported("POSTTOTAL= of another count than the post-strata")
            return dict(zip(levels, nums))
        ds = DataSet(find_data_set(self.d.data_dir, val))
        cols = [[text_of(self.d.ds, v, x) for x in ds.column(v)] for v in vars_]
        lv = [tuple(c[k] for c in cols) if len(cols) > 1 else cols[0][k] for k in range(ds.nrows)]
        tot = ds.column("_PSTOTAL_")
        for v in self.step.by:
            bv = dict(self.by)[v.upper()]
            keep = [text_of(self.d.ds, v, x) == bv or (x is None and bv == ".") for x in ds.column(v)]
            lv = [x for x, k in zip(lv, keep) if k]
            tot = [x for x, k in zip(tot, keep) if k]
        return {l: t for l, t in zip(lv, tot)}

    # -- methods
    @property
    def taylor(self):
        return self.rep is None

    def dfadj(self, dom):
        """whether the DOMAIN option DFADJ is given to the level's effect"""
        if dom is None:
            return False
        return any(e == dom[0] and "DFADJ" in opts for e, opts, _ in self.step.domains)

    def column_df(self, stat):
        """the Taylor degrees of freedom of a statistic's column within its
        level (dof.py); under a replication method those of its estimate"""
        if self.taylor:
            return dof.taylor_level(self, stat.presence, stat.dom, self.dfadj(stat.dom))
        return self.estimate(stat).df

    def estimate(self, stat):
        """Est of a statistic; df from the whole sample's units of its
        variable (Taylor) or the method's (replication)"""
        key = ("EST", _stat_key(stat))
        if key in self._cache:
            return self._cache[key]
        value = stat.value(self.full) if stat.valid(self.full) else Undefined("no observation")
        if isinstance(value, Undefined):
            unused = None if self.taylor else sum(1 for w in self.rep_w if not stat.valid(w))
            est = Est(value, Undefined("no estimate"), None, unused)
        elif self.taylor:
            z = taylor.unit_values(self.q, self.full, stat.grad(self.full), self.presence(stat),
                                   centre=not getattr(stat, "fixed_weights", False))
            var = taylor.covariance(self.d, z, z, stat.units(self.q))
            est = Est(value, var, None)
        else:
            reps = [stat.value(w) if stat.valid(w) else None for w in self.rep_w]
            var, df = self.rep.variance(value, reps, df=dof.method_dfadj(self, stat.presence))
            est = Est(value, var, df, sum(1 for x in reps if x is None))
        self._cache[key] = est
        return est

    def covariance(self, a, b):
        """the covariance of two statistics of one variable in two DOMAIN
        levels (Taylor: over the units either counts; replication: over the
        replicates both give)"""
        va, vb = a.value(self.full), b.value(self.full)
        if isinstance(va, Undefined) or isinstance(vb, Undefined):
            return Undefined("no estimate")
        if self.taylor:
            za = taylor.unit_values(self.q, self.full, a.grad(self.full), self.presence(a))
            zb = taylor.unit_values(self.q, self.full, b.grad(self.full), self.presence(b))
            if isinstance(a, stats.Ratio) or isinstance(b, stats.Ratio):
                raise ValueError("covariances of ratios")
            units = stats.units_of_levels(self.q, a.presence, [a.dom, b.dom])
            return taylor.covariance(self.d, za, zb, units)
        reps = []
        for w in self.rep_w:
            if a.valid(w) and b.valid(w):
                reps.append((a.value(w), b.value(w)))
            else:
                reps.append(None)
        v, _ = self.rep.variance((va, vb), reps)
        return v

    def presence(self, stat):
        """the rows whose post-stratum means centre a statistic's linearized
        values: those with its variable, every row with NOMCAR (docs "Missing
        values with POSTSTRATA")"""
        return ("ALL", None) if self.step.nomcar else stat.presence

    def srs_variance(self, stat):
        return stat.srs_variance(self.q)

    # -- quantiles
    def distribution(self, var, dom, weighting):
        """the weighted distribution of a variable within a DOMAIN level (the
        whole sample with dom None) under a weighting"""
        key = ("DIST", var, dom, id(weighting))
        if key in self._cache:
            return self._cache[key]
        ckey = ("COLUMN", var, dom)
        cache = self.q._row_values  # the design's steps share them, without post-strata
        if ckey not in cache:
            ys = self.q.floats(var)
            if dom is not None:
                inside = self.q.in_domain(dom)
                ys = [y if ins else None for y, ins in zip(ys, inside)]
            cell_of, cells = self.q._cells()
            w, D = self.q._w_ints
            cache[ckey] = Column(Order(ys), w, D, cell_of, cells, self.d.unit_stratum.get)
        ps = weighting.ps_factor if weighting.controls is not None else None
        dist = Distribution(cache[ckey], weighting.factors, ps)
        self._cache[key] = dist
        return dist


def _sort_key(x):
    if isinstance(x, tuple):
        return tuple(_sort_key(y) for y in x)
    try:
        return (0, float(x), "")
    except (TypeError, ValueError):
        return (1, 0.0, str(x))


def _stat_key(stat):
    return (type(stat).__name__,) + tuple(sorted((k, repr(v)) for k, v in vars(stat).items()))
