#!/usr/bin/env python3
"""Which printed cells moved between two builds, and whether towards their
exact values: the oracle's exact value of every number cell of a program's
run by an earlier build (--before-json) and by this one (--after-json).

  moved_cells.py PROGRAM --data-dir DIR --before-json B.json --after-json A.json [--qum QUM] [--list N]

A cell is matched by its step, BY group, table (its name and its number
among the group's tables of that name), row and column; one printed as a number by both runs with other
digits "moved": closer to its exact value, away from it, or as far on the
other side.  A move away is given in relative terms and in units in the last
place of the exact value.  Besides: cells that only one run prints as a
number, and cells right by the oracle's rules (--tolerance) in one run and
wrong in the other.

Exit status: 0 no cell moved away and none went from right to wrong, 1 some
did, 2 a program, data set or output the oracle does not follow.
"""
import argparse
import math
import os
import sys
import tempfile
from fractions import Fraction

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compare  # noqa: E402
import oracle  # noqa: E402
from program import Unsupported  # noqa: E402


def exact_cells(program, data_dir, json_file, qum, tol):
    """{(step, BY key, table's number, table, row, column): (expected, printed, right, variable)}"""
    steps, jsteps = oracle.read_run(program, data_dir, json_file)
    out = {}
    weights_cache = {}
    with tempfile.TemporaryDirectory(prefix="moved-") as work:
        for k, (step, jstep) in enumerate(zip(steps, jsteps)):
            if oracle.step_error(step, data_dir) is not None or jstep.return_code > 4:
                continue

            def visit(by, place, cells, table, k=k):
                cols = [c["name"] for c in table["columns"]]
                for c in cells:
                    value = table["rows"][c.row][cols.index(c.column)]
                    right = compare.check_cell(c, value, tol, False) is None
                    key = (k + 1, tuple(by) if by else (), place, c.table, c.row, c.column)
                    out[key] = (c.expected, compare._printed(value), right, c.var)

            oracle.check_step(step, jstep, data_dir, tol, qum, work, weights_cache, visit)
    return out


def is_number(x):
    return isinstance(x, Fraction)


def compare_runs(before, after):
    """the tally and the cells that moved away"""
    t = dict(matched=0, numbers=0, moved=0, closer=0, away=0, even=0, only_before=0, only_after=0,
             unmatched=len(set(before) ^ set(after)), lost=0, gained=0)
    away, lost = [], []
    for key in sorted(set(before) & set(after), key=repr):
        e, b, rb, var = before[key]
        _, a, ra, _ = after[key]
        t["matched"] += 1
        if rb and not ra:
            t["lost"] += 1
            lost.append((key, var, b, a, e))
        if ra and not rb:
            t["gained"] += 1
        if not is_number(e):
            continue
        nb, na = is_number(b), is_number(a)
        if nb != na:
            t["only_before" if nb else "only_after"] += 1
            continue
        if not nb:
            continue
        t["numbers"] += 1
        if a == b:
            continue
        t["moved"] += 1
        db, da = abs(b - e), abs(a - e)
        if da < db:
            t["closer"] += 1
        elif da > db:
            t["away"] += 1
            rel = float((da - db) / abs(e)) if e != 0 else math.inf
            ulps = float((da - db) / Fraction(math.ulp(float(e)))) if e != 0 else math.inf
            away.append((key, var, b, a, e, rel, ulps))
        else:
            t["even"] += 1
    return t, away, lost


def show(x):
    return compare._show(x) if x is not None else "missing"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("program")
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--before-json", required=True)
    ap.add_argument("--after-json", required=True)
    ap.add_argument("--qum")
    ap.add_argument("--tolerance", default="1e-12")
    ap.add_argument("--list", type=int, default=20, help="cells listed of each kind")
    a = ap.parse_args()
    tol = Fraction(a.tolerance)
    try:
        before = exact_cells(a.program, a.data_dir, a.before_json, a.qum, tol)
        after = exact_cells(a.program, a.data_dir, a.after_json, a.qum, tol)
    except Unsupported as e:
        print("moved_cells: %s" % e, file=sys.stderr)
        return 2
    t, away, lost = compare_runs(before, after)
    print("%s: %d cells matched (%d unmatched), %d numbers in both, %d moved: %d closer, %d away, %d as far; "
          "%d a number only before, %d only after; right only before %d, only after %d"
          % (os.path.basename(a.program), t["matched"], t["unmatched"], t["numbers"], t["moved"], t["closer"],
             t["away"], t["even"], t["only_before"], t["only_after"], t["lost"], t["gained"]))
    for key, var, b, v, e, rel, ulps in sorted(away, key=lambda x: -x[5])[:a.list]:
        step, by, place, table, row, col = key
        print("  away: step %d%s %s row %d %s (%s): %s -> %s, exact %s (%.3g relative, %.3g units in the last place)"
              % (step, " BY %s" % (by,) if by else "", table, row + 1, col, var, show(b), show(v), show(e), rel, ulps))
    for key, var, b, v, e in lost[:a.list]:
        step, by, place, table, row, col = key
        print("  lost: step %d%s %s row %d %s (%s): %s -> %s, exact %s"
              % (step, " BY %s" % (by,) if by else "", table, row + 1, col, var, show(b), show(v), show(e)))
    return 1 if away or lost else 0


if __name__ == "__main__":
    sys.exit(main())
