"""The families of data that are hard for floating point (issue 69's items
1 to 12) and the ordinary data, as programs and data sets written on
demand.  Everything is deterministic: the same family writes the same
bytes.

A family is a name, a tolerance, the data sets it writes into a folder,
and the program whose steps the oracle checks.  The tolerance of a step
follows its data: 1e-12 (TIGHT) where their common offset is up to 1e6 times
their spread, 1e-9 (OFFSET) up to 1e12 times, and 1e-6 (BEYOND) past it (the
nearly constant variable, values 4 units in the last place apart), where
issue 69 asks no 0 and no infinity, and the first digits.
"""
import csv
import math
import os
import random
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# The designs a step runs under: (method option, design statements).
METHODS = {
    "TAYCL": ("", "strata st; cluster cl;"),
    "TAYNOCL": ("", "strata st;"),
    "JKCL": ("varmethod=jk", "strata st; cluster cl;"),
    "JKNOCL": ("varmethod=jk", "strata st;"),
    "BRR": ("varmethod=brr", "strata st; cluster cl;"),
    "FAY": ("varmethod=brr(fay=0.3)", "strata st; cluster cl;"),
    "BOOTCL": ("varmethod=bootstrap(reps=40 seed=12345)", "strata st; cluster cl;"),
    "BOOTNOCL": ("varmethod=bootstrap(reps=40 seed=12345)", "strata st;"),
    "REPW": ("", "repweights rw1-rw8;"),
}
ALL_METHODS = list(METHODS)


def with_option(method, opt):
    """the method's option with one more inside its parentheses"""
    base = METHODS[method][0]
    if method == "REPW":
        return "varmethod=jk(%s)" % opt
    if "(" in base:
        return base[:-1] + " " + opt + ")"
    return base + "(" + opt + ")"


def step(data, method, stats, body, weight="w", opt=None, extra=""):
    mopt = METHODS[method][0] if opt is None else opt
    design = METHODS[method][1]
    wt = "weight %s;" % weight if weight else ""
    return "proc orvantis data=%s %s %s %s;\n  %s %s\n  %s\nrun;\n" % (data, mopt, extra, stats, design, wt, body)


def frame(seed, strata, rows_per_cluster, weights, reps=8):
    """rows of a stratified sample of two clusters per stratum (so that
    every method runs on it): st, cl, w, a DOMAIN variable d (levels p q r),
    a post-stratum ps (1, 2) and 8 supplied replicate weights rw1-rw8 (the
    weight times 0, 1 or 2 per cluster)"""
    r = random.Random(seed)
    rows = []
    cl = 0
    for h in range(1, strata + 1):
        for _ in range(2):
            cl += 1
            for _ in range(r.randint(*rows_per_cluster)):
                rows.append({"st": h, "cl": cl, "w": r.choice(weights), "d": "pqr"[r.randint(0, 2)],
                             "ps": r.randint(1, 2)})
    for i, lv in enumerate("pqr"):
        rows[i]["d"] = lv
    rows[0]["ps"], rows[1]["ps"] = 1, 2
    mult = {(k, c): r.choice([0.0, 1.0, 1.0, 2.0]) for k in range(reps) for c in range(1, cl + 1)}
    for row in rows:
        for k in range(reps):
            row["rw%d" % (k + 1)] = row["w"] * mult[(k, row["cl"])]
    return rows, r


def write_csv(path, rows, columns=None):
    columns = columns or list(rows[0])
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(columns)
        for row in rows:
            w.writerow([_text(row.get(c)) for c in columns])


def _text(v):
    if v is None:
        return ""
    if isinstance(v, float):
        return repr(v)
    return str(v)


def controls(rows, times=(1.3, 0.7), weight="w"):
    """post-stratum controls: each post-stratum's weights times a factor
    (factors that are no power of 2, so that post-stratified weights round)"""
    tot = {}
    for row in rows:
        tot[row["ps"]] = tot.get(row["ps"], 0.0) + row[weight]
    return [tot[k] * t for k, t in zip(sorted(tot), times)]


class Family:
    def __init__(self, name, title, tolerance, build):
        self.name, self.title, self.tolerance, self._build = name, title, tolerance, build

    def write(self, folder):
        """writes the family's data sets into folder; returns its steps as
        (text, the offset of its data) pairs: the offset is a label of the
        data only, since every cell's tolerance follows its own conditioning"""
        steps = self._build(folder)
        return [s if isinstance(s, tuple) else (s, self.tolerance) for s in steps]


