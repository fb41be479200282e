"""The family of the statements and options that the oracle follows since
issue 76 (DFADJ, effects of STRATA variables, POSTPCT=, NOADJQ, FULLER2,
ZELK, UNUSEDREPS, ADJUST=BON, one-sided differences, RATIO bounds, the
strata table, STACKING, NOSPARSE, ORDER=, MISSING with special missing
values, HADAMARD=, BY DESCENDING, sidecar formats, OPTIONS GRAPHICS and
VALIDVARNAME, degrees of freedom of 0), on the example data and on small
data sets written here.  Deterministic: the same bytes every time.
"""
import json
import os
import random

from fixtures import _copy_data, family, write_csv


def _ordered(folder):
    """a numeric and a character class variable whose orders by value, by
    text and by first row differ, with ordinary and special missing
    values, and copies of them as DOMAIN variables"""
    r = random.Random(5)
    rows = []
    for i in range(60):
        rows.append({"st": 1 + i % 3, "w": r.choice([1.0, 2.0, 3.5]), "n": r.choice(["10", "2", "-1", "2.5", "100"]),
                     "c": r.choice(["b", "a", "B", "aa", "A b"]), "y": float(r.randint(1, 50))})
    for i, row in enumerate(rows):
        row["n2"], row["c2"] = row["n"], row["c"]
        row["s"] = row["c"]
        if i % 7 == 0:
            row["s"] = ""
        if i % 9 == 0:
            row["n"] = ""
        if i % 11 == 0:
            row["n"] = ".A"
        if i % 13 == 0:
            row["n"] = "._"
        if i % 17 == 0:
            row["n"] = ".B"
    write_csv(os.path.join(folder, "ord.csv"), rows)


def _formats(folder):
    """numeric STRATA and DOMAIN variables whose levels are their formatted
    texts (4.1: 1.01 and 1.04 are one stratum; BEST6.), a $3. class
    variable, a BY variable of two values one format shows alike"""
    r = random.Random(9)
    rows = []
    for g in (1.1, 1.2, 2.01, 2.04):
        for _ in range(25):
            rows.append({"g": g, "st": r.choice([1.01, 1.04, 2.2, 2.24, 3.0]),
                         "d": r.choice([0.123456789, 1234567.891, 1 / 3, 12.0, 2.25, 100.5]),
                         "c": r.choice(["alpha", "alpine", "beta", "bet"]), "w": r.choice([1.0, 2.5]),
                         "y": float(r.randint(1, 40))})
    write_csv(os.path.join(folder, "fmt.csv"), rows)
    meta = {"variables": [{"name": "g", "type": "numeric", "format": "3.0"},
                          {"name": "st", "type": "numeric", "format": "4.1"},
                          {"name": "d", "type": "numeric", "format": "BEST6."},
                          {"name": "c", "type": "character", "format": "$3."}]}
    with open(os.path.join(folder, "fmt.meta.json"), "w") as f:
        json.dump(meta, f)


def _hadamard(folder):
    """a HADAMARD= data set: rows of Sylvester's matrix of order 8 in another
    order, five columns, some entries written as 1.0"""
    H = [[(-1) ** bin(i & j).count("1") for j in range(8)] for i in range(8)]
    with open(os.path.join(folder, "had.csv"), "w") as f:
        f.write("a,b,c,d,e\n")
        for i in (3, 1, 7, 0, 2, 6, 5, 4):
            f.write(",".join("%d" % x if k % 2 else "%.1f" % x for k, x in enumerate(H[i][2:7])) + "\n")


def _zero_df(folder):
    """BY groups whose strata each hold one row (0 degrees of freedom) beside
    one with two rows a stratum"""
    with open(os.path.join(folder, "z.csv"), "w") as f:
        f.write("g,st,w,y,x,d\n1,1,1.5,3,4,a\n1,2,2,5,1,b\n1,3,1,7,2,a\n2,1,1,2,3,a\n2,1,2,4,5,b\n2,2,1,6,2,a\n"
                "2,2,3,1,1,b\n")


