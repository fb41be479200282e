"""The replicates of the replication methods (docs/language.md "Replication
methods and their options", "Supplied replicate weights").

A replicate is the full sample's weights times a factor per unit:
  - the jackknife: one replicate per PSU, which it deletes (factor 0), the
    other PSUs of its stratum taking n_h / (n_h - 1) (R / (R - 1) without
    STRATA); coefficient (n_h - 1) / n_h, or (R - 1) / R;
  - BRR: per stratum one PSU of the two kept (factor 2, with FAY=f 2 - f)
    and the other left out (0, with FAY f); which one, the Hadamard row the
    step used, read from its replicate weights (OUTWEIGHTS=);
  - the bootstrap: t draws of a PSU give 1 - lambda + lambda (n_h / m_h) t,
    lambda = sqrt(m_h (1 - f_h) / (n_h - 1)), m_h the draws (MH=, else
    n_h - 1), lambda the double that this arithmetic in doubles gives and
    the factor exact from it; the draws t read from the step's replicate
    weights;
  - REPWEIGHTS: the supplied weights over the full sample's.
The variance is the sum over the replicates r that give the statistic of
x_r (theta_r - c)^2, with x_r the coefficient (the jackknife's, JKCOEFS=, or
1), divided by R (1 - f)^2 for BRR (f the Fay coefficient) and by R for the
bootstrap, R counting those replicates; c is the full-sample estimate, or
the mean of the replicate estimates with CENTER=REPS.
"""
import csv
import math
from fractions import Fraction

import exact
import hadamard
from exact import Undefined
from program import Unsupported


class Replicate:
    def __init__(self, factors, coef):
        self.factors = factors  # unit -> factor (units absent keep 1), or a JackknifeFactors
        self.coef = coef        # x_r


class JackknifeFactors:
    """a jackknife replicate's factors: the units of one stratum (every unit
    without STRATA) times scale, the deleted one 0, the others 1"""

    def __init__(self, stratum, scale, deleted, units):
        """units: the set of the stratum's units (shared by its replicates)"""
        self.stratum, self.scale, self.deleted = stratum, scale, deleted
        self.units = units

    def get(self, u, default=1):
        if u == self.deleted:
            return Fraction(0)
        return self.scale if u in self.units else default


