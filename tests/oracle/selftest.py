#!/usr/bin/env python3
"""The oracle's own tests: its rules of comparison on both sides of each
threshold, its arithmetic against values computed independently (by hand,
and by R's survey package for the reference results and the docs' figures,
run once by hand, never here), and its definitions against the repository's
reference results (tests/shared/reference).

  selftest.py --qum QUM [unittest options]
"""
import csv
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)

import compare  # noqa: E402
import results  # noqa: E402
import exact  # noqa: E402
import oracle  # noqa: E402
from exact import Undefined  # noqa: E402
from program import parse_program  # noqa: E402
from quantiles import Column, Distribution, Order  # noqa: E402
from tables import Cell, expected_cells  # noqa: E402
from exact import Missing  # noqa: E402
from estimates import Estimates  # noqa: E402
from dataset import DataSet, find_data_set  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(REPO, "data")
REFERENCE = os.path.join(REPO, "tests", "shared", "reference")
QUM = None
TOL = Fraction(1, 10 ** 12)


def cell(expected, column="Mean", table="Statistics"):
    return Cell(table, 0, column, expected, "y", None)


def check(expected, printed, column="Mean", tol=TOL, named=False):
    return compare.check_cell(cell(expected, column), printed, tol, named)


class Comparison(unittest.TestCase):
    """each rule of compare.py where it must act and where it must not"""

    def test_relative_tolerance_on_both_sides(self):
        for tol in (Fraction(1, 10 ** 12), Fraction(1, 10 ** 9)):
            for e in (Fraction(1), Fraction(-3, 7), Fraction(123456789, 1000), Fraction(1, 3 * 10 ** 20)):
                inside = float(e * (1 + tol * Fraction(9, 10)))
                outside = float(e * (1 + tol * Fraction(11, 10)))
                self.assertIsNone(check(e, inside, tol=tol), (e, tol))
                f = check(e, outside, tol=tol)
                self.assertEqual(f.kind, "value", (e, tol))
                self.assertAlmostEqual(f.rel, float(tol) * 1.1, delta=float(tol) * 0.01)

    def test_zero(self):
        self.assertIsNone(check(Fraction(0), 0.0))
        self.assertIsNone(check(Fraction(0), -0.0))
        self.assertEqual(check(Fraction(0), 1e-300).kind, "nonzero")
        self.assertEqual(check(Fraction(0), 7e-32, column="StdErr").kind, "nonzero")
        self.assertEqual(check(Fraction(1, 10 ** 10), 0.0).kind, "zero")
        self.assertEqual(check(Fraction(1, 10 ** 300), 0.0).kind, "zero")

    def test_infinite(self):
        self.assertEqual(check(Fraction(10 ** 17), "Infinity", column="t").kind, "infinite")
        self.assertEqual(check(Fraction(-1), "-Infinity").kind, "infinite")

    def test_missing(self):
        e = Fraction(4, 100)
        self.assertEqual(check(e, None).kind, "missing")
        self.assertEqual(check(e, None, named=True).kind, "missing")  # a WARNING in range is untrue
        beyond = Fraction(2) ** 1100
        self.assertIsNone(check(beyond, None, named=True))
        self.assertEqual(check(beyond, None).kind, "unnamed")
        tiny = Fraction(1, 2 ** 1100)
        self.assertIsNone(check(tiny, None, named=True))
        self.assertEqual(check(tiny, 1e-300).kind, "value")

    def test_derived_from_a_source_beyond_the_range(self):
        # a standard error within the range whose variance is not: missing when named
        se = exact.derived(Fraction(1, 2 ** 540), Fraction(1, 2 ** 1080))
        self.assertIsNone(check(se, None, column="StdErr", named=True))
        self.assertEqual(check(se, None, column="StdErr").kind, "missing")
        se = exact.derived(Fraction(1, 2 ** 40), Fraction(1, 2 ** 80))
        self.assertEqual(check(se, None, column="StdErr", named=True).kind, "missing")

    def test_undefined_and_missing_by_definition(self):
        u = Undefined("a design effect of a constant")
        self.assertIsNone(check(u, None, column="DEFF"))
        self.assertEqual(check(u, 0.0, column="DEFF").kind, "shown")
        self.assertEqual(check(u, "Infinity", column="DEFF").kind, "shown")
        t = Undefined("a standard error of 0", 1, allow_inf=True)
        self.assertIsNone(check(t, "Infinity", column="t"))
        self.assertIsNone(check(t, None, column="t"))
        self.assertEqual(check(t, "-Infinity", column="t").kind, "shown")
        self.assertEqual(check(Missing("a class level has no extremes"), 3.0, column="Min").kind, "shown")
        self.assertIsNone(check(Missing("a class level has no extremes"), None, column="Min"))

    def test_p_value_condition(self):
        # a p-value far out in the tail moves 200 times its t's relative error
        p = exact.Sensitive(Fraction(1, 10 ** 100), Fraction(200))
        self.assertIsNone(check(p, float(p * (1 + Fraction(19, 10 ** 11))), column="Probt"))
        self.assertEqual(check(p, float(p * (1 + Fraction(21, 10 ** 11))), column="Probt").kind, "value")
        # the condition itself: d ln p / d ln t, against a difference quotient
        t, df = Fraction(40), 100
        h = Fraction(1, 10 ** 20)
        p0, p1 = exact.t_two_sided_p(t, df), exact.t_two_sided_p(t * (1 + h), df)
        numeric = -(p1 - p0) / p0 / h
        self.assertLess(abs(exact.t_p_condition(t, df, p0) / numeric - 1), Fraction(1, 10 ** 15))

    def test_subnormal_values(self):
        p = Fraction(10824978300381712, 10 ** 336)  # 1.08e-320: a subnormal double
        self.assertEqual(check(p, 0.0, column="Probt").kind, "zero")
        self.assertIsNone(check(p, float(p), column="Probt"))
        # a subnormal is allowed one unit of its last place: its rounding (at most half of one), not two
        self.assertEqual(check(p, float(p) + 2 * 2.0 ** -1074, column="Probt").kind, "value")
        self.assertIsNone(check(Fraction(1, 10 ** 330), 0.0, column="Probt"))  # rounds to 0
        self.assertEqual(check(Fraction(1, 10 ** 330), 0.0, column="StdErr").kind, "value")

    def test_within_the_values(self):
        g = exact.Within(Fraction(5), Fraction(5), Fraction(5))
        self.assertIsNone(check(g, 5.0, column="GeoMean"))
        self.assertEqual(check(g, 4.999999999999999, column="GeoMean").kind, "outside")
        self.assertEqual(check(g, 5.000000000000001, column="GeoMean").kind, "outside")

    def test_limits_on_either_side(self):
        cols = [{"name": n} for n in ("VarName", "GeoMean", "LowerCLGM", "UpperCLGM")]
        ok = {"name": "GeometricMeans", "columns": cols, "rows": [["y", 5.0, 5.0, 5.0], ["x", 2.0, 1.0, 3.0]]}
        self.assertEqual(compare.check_order(ok), [])
        bad = {"name": "GeometricMeans", "columns": cols, "rows": [["y", 4.999999999999999, 5.0, 5.0]]}
        self.assertEqual([f.kind for f in compare.check_order(bad)], ["order"])

    def test_warnings(self):
        msgs = [{"severity": "WARNING", "text": "Statistics of y overflow the range of numbers and are shown as "
                                                "missing: the design effect; the variance of the total."},
                {"severity": "WARNING", "text": "In the levels of the domain d, statistics of y overflow the range "
                                                "of numbers and are shown as missing: the covariances of the level "
                                                "means."}]
        table = {"name": "Statistics", "columns": [{"name": "VarName"}, {"name": "DEFF"}, {"name": "Mean"}],
                 "rows": [["y", None, 1.5]]}
        msgs = [results.Message(m) for m in msgs]
        w = compare.Warnings(msgs)
        cells = [Cell("Statistics", 0, "DEFF", Fraction(2) ** 1100, "y", None),
                 Cell("Statistics", 0, "Mean", Fraction(3, 2), "y", None)]
        self.assertEqual(compare.check_table(cells, table, TOL, w), [])
        # the variance of the total is not asked for, the covariances are in no table: both are false
        self.assertEqual(sorted(f.text.split(" of ")[0] for f in w.false_ones()),
                         ["a WARNING names the covariances", "a WARNING names the variance"])
        # a WARNING that names a shown statistic is false too
        w = compare.Warnings(msgs[:1])
        table["rows"] = [["y", 3.0, 1.5]]
        cells[0] = Cell("Statistics", 0, "DEFF", Fraction(3), "y", None)
        compare.check_table(cells, table, TOL, w)
        self.assertEqual(len(w.false_ones()), 2)


