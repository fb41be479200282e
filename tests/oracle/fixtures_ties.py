"""The family of quantile targets that lie a hair from a cumulative weight,
nearer than the running sums' rounding can tell: exact arithmetic puts the
target below the tie value's cumulative weight (the quantile a hair below
the value, F(Yp) leaving its rows out) or on it.  Each data set is built
with Fractions so that the distance is the one named; its twin moves the
target a step away (or onto the tie), where the sums tell it.  Deterministic.

- weights whose digits span more than 100 binary places (2^40 beside 2^-70
  with full mantissas), Taylor linearization (Woodruff's limits, FYp);
- supplied replicate weights 2^20 beside 2^-31 (their low parts exact, but
  too spread for the passes to know it), FULLER3 and FULLER1;
- post-stratified BRR and jackknife replicates whose controls put half the
  weight a hair below two thirds of a post-stratum;
- the bootstrap with RATE= and with MH= other than n_h - 1 (lambda
  irrational), equal weights: where the lower half of the PSUs hold half the
  draws, the replicate's median is a tie of its exact factors;
- the same replicate passes past MEMSIZE;
- the whole sample's own post-stratified weights (Taylor, the jackknife's
  full sample, FULLER2's limits, in memory and past MEMSIZE): half the total
  2^-53 and 2^-54 below the weight at or below a value, and on it where the
  weights are sixths that doubles cannot hold;
- the same in DOMAIN levels (the whole sample's post-stratified weights in a
  level's own search), a level's rows held or in batches past MEMSIZE, and
  eight levels searched on the host's threads at once;
- smoothing intervals (FULLER1, FULLER3) whose upper end lies a hair below
  a post-stratified replicate's total, nearer than its sums' bound, the
  largest value's weight a hair too: the end's quantile halfway between the
  two largest values, not the largest.
"""
import math
import os
import random
from fractions import Fraction

from fixtures import TIGHT, family, write_csv


def _doubles_of(g):
    """positive doubles, each the largest not above what is left, whose
    exact sum is the dyadic g > 0"""
    out = []
    while g > 0:
        x = float(g)
        if Fraction(x) > g:
            x = math.nextafter(x, 0.0)
        out.append(x)
        g -= Fraction(x)
    return out


def _near_tie(rows, tie, delta, where):
    """rows (dicts with y and the weight column `where`): adds rows at values
    below the tie value whose weights make the cumulative weight at `tie`
    exceed half the total by exactly delta"""
    s = sum(Fraction(r[where]) for r in rows if r["y"] <= tie)
    w = sum(Fraction(r[where]) for r in rows)
    g = 2 * (delta - (s - w / 2))  # an added weight g at or below the tie adds g / 2
    assert g > 0, "the rows above the tie must outweigh those below"
    return [float(x) for x in _doubles_of(g)]


def _far_digits(delta):
    """2^40 at the values 1 to 4 (the tie value 2 a quarter of the weight),
    weights 2^-70 with full mantissas above it, and the rows below it that
    put half the total delta below the cumulative weight at 2"""
    r = random.Random(606)
    rows = [{"st": 1, "cl": 11, "y": 1.0, "w": 2.0 ** 40}, {"st": 1, "cl": 12, "y": 2.0, "w": 2.0 ** 40},
            {"st": 2, "cl": 21, "y": 3.0, "w": 2.0 ** 40}, {"st": 2, "cl": 22, "y": 4.0, "w": 2.0 ** 40}]
    for k in range(8):
        tiny = math.ldexp(1 + r.getrandbits(52) * 2.0 ** -52, -70 - k % 3)
        rows.append({"st": 1 + k % 2, "cl": [11, 12, 21, 22][k % 4], "y": 2.5 + k / 4, "w": tiny})
    for k, g in enumerate(_near_tie(rows, 2.0, delta, "w")):
        rows.append({"st": 1 + k % 2, "cl": [11, 21][k % 2], "y": 0.5, "w": g})
    for row in rows:
        row["d"] = "p"  # a DOMAIN level of every row: the levels' own search
    r.shuffle(rows)
    return rows