FAMILIES = []


TIGHT, OFFSET, BEYOND = "1e-12", "1e-9", "1e-6"


def family(name, title, tolerance=TIGHT, sorted_by=None):
    """sorted_by: data set file -> the BY variables it is sorted by, whose
    groups keep their order when the rows are reversed"""
    def wrap(build):
        fam = Family(name, title, tolerance, build)
        fam.sorted_by = sorted_by or {}
        FAMILIES.append(fam)
        return build
    return wrap


def by_name(name):
    for f in FAMILIES:
        if f.name == name:
            return f
    raise KeyError(name)


MEAN_STATS = "nobs mean stderr var cv sum std varsum cvsum clm clsum t probt df"
RATIO_STATS = "mean stderr var t probt clm lclm uclm df nobs sumwgt cv ratio"
GEO_STATS = "mean stderr allgeo"
NEAR = 1e7
NEAR_ULP = math.nextafter(1e7, math.inf)


@family("f01_near_constant", "a variable equal to 1e7 in every row but one, 1e7 plus one unit in the last place")
def _f01(folder):
    r = random.Random(101)
    rows = []
    for h in range(1, 4):
        for _ in range(10):
            rows.append({"st": h, "y": NEAR, "x": float(r.randint(1, 50)), "d": "pq"[r.randint(0, 1)]})
    rows[17]["y"] = NEAR_ULP
    write_csv(os.path.join(folder, "nc.csv"), rows)
    return [("proc orvantis data=nc %s;\n  strata st;\n  var y;\nrun;\n" % MEAN_STATS, BEYOND),
            ("proc orvantis data=nc %s;\n  strata st;\n  var y;\n  domain d;\nrun;\n" % MEAN_STATS, BEYOND)]


@family("f02_ratio_proportional", "RATIO y / x of nearly proportional pairs, y = x (1 + k 1e-8) and x (1 + k 1e-6)")
def _f02(folder):
    rows, r = frame(202, 4, (4, 8), [1.0, 2.5, 4.0, 7.25])
    for row in rows:
        x = r.randint(100, 9000) / 8.0
        k = r.randint(-3, 3)
        row["x"] = x
        row["y8"] = x * (1 + k * 1e-8)
        row["y6"] = x * (1 + k * 1e-6)
    write_csv(os.path.join(folder, "rp.csv"), rows)
    out = []
    for m in ALL_METHODS:
        out.append((step("rp", m, RATIO_STATS, "var y8 x;\n  ratio y8 / x;\n  domain d;"), OFFSET))
        out.append(step("rp", m, RATIO_STATS, "var y6 x;\n  ratio y6 / x;\n  domain d;"))
    return out


def _offset_columns(rows, r, near_row=5):
    """IDs 1e12 + k, timestamps 1.7e9 + k seconds, and the nearly constant
    variable (1e7, one row one unit in the last place above)"""
    for row in rows:
        row["id"] = 1e12 + r.randint(0, 999)
        row["ts"] = 1.7e9 + r.randint(0, 86400)  # a day of seconds
        row["nc"] = NEAR
    rows[near_row]["nc"] = NEAR_ULP


@family("f03_geomean_se", "standard errors of geometric means of values with a small relative spread")
def _f03(folder):
    rows, r = frame(303, 4, (3, 6), [1.0, 2.0, 3.5, 10.0])
    _offset_columns(rows, r)
    for row in rows:
        # exactly constant in the level p
        row["lv"] = 7.0 if row["d"] == "p" else float(r.randint(1, 40))
    write_csv(os.path.join(folder, "gm.csv"), rows)
    out = []
    for m in ALL_METHODS:
        out.append(step("gm", m, GEO_STATS, "var ts lv;\n  domain d;"))
        out.append((step("gm", m, GEO_STATS, "var id;\n  domain d;"), OFFSET))
        out.append((step("gm", m, GEO_STATS, "var nc;\n  domain d;"), BEYOND))
    return out


@family("f04_geomean_range", "geometric means of levels of one value: within the values, limits on either side",
        BEYOND)