def _descending(folder):
    """apistrat sorted by descending stype, then descending awards"""
    import csv
    with open(os.path.join(folder, "apistrat.csv")) as f:
        rows = list(csv.DictReader(f))
    rows.sort(key=lambda x: x["awards"], reverse=True)
    rows.sort(key=lambda x: x["stype"], reverse=True)
    write_csv(os.path.join(folder, "apisd.csv"), rows)


@family("o03_documented_options", "the statements and options followed since issue 76, on the example data and "
        "small data sets", sorted_by={"apisd.csv": ("stype", "awards"), "fmt.csv": ("g",), "z.csv": ("g",)})
def _o03(folder):
    _copy_data(folder, "apistrat", "apiclus1", "scd", "strtot")
    _ordered(folder)
    _formats(folder)
    _hadamard(folder)
    _zero_df(folder)
    _descending(folder)
    with open(os.path.join(folder, "strrate.csv"), "w") as f:
        f.write("stype,_RATE_\nE,2\nH,5\nM,0.04\n")
    return [
        # 1-2: DFADJ and effects of STRATA variables, Taylor and the method option
        "proc orvantis data=apistrat total=strtot mean stderr df clm;\n  strata stype;\n  weight pw;\n"
        "  var api00 acs_core;\n  ratio acs_core / api00;\n  domain yr_rnd / dfadj;\n  domain stype*yr_rnd;\nrun;\n",
        "proc orvantis data=apistrat varmethod=jk(dfadj) mean stderr df;\n  strata stype;\n  weight pw;\n"
        "  var api00 acs_core;\n  ratio acs_core / api99;\n  domain awards;\nrun;\n",
        # 3-5: POSTPCT= (docs: 600.221802, 66.783374; the jackknife's 77.614015), NOADJQ (36.9253)
        "proc orvantis data=apiclus1 mean stderr df;\n  cluster dnum;\n  weight pw;\n  var enroll;\n"
        "  poststrata stype / postpct=(70 12 18);\nrun;\n",
        "proc orvantis data=apiclus1 varmethod=jk mean stderr;\n  cluster dnum;\n  weight pw;\n  var enroll;\n"
        "  poststrata stype / postpct=(0.7 0.12 0.18);\nrun;\n",
        "proc orvantis data=apiclus1 mean stderr df median;\n  cluster dnum;\n  weight pw;\n  var enroll;\n"
        "  poststrata stype / posttotal=(4421 755 1018) noadjq;\nrun;\n",
        # 6-7: NOSPARSE, crossed effects; differences one-sided and Bonferroni's
        "proc orvantis data=apistrat mean stderr quartiles nosparse;\n  strata stype;\n  weight pw;\n  class both;\n"
        "  var acs_core both;\n  domain yr_rnd*awards*sch_wide stype;\nrun;\n",
        "proc orvantis data=apistrat total=strtot mean stderr df;\n  strata stype;\n  weight pw;\n  var acs_core;\n"
        "  domain yr_rnd*awards*sch_wide / diffmeans lower adjust=bon;\n  domain awards / upper;\n"
        "  domain stype / cldiff adjust=bonferroni;\nrun;\n",
        # 8-11: ZELK, FULLER2 (jackknife and BRR), Taylor's extremes
        "proc orvantis data=apistrat zelk quartiles varmethod=jk(fuller2) unusedreps;\n  strata stype;\n  weight pw;\n"
        "  var api00 acs_core;\n  domain awards;\nrun;\n",
        "proc orvantis data=apistrat zelk median quantile=(0 1);\n  strata stype;\n  weight pw;\n"
        "  var api00 acs_core;\n  domain awards;\nrun;\n",
        "proc orvantis data=scd zelk median varmethod=brr(fuller2);\n  strata esa;\n  cluster ambulance;\n"
        "  var arrests;\nrun;\n",
        "proc orvantis data=apiclus1 zelk median varmethod=bootstrap(seed=4 reps=30);\n  cluster dnum;\n"
        "  weight pw;\n  var api00;\n  domain stype;\nrun;\n",
        # 12-13: UNUSEDREPS, RATIO bounds and their asterisks, a class side
        "proc orvantis data=apistrat unusedreps varmethod=jk mean stderr clm lclm uclm;\n  strata stype;\n"
        "  weight pw;\n  var api00;\n  ratio api00 / api99 (lowerclbound=1.04 upperclbound=1.06);\n"
        "  ratio acs_core / api99;\n  domain awards stype*yr_rnd;\nrun;\n",
        "proc orvantis data=apiclus1 varmethod=bootstrap(reps=40 seed=77) unusedreps;\n  cluster dnum;\n"
        "  weight pw;\n  class stype;\n  var api00;\n  ratio stype / api99;\n  domain cname;\nrun;\n",
        # 14-16: the strata table, plain and stacked, TOTAL= a number, RATE= a data set
        "proc orvantis data=ord total=500 mean missing;\n  strata st / list;\n  weight w;\n  class s;\n"
        "  var y s;\nrun;\n",
        "proc orvantis data=apistrat rate=0.03 mean stderr stacking missing;\n  strata stype / list;\n  weight pw;\n"
        "  class awards;\n  var api00 acs_core awards;\n  domain sch_wide;\nrun;\n",
        "proc orvantis data=apistrat rate=strrate mean;\n  strata stype / list;\n  weight pw;\n  var api00;\nrun;\n",
        # 17-19: ORDER=, MISSING with special missing values
        "proc orvantis data=ord mean order=data;\n  strata st;\n  weight w;\n  class n2 c2;\n  var y n2 c2;\n"
        "  domain c*s;\nrun;\n",
        "proc orvantis data=ord mean stderr missing;\n  strata st;\n  weight w;\n  class n s;\n  var y n s;\n"
        "  domain c2 n2;\nrun;\n",
        "proc orvantis data=ord mean stderr;\n  strata st;\n  weight w;\n  class n s;\n  var y n s;\n"
        "  domain c2 n2;\nrun;\n",
        # 20-21: HADAMARD=
        "proc orvantis data=scd varmethod=brr(hadamard=had printh) mean stderr median;\n  strata esa;\n"
        "  cluster ambulance;\n  var arrests alive;\nrun;\n",
        "proc orvantis data=scd varmethod=brr(hadamard=had reps=6 fay=0.25) mean stderr;\n  strata esa;\n"
        "  cluster ambulance;\n  var arrests alive;\nrun;\n",
        # 22-23: BY DESCENDING; sidecar formats
        "proc orvantis data=apisd mean stderr;\n  by descending stype descending awards;\n  weight pw;\n"
        "  var api00;\nrun;\n",
        "proc orvantis data=fmt mean stderr;\n  by g;\n  strata st / list;\n  weight w;\n  class c;\n  var y c;\n"
        "  domain d;\nrun;\n",
        # 24-26: OPTIONS GRAPHICS (the box and domain plots' numbers), VALIDVARNAME
        "options graphics;\nproc orvantis data=apistrat mean stderr;\n  strata stype;\n  weight pw;\n"
        "  var api00 api99;\n  domain awards sch_wide*yr_rnd;\nrun;\n",
        "options nographics validvarname=upcase;\nproc orvantis data=apistrat mean stderr;\n  strata STYPE;\n"
        "  weight PW;\n  var API00 ACS_CORE;\nrun;\n",
        "options validvarname=any;\nproc orvantis data=apistrat mean stderr;\n  strata stype;\n  weight pw;\n"
        "  var 'acs.core'n api00;\n  domain 'sch.wide'n;\nrun;\noptions validvarname=v7;\n",
        # 27-28: 0 degrees of freedom in a BY group
        "proc orvantis data=z mean stderr var t probt clm df deff cv sum std;\n  by g;\n  strata st;\n  weight w;\n"
        "  var y;\n  ratio y / x;\n  domain d / diffmeans cov;\nrun;\n",
        "proc orvantis data=z mean stderr median allgeo;\n  by g;\n  strata st;\n  weight w;\n  var y;\n"
        "  domain d;\nrun;\n",
        # 29-30: GEOMEAN brings its standard error, as MEAN does; GMCLM alone its two limits
        "proc orvantis data=apistrat mean geomean;\n  strata stype;\n  weight pw;\n  var api00;\n"
        "  domain awards;\nrun;\n",
        "proc orvantis data=apistrat gmclm;\n  strata stype;\n  weight pw;\n  var api00 api99;\nrun;\n",
        # 31-32: ALL beside other keywords: theirs add nothing to its columns, but the geometric ones and the
        # quantiles' fractions
        "proc orvantis data=apistrat all mean sum nobs deff geomean gmclm median percentile=(95 5);\n  strata stype;\n"
        "  weight pw;\n  var api00 acs_core;\n  ratio api00 / api99;\n  domain awards;\nrun;\n",
        "proc orvantis data=apiclus1 total=757 nclu fraction totalpsu all q1 quantile=(0.33) ugmclm;\n"
        "  cluster dnum;\n  var api00;\nrun;\n",
        # 33-35: level lists of crossed DOMAIN effects; listed levels the data or a BY group lack
        "proc orvantis data=apistrat mean stderr;\n  strata stype;\n  weight pw;\n  var api00;\n"
        "  domain stype('E' 'H')*awards sch_wide*yr_rnd('No') stype('M' 'E')*yr_rnd('Yes') / diffmeans;\nrun;\n",
        "proc orvantis data=apistrat mean stderr;\n  strata stype;\n  weight pw;\n  var api00;\n"
        "  domain stype('X' 'E')*awards('No' 'Maybe') yr_rnd('Yes');\nrun;\n",
        "proc orvantis data=apisd mean stderr;\n  by descending stype descending awards;\n  weight pw;\n"
        "  var api00;\n  domain yr_rnd*sch_wide('No' 'Yes');\nrun;\n",
    ]


