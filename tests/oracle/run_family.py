#!/usr/bin/env python3
"""Runs a family of fixtures through qum and the oracle (README.md).

  run_family.py FAMILY --qum QUM [--keep DIR] [--reversed] [--expected-failures FILE]

writes the family's data sets and program into a fresh folder (with
--reversed every data set's rows in the reverse order), runs qum on them
with --json, and has the oracle check every printed cell.  With
--expected-failures, each failure must match a line of the file

  FAMILY STEPS KIND TABLE COLUMN | the title of the open issue that names it

(STEPS a step number, a list 1,3 or a range 2-5; TABLE and COLUMN may be *;
a line holds with and without --reversed, or FAMILY/reversed only with it),
and each line of the
family must match a failure: a line that matches none fails too, so that
the list is emptied as the mends land.

Exit status: 0 as expected, 1 otherwise.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fixtures  # noqa: E402
import oracle  # noqa: E402
from program import Unsupported  # noqa: E402


def listed(path, family, reversed_rows=False):
    """[(steps, kind, table, column, line)] of the family's lines"""
    out = []
    with open(path) as f:
        for line in f:
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            fields = text.split("|", 1)[0].split()
            if len(fields) != 5:
                raise SystemExit("%s: a line of another form: %s" % (path, line.strip()))
            if fields[0] not in (family, family + "/reversed" if reversed_rows else family):
                continue
            steps = set()
            for part in fields[1].split(","):
                a, _, b = part.partition("-")
                steps.update(range(int(a), int(b or a) + 1))
            out.append((steps, fields[2], fields[3], fields[4], line.strip()))
    return out


def matches(entry, failure):
    steps, kind, table, column, _ = entry
    step, fkind, ftable, fcolumn = failure
    return step in steps and kind == fkind and table in ("*", ftable) and column in ("*", fcolumn)


def reverse_rows(folder, sorted_by=None):
    """every data set of the folder with its rows in the reverse order; one
    sorted by BY variables (sorted_by: file -> their names) keeps the order
    of its groups, each group's rows reversed"""
    import csv
    for name in os.listdir(folder):
        if name.lower().endswith(".csv"):
            path = os.path.join(folder, name)
            with open(path) as f:
                lines = f.read().splitlines()
            keys = (sorted_by or {}).get(name)
            if keys:
                head = next(csv.reader([lines[0]]))
                cols = [head.index(k) for k in keys]
                runs = []
                for line in lines[1:]:
                    fields = next(csv.reader([line]))
                    key = tuple(fields[c] for c in cols)
                    if runs and runs[-1][0] == key:
                        runs[-1][1].append(line)
                    else:
                        runs.append((key, [line]))
                body = [line for _, group in runs for line in reversed(group)]
            else:
                body = lines[:0:-1]
            with open(path, "w") as f:
                f.write("\n".join([lines[0]] + body) + "\n")


def run(fam, qum, folder, out=sys.stdout, reversed_rows=False, found=None):
    """(wrong, hard): the numbers of failures and of those that are no wrong
    cell (no JSON output, a step that ended in error, a column the oracle
    does not know)"""
    steps = fam.write(folder)
    if reversed_rows:
        reverse_rows(folder, getattr(fam, "sorted_by", None))
    path = os.path.join(folder, fam.name + ".qum")
    with open(path, "w") as f:
        f.write("".join(text for text, _ in steps))
    js = os.path.join(folder, fam.name + ".json")
    r = subprocess.run([qum, path, "--data-dir", folder, "--json", js], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True)
    if not os.path.exists(js):
        print("qum wrote no JSON output (exit status %d):\n%s" % (r.returncode, r.stderr[-3000:]), file=out)
        return 1, 1
    return oracle.run(path, folder, js, qum, Fraction(1, 10 ** 12), out=out, found_out=found)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("family")
    ap.add_argument("--qum", required=True)
    ap.add_argument("--keep")
    ap.add_argument("--expected-failures")
    ap.add_argument("--reversed", action="store_true", help="the data sets' rows in the reverse order")
    a = ap.parse_args()
    fam = fixtures.by_name(a.family)
    start = time.time()
    found = []
    if a.keep:
        if os.path.exists(a.keep):
            shutil.rmtree(a.keep)
        os.makedirs(a.keep)
        folder = a.keep
        wrong, hard = run(fam, a.qum, folder, reversed_rows=a.reversed, found=found)
    else:
        with tempfile.TemporaryDirectory(prefix="oracle-" + fam.name + "-") as folder:
            try:
                wrong, hard = run(fam, a.qum, folder, reversed_rows=a.reversed, found=found)
            except Unsupported as e:
                print("oracle: %s" % e)
                return 1
    print("%s: %s, %d wrong (%.1f s)" % (fam.name, fam.title, wrong, time.time() - start))
    entries = listed(a.expected_failures, fam.name, a.reversed) if a.expected_failures else None
    status, message = verdict(wrong, hard, found, entries, os.path.basename(a.expected_failures or ""))
    if message:
        print(message)
    return status


def verdict(wrong, hard, found, entries, list_file):
    """(exit status, message): a failure that is no wrong cell fails the
    family whatever the list says; every failure must match a line of the
    list and every line a failure; without a list (None) any failure fails"""
    if hard:
        return 1, ("%d of them are no wrong cell (a step in error, no output, a column the oracle does not know): "
                   "the family fails, listed or not" % hard)
    if entries is None:
        return (1 if wrong else 0), None
    unlisted = [f for f in found if not any(matches(e, f) for e in entries)]
    unseen = [e for e in entries if not any(matches(e, f) for f in found)]
    lines = ["not listed in %s: step %d %s %s %s" % ((list_file,) + f) for f in unlisted]
    lines += ["passes now: take it off %s: %s" % (list_file, e[4]) for e in unseen]
    if lines:
        return 1, "\n".join(lines)
    if found:
        return 0, "(%d failures, each listed in %s until its mend lands)" % (len(found), list_file)
    return 0, None


if __name__ == "__main__":
    sys.exit(main())
