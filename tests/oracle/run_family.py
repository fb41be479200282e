#!/usr/bin/env python3
"""Runs a family of fixtures through qum and the oracle (README.md).

  run_family.py FAMILY --qum QUM [--keep DIR] [--expected-failures FILE]

writes the family's data sets and program into a fresh folder, runs qum on
them with --json, and has the oracle check every printed cell.  With
--expected-failures, a family listed in the file (one name a line, # starts
a comment) must fail and one not listed must pass: a listed family that
passes fails too, so that the list is emptied as the mends land.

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


def listed(path):
    names = set()
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.add(line)
    return names


def run(fam, qum, folder, out=sys.stdout):
    """(wrong, hard): the numbers of failures and of those that are no wrong
    cell (no JSON output, a step that ended in error, a column the oracle
    does not know)"""
    steps = fam.write(folder)
    path = os.path.join(folder, fam.name + ".qum")
    with open(path, "w") as f:
        f.write("".join(text for text, _ in steps))
    js = os.path.join(folder, fam.name + ".json")
    r = subprocess.run([qum, path, "--data-dir", folder, "--json", js], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True)
    if not os.path.exists(js):
        print("qum wrote no JSON output (exit status %d):\n%s" % (r.returncode, r.stderr[-3000:]), file=out)
        return 1, 1
    return oracle.run(path, folder, js, qum, Fraction(1, 10 ** 12), out=out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("family")
    ap.add_argument("--qum", required=True)
    ap.add_argument("--keep")
    ap.add_argument("--expected-failures")
    a = ap.parse_args()
    fam = fixtures.by_name(a.family)
    start = time.time()
    if a.keep:
        if os.path.exists(a.keep):
            shutil.rmtree(a.keep)
        os.makedirs(a.keep)
        folder = a.keep
        wrong, hard = run(fam, a.qum, folder)
    else:
        with tempfile.TemporaryDirectory(prefix="oracle-" + fam.name + "-") as folder:
            try:
                wrong, hard = run(fam, a.qum, folder)
            except Unsupported as e:
                print("oracle: %s" % e)
                return 1
    print("%s: %s, %d wrong (%.1f s)" % (fam.name, fam.title, wrong, time.time() - start))
    listed_names = listed(a.expected_failures) if a.expected_failures else None
    status, message = verdict(fam.name, wrong, hard, listed_names, os.path.basename(a.expected_failures or ""))
    if message:
        print(message)
    return status


def verdict(name, wrong, hard, listed_names, list_file):
    """(exit status, message): a failure that is no wrong cell fails the
    family whatever the list says; a listed family must have wrong cells and
    one not listed none; without a list (None) any wrong cell fails"""
    if hard:
        return 1, ("%d of them are no wrong cell (a step in error, no output, a column the oracle does not know): "
                   "the family fails, listed or not" % hard)
    if listed_names is not None and name in listed_names:
        if wrong == 0:
            return 1, "%s passes now: take it off %s" % (name, list_file)
        return 0, "(listed in %s as failing until its mend lands)" % list_file
    return (1 if wrong else 0), None


if __name__ == "__main__":
    sys.exit(main())