def _spread_replicate(delta):
    """supplied replicate weights: the first replicate 2^20 at the values 1
    to 4 and 2^-31 (1 + k 2^-52) above the tie value 2, its near tie made by
    rows below it; the others the full sample's weights 1 times 0, 1 or 2"""
    r = random.Random(607)
    rows = []
    for y in (1.0, 1.5, 2.0, 3.0, 3.5, 4.0):
        rows.append({"y": y, "w": 1.0, "rw1": 2.0 ** 20 if y in (1.0, 2.0, 3.0, 4.0) else 2.0 ** 19})
    for k in range(10):
        rows.append({"y": 2.25 + k / 8, "w": 1.0, "rw1": math.ldexp(1 + r.getrandbits(52) * 2.0 ** -52, -31)})
    for g in _near_tie(rows, 2.0, delta, "rw1"):
        rows.append({"y": 0.75, "w": 1.0, "rw1": g})
    for k, row in enumerate(rows):
        for j in (2, 3, 4):
            row["rw%d" % j] = row["w"] * ((k * j) % 3)
    r.shuffle(rows)
    return rows


def _post_halves(w=1.0):
    """two strata of two PSUs; in each PSU the post-stratum 1 holds three
    rows of weight 1 (one below the value 2, one at it, one above) and the
    post-stratum 2 two rows above: every replicate's post-stratified weight
    at or below 2 is two thirds of the control 3, and the control c2 of the
    other puts half the total (3 + c2) / 2 that far below it; weights 0.1
    make the post-strata's factors round"""
    rows = []
    for h in (1, 2):
        for c in (1, 2):
            j = 2 * (h - 1) + c
            for y, ps in ((1.0 - j / 8, 1), (2.0, 1), (2.5 + j / 4, 1), (4.0 + j / 2, 2), (6.0 + j / 3, 2)):
                rows.append({"st": h, "cl": 10 * h + c, "y": y, "w": w, "ps": ps})
    return rows


def _post_sixths():
    """two strata of two PSUs, weights 1: the post-stratum 1 holds six rows
    (one in each PSU below 2, and 2 itself in the first two PSUs), the
    post-stratum 2 four rows far above (a hair past 2 shows); with the control 1 of the first its
    post-stratified weights are sixths, which doubles cannot hold, and the
    weight at or below 2 is that control"""
    rows = []
    for h in (1, 2):
        for c in (1, 2):
            j = 2 * (h - 1) + c
            ys = [(0.5 + j / 8, 1), (1e6 + j / 2, 2)] + ([(2.0, 1)] if j <= 2 else [])
            for y, ps in ys:
                rows.append({"st": h, "cl": 10 * h + c, "y": y, "w": 1.0, "ps": ps})
    return rows


def _draw_halves(twin=False):
    """two strata of four PSUs of one row each, weights equal: the values
    1, 3, 5, 7 and 2, 4, 6, 8, so that the values up to the median 4 are
    the first two PSUs of each stratum; the twin weighs the first PSU
    1 + 2^-20, which no draws make a tie of"""
    rows = [{"st": h, "cl": 10 * h + c, "y": float(2 * c - 2 + h), "w": 1.0} for h in (1, 2) for c in (1, 2, 3, 4)]
    if twin:
        rows[0]["w"] = 1 + 2.0 ** -20
    return rows


def _equal_weights():
    """40 strata of two PSUs of 60 rows, every weight 0.1 (a double a little
    off it), values of two decimals: a replicate's cumulative weights then lie
    on or a hair from its targets, past a thousand rows of the column"""
    r = random.Random(7707)
    return [{"st": h, "cl": 10 * h + c, "y": round(r.gauss(100, 15), 2), "w": 0.1}
            for h in range(1, 41) for c in (1, 2) for _ in range(60)]


def _step(data, opts, design, body="var y;", stats="zelk median quartiles"):
    return "proc orvantis data=%s %s %s;\n  %s\n  %s\nrun;\n" % (data, opts, stats, design, body)


@family("n06_tie_bounds", "quantile targets a hair below a cumulative weight, nearer than the running sums' "
        "rounding: weights 2^40 beside 2^-70, supplied replicate weights 2^20 beside 2^-31, post-stratified "
        "BRR and jackknife replicates, whole samples and DOMAIN levels, the bootstrap with RATE= or MH= (lambda irrational), past MEMSIZE "
        "(twins: the target a step away, or the tie itself)", TIGHT)