class ExpectedFailures(unittest.TestCase):
    def test_verdicts(self):
        from run_family import matches, verdict
        entry = ({2, 3}, "value", "Domain", "DF", "f13 2-3 value Domain DF | issue")
        star = ({1}, "value", "Quantiles", "*", "f14 1 value Quantiles * | issue")
        self.assertTrue(matches(entry, (2, "value", "Domain", "DF")))
        self.assertFalse(matches(entry, (4, "value", "Domain", "DF")))      # another step
        self.assertFalse(matches(entry, (2, "value", "Domain", "StdErr")))  # another column: not hidden
        self.assertFalse(matches(entry, (2, "missing row", "Domain", "")))  # another kind
        self.assertTrue(matches(star, (1, "value", "Quantiles", "StdErr")))
        found = [(2, "value", "Domain", "DF"), (1, "value", "Quantiles", "LowerCL")]
        self.assertEqual(verdict(2, 0, found, [entry, star], "x")[0], 0)    # listed, still failing
        self.assertEqual(verdict(1, 0, found[:1], [entry, star], "x")[0], 1)  # a line that passes now
        self.assertEqual(verdict(2, 0, found, [entry], "x")[0], 1)          # a failure not listed
        self.assertEqual(verdict(2, 1, found, [entry, star], "x")[0], 1)    # a step in error is never expected
        self.assertEqual(verdict(2, 0, found, None, "x")[0], 1)             # without a list
        self.assertEqual(verdict(0, 0, [], None, "x")[0], 0)


