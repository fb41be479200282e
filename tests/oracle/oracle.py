#!/usr/bin/env python3
"""The exact oracle of the ORVANTIS step: every printed cell of a program's
steps against its exact value (README.md of this folder).

  oracle.py PROGRAM --data-dir DIR --json FILE [--qum QUM] [--tolerance T]

reads the program, its data sets and the JSON output of its run (qum PROGRAM
--json FILE), and prints each cell that is not within the relative
tolerance of its exact value, 0 for a nonzero value, infinite, missing
without a WARNING that names it truly, shown where the definition gives no
value, and each WARNING that names a statistic shown or not asked for.
BRR and the bootstrap need the replicate weights their steps drew: --qum
runs each such step once more with OUTWEIGHTS= (and without POSTSTRATA,
whose post-stratification the oracle makes itself) into a folder of its own.

Exit status: 0 every cell right, 1 a wrong cell or WARNING, 2 a program,
data set or output the oracle does not follow (named on standard error).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compare  # noqa: E402
from dataset import DataSet, find_data_set  # noqa: E402
from estimates import Estimates  # noqa: E402
from program import Unsupported, parse_program  # noqa: E402
from tables import Cell, expected_cells  # noqa: E402

CHECKED_FACTOIDS = {"Summary"}
SKIPPED = {"VarianceEstimation", "ClassVarInfo", "StrataInfo", "Hadamard"}


def weights_program(step, path):
    """the step again, only to write its replicate weights (unpost-stratified)"""
    opts = []
    for k, v in step.method_opts.items():
        if k in ("OUTWEIGHTS", "OUTJKCOEFS", "NAIVEQVAR", "FULLER3", "CENTER", "PRINTH"):
            continue
        if v is True:
            opts.append(k)
        elif isinstance(v, list):
            opts.append("%s=(%s)" % (k, " ".join(v)))
        else:
            opts.append("%s=%s" % (k, v))
    opts.append("OUTWEIGHTS='%s'" % path)
    text = "proc orvantis data=%s varmethod=%s(%s) mean" % (step.data, step.method, " ".join(opts))
    if step.total is not None:
        text += " total=%s" % step.total
    if step.rate is not None:
        text += " rate=%s" % step.rate
    text += ";\n"
    for stmt, names in (("strata", step.strata), ("cluster", step.cluster), ("var", step.var),
                        ("class", step.klass)):
        if names:
            text += "  %s %s;\n" % (stmt, " ".join(names))
    if step.weight:
        text += "  weight %s;\n" % step.weight
    return text + "run;\n"


def replicate_weights(step, data_dir, qum, work, cache=None):
    """the file of the replicate weights of a BRR or bootstrap step (None for
    the other methods); steps of one design and method share it (cache)"""
    if step.method not in ("BRR", "BOOTSTRAP") or step.repweights:
        return None
    if qum is None:
        raise Unsupported("the step's replicate weights need --qum")
    key = (step.data, step.method, repr(sorted((k, str(v)) for k, v in step.method_opts.items()
                                               if k not in ("NAIVEQVAR", "FULLER3", "OUTWEIGHTS", "OUTJKCOEFS"))),
           step.total, step.rate, tuple(step.strata), tuple(step.cluster), step.weight)
    if cache is not None and key in cache:
        return cache[key]
    n = len(os.listdir(work))
    path = os.path.join(work, "ow%d.csv" % n)
    prog = os.path.join(work, "weights%d.qum" % n)
    with open(prog, "w") as f:
        f.write(weights_program(step, path))
    r = subprocess.run([qum, prog, "--data-dir", data_dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    if r.returncode != 0 or not os.path.exists(path):
        raise Unsupported("the run that writes the replicate weights failed:\n" + r.stderr[-2000:])
    if cache is not None:
        cache[key] = path
    return path


def check_summary(E, factoid):
    """the Summary factoid's counts and sum of weights"""
    d = E.d
    want = {"Number of Observations": Fraction(len(d.rows)),
            "Sum of Weights": sum(d.weight, Fraction(0)),
            "Number of Strata": Fraction(len(d.strata)) if d.has_strata else None,
            "Number of Clusters": Fraction(len(d.all_units)) if d.has_cluster else None}
    out = []
    for e in factoid.get("entries", []):
        if want.get(e["label"]) is not None:
            f = compare.check_cell(Cell("Summary", 0, e["label"], want[e["label"]], "", None), e["value"],
                                   Fraction(1, 10 ** 12), False)
            if f:
                out.append(f)
    return out


