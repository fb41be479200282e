"""The JSON file of a run holds to its schema, docs/results.schema.json.

  check_json.py --qum QUM --source REPOSITORY

Runs every program of examples/ and of tests/shared/reference, and the
programs below (graphs, BY groups and their messages, infinities, quantiles
alone, replication tables), each with --json, and checks every file:

- it is plain JSON (no NaN or Infinity token) and valid under the schema
  (python3-jsonschema, Draft 2020-12), which states every key;
- what the schema cannot say: each cell has its column's type (a number
  column holds numbers and null only), a whole number up to 2^53 is written
  in digits, no table that the listing leaves out (no rows, no notes, not
  hidden) is written, a graph's "data" names the place of a hidden table in
  "outputs", and a message's "by" is its "by_group".

The checker is tried on spoilt copies too: each must be refused.
"""
import argparse
import copy
import glob
import json
import math
import os
import subprocess
import sys
import tempfile

import jsonschema

WHOLE_LIMIT = 2 ** 53

# Programs of the repository's data (data/) that reach what the examples do not.
FIXTURES = {
    "graphs_domains_ratios": """
options graphics;
proc orvantis data=apistrat total=strtot all quartiles geomean plots=all;
  strata stype / list; weight pw; var api00 enroll awards; domain sch_wide / diffmeans cldiff cov;
  ratio api00 / api99 (lowerclbound=1.05);
run;
""",
    "quantiles_alone": """
proc orvantis data=apistrat quartiles; strata stype; weight pw; var api00; run;
""",
    "brr_hadamard": """
proc orvantis data=scd varmethod=brr(printh) mean; strata ESA; cluster ambulance; var arrests alive; run;
""",
    "by_groups_constant_values": """
options graphics;
proc orvantis data=w79 mean t sum nobs sumwgt plots=boxplot; by g; strata s; weight w; var y c; run;
""",
}

# A data set of the fixture above, written beside copies of data/: in group 1
# every value of y is 5 and every c is x (standard errors 0, t infinite),
# weights of 100000 (sums of weights 400000), and a row of weight 0 (a NOTE of
# the group).
W79 = """g,s,y,c,w
1,a,5,x,100000
1,a,5,x,0
1,a,5,x,100000
1,b,5,x,100000
1,b,5,x,100000
2,a,1,x,1
2,a,2,z,1
2,b,3,x,1
2,b,4,z,1
"""


class Problem(Exception):
    pass


def reject_constant(name):
    raise Problem("%s is no JSON number" % name)


def checked_float(text):
    v = float(text)
    if math.isfinite(v) and v == int(v) and abs(v) <= WHOLE_LIMIT:
        raise Problem("the whole number %s is not written in digits" % text)
    return v


def load(text):
    """The JSON text as Python reads it, refusing what plain JSON lacks."""
    return json.loads(text, parse_constant=reject_constant, parse_float=checked_float)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


CELL_TYPES = {
    "number": lambda v: v is None or is_number(v),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "text": lambda v: isinstance(v, str),
    "control": lambda v: isinstance(v, str),
}


def by_text(by):
    return " ".join("%s=%s" % (b["name"], b["formatted"]) for b in by)


def problems(run, validator):
    """What is wrong with a run's JSON (as load() read it): a list of texts."""
    out = ["schema: %s: %s" % (e.json_path, e.message[:300]) for e in validator.iter_errors(run)]
    if out:
        return out
    for si, step in enumerate(run["steps"]):
        outputs = step["outputs"]
        for oi, o in enumerate(outputs):
            where = "step %d output %d (%s)" % (si, oi, o["name"])
            if o["type"] == "table":
                columns = o["columns"]
                if not o["rows"] and not o.get("notes") and not o.get("hidden"):
                    out.append("%s: a table the listing does not show" % where)
                for ri, row in enumerate(o["rows"]):
                    if len(row) != len(columns):
                        out.append("%s row %d: %d cells, %d columns" % (where, ri, len(row), len(columns)))
                        continue
                    for c, v in zip(columns, row):
                        if not CELL_TYPES[c["type"]](v):
                            out.append("%s row %d: %r in the %s column %s" % (where, ri, v, c["type"], c["name"]))
            if o["type"] == "graph":
                for d in o["data"]:
                    k = d["output"]
                    if not 0 <= k < len(outputs):
                        out.append("%s: data output %d is outside the step" % (where, k))
                    elif outputs[k]["name"] != d.get("name") or not outputs[k].get("hidden"):
                        out.append("%s: data output %d is %s, not the hidden %s" % (where, k, outputs[k]["name"],
                                                                                    d.get("name")))
        for m in step["messages"]:
            if ("by" in m) != ("by_group" in m) or ("by" in m and by_text(m["by"]) != m["by_group"]):
                out.append("step %d: message %r: by %r, by_group %r" % (si, m["text"], m.get("by"),
                                                                        m.get("by_group")))
    return out