class Arithmetic(unittest.TestCase):
    """the oracle's numbers against values known independently"""

    def test_quantiles_of_the_docs(self):
        def dist(values, weights):
            order = Order([Fraction(v) for v in values])
            return Distribution(Column.of_rows(order, [Fraction(w) for w in weights]))

        def q(values, weights, p):
            return dist(values, weights).quantile(p)
        self.assertEqual(q([1, 2, 2, 3], [1] * 4, Fraction(1, 2)), Fraction(3, 2))
        self.assertEqual(q([1, 2, 2, 3], [1] * 4, Fraction(3, 4)), 2)
        self.assertEqual(q([1, 2, 2, 3], [1] * 4, Fraction(3, 8)), Fraction(5, 4))
        self.assertEqual(q([1, 2, 1000, 2000], [1, 1, 1e-150, 2], Fraction(1, 2)), 501)
        self.assertEqual(q([3, 1, 2], [1, 1, 1], Fraction(0)), 1)
        self.assertEqual(q([3, 1, 2], [1, 1, 1], Fraction(1)), 3)
        d = dist((1, 2, 2, 3), [1] * 4)
        self.assertEqual(d.cdf(Fraction(3, 2)), Fraction(1, 4))
        self.assertEqual(d.cdf(Fraction(2)), Fraction(3, 4))
        self.assertEqual(d.lower_value(Fraction(5, 2)), 2)

    def test_student_t_against_r(self):
        # R 4: qt() and 2 * pt(-|t|) printed with 17 digits
        for p, df, r in ((Fraction(975, 1000), 197, 1.9720790337785010), (Fraction(95, 100), 14, 1.7613101357748917),
                         (Fraction(25, 1000), 3, -3.1824463052837091), (Fraction(995, 1000), 1000, 2.5807546980659501)):
            self.assertLess(abs(float(exact.t_quantile(p, df)) / r - 1), 1e-14, (p, df))
        # (R's far tail is 1.8e-13 off: the incomplete beta's continued fraction at 60 digits gives
        # 1.015902534502513017011e-280, as the oracle does)
        for t, df, r, tol in ((2.5, 5, 5.4490099342376204e-02, 1e-13), (10, 100, 9.9016889845940936e-17, 1e-13),
                              (40, 2996, 1.0159025345023306e-280, 1e-12), (40, 2996, 1.015902534502513e-280, 1e-15)):
            self.assertLess(abs(float(exact.t_two_sided_p(Fraction(t), df)) / r - 1), tol, (t, df))

    def test_roots_logarithms_exponentials(self):
        r = exact.sqrt(Fraction(2))
        self.assertLess(abs(r * r - 2), Fraction(1, 10 ** 70))
        self.assertEqual(exact.sqrt(Fraction(9, 4)), Fraction(3, 2))
        self.assertLess(abs(exact.exp(exact.ln(Fraction(1234567, 1000))) - Fraction(1234567, 1000)),
                        Fraction(1, 10 ** 50))
        self.assertEqual(exact.to_fraction(exact.mp(Fraction(-3, 8))), Fraction(-3, 8))


class ReplicateDistributions(unittest.TestCase):
    """a replicate's distribution formed from its changed units' prefix sums
    against the same formed from every row's weight"""

    def test_against_row_weights(self):
        import random
        import replication
        r = random.Random(76)
        for trial in range(30):
            n = r.randint(5, 40)
            ys = [float(r.choice([1, 2, 2.5, 3, 7, 7, 9, 11.25])) for _ in range(n)]
            ws = [r.choice([1, 2, 3.5, 0.1, 0.7]) for _ in range(n)]
            unit_of = [("h%d" % (k % 3), "u%d" % (k % 7)) for k in range(n)]
            ps_of = [r.choice([None, None]) if trial % 2 else "ab"[k % 2] for k in range(n)]
            cells, cell_of = [], []
            for u, s_ in zip(unit_of, ps_of):
                if (u, s_) not in cells:
                    cells.append((u, s_))
                cell_of.append(cells.index((u, s_)))
            from totals import common
            wi, D = common(ws)
            order = Order(ys)
            col = Column(order, wi, D, cell_of, cells, lambda u: u[0])
            units = sorted(set(unit_of))
            if trial % 3 == 0:
                h = "h1"
                members = {u for u in units if u[0] == h}
                dele = sorted(members)[0]
                f = replication.JackknifeFactors(h, Fraction(len(members), len(members) - 1), dele, members)
                fac = {u: f.get(u) for u in units}
            else:
                f = fac = {u: r.choice([Fraction(0), Fraction(17, 10), Fraction(3, 10), Fraction(10, 9)])
                           for u in units}
            psf = (lambda s_: {"a": Fraction(13, 10), "b": Fraction(7, 9)}[s_]) if trial % 2 == 0 else None
            rep = Distribution(col, f, psf)
            explicit = [Fraction(w) * fac[u] * (psf(s_) if psf else 1) for w, u, s_ in zip(ws, unit_of, ps_of)]
            keep = [k for k, w in enumerate(explicit) if w > 0]
            if not keep:
                continue
            ref = Distribution(Column.of_rows(Order([ys[k] for k in keep]), [explicit[k] for k in keep]))
            self.assertEqual(rep.W, ref.W)
            self.assertEqual(rep.rows, ref.rows)
            self.assertEqual(rep.first_row_weight, ref.first_row_weight, trial)
            for p in (Fraction(0), Fraction(1, 10), Fraction(1, 4), Fraction(1, 2), Fraction(3, 4), Fraction(1)):
                self.assertEqual(rep.quantile(p), ref.quantile(p), (trial, p))
            for x in (1, 2.25, 7, 12):
                self.assertEqual(rep.cdf(Fraction(x)), ref.cdf(Fraction(x)), (trial, x))