def _f04(folder):
    rows, r = frame(404, 4, (3, 6), [1.0, 2.0, 3.5, 10.0])
    levels = {"a": 5.0, "b": 0.1, "c": 2024.0, "e": NEAR}
    for k, row in enumerate(rows):
        row["e"] = "abce"[k % 4]
        row["g"] = levels[row["e"]]
    rows[3]["g"] = NEAR_ULP  # an "e" row
    write_csv(os.path.join(folder, "gr.csv"), rows)
    return [step("gr", m, GEO_STATS, "var g;\n  domain e;") for m in ALL_METHODS]


@family("f05_deff_near_constant", "the design effect of a nearly constant variable, and no WARNING of one not asked for",
        BEYOND)
def _f05(folder):
    r = random.Random(505)
    rows = []
    for h in range(1, 4):
        for j in range(10):
            rows.append({"st": h, "cl": 2 * h - 1 + j % 2, "y": NEAR, "d": "pq"[r.randint(0, 1)]})
    rows[4]["y"] = NEAR_ULP
    rows[21]["y"] = NEAR_ULP
    write_csv(os.path.join(folder, "dc.csv"), rows)
    out = []
    for m in ("TAYNOCL", "TAYCL", "JKNOCL", "BOOTNOCL"):
        out.append(step("dc", m, "mean stderr deff", "var y;\n  domain d;", weight=None))
        out.append(step("dc", m, "allgeo", "var y;", weight=None))
    return out


@family("f06_bootstrap_equal_weights", "the bootstrap with equal weights: the total's standard deviation of offset data")
def _f06(folder):
    rows, r = frame(606, 5, (20, 40), [2.0])
    _offset_columns(rows, r)
    write_csv(os.path.join(folder, "be.csv"), rows)
    out = []
    for m, w in (("BOOTNOCL", None), ("BOOTNOCL", "w"), ("BOOTCL", None)):
        out.append(step("be", m, MEAN_STATS, "var ts;", weight=w))
        out.append((step("be", m, MEAN_STATS, "var id;", weight=w), OFFSET))
        out.append((step("be", m, MEAN_STATS, "var nc;", weight=w), BEYOND))
    return out


@family("f07_taylor_cluster_timestamps", "Taylor with CLUSTER and equal weights: the total's standard deviation of timestamps")
def _f07(folder):
    r = random.Random(707)
    out = []
    # (strata, clusters a stratum, seconds the timestamps span, tolerance)
    for name, strata, clusters, span, tol in (("day", 1, 60, 86400, TIGHT), ("min", 10, 6, 100, OFFSET)):
        rows = []
        for h in range(1, strata + 1):
            for c in range(clusters):
                for _ in range(10):
                    rows.append({"st": h, "cl": h * 100 + c, "w": 3.0, "ts": 1.7e9 + r.randint(0, span)})
        write_csv(os.path.join(folder, "tc_%s.csv" % name), rows)
        out.append((step("tc_" + name, "TAYCL", MEAN_STATS, "var ts;"), tol))
        out.append((step("tc_" + name, "TAYCL", MEAN_STATS, "var ts;", weight=None), tol))
    return out


@family("f08_quantile_offsets", "quantile standard errors of values that share an offset (Woodruff and replicates)")
def _f08(folder):
    rows, r = frame(808, 4, (4, 7), [1.0, 2.0, 3.5, 10.0])
    _offset_columns(rows, r)
    for row in rows:
        row["p40"] = 2.0 ** 40 + r.randint(0, 200)
        row["ulp"] = 1.0 + r.randint(0, 60) * 1024 * 2.0 ** -52   # values 1,024 units in the last place apart
        row["few"] = 1.0 + r.randint(0, 30) * 4 * 2.0 ** -52      # a few units in the last place apart
    write_csv(os.path.join(folder, "qo.csv"), rows)
    q = "median quartiles quantile=(0.1 0.9)"
    out = []
    for m in ("TAYNOCL", "TAYCL"):
        out.append(step("qo", m, q, "var ts;\n  domain d;"))
        out.append(step("qo", m, "nonsymcl " + q, "var ts;"))
        out.append((step("qo", m, q, "var ulp p40;\n  domain d;"), OFFSET))
        out.append((step("qo", m, "nonsymcl " + q, "var ulp;"), OFFSET))
    for m in ("JKCL", "JKNOCL", "BRR", "FAY", "BOOTCL", "REPW"):
        for qo in (("naiveqvar", "fuller3") if not m.startswith("BOOT") else (None,)):
            opt = with_option(m, qo) if qo else None
            out.append(step("qo", m, q, "var ts;\n  domain d;", opt=opt))
            out.append((step("qo", m, q, "var id ulp;", opt=opt), OFFSET))
            out.append((step("qo", m, q, "var few;\n  domain d;", opt=opt), BEYOND))
    return out