def run_program(qum, program_file, data_dir, folder):
    json_file = os.path.join(folder, os.path.basename(program_file) + ".json")
    r = subprocess.run([qum, program_file, "--data-dir", data_dir, "--json", json_file], cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    if not os.path.exists(json_file):
        raise Problem("%s wrote no JSON file (exit status %d): %s" % (program_file, r.returncode,
                                                                     r.stderr.decode()[-2000:]))
    with open(json_file, encoding="utf-8") as f:
        return f.read()


def spoilt(run):
    """Copies of a valid run, each with one fault that the checks must find."""
    step = next(s for s in run["steps"] if any(o["type"] == "table" and o["rows"] for o in s["outputs"]))
    table = next(o for o in step["outputs"] if o["type"] == "table" and o["rows"])
    number = next(i for i, c in enumerate(table["columns"]) if c["type"] == "number")
    cases = []

    def case(why, change):
        r = copy.deepcopy(run)
        s = r["steps"][run["steps"].index(step)]
        t = s["outputs"][step["outputs"].index(table)]
        change(r, s, t)
        cases.append((why, r))

    case("a key the schema does not state", lambda r, s, t: t["columns"][0].update(width=8))
    case("an infinity as a text", lambda r, s, t: t["rows"][0].__setitem__(number, "Infinity"))
    case("an unknown column type", lambda r, s, t: t["columns"][number].update(type="double"))
    case("an empty table", lambda r, s, t: t.update(rows=[]))
    case("a message of a BY group without its values",
         lambda r, s, t: s["messages"].append({"severity": "NOTE", "group": 625, "number": 1, "text": "x",
                                               "by_group": "g=1"}))
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qum", required=True)
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    qum = os.path.abspath(a.qum)
    src = os.path.abspath(a.source)
    with open(os.path.join(src, "docs", "results.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    failures = 0
    checked = 0
    runs = {}
    with tempfile.TemporaryDirectory(prefix="qum-results-") as folder:
        data = os.path.join(folder, "data")
        os.mkdir(data)
        for name in os.listdir(os.path.join(src, "data")):
            if name.endswith(".csv") or name.endswith(".meta.json"):
                with open(os.path.join(src, "data", name), "rb") as fi, open(os.path.join(data, name), "wb") as fo:
                    fo.write(fi.read())
        with open(os.path.join(data, "w79.csv"), "w") as f:
            f.write(W79)
        programs = sorted(glob.glob(os.path.join(src, "examples", "*.qum")))
        programs += sorted(glob.glob(os.path.join(src, "tests", "shared", "reference", "*.qum")))
        for name, text in FIXTURES.items():
            path = os.path.join(folder, name + ".qum")
            with open(path, "w") as f:
                f.write(text)
            programs.append(path)
        for program in programs:
            name = os.path.basename(program)
            try:
                text = run_program(qum, program, data, folder)
                run = load(text)
                found = problems(run, validator)
            except (Problem, ValueError) as e:
                found = [str(e)]
            checked += 1
            for p in found[:20]:
                print("FAIL %s: %s" % (name, p))
            failures += bool(found)
            if not found:
                runs[name] = (text, run)

        # What the fixtures must show.
        expect = []
        text, run = runs.get("by_groups_constant_values.qum", ("", None))
        if run:
            s = run["steps"][0]
            stats = [o for o in s["outputs"] if o["name"] == "Statistics"]
            by1 = [o for o in stats if o["by"][0]["value"] == 1]
            names = [c["name"] for c in by1[0]["columns"]] if by1 else []
            t = [r[names.index("t")] for r in by1[0]["rows"]] if "t" in names else []
            expect.append(("the t values of group 1 are infinite", t == [math.inf, math.inf]))
            expect.append(("an infinity is written 1e999", "1e999" in text and "Infinity" not in text))
            summary = [o for o in s["outputs"] if o["name"] == "Summary" and o["by"][0]["value"] == 1]
            w = [e["value"] for e in summary[0]["entries"] if e["label"] == "Sum of Weights"] if summary else []
            expect.append(("the sum of weights 400000 is an integer", w == [400000] and type(w[0]) is int))
            noted = [m for m in s["messages"] if m.get("by_group") == "g=1"]
            expect.append(("a NOTE of group 1 has its values", bool(noted) and noted[0]["by"] ==
                           [{"name": "g", "label": "g", "value": 1, "formatted": "1"}]))
            expect.append(("the hidden tables of the box plots are written",
                           any(o.get("hidden") and o["type"] == "table" for o in s["outputs"])))
        text, run = runs.get("quantiles_alone.qum", ("", None))
        if run:
            names = [o["name"] for o in run["steps"][0]["outputs"]]
            expect.append(("quantiles alone: no Statistics table, the Quantiles table",
                           "Statistics" not in names and "Quantiles" in names))
        text, run = runs.get("graphs_domains_ratios.qum", ("", None))
        if run:
            kinds = {o["type"] for o in run["steps"][0]["outputs"]}
            expect.append(("tables, factoids and graphs", kinds == {"table", "factoid", "graph"}))
        for why, ok in expect:
            if not ok:
                print("FAIL expected: %s" % why)
                failures += 1
        if len(expect) != 7:
            print("FAIL: a fixture did not run through")
            failures += 1

        # The checks themselves: each spoilt copy is refused.
        for why, r in spoilt(runs["stratified_domains.qum"][1]) if "stratified_domains.qum" in runs else []:
            if not problems(r, validator):
                print("FAIL the checks take %s" % why)
                failures += 1
        for why, text in (("NaN", "[NaN]"), ("Infinity", "[Infinity]"), ("1e+05", "[1e+05]"), ("1e5", "[1E5]")):
            try:
                load(text)
                print("FAIL the reader takes %s" % why)
                failures += 1
            except Problem:
                pass

    print("%d programs' JSON checked: %s" % (checked, "%d failures" % failures if failures else "all hold"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