class ReplicateForms(unittest.TestCase):
    """the replicates read back from a step's replicate weights: their
    factors recognised in the form the method gives them, exactly, and a
    weight of another form refused"""

    def design(self, folder, method):
        import replication
        from design import Design
        rows = [(h, 10 * h + c, 1.5 + c, float(h + c)) for h in (1, 2) for c in (1, 2, 3) for _ in range(2)]
        with open(os.path.join(folder, "d.csv"), "w") as f:
            f.write("st,cl,w,y\n" + "".join("%d,%d,%r,%r\n" % r for r in rows))
        prog = "proc orvantis data=d varmethod=%s mean;\n  strata st;\n  cluster cl;\n  weight w;\n  var y;\nrun;\n"
        (step,) = parse_program(prog % method, lambda st: ["st", "cl", "w", "y"])
        return rows, Design(step, folder), replication.Replication

    def write_weights(self, folder, rows, factor_of):
        path = os.path.join(folder, "ow.csv")
        with open(path, "w") as f:
            f.write("st,cl,w,y,RepWt_1\n")
            for h, cl, w, y in rows:
                f.write("%d,%d,%r,%r,%r\n" % (h, cl, w, y, float(w * factor_of(cl))))
        return path

    def test_bootstrap_draws(self):
        # MH=1 of 3 PSUs: lambda the double nearest sqrt(1/2) (not the root
        # itself), factors 1 - lambda + 3 lambda t exact from it
        lam = Fraction(0.7071067811865476)
        self.assertNotEqual(lam, exact.sqrt(Fraction(1, 2)))
        draws = {11: 0, 12: 1, 13: 0, 21: 0, 22: 0, 23: 1}
        with tempfile.TemporaryDirectory() as folder:
            rows, d, Replication = self.design(folder, "bootstrap(mh=1 reps=1)")
            exact_f = {cl: 1 - lam + 3 * lam * t for cl, t in draws.items()}
            rep = Replication(d, self.write_weights(folder, rows, lambda cl: float(exact_f[cl])))
            self.assertEqual({u[1]: a for u, a in rep.reps[0].factors.items()}, {str(k): v for k, v in exact_f.items()})
            self.assertEqual(rep.draw_failures, [])
            for off, ok in ((1 + 1e-14, True), (1 + 1e-10, False)):
                path = self.write_weights(folder, rows, lambda cl: float(exact_f[cl]) * (off if cl == 12 else 1))
                self.assertEqual(Replication(d, path).draw_failures == [], ok)
            # a draw moved to another stratum: each stratum's draws must be m_h = 1
            moved = dict(draws)
            moved.update({12: 0, 22: 1})
            moved_f = {cl: 1 - lam + 3 * lam * t for cl, t in moved.items()}
            rep = Replication(d, self.write_weights(folder, rows, lambda cl: float(moved_f[cl])))
            self.assertEqual(len(rep.draw_failures), 2, rep.draw_failures)
            self.assertIn("0 draws in the stratum 1", rep.draw_failures[0])
            self.assertIn("2 draws in the stratum 2", rep.draw_failures[1])

    def test_rows_of_a_unit_agree(self):
        with tempfile.TemporaryDirectory() as folder:
            rows, d, Replication = self.design(folder, "bootstrap(reps=1)")
            # m = 2 of 3: lambda 1, factors 3 t / 2 (PSUs 12 and 21 drawn twice); one row of PSU 12 off
            path = self.write_weights(folder, rows, lambda cl: 3.0 if cl in (12, 21) else 0.0)
            self.assertEqual(Replication(d, path).draw_failures, [])
            with open(path) as f:
                text = f.read().splitlines()
            text[3] = text[3].rsplit(",", 1)[0] + ",%r" % (float(text[3].rsplit(",", 1)[1]) * (1 + 1e-8))
            with open(path, "w") as f:
                f.write("\n".join(text) + "\n")
            self.assertIn("different replicate factors", Replication(d, path).draw_failures[0])