def _n06(folder):
    out = []
    # 1-4: the whole sample under Taylor: 2^-130 below the tie (exact: F(Yp)
    # a quarter), the twin 2^-60 below it (far beyond the bound)
    for name, delta in (("far0", Fraction(1, 2 ** 130)), ("far1", Fraction(1, 2 ** 60))):
        write_csv(os.path.join(folder, name + ".csv"), _far_digits(delta), ["st", "cl", "y", "w", "d"])
        out.append(_step(name, "", "strata st;\n  cluster cl;\n  weight w;"))
        out.append(_step(name, "nonsymcl", "strata st;\n  cluster cl;\n  weight w;"))
    # 5-8: the first supplied replicate 2^-84 below the tie; the twin 2^-40
    rw = "repweights rw1-rw4;\n  weight w;"
    for name, delta in (("spr0", Fraction(1, 2 ** 84)), ("spr1", Fraction(1, 2 ** 40))):
        write_csv(os.path.join(folder, name + ".csv"), _spread_replicate(delta), ["y", "w", "rw1", "rw2", "rw3", "rw4"])
        out.append(_step(name, "varmethod=jk", rw))
        out.append(_step(name, "varmethod=jk(fuller1)", rw))
    # 9-14: post-stratified replicates 2^-54 below the tie (controls 3 and
    # 1 - 2^-53); the twin 2^-45 (1 - 2^-44)
    write_csv(os.path.join(folder, "pst.csv"), _post_halves(), ["st", "cl", "y", "w", "ps"])
    for c2 in (1 - 2.0 ** -53, 1 - 2.0 ** -44):
        post = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(3 %r);" % c2
        for m in ("varmethod=brr", "varmethod=brr(fuller1)", "varmethod=jk"):
            out.append(_step("pst", m, post))
    # 15-18: the bootstrap's exact ties (lambda sqrt(0.9), sqrt(2/3)); the
    # twins (lambda 1: no sampling fraction, m_h = n_h - 1)
    write_csv(os.path.join(folder, "drw.csv"), _draw_halves(), ["st", "cl", "y", "w"])
    boot = "strata st;\n  cluster cl;\n  weight w;"
    out.append(_step("drw", "rate=0.1 varmethod=bootstrap(reps=60 seed=4242)", boot))
    out.append(_step("drw", "varmethod=bootstrap(reps=60 seed=4242 mh=(2 2))", boot))
    out.append(_step("drw", "varmethod=bootstrap(reps=60 seed=4242)", boot))
    out.append(_step("drw", "varmethod=bootstrap(reps=60 seed=4242 mh=(3 3))", boot))
    # 19-23: past MEMSIZE (replicate quantiles from utility files), the
    # supplied weights, post-strata and bootstrap steps and their twins
    out.append("options memsize=256;\n" + _step("spr0", "varmethod=jk", rw))
    out.append(_step("spr1", "varmethod=jk", rw))
    out.append(_step("pst", "varmethod=brr", "strata st;\n  cluster cl;\n  weight w;\n"
                     "  poststrata ps / posttotal=(3 %r);" % (1 - 2.0 ** -53)))
    out.append(_step("drw", "rate=0.1 varmethod=bootstrap(reps=60 seed=4242)", boot))
    out.append(_step("drw", "varmethod=bootstrap(reps=60 seed=4242)", boot) + "options memsize=536870912;\n")
    # 24-27: the far weights' tie in a DOMAIN level under Taylor, and under
    # the jackknife (the full sample's FYp, the replicates' sums); twins
    for name in ("far0", "far1"):
        out.append(_step(name, "", "strata st;\n  cluster cl;\n  weight w;", "var y;\n  domain d;"))
        out.append(_step(name, "varmethod=jk", "strata st;\n  cluster cl;\n  weight w;"))
    # 28-34: twins on the tie itself, which exact arithmetic must keep a tie:
    # the far weights, the supplied replicate (also past MEMSIZE), and
    # post-strata whose factors round (weights 0.1, controls 4.125 = 3 x
    # 1.375 and 1.375)
    write_csv(os.path.join(folder, "far2.csv"), _far_digits(Fraction(0)), ["st", "cl", "y", "w", "d"])
    out.append(_step("far2", "", "strata st;\n  cluster cl;\n  weight w;", "var y;\n  domain d;"))
    write_csv(os.path.join(folder, "spr2.csv"), _spread_replicate(Fraction(0)), ["y", "w", "rw1", "rw2", "rw3", "rw4"])
    out.append(_step("spr2", "varmethod=jk", rw))
    out.append(_step("spr2", "varmethod=jk(fuller1)", rw))
    write_csv(os.path.join(folder, "pst1.csv"), _post_halves(0.1), ["st", "cl", "y", "w", "ps"])
    post = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(4.125 1.375);"
    for m in ("varmethod=brr", "varmethod=brr(fuller1)", "varmethod=jk"):
        out.append(_step("pst1", m, post))
    out.append("options memsize=256;\n" + _step("spr2", "varmethod=jk", rw) + "options memsize=536870912;\n")
    # 35-36: the bootstrap's twin a step from its ties (lambda irrational)
    write_csv(os.path.join(folder, "drw1.csv"), _draw_halves(True), ["st", "cl", "y", "w"])
    out.append(_step("drw1", "rate=0.1 varmethod=bootstrap(reps=60 seed=4242)", boot))
    out.append(_step("drw1", "varmethod=bootstrap(reps=60 seed=4242 mh=(2 2))", boot))
    # 37-42: the whole sample's own post-stratified weights (weights 0.1,
    # factors that round): half the total 2^-53 below the weight at or below
    # 2 (controls 4.125 and 1.375 - 2^-52), under Taylor, the jackknife and
    # FULLER2 (the whole sample's quantiles at F's limits); twins on the tie
    pst = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(4.125 %r);"
    for c2 in (1.375 - 2.0 ** -52, 1.375):
        for m in ("", "varmethod=jk", "varmethod=jk(fuller2)"):
            out.append(_step("pst1", m, pst % c2))
    # 43-48: the same where the post-stratified weights are sixths: half the
    # total 2^-54 below the weight at or below 2 (controls 1 and 1 - 2^-53),
    # and the tie itself (1 and 1)
    write_csv(os.path.join(folder, "pst6.csv"), _post_sixths(), ["st", "cl", "y", "w", "ps"])
    pst = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(1 %r);"
    for c2 in (1 - 2.0 ** -53, 1.0):
        for m in ("", "varmethod=jk", "varmethod=jk(fuller2) nonsymcl"):
            out.append(_step("pst6", m, pst % c2))
    # 49-52: equal weights 0.1 over 4,800 rows, where nearly every
    # replicate's median needs the exact sums: Fay's BRR and the jackknife in
    # memory, BRR and Fay's BRR past MEMSIZE
    write_csv(os.path.join(folder, "eq.csv"), _equal_weights(), ["st", "cl", "y", "w"])
    out.append(_step("eq", "varmethod=brr(fay=0.3)", boot, stats="median"))
    out.append(_step("eq", "varmethod=jk", boot, stats="median"))
    out.append("options memsize=256;\n" + _step("eq", "varmethod=brr", boot, stats="median"))
    out.append(_step("eq", "varmethod=brr(fay=0.3)", boot, stats="median") + "options memsize=536870912;\n")
    # 53-55: the post-stratified whole sample's sixths past MEMSIZE: the tie
    # itself under Taylor and the jackknife, and the twin 2^-54 below it
    pst = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(1 %r);"
    out.append("options memsize=256;\n" + _step("pst6", "", pst % 1.0))
    out.append(_step("pst6", "varmethod=jk", pst % 1.0))
    out.append(_step("pst6", "", pst % (1 - 2.0 ** -53)) + "options memsize=536870912;\n")
    # 56-67: a DOMAIN level's own post-stratified weights (every row in it):
    # the weights 0.1 and the sixths of 37-48, under Taylor (the level's
    # rows held), the jackknife and FULLER2; twins on the tie
    for name, rows in (("pst1d", _post_halves(0.1)), ("pst6d", _post_sixths())):
        for row in rows:
            row["d"] = "p"
        write_csv(os.path.join(folder, name + ".csv"), rows, ["st", "cl", "y", "w", "ps", "d"])
    for name, c1, c2s in (("pst1d", 4.125, (1.375 - 2.0 ** -52, 1.375)), ("pst6d", 1, (1 - 2.0 ** -53, 1.0))):
        for c2 in c2s:
            pst = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(%r %r);" % (c1, c2)
            for m in ("", "varmethod=jk", "varmethod=jk(fuller2)"):
                out.append(_step(name, m, pst, "var y;\n  domain d;"))
    # 68-73: the same past MEMSIZE (the level's rows in batches): the sixths
    # 2^-54 below the tie and on it, under Taylor and FULLER2; and FULLER2's
    # limits of the whole sample
    for c2 in (1 - 2.0 ** -53, 1.0):
        pst = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(1 %r);" % c2
        head = "options memsize=256;\n" if c2 != 1.0 else ""
        out.append(head + _step("pst6d", "", pst, "var y;\n  domain d;"))
        out.append(_step("pst6d", "varmethod=jk(fuller2) nonsymcl", pst, "var y;\n  domain d;"))
        out.append(_step("pst6", "varmethod=jk(fuller2) nonsymcl", pst))
    # 74-75: FULLER2's limits of the whole sample past MEMSIZE, weights 0.1
    # (factors that round): half the total 2^-53 below the weight at or
    # below 2, and the twin on the tie
    for c2 in (1.375 - 2.0 ** -52, 1.375):
        out.append(_step("pst1", "varmethod=jk(fuller2)",
                         "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(4.125 %r);" % c2))
    out[-1] += "options memsize=536870912;\n"
    # 76-78: eight DOMAIN levels, each a copy of the sixths' rows (its
    # post-stratified weights eighteenths), searched on the host's threads:
    # on the tie (rows held, and past MEMSIZE), and 2^-53 / 6 below it
    rows = []
    for level in "abcdefgh":
        rows += [dict(r, d=level) for r in _post_sixths()]
    write_csv(os.path.join(folder, "pst6m.csv"), rows, ["st", "cl", "y", "w", "ps", "d"])
    pst = "strata st;\n  cluster cl;\n  weight w;\n  poststrata ps / posttotal=(1 %r);"
    out.append(_step("pst6m", "", pst % 1.0, "var y;\n  domain d;"))
    out.append("options memsize=256;\n" + _step("pst6m", "", pst % 1.0, "var y;\n  domain d;") +
               "options memsize=536870912;\n")
    out.append(_step("pst6m", "", pst % (1 - 2.0 ** -53), "var y;\n  domain d;"))
    return out