@family("f09_poststrata_diffmeans", "POSTSTRATA with DOMAIN DIFFMEANS of offset data")
def _f09(folder):
    rows, r = frame(909, 4, (4, 8), [1.0, 2.0, 3.5, 10.0])
    for row in rows:
        row["hour"] = 1.7e9 + r.randint(0, 3600)        # timestamps within an hour
        row["near"] = 1.7e9 + r.randint(0, 80) / 8.0    # within 10 seconds
    write_csv(os.path.join(folder, "pd.csv"), rows)
    pt = "posttotal=(%r %r)" % tuple(controls(rows))
    body = "var %s;\n  poststrata ps / " + pt + ";\n  domain d / diffmeans cov cldiff;"
    out = []
    for m in ALL_METHODS:
        out.append(step("pd", m, "mean stderr", body % "hour"))
        out.append((step("pd", m, "mean stderr", body % "near"), OFFSET))
    return out


@family("f10_tiny_huge_weights", "weights 1e-6 in most rows beside 2e6 in a few: proportions, level totals, covariances")
def _f10(folder):
    rows, r = frame(1010, 4, (5, 9), [1e-6])
    for k, row in enumerate(rows):
        if k % 17 == 3:
            row["w"] = 2e6
        row["b"] = "AB"[r.randint(0, 1)]
        row["c"] = "XYZ"[r.randint(0, 2)]
        row["y"] = float(r.randint(1, 100))
    # the supplied replicate weights again, of the new weights
    mult = {}
    for row in rows:
        for j in range(8):
            key = (j, row["cl"])
            if key not in mult:
                mult[key] = r.choice([0.0, 1.0, 1.0, 2.0])
            row["rw%d" % (j + 1)] = row["w"] * mult[key]
    write_csv(os.path.join(folder, "tw.csv"), rows)
    return [step("tw", m, "mean stderr sum std", "class b c;\n  var b c y;\n  domain d / cov;") for m in ALL_METHODS]


@family("f11_small", "a class level near 1, RATE=0.9999, an outlier first row, far post-stratum controls, a p-value of 1e-313")
def _f11(folder):
    r = random.Random(1111)
    # a class level that all rows but one hold
    rows = []
    for k in range(3000):
        rows.append({"st": 1 + k % 4, "cl": 1 + k % 40, "w": r.randint(100, 999) / 100, "c": "A"})
    rows[1234]["c"] = "B"
    write_csv(os.path.join(folder, "near1.csv"), rows)
    out = [step("near1", m, "mean stderr sum std", "class c;\n  var c;") for m in ("TAYNOCL", "TAYCL", "JKCL")]
    out.append(step("near1", "BOOTNOCL", "mean stderr sum std", "class c;\n  var c;", weight=None))
    # RATE= just below 1: the design effect's 1 - f
    rows, r2 = frame(1112, 4, (4, 8), [1.0, 2.0, 3.5, 10.0])
    for row in rows:
        row["y"] = float(r.randint(1, 1000))
    write_csv(os.path.join(folder, "rate.csv"), rows)
    out.append(step("rate", "TAYNOCL", "mean stderr deff", "var y;", extra="rate=0.9999"))
    out.append(step("rate", "TAYCL", "mean stderr deff", "var y;", extra="rate=0.9999"))
    # offset data whose first row lies far from the rest
    rows = []
    for k in range(4000):
        rows.append({"st": 1 + k % 4, "y": 1e9 + r.randint(0, 80000) / 8.0})
    rows[0]["y"] = 3e9
    write_csv(os.path.join(folder, "outl.csv"), rows)
    out.append(step("outl", "TAYNOCL", MEAN_STATS, "var y;", weight=None))
    out.append(step("outl", "JKNOCL", "mean stderr sum std", "var y;", weight=None))
    # the bootstrap with CLUSTER and post-stratum controls far from the sample's weights
    rows, r3 = frame(5, 4, (4, 8), [1.0, 2.0, 3.5, 10.0])
    for row in rows:
        row["hr"] = 1.7e9 + r3.randint(0, 3600)  # timestamps within an hour
    write_csv(os.path.join(folder, "far.csv"), rows)
    for times in (1e6, 1e-5):
        for f1, f2 in ((1, 1), (1.3, 0.7)):
            pt = "posttotal=(%r %r)" % tuple(controls(rows, (f1 * times, f2 * times)))
            out.append(step("far", "BOOTCL", "mean stderr sum std", "var hr;\n  poststrata ps / %s;" % pt))
    # a p-value near 1e-313: t about 42.85 on 2,996 degrees of freedom
    rows = []
    noise = [r.gauss(0, 1) for _ in range(3000)]
    m = sum(noise) / 3000
    sd = math.sqrt(sum((x - m) ** 2 for x in noise) / 2999)
    shift = 42.85 * sd / math.sqrt(3000) - m
    for k, x in enumerate(noise):
        rows.append({"st": 1 + k % 4, "y": float(round((x + shift) * 2 ** 20)) / 2 ** 20})
    write_csv(os.path.join(folder, "tiny_p.csv"), rows)
    out.append(step("tiny_p", "TAYNOCL", "mean stderr t probt df", "var y;", weight=None))
    return out