PLANT_PROGRAM = (
    "proc orvantis data=apistrat total=strtot mean stderr df clm;\n  strata stype;\n  weight pw;\n  var api00;\n"
    "  domain awards / cov diffmeans;\nrun;\n"
    "proc orvantis data=apistrat varmethod=bootstrap(reps=6 seed=3) mean stderr;\n  strata stype;\n  weight pw;\n"
    "  var api00;\nrun;\n")


class PlantedFaults(unittest.TestCase):
    """each kind of fault planted in a real step's JSON output, and caught"""

    PROGRAM = PLANT_PROGRAM

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="oracle-plant-")
        for n in ("apistrat", "strtot"):
            with open(os.path.join(DATA, n + ".csv")) as f, open(os.path.join(cls.folder, n + ".csv"), "w") as g:
                g.write(f.read())
        cls.program, cls.js = run_qum(cls.PROGRAM, cls.folder, cls.folder)
        if cls.PROGRAM is not PLANT_PROGRAM:
            return
        import fixtures
        cls.f12 = os.path.join(cls.folder, "f12")
        os.makedirs(cls.f12)
        fam = fixtures.by_name("f12_far_weights")
        text = fam.write(cls.f12)[0][0]
        cls.f12_program, cls.f12_js = run_qum(text, cls.f12, cls.f12)

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.folder)

    def failures(self, js, program=None, folder=None):
        path = os.path.join(self.folder, "planted.json")
        with open(path, "w") as f:
            json.dump(js, f)
        import io
        out = io.StringIO()
        n, _ = oracle.run(program or self.program, folder or self.folder, path, QUM, TOL, out=out)
        return n, out.getvalue()

    def table(self, js, step, name, k=0):
        return [o for o in js["steps"][step]["outputs"] if o.get("name") == name][k]

    def planted(self, change, kind, js=None, program=None, folder=None):
        import copy
        js = copy.deepcopy(js or self.js)
        change(js)
        n, text = self.failures(js, program, folder)
        self.assertGreater(n, 0, text)
        self.assertIn("  %s: " % kind, text)
        return text

    def test_the_real_output_passes(self):
        for js, prog, folder in ((self.js, None, None), (self.f12_js, self.f12_program, self.f12)):
            n, text = self.failures(js, prog, folder)
            self.assertEqual(n, 0, text)

    def off(self, step, name, column, row, factor=1 + 1e-11):
        """a change that multiplies one cell of a table by factor"""
        def change(js):
            t = self.table(js, step, name)
            t["rows"][row][[c["name"] for c in t["columns"]].index(column)] *= factor
        return change

    def test_a_cell_1e_11_off(self):
        self.assertIn("Statistics row 1 Mean", self.planted(self.off(0, "Statistics", "Mean", 0), "value"))

    def test_a_missing_row(self):
        self.planted(lambda js: self.table(js, 0, "Domain")["rows"].pop(1), "missing row")

    def test_a_missing_column(self):
        def change(js):
            t = self.table(js, 0, "Statistics")
            k = [c["name"] for c in t["columns"]].index("StdErr")
            del t["columns"][k]
            for r in t["rows"]:
                del r[k]
        self.planted(change, "missing column")

    def test_a_missing_table(self):
        def change(js):
            js["steps"][0]["outputs"].remove(self.table(js, 0, "DomainMeanCov"))
        self.planted(change, "missing table")

    def test_an_extra_level(self):
        def change(js):
            t = self.table(js, 0, "Domain")
            k = [c["name"] for c in t["columns"]].index("awards")
            row = list(t["rows"][0])
            row[k] = "Maybe"
            t["rows"].append(row)
        self.planted(change, "extra row")

    def test_a_df_one_off(self):
        def change(js):
            t = self.table(js, 0, "Domain")
            k = [c["name"] for c in t["columns"]].index("DF")
            t["rows"][0][k] += 1
        self.assertIn("DF", self.planted(change, "value"))

    def test_a_warning_dropped(self):
        def change(js):
            msgs = js["steps"][0]["messages"]
            drop = [m for m in msgs if m["severity"] == "WARNING"]
            self.assertTrue(drop)
            msgs.remove(drop[0])
        self.planted(change, "unnamed", self.f12_js, self.f12_program, self.f12)

    def test_a_bootstrap_draw_moved_to_another_stratum(self):
        # the draws are read back from the step's replicate weights: move one
        # of replicate 1 from a PSU of the stratum E to one of the stratum H
        real = oracle.replicate_weights

        def moved(step, data_dir, qum, work, cache=None):
            path = real(step, data_dir, qum, work, None)
            if path is None:
                return None
            with open(path) as f:
                rows = list(csv.reader(f))
            head = rows[0]
            j, st, pw = head.index("RepWt_1"), head.index("stype"), head.index("pw")
            n = {h: sum(1 for r in rows[1:] if r[st] == h) for h in ("E", "H")}
            lam = {h: 1.0 for h in n}  # m = n - 1 draws: lambda = 1, factor n/(n - 1) a draw
            for h, sign in (("E", -1), ("H", 1)):
                for r in rows[1:]:
                    if r[st] == h and (sign > 0 or float(r[j]) > 0):
                        f = float(r[j]) / float(r[pw]) + sign * lam[h] * n[h] / (n[h] - 1)
                        r[j] = repr(f * float(r[pw]))
                        break
            with open(path, "w", newline="") as f:
                csv.writer(f, lineterminator="\n").writerows(rows)
            return path

        oracle.replicate_weights = moved
        try:
            text = self.planted(lambda js: None, "draw")
        finally:
            oracle.replicate_weights = real
        self.assertIn("draws in the stratum E", text)
        self.assertIn("draws in the stratum H", text)