def _end_rows(fuller1, on_total):
    """four rows whose smoothing interval's upper end (n = 4: s = 0.2 at
    the 80th percentile, FULLER1; 2 x 0.25 at the median, FULLER3) lies
    2^-51 below the total, half the largest value's weight 2^-50 (on the
    total where on_total): a PSU of its own beside a PSU of one row, and
    supplied replicate weights rw1-rw4 (the first and third these)"""
    tau = 2.0 ** -50
    c = (1 - 2.0 ** -50 if on_total else 1 - 3 * 2.0 ** -53) if fuller1 else (4 - tau if on_total else 4.0)
    rows = []
    for y, w in ((1.0, 1.0), (2.0, 3.0), (3.0, c), (13.0, tau)):
        rows.append({"st": 1, "cl": 1, "y": y, "w": w, "ps": 1, "rw1": w, "rw2": 1.0, "rw3": w,
                     "rw4": 2.0 if y == 2 else 1.0})
    rows.append({"st": 1, "cl": 2, "y": 5.0, "w": 1.0, "ps": 1, "rw1": 0.0, "rw2": 1.0, "rw3": 0.0, "rw4": 1.0})
    return rows


@family("n08_smoothing_ends", "smoothing intervals whose upper end lies a hair below a post-stratified "
        "replicate's total, nearer than its sums' bound: FULLER1 at the 80th percentile and FULLER3 at the median, "
        "supplied replicate weights, BRR and the jackknife, in memory and past MEMSIZE (twins: on the total)", TIGHT)
def _n08(folder):
    out = []
    cols = ["st", "cl", "y", "w", "ps", "rw1", "rw2", "rw3", "rw4"]
    post = "poststrata ps / posttotal=(5);"
    for fuller1 in (True, False):
        for on_total in (False, True):
            name = "se%d%d" % (fuller1, on_total)
            write_csv(os.path.join(folder, name + ".csv"), _end_rows(fuller1, on_total), cols)
            way, stats = ("(fuller1)", "percentile=(80)") if fuller1 else ("", "median")
            steps = [_step(name, "varmethod=jk" + way, "repweights rw1-rw4;\n  weight w;\n  " + post, stats=stats),
                     _step(name, "varmethod=brr" + way, "strata st;\n  cluster cl;\n  weight w;\n  " + post,
                           stats=stats),
                     _step(name, "varmethod=jk" + way, "strata st;\n  cluster cl;\n  weight w;\n  " + post,
                           stats=stats)]
            out += steps
            # past MEMSIZE: the passes over utility files, and the jackknife's scan
            out.append("options memsize=256;\n" + "".join(steps) + "options memsize=536870912;\n")
    return out