@family("f12_far_weights", "DOMAIN COV of levels weighted 2^-900 and 2^900, their values scaled the other way")
def _f12(folder):
    rows, r = frame(1212, 4, (4, 8), [1.0])
    for row in rows:
        y = float(r.randint(1, 50))
        k = {"p": -900, "q": 900, "r": 0}[row["d"]]
        row["w"] = 2.0 ** k
        row["y"] = y * 2.0 ** -k
    mult = {}
    for row in rows:
        for j in range(8):
            key = (j, row["cl"])
            if key not in mult:
                mult[key] = r.choice([0.0, 1.0, 1.0, 2.0])
            row["rw%d" % (j + 1)] = row["w"] * mult[key]
    write_csv(os.path.join(folder, "fw.csv"), rows)
    out = [step("fw", m, "mean stderr", "var y;\n  domain d / cov;") for m in ALL_METHODS]
    # every other row weighted 1e-290 to 4e-290 with a value 1e290 to 9e290,
    # the others ordinary, their products alike: the levels' sums of squares
    # at a scale of their products, not of their values; the twin's far rows
    # ordinary (the same products)
    r = random.Random(1213)
    for twin in (False, True):
        rows = []
        for h in range(1, 5):
            for i in range(18):
                w, y = 1 + r.randint(0, 30) / 10, 1 + r.randint(0, 9800) / 100
                if i % 2:
                    v = 1 + r.randint(0, 800) / 100
                    w, y = (w, v) if twin else (float("%.1fe-290" % w), float("%.2fe290" % v))
                rows.append({"st": h, "cl": 10 * h + i // 3, "w": w, "y": y, "d": "pqr"[i % 3]})
        name = "fsn%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), rows)
        out += [step(name, m, "mean stderr sum std", "var y;\n  domain d;") for m in ("TAYNOCL", "TAYCL")]
    return out


def _missing_design(seed, twin):
    """4 strata of 3 clusters: a DOMAIN variable d with missing values, a
    variable y absent from the whole stratum 4, a level "solo" that is one
    PSU; the twin gives the missing domain values a level and y a row in
    stratum 4"""
    r = random.Random(seed)
    rows = []
    for h in range(1, 5):
        for c in range(3):
            for k in range(r.randint(3, 6)):
                d = "pq"[r.randint(0, 1)] if r.random() > 0.2 else None
                y = float(r.randint(1, 90)) if h != 4 else None
                rows.append({"st": h, "cl": 10 * h + c, "w": r.choice([1.0, 2.5, 4.0]), "d": d, "y": y,
                             "x": float(r.randint(1, 30)), "e": "solo" if (h, c) == (2, 1) else "pq"[k % 2]})
    if twin:
        for row in rows:
            if row["d"] is None:
                row["d"] = "q"
        rows[-1]["y"] = 5.0
    return rows


@family("f13_missing_domains", "a DOMAIN variable with missing values, a variable absent from a stratum, a level "
        "that is one PSU (twin: no missing level, the stratum with a row)")
def _f13(folder):
    out = []
    for twin in (False, True):
        name = "md%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), _missing_design(1313, twin))
        for m in ("TAYCL", "JKCL", "BOOTCL"):  # three PSUs a stratum: no BRR
            out.append(step(name, m, "mean stderr sum std df", "var y x;\n  ratio y / x;\n  domain d e;"))
    return out


def _tie_rows(twin):
    """weights 0.1, 0.2, 0.3, 0.7 (none a double holds) whose cumulative
    weights meet a tenth of the total exactly; the twin moves one weight a
    unit in the last place"""
    rows = []
    ws = [0.1, 0.2, 0.3, 0.7]
    for h in range(1, 3):
        for c in range(10):
            for k in range(2):
                rows.append({"st": h, "cl": 100 * h + c, "w": ws[(c + k) % 4], "y": float(c * 2 + k)})
    if twin:
        rows[5]["w"] = math.nextafter(rows[5]["w"], 1.0)
    return rows


@family("f14_decimal_weight_ties", "weights 0.1 to 0.7 whose cumulative weights meet p W, and the jackknife's 10/9 "
        "(twin: one weight a unit in the last place away)")
def _f14(folder):
    out = []
    for twin in (False, True):
        name = "tie%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), _tie_rows(twin))
        q = "median quartiles deciles"
        out.append(step(name, "TAYCL", q, "var y;"))
        for opt in ("varmethod=jk", "varmethod=jk(naiveqvar)", "varmethod=jk(fuller1)"):
            out.append(step(name, "JKCL", q, "var y;", opt=opt))
    return out


@family("f15_fuller_far_weights", "FULLER1 and FULLER3 with weights 1e-6 beside 1e6, and post-strata controls 1e9 "
        "times their weights (twin: 1e-2 beside 1e2, controls 10 times)")
def _f15(folder):
    out = []
    for twin in (False, True):
        name = "fw%d" % twin
        lo, hi = (1e-2, 1e2) if twin else (1e-6, 1e6)
        rows, r = frame(1515, 4, (5, 9), [lo])
        for k, row in enumerate(rows):
            if k % 7 == 2:
                row["w"] = hi
            row["y"] = float(r.randint(1, 60))
        write_csv(os.path.join(folder, name + ".csv"), rows)
        times = (10.0, 0.1) if twin else (1e9, 1e-9)
        pt = "posttotal=(%r %r)" % tuple(controls(rows, times))
        for m in ("JKCL", "BRR", "FAY", "BOOTCL"):
            for way in (("fuller1", "fuller3") if m != "BOOTCL" else (None,)):
                out.append(step(name, m, "median quartiles", "var y;", opt=with_option(m, way) if way else None))
            out.append(step(name, m, "median", "var y;\n  poststrata ps / %s;" % pt))
    return out


def _far_clusters(offset, upper):
    """two strata of two PSUs of weight 1: in each PSU a value near `upper`
    and one or two near `offset` + 1, so that a replicate's smoothing
    interval spans the two clusters and its smoothed median lies far from
    the estimate, the replicates' close to each other"""
    rows = []
    for h in (1, 2):
        for c in (1, 2):
            j = 2 * (h - 1) + c
            ys = [offset + 0.5 + j / 8, upper + j / 2] + ([offset + 2.0] if j <= 2 else [])
            rows += [{"st": h, "cl": 10 * h + c, "w": 1.0, "y": y} for y in ys]
    return rows


@family("n07_smoothing_far_values", "FULLER1 and FULLER3 whose smoothing intervals span values 1.7e9 + k and "
        "1e6 + k: the smoothed medians about 5e8 from the estimate and 0.2 apart (twin: 1 + k and 10 + k)")
def _n07(folder):
    out = []
    for twin in (False, True):
        name = "fc%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), _far_clusters(0.0, 10.0) if twin else _far_clusters(1.7e9, 1e6))
        for m, way in (("BRR", "fuller1"), ("BRR", None), ("FAY", None), ("BOOTCL", None), ("JKCL", None)):
            out.append(step(name, m, "median", "var y;", opt=with_option(m, way) if way else None))
        # past MEMSIZE: the replicates' passes over utility files
        out.append("options memsize=256;\n" + step(name, "BRR", "median", "var y;") +
                   step(name, "BOOTCL", "median", "var y;") + "options memsize=536870912;\n")
    return out


def _copy_data(folder, *names):
    for n in names:
        shutil.copy(os.path.join(REPO, "data", n + ".csv"), os.path.join(folder, n + ".csv"))


@family("o01_ordinary", "the example survey data (apistrat, apiclus1, apisrs, scd) with the documented options")
def _o01(folder):
    _copy_data(folder, "apistrat", "apiclus1", "apisrs", "scd", "strtot")
    full = "all allgeo ratio"
    short = "mean stderr var sum std varsum clm deff df t probt"
    return [
        # Taylor: strata, weights, TOTAL= by stratum; every statistic, a CLASS variable, RATIO, DOMAIN
        "proc orvantis data=apistrat total=strtot %s;\n  strata stype;\n  weight pw;\n  class awards;\n"
        "  var api00 enroll awards;\n  ratio api00 / api99;\n  domain sch_wide / cov diffmeans cldiff;\nrun;\n" % full,
        # a variable with missing values (docs: DEFF 1.180688, standard errors 0.339901 and 0.565976)
        "proc orvantis data=apistrat total=strtot %s;\n  strata stype;\n  weight pw;\n  var acs_core api00;\n"
        "  domain awards;\nrun;\n" % short,
        # one-stage clusters, TOTAL=757, NONSYMCL; a ratio of a variable with missing values within DOMAIN
        # levels (docs: 0.00566999 and 0.00320500)
        "proc orvantis data=apiclus1 total=757 nonsymcl %s;\n  cluster dnum;\n  weight pw;\n  class awards;\n"
        "  var api00 enroll awards;\n  ratio api00 / enroll;\n  domain stype / cov diffmeans;\nrun;\n" % full,
        "proc orvantis data=apiclus1 total=757 %s ratio;\n  cluster dnum;\n  weight pw;\n"
        "  var api00;\n  ratio acs_core / enroll;\n  domain stype;\nrun;\n" % short,
        "proc orvantis data=apisrs total=6194 all allgeo;\n  weight pw;\n  var api00 api99 acs_core;\nrun;\n",
        "proc orvantis data=apistrat rate=0.03 %s;\n  strata stype;\n  weight pw;\n  var api00 acs_core;\n"
        "  domain awards;\nrun;\n" % short,
        # replication
        "proc orvantis data=apiclus1 varmethod=jk %s;\n  cluster dnum;\n  weight pw;\n  class awards;\n"
        "  var api00 enroll awards;\n  ratio api00 / api99;\n  domain stype / cov diffmeans;\nrun;\n" % full,
        "proc orvantis data=apiclus1 varmethod=jk(naiveqvar) mean stderr quartiles;\n  cluster dnum;\n"
        "  weight pw;\n  var api00;\n  domain stype;\nrun;\n",
        "proc orvantis data=apiclus1 varmethod=jk(center=reps naiveqvar) mean stderr quartiles;\n  cluster dnum;\n"
        "  weight pw;\n  var api00;\nrun;\n",
        "proc orvantis data=apistrat varmethod=jk(center=reps) mean stderr sum std allgeo;\n  strata stype;\n"
        "  weight pw;\n  var api00 enroll;\n  domain awards / cov diffmeans;\nrun;\n",
        "proc orvantis data=apistrat varmethod=bootstrap(reps=20 seed=7) total=strtot %s ratio allgeo median;\n"
        "  strata stype;\n  weight pw;\n  class awards;\n  var api00 enroll awards;\n  ratio api00 / api99;\n"
        "  domain sch_wide / cov diffmeans;\nrun;\n" % short,
        "proc orvantis data=scd varmethod=brr %s;\n  strata ESA;\n  cluster ambulance;\n  var alive arrests;\n"
        "  ratio alive / arrests;\nrun;\n" % full,
        "proc orvantis data=scd varmethod=brr(fay=0.3) %s;\n  strata ESA;\n  cluster ambulance;\n"
        "  var alive arrests;\n  ratio alive / arrests;\nrun;\n" % full,
        # post-stratification (docs: DEFF of enroll 5.888257)
        "proc orvantis data=apistrat %s;\n  strata stype;\n  weight pw;\n  var api00 enroll;\n"
        "  poststrata awards / posttotal=(2000 4194);\n  domain sch_wide / cov diffmeans;\nrun;\n" % short,
        "proc orvantis data=apiclus1 %s;\n  cluster dnum;\n  weight pw;\n  var enroll;\n"
        "  poststrata stype / posttotal=(4421 755 1018);\nrun;\n" % short,
        "proc orvantis data=apiclus1 varmethod=jk mean stderr sum std allgeo ratio;\n  cluster dnum;\n  weight pw;\n"
        "  var api00 enroll;\n  ratio api00 / enroll;\n  poststrata stype / posttotal=(4421 755 1018);\n"
        "  domain awards / cov diffmeans;\nrun;\n",
        # supplied replicate weights: the jackknife's read back
        "proc orvantis data=apiclus1 varmethod=jk(outweights=owjk) mean;\n  cluster dnum;\n  weight pw;\n"
        "  var api00;\nrun;\n",
        "proc orvantis data=owjk %s allgeo;\n  weight pw;\n  var api00 enroll;\n"
        "  repweights RepWt_: / jkcoefs=0.9333333333333333;\n  domain awards / cov diffmeans;\nrun;\n" % short,
        "proc orvantis data=owjk varmethod=brr(fay=0.3) mean stderr sum std allgeo;\n  weight pw;\n"
        "  var api00 enroll;\n  repweights RepWt_:;\n  domain awards / cov diffmeans;\nrun;\n",
    ]


@family("o02_ordinary_findings", "the example survey data where the build and the docs part (see the README)")
def _o02(folder):
    _copy_data(folder, "apistrat", "apiclus1", "apisrs")
    return [
        # domain quantiles and geometric means of a variable with missing values
        "proc orvantis data=apistrat rate=0.03 mean stderr quartiles allgeo;\n  strata stype;\n  weight pw;\n"
        "  var acs_core;\n  domain awards;\nrun;\n",
        "proc orvantis data=apiclus1 total=757 mean stderr quartiles allgeo;\n  cluster dnum;\n  weight pw;\n"
        "  var acs_core;\n  domain stype;\nrun;\n",
        # the same quantiles from the summary engine's order values (without
        # geometric means): strata; clusters, one DOMAIN effect and two
        "proc orvantis data=apistrat rate=0.03 mean stderr quartiles;\n  strata stype;\n  weight pw;\n"
        "  var acs_core api00;\n  domain awards;\nrun;\n",
        "proc orvantis data=apiclus1 total=757 mean stderr quartiles;\n  cluster dnum;\n  weight pw;\n"
        "  var acs_core;\n  domain stype;\nrun;\n",
        "proc orvantis data=apiclus1 mean stderr median;\n  cluster dnum;\n  weight pw;\n"
        "  var acs_core api00;\n  domain stype awards;\nrun;\n",
        # neither strata nor clusters
        "proc orvantis data=apisrs total=6194 mean stderr median geomean gmstderr gmclm;\n  weight pw;\n"
        "  var acs_core;\n  domain stype;\nrun;\n",
        # past MEMSIZE: the quantiles from the store's rows in utility files,
        # the geometric means from the kept rows in utility files
        "options memsize=4096;\n"
        "proc orvantis data=apistrat rate=0.03 mean stderr quartiles allgeo;\n  strata stype;\n  weight pw;\n"
        "  var acs_core;\n  domain awards;\nrun;\n",
        "proc orvantis data=apiclus1 total=757 mean stderr quartiles allgeo;\n  cluster dnum;\n  weight pw;\n"
        "  var acs_core;\n  domain stype;\nrun;\n"
        "options memsize=536870912;\n",
        # CLASS levels and the whole sample's largest value under POSTSTRATA
        "proc orvantis data=apistrat mean stderr sumwgt max quantile=(0.5 1);\n  strata stype;\n  weight pw;\n"
        "  class both;\n  var api00 both;\n  poststrata awards / posttotal=(2000 4194);\n  domain sch_wide;\nrun;\n",
    ]


# the families of other files register themselves here
import fixtures_options  # noqa: E402,F401
import fixtures_numbers  # noqa: E402,F401
import fixtures_ties  # noqa: E402,F401

if __name__ == "__main__":
    import sys
    sys.dont_write_bytecode = True
    sys.path.insert(0, HERE)
    import fixtures as registered  # the module the other files register into
    if sys.argv[1:] == ["--list"]:
        print("\n".join(f.name for f in registered.FAMILIES))
    else:
        sys.exit("usage: fixtures.py --list")