OPTIONS_PROGRAM = (
    "proc orvantis data=apistrat total=strtot mean stderr zelk quantile=(0 0.5 1);\n  strata stype / list;\n"
    "  weight pw;\n  var api00 acs_core;\n  domain awards;\nrun;\n"
    "proc orvantis data=apistrat varmethod=jk unusedreps mean stderr clm uclm;\n  strata stype;\n  weight pw;\n"
    "  var api00;\n  ratio api00 / api99 (lowerclbound=1.04 upperclbound=1.06);\n  domain stype*yr_rnd;\nrun;\n")


class PlantedFaultsOfTheOptions(PlantedFaults):
    """the checks added with the options the oracle follows: each kind of
    fault planted in a real step's output, and caught"""

    PROGRAM = OPTIONS_PROGRAM

    def test_the_real_output_passes(self):
        n, text = self.failures(self.js)
        self.assertEqual(n, 0, text)

    def test_a_note_dropped(self):
        def change(js):
            msgs = js["steps"][0]["messages"]
            drop = [m for m in msgs if m["text"].startswith("In some levels of the domain awards, some quantiles")]
            self.assertTrue(drop)
            msgs.remove(drop[0])
        self.planted(change, "note")

    def test_a_note_that_holds_of_nothing(self):
        def change(js):
            js["steps"][0]["messages"].append({"severity": "NOTE", "text": "Some replicates could not be used for "
                                               "some statistics; their variances come from the usable replicates."})
        self.planted(change, "note")

    def test_two_rows_swapped(self):
        def change(js):
            rows = self.table(js, 0, "Domain")["rows"]
            rows[0], rows[2] = rows[2], rows[0]
        self.planted(change, "row order")

    def test_a_count_of_the_strata_table_off(self):
        def change(js):
            t = self.table(js, 0, "StrataInfo")
            t["rows"][1][[c["name"] for c in t["columns"]].index("N")] += 1
        self.assertIn("StrataInfo", self.planted(change, "value"))

    def test_the_variance_of_f_off(self):
        self.assertIn("varFYp", self.planted(self.off(0, "Quantiles", "varFYp", 1), "value"))

    def test_an_asterisk_column_dropped(self):
        def change(js):
            for o in js["steps"][1]["outputs"]:
                cols = [c["name"] for c in o.get("columns", [])]
                if o.get("name") == "DomainRatio" and "UpperCLAsterisk" in cols:
                    k = cols.index("UpperCLAsterisk")
                    del o["columns"][k]
                    for r in o["rows"]:
                        del r[k]
                    return
            self.fail("no asterisk column")
        self.planted(change, "missing column")

    def test_unused_replicates_off(self):
        def change(js):
            t = self.table(js, 1, "Ratio")
            t["rows"][0][[c["name"] for c in t["columns"]].index("UnusedReps")] += 1
        self.assertIn("UnusedReps", self.planted(change, "nonzero"))

    # the planted faults of the first program's kinds are its own tests
    test_a_cell_1e_11_off = test_a_missing_row = test_a_missing_column = test_a_missing_table = None
    test_an_extra_level = test_a_df_one_off = test_a_warning_dropped = None
    test_a_bootstrap_draw_moved_to_another_stratum = None


LISTS_PROGRAM = (
    "proc orvantis data=apistrat rate=0.03 all mean fraction geomean percentile=(5);\n  strata stype;\n"
    "  weight pw;\n  var api00;\nrun;\n"
    "proc orvantis data=apistrat mean stderr;\n  strata stype;\n  weight pw;\n  var api00;\n"
    "  domain STYPE('X' 'E')*awards('No');\nrun;\n"
    "proc orvantis data=apistrat mean stderr;\n  strata stype;\n  weight pw;\n  var api00;\n"
    "  domain stype('E' 'H')*awards;\nrun;\n")


