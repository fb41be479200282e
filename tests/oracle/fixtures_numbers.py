"""The families of the numbers issue 77 names (degrees of freedom of levels,
quantile ties as defined, exact zeros, last digits, t and p without a
standard error), each with a twin a step from the tie, the far value or
the missing unit, and the family of a million rows.  Deterministic: the
same bytes every time.
"""
import os
import random

from fixtures import TIGHT, family, step, write_csv


def _strata_rows(seed, strata, clusters, rows, weights):
    """rows of `strata` strata of `clusters` clusters of rows[0] to rows[1]
    rows each: st, cl, w, y (1 to 90), x (1 to 30)"""
    r = random.Random(seed)
    out = []
    for h in range(1, strata + 1):
        for c in range(clusters):
            for _ in range(r.randint(*rows)):
                out.append({"st": h, "cl": 100 * h + c, "w": r.choice(weights), "y": float(r.randint(1, 90)),
                            "x": float(r.randint(1, 30))})
    return out, r


@family("n01_dfadj_ratios", "DFADJ for ratios within DOMAIN levels: a level absent from a stratum (twin: the level "
        "with a row there)")
def _n01(folder):
    out = []
    for twin in (False, True):
        rows, r = _strata_rows(101, 4, 3, (3, 6), [1.0, 2.5, 4.0])
        for row in rows:
            row["d"] = "p" if row["st"] != 4 and r.random() < 0.5 else "q"
        if twin:
            next(row for row in rows if row["st"] == 4)["d"] = "p"
        name = "dr%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), rows)
        for m in ("TAYCL", "TAYNOCL"):
            out.append(step(name, m, "mean stderr df clm t probt", "var y x;\n  ratio y / x;\n  domain d / dfadj;"))
    return out


@family("n02_exact_zeros", "a DOMAIN level that is one whole PSU: Taylor quantiles and the level means' covariances, "
        "weights and values no power of 2 holds (twin: the level with a row in another PSU); with POSTSTRATA the "
        "level in one post-stratum (twin: a row of it in another)")
def _n02(folder):
    out = []
    for twin in (False, True):
        rows, r = _strata_rows(202, 3, 3, (4, 7), [1.1, 2.3, 3.7])
        for row in rows:
            row["d"] = "solo" if row["cl"] == 201 else "pq"[r.randint(0, 1)]
            row["y"] = row["y"] + r.randint(1, 9) / 10
        if twin:
            next(row for row in rows if row["cl"] == 301)["d"] = "solo"
        name = "ez%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), rows)
        out.append(step(name, "TAYCL", "mean stderr quartiles", "var y;\n  domain d / cov diffmeans;"))
        out.append(step(name, "TAYNOCL", "mean stderr median", "var y;\n  domain d / cov;"))
    # With post-strata: the one-PSU level in one post-stratum (twin: a row of
    # it in the other, which leaves its variances nonzero).
    for twin in (False, True):
        rows, r = _strata_rows(203, 3, 3, (4, 7), [1.1, 2.3, 3.7])
        for row in rows:
            row["d"] = "solo" if row["cl"] == 201 else "pq"[r.randint(0, 1)]
            row["y"] = row["y"] + r.randint(1, 9) / 10
            row["ps"] = 1 if row["d"] == "solo" else r.randint(1, 2)
            row["c"] = "xyz"[r.randint(0, 2)]
        if twin:
            [row for row in rows if row["d"] == "solo"][1]["ps"] = 2
        name = "ezp%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), rows)
        out.append(step(name, "TAYCL", "mean stderr quartiles geomean",
                        "class c;\n  var y c;\n  poststrata ps / posttotal=(100 120);\n  domain d / cov diffmeans;"))
    return out


def _pairs_rows(seed, strata, per_psu, weights=(1.0, 2.0, 3.5)):
    """strata of two PSUs (every method runs on them)"""
    r = random.Random(seed)
    out = []
    for h in range(1, strata + 1):
        for c in range(2):
            for _ in range(per_psu):
                out.append({"st": h, "cl": 10 * h + c, "w": r.choice(weights)})
    return out, r


@family("n03_last_digits", "the last digits of issue 77: DEFF of a level near 1 under MISSING with Fay's BRR, a "
        "class-side ratio in BY groups, FULLER3 with replicate weights 1e-6 to 1e6, a MISSING level at p = 0.99986, a "
        "class-side ratio over money, a first row of 0 among timestamps, a first row of 1.7e9 among 40,000 values 0 "
        "to 5, a row of 1e300 left out for its STRATA value (or kept under MISSING), a row of 1e290 left out beside "
        "products far below their values (each with a twin a step away)",
        sorted_by={"byr0.csv": ("g",), "byr1.csv": ("g",)})
