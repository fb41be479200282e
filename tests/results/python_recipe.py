"""The pandas recipe of docs/language.md ("Reading the results in Python")
does what the section says, on the examples.

  python_recipe.py --qum QUM --source REPOSITORY

Takes the section's Python code as it stands, runs every program of
examples/ with --json (each in a folder of its own, which takes its output
data sets), and checks read_tables against the JSON file read here cell by
cell: one DataFrame per table name, every table that is not hidden with its
step, BY values and rows, number columns as float64 (null NaN, 1e999 inf).
Then read_data_set against the CSV read with the csv module and the sidecar:
character variables as the texts written, numeric ones as numbers, the empty
field and the special missing values NaN; on the examples' replicate weights
and on a data set with special missing values, leading zeros and empty texts.
"""
import argparse
import csv
import glob
import json
import math
import os
import re
import subprocess
import sys
import tempfile

import pandas as pd


def recipe(source):
    """The functions of the section's code block."""
    with open(os.path.join(source, "docs", "language.md"), encoding="utf-8") as f:
        doc = f.read()
    at = doc.index("### Reading the results in Python")
    section = doc[at:doc.index("\n#", at + 1)]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "one block of Python code in the section"
    names = {}
    exec(compile(blocks[0], "docs/language.md", "exec"), names)
    return names["read_tables"], names["read_data_set"]


def same(a, b):
    """a cell of a DataFrame and the JSON's value"""
    if b is None:
        return a is None or (isinstance(a, float) and math.isnan(a))
    if isinstance(b, float) and math.isinf(b):
        return a == b
    return a == b


class Checks:
    def __init__(self):
        self.failures = 0
        self.count = 0

    def expect(self, ok, what):
        self.count += 1
        if not ok:
            self.failures += 1
            print("FAIL " + what)


def check_tables(checks, read_tables, json_file, name):
    with open(json_file) as f:
        run = json.load(f)
    frames = read_tables(json_file)
    want = {}
    for si, step in enumerate(run["steps"], start=1):
        for o in step["outputs"]:
            if o["type"] == "table" and not o.get("hidden"):
                want.setdefault(o["name"], []).append((si, o))
    checks.expect(sorted(frames) == sorted(want), "%s: tables %s, not %s" % (name, sorted(frames), sorted(want)))
    for table, parts in want.items():
        df = frames.get(table)
        if df is None:
            continue
        checks.expect(len(df) == sum(len(o["rows"]) for _, o in parts), "%s %s: %d rows" % (name, table, len(df)))
        r = 0
        for step_number, o in parts:
            cols = [c["name"] for c in o["columns"]]
            for row in o["rows"]:
                got = df.iloc[r]
                checks.expect(got["Step"] == step_number, "%s %s row %d: step %r" % (name, table, r, got["Step"]))
                for b in o.get("by", []):
                    checks.expect(same(got[b["name"]], b["value"]),
                                  "%s %s row %d: %s %r, not %r" % (name, table, r, b["name"], got[b["name"]], b["value"]))
                for c, v in zip(cols, row):
                    checks.expect(same(got[c], v), "%s %s row %d: %s %r, not %r" % (name, table, r, c, got[c], v))
                r += 1
            for c in o["columns"]:
                if c["type"] == "number":
                    checks.expect(str(df[c["name"]].dtype) == "float64",
                                  "%s %s: column %s is %s" % (name, table, c["name"], df[c["name"]].dtype))
    return frames