class PlantedFaultsOfTheLists(PlantedFaults):
    """ALL beside other keywords, and level lists of crossed DOMAIN effects:
    each fault planted in a real step's output, and caught"""

    PROGRAM = LISTS_PROGRAM

    def test_the_real_output_passes(self):
        n, text = self.failures(self.js)
        self.assertEqual(n, 0, text)

    def drop_columns(self, step, name, prefix):
        def change(js):
            t = self.table(js, step, name)
            keep = [k for k, c in enumerate(t["columns"]) if not c["name"].startswith(prefix)]
            self.assertLess(len(keep), len(t["columns"]))
            t["columns"] = [t["columns"][k] for k in keep]
            t["rows"] = [[r[k] for k in keep] for r in t["rows"]]
        return change

    def test_columns_beside_all(self):
        def fraction_added(js):
            t = self.table(js, 0, "Statistics")
            t["columns"].append({"name": "Fraction", "label": "Fraction", "type": "number"})
            for r in t["rows"]:
                r.append(0.03)
        self.planted(fraction_added, "extra column")                            # the keyword's own column
        self.planted(self.drop_columns(0, "Statistics", "Pctl_5"), "missing column")    # PERCENTILE='s fraction
        self.planted(self.drop_columns(0, "Statistics", "Pctl_25"), "missing column")   # ALL's quartile
        self.planted(self.drop_columns(0, "GeometricMeans", "GMStdErr"), "missing column")

    def test_listed_levels(self):
        def unlisted_row(js):
            t = self.table(js, 2, "Domain")
            t["rows"][0][[c["name"] for c in t["columns"]].index("stype")] = "M"
        self.planted(unlisted_row, "extra row")

        def error_dropped(js):
            msgs = js["steps"][1]["messages"]
            drop = [m for m in msgs if m["severity"] == "ERROR"]
            self.assertEqual(len(drop), 1)
            msgs.remove(drop[0])
        self.assertIn('"X"', self.planted(error_dropped, "return code"))

        def set_rc(step, rc):
            def change(js):
                js["steps"][step]["return_code"] = rc
            return change
        self.planted(set_rc(1, 0), "return code")       # a listed level the data lack, and no 3000
        self.planted(set_rc(2, 3000), "return code")    # every listed level held, and 3000

    # the planted faults of the first program's kinds are its own tests
    test_a_cell_1e_11_off = test_a_missing_row = test_a_missing_column = test_a_missing_table = None
    test_an_extra_level = test_a_df_one_off = test_a_warning_dropped = None
    test_a_bootstrap_draw_moved_to_another_stratum = None


def run_qum(program, data_dir, folder):
    path = os.path.join(folder, "p.qum")
    with open(path, "w") as f:
        f.write(program)
    js = os.path.join(folder, "p.json")
    r = subprocess.run([QUM, path, "--data-dir", data_dir, "--json", js], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True)
    assert os.path.exists(js), r.stderr
    with open(js) as f:
        return path, json.load(f)


def expected_values(program, data_dir):
    """(step, table name, row key, column) -> exact value, from the oracle,
    for the tables a run of the program prints"""
    with tempfile.TemporaryDirectory() as folder:
        path, js = run_qum(program, data_dir, folder)
        steps = parse_program(program, lambda st: DataSet(find_data_set(data_dir, st.data)).names)
        out = {}
        for k, (step, jstep) in enumerate(zip(steps, js["steps"])):
            weights = oracle.replicate_weights(step, data_dir, QUM, folder)
            E = Estimates(step, data_dir, weights)
            for t in jstep["outputs"]:
                if t.get("type") != "table":
                    continue
                cells, _, _ = expected_cells(E, t)
                if cells is None:
                    continue
                cols = [c["name"] for c in t["columns"]]
                for c in cells:
                    row = dict(zip(cols, t["rows"][c.row]))
                    key = tuple(str(row[n]) for n in cols if n in ("VarName", "VarLevel", "NumeratorName",
                                                                     "DenominatorName", "Quantile")
                                or (c.scope and n == c.scope))
                    out[(k, t["name"], key, c.column)] = c.expected
        return out