def williamson(m):
    """the Hadamard matrix of order 4 m of the Williamson sequences of block
    size m in tests/shared/hadamard (symmetric circulant A, B, C, D):
    [[A, B, C, D], [-B, A, -D, C], [-C, D, A, -B], [-D, -C, B, A]], checked
    here to be one (H H' = 4 m I)"""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "shared", "hadamard",
                        "williamson.txt")
    seqs = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                parts = line.split()
                if int(parts[0]) == m:
                    seqs[int(parts[1])] = [int(x) for x in parts[2:]]
    A, B, C, D = (seqs[k] for k in range(4))

    def circ(a):
        return [[a[(j - i) % m] for j in range(m)] for i in range(m)]
    blocks = [[(1, A), (1, B), (1, C), (1, D)], [(-1, B), (1, A), (-1, D), (1, C)],
              [(-1, C), (1, D), (1, A), (-1, B)], [(-1, D), (-1, C), (1, B), (1, A)]]
    H = []
    for brow in blocks:
        cs = [(sg, circ(a)) for sg, a in brow]
        for i in range(m):
            H.append([sg * c[i][j] for sg, c in cs for j in range(m)])
    n = 4 * m
    for i in range(n):
        for j in range(i, n):
            dot = sum(a * b for a, b in zip(H[i], H[j]))
            if dot != (n if i == j else 0):
                raise ValueError("not a Hadamard matrix")
    return H