def check_step(step, js, data_dir, tol, qum, work, weights_cache=None):
    """(failures, cells checked)"""
    E = Estimates(step, data_dir, replicate_weights(step, data_dir, qum, work, weights_cache))
    warnings = compare.Warnings(js.get("messages", []))
    failures, checked = [], 0
    for out in js.get("outputs", []):
        name = out.get("name")
        if out.get("type") == "factoid":
            if name in CHECKED_FACTOIDS:
                failures += check_summary(E, out)
            continue
        if out.get("type") != "table" or name in SKIPPED:
            continue
        cells, unknown = expected_cells(E, out)
        if cells is None:
            raise Unsupported("the table " + str(name))
        for t, row, col in unknown:
            failures.append(compare.Failure("unchecked", "%s row %d %s: no definition of this column in the "
                                                         "oracle" % (t, row + 1, col)))
        failures += compare.check_table(cells, out, tol, warnings)
        checked += len(cells)
    failures += warnings.false_ones()
    return failures, checked


# failures that are no wrong cell: a step that ended in error, a column the
# oracle has no definition of
HARD = ("return code", "unchecked")


def run(program, data_dir, json_file, qum=None, tol=Fraction(1, 10 ** 12), out=sys.stdout):
    """(wrong, hard): the numbers of failures (printed to out) and of those
    that are no wrong cell (HARD); tol: the relative tolerance, or a list of
    one per step"""
    with open(program) as f:
        text = f.read()
    names_cache = {}

    def names_of(data):
        if data not in names_cache:
            names_cache[data] = DataSet(find_data_set(data_dir, data)).names
        return names_cache[data]

    steps = parse_program(text, names_of)
    with open(json_file) as f:
        js = json.load(f)
    jsteps = [s for s in js["steps"] if s.get("procedure") == "ORVANTIS"]
    if len(jsteps) != len(steps):
        raise Unsupported("the JSON output has %d steps, the program %d" % (len(jsteps), len(steps)))
    total = hard = 0
    weights_cache = {}
    with tempfile.TemporaryDirectory(prefix="oracle-") as work:
        for k, (step, jstep) in enumerate(zip(steps, jsteps)):
            if jstep.get("return_code", 0) > 4:
                print("step %d: return code %s" % (k + 1, jstep.get("return_code")), file=out)
                total += 1
                hard += 1
                continue
            step_tol = tol[k] if isinstance(tol, list) else tol
            start = time.time()
            failures, checked = check_step(step, jstep, data_dir, step_tol, qum, work, weights_cache)
            worst = max((f.rel for f in failures if f.rel is not None), default=None)
            method = "REPWEIGHTS" if step.repweights else step.method
            print("step %d (%s, %s): %d cells, %d wrong%s (%.1f s)" % (
                k + 1, method, step.data, checked, len(failures),
                "" if worst is None else ", largest relative error %.3g" % worst, time.time() - start), file=out)
            for f in failures:
                print("  %s: %s" % (f.kind, f.text), file=out)
            total += len(failures)
            hard += sum(1 for f in failures if f.kind in HARD)
    return total, hard


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("program")
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--json", required=True)
    ap.add_argument("--qum")
    ap.add_argument("--tolerance", default="1e-12")
    a = ap.parse_args()
    try:
        n, _ = run(a.program, a.data_dir, a.json, a.qum, Fraction(a.tolerance))
    except Unsupported as e:
        print("oracle: %s" % e, file=sys.stderr)
        return 2
    return 1 if n else 0


if __name__ == "__main__":
    sys.exit(main())