class References(unittest.TestCase):
    """the oracle's definitions against results computed independently with
    R's survey package: the repository's reference results, and the figures
    of docs/language.md"""

    def test_reference_results(self):
        for name in sorted(os.listdir(REFERENCE)):
            if not name.endswith(".qum"):
                continue
            with open(os.path.join(REFERENCE, name)) as f:
                program = f.read()
            got = expected_values(program, DATA)
            with open(os.path.join(REFERENCE, name[:-4] + ".csv")) as f:
                rows = list(csv.DictReader(f))
            for r in rows:
                key = tuple(r["key"].split(":"))
                e = got[(0, r["table"], key, r["column"])]
                tol = float(r.get("tol") or 1e-9)
                self.assertLess(abs(float(e) / float(r["value"]) - 1), tol, (name, r))

    def test_figures_of_the_docs(self):
        # (program, step, table, row key, column, figure): figures that R gives (docs/language.md,
        # "Definitions that differ from other survey packages")
        program = (
            "proc orvantis data=apistrat total=strtot mean stderr deff;\n  strata stype;\n  weight pw;\n"
            "  var acs_core;\n  domain awards;\nrun;\n"
            "proc orvantis data=apiclus1 mean stderr deff;\n  cluster dnum;\n  weight pw;\n  var enroll;\n"
            "  poststrata stype / posttotal=(4421 755 1018);\nrun;\n"
            "proc orvantis data=apiclus1 varmethod=jk allgeo;\n  cluster dnum;\n  weight pw;\n  var api00;\nrun;\n"
            "proc orvantis data=apiclus1 allgeo;\n  cluster dnum;\n  weight pw;\n  var api00;\nrun;\n"
            "proc orvantis data=apiclus1 varmethod=jk sum std;\n  cluster dnum;\n  weight pw;\n  var enroll;\n"
            "  domain cname;\nrun;\n"
            "proc orvantis data=apisrs total=6194 median;\n  weight pw;\n  var enroll;\nrun;\n"
            "proc orvantis data=apiclus1 total=757 mean stderr;\n  cluster dnum;\n  weight pw;\n  var acs_core;\nrun;\n"
            "proc orvantis data=apiclus1 total=757 ratio;\n  cluster dnum;\n  weight pw;\n"
            "  ratio acs_core / enroll;\n  domain stype;\nrun;\n"
            "proc orvantis data=apistrat total=strtot ratio;\n  strata stype;\n  weight pw;\n"
            "  ratio acs_core / enroll;\n  domain awards;\nrun;\n"
            "proc orvantis data=apistrat percentile=(10);\n  strata stype;\n  weight pw;\n  var api99;\nrun;\n"
            "proc orvantis data=apistrat total=strtot mean;\n  strata stype;\n  weight pw;\n  var acs_core;\n"
            "  domain awards / cov;\nrun;\n"
            "proc orvantis data=apiclus1 mean stderr;\n  cluster dnum;\n  weight pw;\n  var enroll;\n"
            "  poststrata stype / postpct=(70 12 18);\nrun;\n"
            "proc orvantis data=apistrat mean stderr df;\n  strata cname;\n  weight pw;\n  var api00 acs_core;\n"
            "  ratio acs_core / api00;\nrun;\n"
            "proc orvantis data=apistrat mean stderr nomcar;\n  strata cname;\n  weight pw;\n  var acs_core;\nrun;\n")
        got = expected_values(program, DATA)
        figures = [
            (0, "Statistics", ("acs_core",), "DEFF", 1.180688), (0, "Statistics", ("acs_core",), "StdErr", 0.339901),
            (0, "Domain", ("Yes", "acs_core"), "StdErr", 0.565976),
            (1, "Statistics", ("enroll",), "DEFF", 5.888257),
            (2, "GeometricMeans", ("api00",), "GMStdErr", 27.4984), (2, "GeometricMeans", ("api00",), "LowerCLGM",
                                                                     579.003),
            (2, "GeometricMeans", ("api00",), "UpperCLGM", 697.129),
            (3, "GeometricMeans", ("api00",), "GMStdErr", 24.2490), (3, "GeometricMeans", ("api00",), "LowerCLGM",
                                                                     585.389),
            (3, "GeometricMeans", ("api00",), "UpperCLGM", 689.524),
            (4, "Domain", ("Alameda", "enroll"), "Sum", 205823.585), (4, "Domain", ("Alameda", "enroll"), "StdDev",
                                                                      53007.678),
            (5, "Quantiles", ("enroll", "0.5"), "StdErr", 24.09),
            (6, "Statistics", ("acs_core",), "StdErr", 0.974181),
            (7, "DomainRatio", ("H", "acs_core", "enroll"), "StdErr", 0.00566999),
            (7, "DomainRatio", ("M", "acs_core", "enroll"), "StdErr", 0.00320500),
            (8, "DomainRatio", ("Yes", "acs_core", "enroll"), "StdErr", 0.00214149),
            (9, "Quantiles", ("api99", "0.1"), "Estimate", 460),
            # the covariance of two level means counts the pair's units (docs "Missing values"), POSTPCT=
            (10, "DomainMeanCov", ("Yes", "acs_core"), "Cov1", 0.00422801),
            (11, "Statistics", ("enroll",), "Mean", 600.221802), (11, "Statistics", ("enroll",), "StdErr", 66.783374),
            # strata of one school add nothing (docs "Taylor linearization")
            (12, "Statistics", ("api00",), "StdErr", 8.925382), (12, "Statistics", ("api00",), "DF", 160),
            (12, "Statistics", ("acs_core",), "StdErr", 0.2810039), (12, "Statistics", ("acs_core",), "DF", 69),
            (12, "Ratio", ("acs_core", "api00"), "StdErr", 0.0007153417),
            (13, "Statistics", ("acs_core",), "StdErr", 0.3127349),
        ]
        for step, table, key, column, figure in figures:
            e = got[(step, table, key, column)]
            digits = len(repr(figure).replace(".", "").lstrip("0"))
            self.assertLessEqual(abs(float(e) - figure), 0.51 * 10 ** (math.floor(math.log10(figure)) - digits + 1),
                                 (step, table, key, column, float(e), figure))


def main():
    global QUM
    args = sys.argv[1:]
    if "--qum" in args:
        k = args.index("--qum")
        QUM = args[k + 1]
        del args[k:k + 2]
    if QUM is None:
        sys.exit("usage: selftest.py --qum QUM [unittest options]")
    unittest.main(argv=[sys.argv[0]] + args)


if __name__ == "__main__":
    main()