def check_data_set(checks, read_data_set, csv_file):
    df = read_data_set(csv_file)
    with open(csv_file[:-4] + ".meta.json") as f:
        variables = {v["name"]: v for v in json.load(f)["variables"]}
    with open(csv_file, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    checks.expect(list(df.columns) == header, "%s: columns %s" % (csv_file, list(df.columns)))
    checks.expect(len(df) == len(rows), "%s: %d rows, not %d" % (csv_file, len(df), len(rows)))
    for j, name in enumerate(header):
        v = variables[name]
        numeric = v["type"] == "numeric"
        checks.expect(str(df[name].dtype) == ("float64" if numeric else "object"),
                      "%s: %s is %s" % (csv_file, name, df[name].dtype))
        missing = set([""] + v.get("missing", []))
        for i, row in enumerate(rows):
            got, field = df[name].iloc[i], row[j]
            if not numeric:
                ok = got == field
            elif field in missing:
                ok = isinstance(got, float) and math.isnan(got)
            else:
                ok = got == float(field)
            checks.expect(ok, "%s row %d %s: %r for %r" % (csv_file, i + 1, name, got, field))
    return df


def run(qum, program, data_dir, folder, *extra):
    r = subprocess.run([qum, program, "--data-dir", data_dir] + list(extra), cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    return r.returncode, r.stderr.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qum", required=True)
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    qum, src = os.path.abspath(a.qum), os.path.abspath(a.source)
    read_tables, read_data_set = recipe(src)
    checks = Checks()
    examples = sorted(glob.glob(os.path.join(src, "examples", "*.qum")))
    with tempfile.TemporaryDirectory(prefix="qum-recipe-") as top:
        for program in examples:
            name = os.path.basename(program)
            folder = os.path.join(top, name)
            os.mkdir(folder)
            status, log = run(qum, program, os.path.join(src, "data"), folder, "--json", "results.json")
            checks.expect(status == 0, "%s: exit status %d\n%s" % (name, status, log[-2000:]))
            frames = check_tables(checks, read_tables, os.path.join(folder, "results.json"), name)
            for csv_file in sorted(glob.glob(os.path.join(folder, "*.csv"))):
                check_data_set(checks, read_data_set, csv_file)
            if name == "by_groups_and_weights.qum":
                # What the section says of this example.
                st = frames.get("Statistics")
                checks.expect(st is not None and list(st.columns) ==
                              ["Step", "ESA", "VarName", "Mean", "Sum", "StdErr", "StdDev"],
                              "Statistics columns %s" % (None if st is None else list(st.columns)))
                if st is not None:
                    checks.expect(list(st["ESA"][:6]) == [1, 1, 2, 2, 3, 3] and st["ESA"][6:].isna().all(),
                                  "ESA %s" % list(st["ESA"]))
                w = check_data_set(checks, read_data_set, os.path.join(folder, "apistrat_jk.csv"))
                checks.expect([str(w[c].dtype) for c in ("cds", "pw", "stype", "name")] ==
                              ["float64", "float64", "object", "object"], "apistrat_jk types")

        # A data set with special missing values, a code with leading zeros
        # declared character, empty texts and the text NA: the recipe reads
        # what was written.
        folder = os.path.join(top, "specials")
        os.mkdir(folder)
        with open(os.path.join(folder, "d.csv"), "w") as f:
            f.write("code,name,y,w\n007,NA,1,1\n010,,.A,2\n011,Rivera,._,1\n012,x,,1\n013,y,4,1\n")
        with open(os.path.join(folder, "d.meta.json"), "w") as f:
            f.write('{"variables": [{"name": "code", "type": "character", "length": 3}]}')
        with open(os.path.join(folder, "p.qum"), "w") as f:
            f.write("proc orvantis data=d varmethod=jk(outweights=ow) mean; weight w; var y; run;\n")
        status, log = run(qum, "p.qum", folder, folder)
        checks.expect(status == 0, "specials: exit status %d\n%s" % (status, log[-2000:]))
        with open(os.path.join(folder, "ow.meta.json")) as f:
            y = [v for v in json.load(f)["variables"] if v["name"] == "y"]
        checks.expect(y and sorted(y[0].get("missing", [])) == [".A", "._"], "the sidecar's missing values %s" % y)
        ow = check_data_set(checks, read_data_set, os.path.join(folder, "ow.csv"))
        checks.expect(list(ow["code"]) == ["007", "010", "011", "012", "013"], "codes %s" % list(ow["code"]))
        checks.expect(list(ow["name"][:3]) == ["NA", "", "Rivera"], "names %s" % list(ow["name"]))
        checks.expect(ow["y"].isna().tolist() == [False, True, True, True, False], "y %s" % list(ow["y"]))

    print("%d checks of the recipe: %s" % (checks.count, "%d failed" % checks.failures if checks.failures
                                            else "all hold"))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