@family("o04_hadamard_orders", "BRR of orders the oracle builds no matrix of, through HADAMARD= data sets of "
        "published Williamson sequences (116 and 172): 100 and 150 strata of two PSUs")
def _o04(folder):
    r = random.Random(404)
    out = []
    for m, strata in ((29, 100), (43, 150)):
        H = williamson(m)
        with open(os.path.join(folder, "h%d.csv" % (4 * m)), "w") as f:
            f.write(",".join("c%d" % j for j in range(strata)) + "\n")
            for row in H:
                f.write(",".join("%d" % x for x in row[1:strata + 1]) + "\n")
        rows = []
        for h in range(1, strata + 1):
            for c in range(2):
                for _ in range(r.randint(1, 3)):
                    rows.append({"st": h, "cl": 2 * h + c, "w": r.choice([1.0, 2.5, 4.0]),
                                 "y": float(r.randint(1, 90)), "d": "pq"[r.randint(0, 1)]})
        write_csv(os.path.join(folder, "b%d.csv" % strata), rows)
        for fay in ("", " fay=0.3"):
            out.append("proc orvantis data=b%d varmethod=brr(hadamard=h%d%s) mean stderr median;\n  strata st;\n"
                       "  cluster cl;\n  weight w;\n  var y;\n  domain d;\nrun;\n" % (strata, 4 * m, fay))
    return out