def _n03(folder):
    out = []
    for twin in (False, True):
        # DEFF of a class level near 1 under MISSING, Fay's BRR
        rows, r = _pairs_rows(301, 8, 6)
        for k, row in enumerate(rows):
            row["c"] = "A"
        for k in (5, 40, 77) if not twin else range(0, 96, 5):
            rows[k]["c"] = "B"
        rows[13]["c"] = ""
        write_csv(os.path.join(folder, "near%d.csv" % twin), rows)
        out.append(step("near%d" % twin, "FAY", "mean stderr deff", "class c;\n  var c;", extra="missing"))
        # a class-side ratio under the jackknife in BY groups
        rows = []
        for g in (1, 2):
            part, r = _pairs_rows(310 + g, 4, 5)
            for row in part:
                row["g"] = g
                row["c"] = "AB"[r.randint(0, 1)]
                row["y"] = r.randint(100, 999) / 10 + (0.05 if twin else 0)
            rows += part
        write_csv(os.path.join(folder, "byr%d.csv" % twin, ), rows, ["g", "st", "cl", "w", "c", "y"])
        out.append(step("byr%d" % twin, "JKCL", "mean stderr ratio", "by g;\n  class c;\n  var y;\n  ratio c / y;"))
        # FULLER3 with replicate weights from 1e-6 to 1e6
        rows, r = _pairs_rows(320, 4, 8)
        lo = 2 if twin else 6
        for row in rows:
            row["w"] = 10.0 ** r.uniform(-lo, lo)
            row["y"] = float(r.randint(1, 60))
            for j in range(8):
                row["rw%d" % (j + 1)] = row["w"] * r.choice([0.0, 1.0, 2.0])
        write_csv(os.path.join(folder, "rwf%d.csv" % twin), rows)
        out.append(step("rwf%d" % twin, "REPW", "median quartiles", "var y;", opt="varmethod=jk"))
        # a MISSING class level at p = 0.99986 (7,142 rows of A and one missing)
        rows = [{"st": 1 + k % 4, "c": "A"} for k in range(7143)]
        rows[3000]["c"] = ""
        if twin:
            for k in range(0, 7143, 1000):
                rows[k]["c"] = "B"
        write_csv(os.path.join(folder, "p99%d.csv" % twin), rows)
        out.append(step("p99%d" % twin, "TAYNOCL", "mean stderr clm", "class c;\n  var c;", weight=None,
                        extra="missing"))
        # a class-side ratio over money
        rows, r = _pairs_rows(330, 5, 7)
        for row in rows:
            row["c"] = "XY"[r.randint(0, 1)]
            cents = r.randint(1000, 999999)
            row["money"] = float(cents) if twin else cents / 100
        write_csv(os.path.join(folder, "mon%d.csv" % twin), rows)
        for m in ("TAYCL", "JKCL"):
            out.append(step("mon%d" % twin, m, "mean stderr clm", "class c;\n  var money;\n  ratio c / money;"))
        # a first row of 0 among timestamps, with a DOMAIN statement
        rows, r = _pairs_rows(340, 4, 9)
        for row in rows:
            row["ts"] = 1.7e9 + r.randint(0, 86400)
            row["d"] = "pq"[r.randint(0, 1)]
        rows[0]["ts"] = 1.7e9 if twin else 0.0
        write_csv(os.path.join(folder, "ts%d.csv" % twin), rows)
        out.append(step("ts%d" % twin, "TAYCL", "mean stderr sum std quartiles", "var ts;\n  domain d;"))
        # 40,000 rows whose first row is 1.7e9 among values 0 to 5
        r = random.Random(350)
        rows = [{"st": 1 + k % 5, "y": float(r.randint(0, 5))} for k in range(40000)]
        rows[0]["y"] = 5.0 if twin else 1.7e9
        write_csv(os.path.join(folder, "big%d.csv" % twin), rows)
        out.append(step("big%d" % twin, "TAYNOCL", "mean stderr var sum std", "var y;", weight=None))
        # a row left out for a missing STRATA value that holds 1e300
        rows, r = _pairs_rows(360, 4, 6)
        for row in rows:
            row["y"] = float(r.randint(1, 50))
            row["d"] = "pqr"[r.randint(0, 2)]
        rows.insert(7, {"st": None, "cl": 11, "w": 1.0, "y": 1.0 if twin else 1e300, "d": "p"})
        write_csv(os.path.join(folder, "far%d.csv" % twin), rows, ["st", "cl", "w", "y", "d"])
        # with and without clusters (without them the engine's sums of the
        # rows' squares, at its scales, give the variances), and under
        # MISSING, where the row is kept in a stratum of its own and its
        # 1e300 sets the scale of the others
        for m in ("TAYCL", "TAYNOCL"):
            out.append(step("far%d" % twin, m, "mean stderr", "var y;\n  domain d / diffmeans cov;"))
        out.append(step("far%d" % twin, "TAYNOCL", "mean stderr", "var y;\n  domain d / diffmeans cov;",
                        extra="missing"))
        # the same rows with x beside y, the row left out first (the first
        # row of the group would fix a residual's R0): a ratio
        rows = [dict(row) for row in rows if row["st"] is not None]
        for k, row in enumerate(rows):
            row["x"] = float(1 + k * 7 % 40)
        rows.insert(0, {"st": None, "cl": 11, "w": 1.0, "y": 1.0 if twin else 1e300, "d": "p", "x": 3.0})
        write_csv(os.path.join(folder, "farx%d.csv" % twin), rows, ["st", "cl", "w", "y", "x", "d"])
        out.append(step("farx%d" % twin, "TAYNOCL", "mean stderr", "var y x;\n  ratio y / x;"))
        # the same row of 1e290 left out beside rows whose products lie far
        # below their values (weights 1e-290 beside values 1e290, among
        # ordinary rows): the rows measured at scale choose the scales
        r = random.Random(370)
        rows = []
        for h in range(1, 5):
            for i in range(18):
                far = i % 2 == 1
                rows.append({"st": h, "cl": 10 * h + i // 3,
                             "w": round(r.uniform(1, 4), 1) * (1e-290 if far else 1.0),
                             "y": round(r.uniform(1, 9), 2) * 1e290 if far else round(r.uniform(1, 99), 2)})
        rows.insert(20, {"st": None, "cl": 11, "w": 1.0, "y": 1.0 if twin else 1e290})
        write_csv(os.path.join(folder, "spr%d.csv" % twin), rows, ["st", "cl", "w", "y"])
        out.append(step("spr%d" % twin, "TAYNOCL", "mean stderr", "var y;"))
    return out