class Replication:
    def __init__(self, design, weights_file=None):
        """weights_file: the OUTWEIGHTS= data set of the step's method, for
        BRR and the bootstrap (without post-stratification)"""
        self.d = design
        step = design.step
        self.method = step.method
        self.fay = Fraction(0)
        self.center_reps = str(step.method_opts.get("CENTER", "SAMPLE")).upper() == "REPS"
        self.df_given = False
        self.unstratified_jk = False
        self.hadamard_rows = None
        self.draw_failures = []
        if design.repw_vars:
            self._repweights()
        elif self.method == "JK":
            self._jackknife()
        elif self.method == "BRR":
            fay = step.method_opts.get("FAY")
            if fay is not None:
                self.fay = Fraction(1, 2) if fay is True else exact.decimal_of(float(fay))
            self._brr(weights_file)
        elif self.method == "BOOTSTRAP":
            self._bootstrap(weights_file)
        else:
            raise ValueError(self.method)

    # -- the methods' replicates
    def _jackknife(self):
        d = self.d
        self.reps = []
        if d.has_strata:
            for h in d.strata:
                us = d.units_of[h]
                n = len(us)
                if n < 2:
                    raise Unsupported("a jackknife stratum of one PSU")
                members = set(us)
                for u in us:
                    f = JackknifeFactors(h, Fraction(n, n - 1), u, members)
                    self.reps.append(Replicate(f, Fraction(n - 1, n)))
            self.df = len(d.all_units) - len(d.strata)
            self.R = len(self.reps)
        else:
            us = d.all_units
            n = len(us)
            members = set(us)
            for u in us:
                f = JackknifeFactors(None, Fraction(n, n - 1), u, members)
                self.reps.append(Replicate(f, Fraction(n - 1, n)))
            self.df = n - 1
            self.unstratified_jk = True
            self.R = n
        self.divisor = lambda m: Fraction(1)

    def _read_factors(self, weights_file):
        """unit -> [factor per replicate] from the replicate weights the step
        wrote, as doubles (they only tell which form each factor takes, whose
        exact value the method gives): every row of a unit must give the same"""
        if weights_file is None:
            raise Unsupported("the replicate weights of the step are needed (OUTWEIGHTS=)")
        with open(weights_file, newline="") as f:
            rows = list(csv.reader(f))
        head = rows[0]
        rep_cols = [j for j, h in enumerate(head) if h.startswith("RepWt_")]
        if len(rows) - 1 != self.d.ds.nrows:
            raise Unsupported("the replicate weights do not hold every row of the data")
        per_unit = {}
        for k, i in enumerate(self.d.rows):
            w = float(self.d.weight[k])
            facs = [float(rows[i + 1][j]) / w for j in rep_cols]
            u = self.d.unit[k]
            if u in per_unit:
                if any(abs(a - b) > 1e-12 * max(abs(a), 1) for a, b in zip(per_unit[u], facs)):
                    self.draw_failures.append("the rows of PSU %s have different replicate factors" % (u[1],))
            else:
                per_unit[u] = facs
        return per_unit, len(rep_cols)

    def _brr(self, weights_file):
        """replicate r keeps, in the stratum of column h of row r of the
        Hadamard matrix (normalised, its first column left out), or of the
        HADAMARD= data set's row r, the PSU met first in the data where the
        entry is +1 and the other where it is -1 (factors 2 - f and f)"""
        d = self.d
        step = d.step
        reps = step.method_opts.get("REPS")
        H = len(d.strata)
        if step.method_opts.get("HADAMARD"):
            # the data set's rows as they are, one per replicate (REPS= of
            # them, else all), its first H numeric columns one per stratum
            rows = hadamard.data_set_rows(d.data_dir, step.method_opts["HADAMARD"], H)
            self.R = int(reps) if reps else len(rows)
            if self.R > len(rows) or self.R < H:
                raise Unsupported("HADAMARD= of fewer rows than REPS= or than the strata")
            self.hadamard_rows = rows[:self.R]
            M = [[1] + row for row in self.hadamard_rows]
        else:
            self.R = hadamard.order(int(reps) if reps else None, H)
            M = hadamard.matrix(self.R)
            self.hadamard_rows = [M[r][1:H + 1] for r in range(self.R)]
        hi, lo = 2 - self.fay, self.fay
        self.reps = []
        for r in range(self.R):
            f = {}
            for k, h in enumerate(d.strata):
                us = d.units_of[h]
                if len(us) != 2:
                    raise Unsupported("BRR with a stratum of other than two PSUs")
                first = M[r][k + 1] == 1
                f[us[0]] = hi if first else lo
                f[us[1]] = lo if first else hi
            self.reps.append(Replicate(f, Fraction(1)))
        self.df = H
        self.divisor = lambda m: m * (1 - self.fay) ** 2

    def _mh(self):
        """stratum -> m_h: MH= one number, a list in the strata's order, or a
        data set of the STRATA variables and _NSIZE_ (or SAMPLESIZE); else
        n_h - 1"""
        d = self.d
        mh = d.step.method_opts.get("MH")
        if mh is None:
            return {h: len(d.units_of[h]) - 1 for h in d.strata}
        if isinstance(mh, list):
            vals = [int(float(x)) for x in mh]
            return {h: vals[k] for k, h in enumerate(d.strata)}
        try:
            return {h: int(float(mh)) for h in d.strata}
        except ValueError:
            pass
        from dataset import DataSet, find_data_set
        from design import text_of
        ds = DataSet(find_data_set(d.data_dir, mh))
        col = "_NSIZE_" if "_NSIZE_" in [n.upper() for n in ds.names] else "SAMPLESIZE"
        cols = [ds.column(v) for v in d.step.strata]
        vals = ds.column(col)
        table = {tuple(text_of(d.ds, v, c[i]) for v, c in zip(d.step.strata, cols)): int(vals[i])
                 for i in range(ds.nrows)}
        return {h: table[h] for h in d.strata}

    def _bootstrap(self, weights_file):
        """each replicate's factors 1 - l + l (n_h/m_h) t_u from the draws t_u
        the step made, read back from its replicate weights; every draw is
        checked: t_u a whole number at least 0, the draws of each stratum
        m_h in all, R = REPS= (250 without it) replicates"""
        d = self.d
        step = d.step
        per_unit, R = self._read_factors(weights_file)
        want_R = int(step.method_opts.get("REPS", 250))
        if R != want_R:
            self.draw_failures.append("%d replicates, not %d" % (R, want_R))
        m_of = self._mh()
        lam, scale = {}, {}
        for h in d.strata:
            n = len(d.units_of[h])
            m = m_of[h]
            f = d.f[h]
            # lambda as the double the definition's arithmetic forms (the
            # root is irrational but where m (1 - f) / (n - 1) is a square);
            # every factor is then formed from it exactly
            lam[h] = Fraction(math.sqrt(float(m) * (1 - float(f)) / (n - 1)))
            scale[h] = Fraction(n, m)
        self.reps = []
        exact_of = {}  # (stratum, draws) -> the exact factor, one object each
        checked = {}   # the same as a double
        lam_f = {h: float(lam[h]) for h in lam}
        scale_f = {h: float(scale[h]) for h in scale}
        one = Fraction(1)
        for r in range(R):
            fac = {}
            draws = {h: 0 for h in d.strata}
            for u, facs in per_unit.items():
                h = d.unit_stratum[u]
                a = facs[r]
                if lam[h] == 0:
                    fac[u] = one
                    continue
                lf, sf = lam_f[h], scale_f[h]
                t = round((a - 1 + lf) / (lf * sf))
                if (h, t) not in exact_of:
                    exact_of[(h, t)] = 1 - lam[h] + lam[h] * scale[h] * t
                exact_a = exact_of[(h, t)]
                if (h, t) not in checked:
                    checked[(h, t)] = float(exact_a)
                if t < 0 or abs(checked[(h, t)] - a) > 1e-12 * max(abs(a), 1):
                    self.draw_failures.append("replicate %d: a weight of PSU %s is %r times its full-sample weight, "
                                              "not 1 - l + l (n/m) t for any count t of draws" % (r + 1, u[1], a))
                draws[h] += t
                fac[u] = exact_a
            for h in d.strata:
                if lam[h] != 0 and draws[h] != m_of[h]:
                    self.draw_failures.append("replicate %d: %d draws in the stratum %s, not m_h = %d"
                                              % (r + 1, draws[h], "/".join(str(x) for x in h) or "(all)", m_of[h]))
            self.reps.append(Replicate(fac, Fraction(1)))
        self.R = R
        self.df = len(d.all_units) - (len(d.strata) if d.has_strata else 1)
        self.divisor = lambda m: Fraction(m)

    def _repweights(self):
        d = self.d
        step = d.step
        names, opts = step.repweights
        cols = [d.values(v) for v in names]
        R = len(names)
        self.reps = []
        for j in range(R):
            f = {}
            empty = True
            for k, u in enumerate(d.unit):
                rw = cols[j][k]
                if rw is None:
                    raise Unsupported("a missing replicate weight")
                if rw < 0:
                    raise Unsupported("a negative replicate weight")
                if rw != 0:
                    empty = False
                f[u] = rw / exact.to_fraction(d.weight[k])
            if not empty:
                self.reps.append(Replicate(f, Fraction(1)))
        R = len(self.reps)
        self.R = R
        coefs = opts.get("JKCOEFS", opts.get("REPCOEFS"))
        if self.method == "BRR":
            fay = step.method_opts.get("FAY")
            if fay is not None:
                self.fay = Fraction(1, 2) if fay is True else exact.decimal_of(float(fay))
            self.divisor = lambda m: m * (1 - self.fay) ** 2
        elif self.method == "BOOTSTRAP":
            self.divisor = lambda m: Fraction(m)
        else:
            self.divisor = lambda m: Fraction(1)
            if coefs is None:
                self.unstratified_jk = True
                for rep in self.reps:
                    rep.coef = Fraction(R - 1, R)
            else:
                vals = coefs if isinstance(coefs, list) else [coefs]
                try:
                    vals = [exact.decimal_of(float(v)) for v in vals]
                except ValueError:
                    vals = self._coefficients_data_set(vals[0])
                if len(vals) == 1:
                    vals = vals * R
                if len(vals) != R:
                    raise Unsupported("JKCOEFS= of another count than the replicates")
                for rep, c in zip(self.reps, vals):
                    rep.coef = c
        if "DF" in opts:
            self.df = int(opts["DF"])
            self.df_given = True
        else:
            self.df = R
        self.method = "REPWEIGHTS-" + self.method

    def _coefficients_data_set(self, name):
        """the coefficients of a data set with one row per replicate (such as
        OUTJKCOEFS= writes: its JKCoefficient), as the doubles it holds"""
        from dataset import DataSet, find_data_set
        ds = DataSet(find_data_set(self.d.data_dir, name))
        upper = {n.upper(): n for n in ds.names}
        col = upper.get("JKCOEFFICIENT")
        if col is None:
            numeric = [n for n in ds.names if ds.is_numeric(n) and n.upper() not in ("REPLICATE", "DONORSTRATUM")]
            if len(numeric) != 1:
                raise Unsupported("a coefficients data set without one column of coefficients")
            col = numeric[0]
        return list(ds.column(col))

    # -- variances
    def is_jackknife(self):
        return self.method in ("JK", "REPWEIGHTS-JK", "REPWEIGHTS-TAYLOR")

    def variance(self, theta, reps, center=None, df=None):
        """(variance, df) from the full-sample estimate and the replicate
        estimates (None where a replicate gives none); a product of two
        statistics' deviations when theta and reps are pairs; center: the
        deviations about the full sample's estimate ("sample") or the
        replicates' mean ("mean") whatever CENTER= says (NAIVEQVAR, FULLER3);
        df: the column's own degrees of freedom (the method option DFADJ)
        before the replicates it lacks are taken off, else the method's"""
        about_mean = self.center_reps if center is None else center == "mean"
        pair = isinstance(theta, tuple)
        valid = [k for k, t in enumerate(reps) if t is not None]
        m = len(valid)
        R = len(self.reps)
        if m == 0:
            return Undefined("no replicate gives it"), None
        if pair:
            ca, cb = theta
            if about_mean:
                ca = sum((reps[k][0] for k in valid), Fraction(0)) / m
                cb = sum((reps[k][1] for k in valid), Fraction(0)) / m
            dev = lambda k: (reps[k][0] - ca) * (reps[k][1] - cb)
        else:
            c = theta
            if about_mean:
                c = sum((reps[k] for k in valid), Fraction(0)) / m
            dev = lambda k: (reps[k] - c) ** 2
        if self.unstratified_jk:
            coef = lambda k: Fraction(m - 1, m)
        else:
            coef = lambda k: self.reps[k].coef
        v = sum((coef(k) * dev(k) for k in valid), Fraction(0)) / self.divisor(m)
        df = self.df if df is None else df
        if m < R and not self.df_given:
            df = df - (R - m) if self.is_jackknife() else min(m, df)
        return v, df