@family("n04_missing_se", "t and p missing where the standard error is: a jackknife level held by one of the two "
        "PSUs of its only stratum, a level of an effect of STRATA variables in a stratum of one PSU (twin: the level "
        "with a row in the other PSU, the stratum with two)")
def _n04(folder):
    out = []
    stats = "mean stderr t probt clm df sum std"
    for twin in (False, True):
        # one stratum of two PSUs; the level "one" in the first
        r = random.Random(401)
        rows = [{"st": 1, "cl": c, "w": r.choice([1.0, 2.0, 3.5]), "y": float(r.randint(1, 40)),
                 "d": "one" if c == 1 else "pq"[r.randint(0, 1)]} for c in (1, 2) for _ in range(6)]
        if twin:
            rows[-1]["d"] = "one"
        write_csv(os.path.join(folder, "jk%d.csv" % twin), rows)
        out.append(step("jk%d" % twin, "JKCL", stats, "var y;\n  domain d;"))
        # three strata, the last of one PSU (two in the twin)
        rows, r = _pairs_rows(402, 3, 5)
        for row in rows:
            row["y"] = float(r.randint(1, 40))
            row["d"] = "pq"[r.randint(0, 1)]
        if not twin:
            rows = [row for row in rows if row["cl"] != 31]
        write_csv(os.path.join(folder, "st%d.csv" % twin), rows)
        out.append(step("st%d" % twin, "TAYCL", stats, "var y;\n  domain st*d;"))
    return out


def _benchmark_design(n, strata, clusters, seed=12345):
    """rows of the benchmark's design (stratum, psu, w, y1 normal, y4 0/1):
    clusters nested in strata in data order, weights that quarter units
    give exactly"""
    r = random.Random(seed)
    per = clusters // strata
    out = []
    for i in range(n):
        c = i * clusters // n
        out.append({"stratum": c // per + 1, "psu": c + 1, "w": 50.0 + (c % 37) * 3.25,
                    "y1": round(100 + (c // per) * 0.01 + r.gauss(0, 15), 6), "y4": 1.0 if r.random() < 0.3 else 0.0})
    return out


@family("n05_jackknife_ties", "the jackknife's 10/9 meeting cumulative weights: 40,000 rows of the benchmark's design "
        "in 200 strata of 10 PSUs, quartiles (twin: 9 PSUs a stratum, whose 9/8 a double holds)")
def _n05(folder):
    out = []
    for twin in (False, True):
        name = "jt%d" % twin
        write_csv(os.path.join(folder, name + ".csv"), _benchmark_design(40000, 200, 1800 if twin else 2000))
        for opt in ("varmethod=jk", "varmethod=jk(fuller1)"):
            out.append("proc orvantis data=%s %s quartiles;\n  strata stratum;\n  cluster psu;\n  weight w;\n"
                       "  var y1 y4;\nrun;\n" % (name, opt))
    return out


@family("m01_million_rows", "a million rows of ordinary data: Taylor linearization with strata and clusters, the "
        "jackknife and BRR, a DOMAIN and the median", TIGHT)
def _m01(folder):
    r = random.Random(7)
    path = os.path.join(folder, "mil.csv")
    with open(path, "w") as f:
        f.write("st,cl,w,y,d\n")
        n = 1000000
        for i in range(n):
            c = i * 160 // n
            f.write("%d,%d,%r,%r,%s\n" % (c // 2 + 1, c + 1, 20.0 + (c % 13) * 1.5, round(r.gauss(50, 10), 4),
                                          "ab"[r.random() < 0.4]))
    design = "  strata st;\n  cluster cl;\n  weight w;\n  var y;\n  domain d;\nrun;\n"
    return ["proc orvantis data=mil mean stderr median;\n" + design,
            "proc orvantis data=mil varmethod=jk mean stderr median;\n" + design,
            "proc orvantis data=mil varmethod=brr mean stderr median;\n" + design]

