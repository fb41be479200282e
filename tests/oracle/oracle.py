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
import re
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compare  # noqa: E402
import layout  # noqa: E402
import notes  # noqa: E402
import results  # noqa: E402
import stacking  # noqa: E402
from dataset import open_data  # noqa: E402
from design import by_groups  # noqa: E402
from estimates import Estimates  # noqa: E402
from factoids import check_factoids  # noqa: E402
from program import Unsupported, parse_program  # noqa: E402
from tables import expected_cells  # noqa: E402

# tables checked by factoids.py; the rest cell by cell (tables.py)
INFO_TABLES = {"ClassVarInfo", "HadamardMatrix"}


def _data_text(step):
    text = step.data
    o = step.data_opts
    parts = []
    for k in ("KEEP", "DROP"):
        if k in o:
            parts.append("%s=%s" % (k.lower(), " ".join(o[k])))
    if "RENAME" in o:
        parts.append("rename=(%s)" % " ".join("%s=%s" % kv for kv in o["RENAME"].items()))
    for k in ("FIRSTOBS", "OBS"):
        if k in o:
            parts.append("%s=%d" % (k.lower(), o[k]))
    return text + ("(%s)" % " ".join(parts) if parts else "")


def weights_program(step, path):
    """the step again, only to write its replicate weights (unpost-stratified)"""
    opts = []
    for k, v in step.method_opts.items():
        if k in ("OUTWEIGHTS", "OUTJKCOEFS", "NAIVEQVAR", "FULLER1", "FULLER2", "FULLER3", "CENTER", "PRINTH",
                 "DFADJ"):
            continue
        if v is True:
            opts.append(k)
        elif isinstance(v, list):
            opts.append("%s=(%s)" % (k, " ".join(v)))
        else:
            opts.append("%s=%s" % (k, v))
    opts.append("OUTWEIGHTS='%s'" % path)
    text = "proc orvantis data=%s varmethod=%s(%s) mean" % (_data_text(step), step.method, " ".join(opts))
    if step.missing:
        text += " missing"  # a missing STRATA or CLUSTER value is then a level
    if step.data_opts.get("VALIDVARNAME"):
        text = "options validvarname=%s;\n" % step.data_opts["VALIDVARNAME"] + text
    if step.total is not None:
        text += " total=%s" % step.total
    if step.rate is not None:
        text += " rate=%s" % step.rate
    text += ";\n"
    def name(n):  # a name that is no plain name (VALIDVARNAME=ANY) as a name literal
        return n if re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", n) else "'%s'n" % n

    by = [("descending " if d else "") + name(n) for n, d in zip(step.by, step.by_descending)]
    for stmt, names in (("by", by + (["notsorted"] if step.notsorted else [])),
                        ("strata", [name(n) for n in step.strata]), ("cluster", [name(n) for n in step.cluster]),
                        ("var", [name(n) for n in step.var]), ("class", [name(n) for n in step.klass])):
        if names:
            text += "  %s %s;\n" % (stmt, " ".join(names))
    if step.weight:
        text += "  weight %s;\n" % name(step.weight)
    return text + "run;\n"


def replicate_weights(step, data_dir, qum, work, cache=None):
    """the file of the replicate weights of a bootstrap step, whose draws the
    oracle reads and checks (None for the other methods, whose replicates
    it forms itself); steps of one design share it (cache)"""
    if step.method != "BOOTSTRAP" or step.repweights:
        return None
    if qum is None:
        raise Unsupported("the step's replicate weights need --qum")
    key = weights_program(step, "")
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


def step_error(step, data_dir):
    """the ERROR a step must end with, from its design alone (None if none):
    the jackknife and the bootstrap need two PSUs in every stratum, BRR two
    in each"""
    if step.repweights or step.method not in ("JK", "BRR", "BOOTSTRAP"):
        return None
    for key, rows in by_groups(step, data_dir):
        from design import Design
        d = Design(step, data_dir, rows)
        for h in d.strata:
            n = len(d.units_of[h])
            if step.method == "JK" and n < 2 and d.has_strata:
                return "the jackknife with a stratum of one PSU"
            if step.method == "BOOTSTRAP" and n < 2:
                return "the bootstrap with a stratum of one PSU"
            if step.method == "BRR" and n != 2:
                return "BRR with a stratum of %d PSUs" % n
    return None


def absent_level_errors(absent, msgs):
    """the failures of a BY group's ERRORs of listed DOMAIN levels it lacks:
    one naming each, and past 100 one counting the rest"""
    errors = [m.text for m in msgs if m.severity == "ERROR"]
    named = {'The level "%s" of the domain variable %s does not occur in the BY group.' % (lv, var)
             for var, lv in absent}
    said = [t for t in errors if t.startswith("The level ")]
    out = [compare.Failure("return code", "an ERROR of a level the data hold or not listed: %r" % t)
           for t in said if t not in named]
    if len(absent) <= 100:
        out += [compare.Failure("return code", "no ERROR %r" % t) for t in sorted(named - set(said))]
    else:
        if len(set(said)) != 100:
            out.append(compare.Failure("return code", "%d levels named of %d absent, not 100" % (len(said), len(absent))))
        more = "%d more levels listed in DOMAIN statements do not occur in the BY group, beyond the 100 named above." \
            % (len(absent) - 100)
        if more not in errors:
            out.append(compare.Failure("return code", "no ERROR %r" % more))
    return out


def check_step(step, jstep, data_dir, tol, qum, work, weights_cache=None, visit=None):
    """(failures, cells checked); visit(BY key, the table's number among the
    group's tables of its name, cells, table), where given, sees every
    table's cells and output"""
    weights = replicate_weights(step, data_dir, qum, work, weights_cache)
    failures, checked = [], 0
    if step.noprint:
        if jstep.outputs:
            failures.append(compare.Failure("extra table", "NOPRINT: the step prints %d outputs" % len(jstep.outputs)))
        return failures, 0
    groups = by_groups(step, data_dir)
    keys = {key for key, _ in groups}
    for out in jstep.outputs:
        if out.by not in keys:
            failures.append(compare.Failure("extra table", "%s of a BY group %s that the data do not hold"
                                            % (out.name, out.by)))
    if step.stacking:
        from layout import analysis_variables
        avars = analysis_variables(step, open_data(data_dir, step.data, step.data_opts))
        cat = {v.upper() for v, c in avars if c}
        names = {v.upper() for v, _ in avars}
        jouts = [stacking.unstack(o, step, cat, names) for o in jstep.outputs]
    else:
        jouts = jstep.outputs
    absent_any = False
    for key, rows in groups:
        outs = [o for o in jouts if o.by == key]
        msgs = [m for m in jstep.messages if m.by == key or (not key and not m.by)]
        E = Estimates(step, data_dir, weights, (key, rows))
        where = " (BY %s)" % " ".join("%s=%s" % kv for kv in key) if key else ""
        expected = layout.expected_layout(E)
        group_failures = []
        group_failures += absent_level_errors(layout.absent_levels(E), msgs)
        absent_any = absent_any or bool(layout.absent_levels(E))
        for rows_, _, _ in expected.tables.values():
            TALLY["tables"] += 1
            TALLY["rows"] += len(rows_)
        group_failures += layout.check(expected, layout.json_layout(outs, step))
        group_failures += check_factoids(E, outs)
        if E.rep is not None:
            group_failures += [compare.Failure("draw", t) for t in E.rep.draw_failures]
        warnings = compare.Warnings(msgs)
        statements = {}  # (table, domain) -> the RATIO statements' tables met so far
        named = {}  # table name -> the tables of that name met so far
        for out in outs:
            if out.kind != "table" or out.name in INFO_TABLES:
                continue
            place = named.get(out.name, 0)
            named[out.name] = place + 1
            stmt = 0
            if out.name in ("Ratio", "DomainRatio"):
                k = (out.name, out.rows[0][out.columns.index("DomainLabel")] if out.rows and
                     "DomainLabel" in out.columns else None)
                stmt = statements.get(k, 0)
                statements[k] = stmt + 1
            cells, unknown, problems = expected_cells(E, out.raw, stmt)
            if cells is None:
                raise Unsupported("the table " + str(out.name))
            group_failures += problems
            if visit is not None:
                visit(key, place, cells, out.raw)
            for t, row, col in unknown:
                group_failures.append(compare.Failure("unchecked", "%s row %d %s: no definition of this column in "
                                                                   "the oracle" % (t, row + 1, col)))
            group_failures += compare.check_table(cells, out.raw, tol, warnings)
            checked += len(cells)
            TALLY["cells"] += len(cells)
            TALLY["tight"] += sum(1 for c in cells if compare.tolerance(tol, getattr(c, "conditioning", 1)) == tol)
        group_failures += warnings.false_ones()
        group_failures += notes.check(E.reasons, msgs)
        TALLY["messages"] += len(warnings.items) + len(notes.said(msgs))
        TALLY["entries"] += sum(len(o.entries) for o in outs if o.kind == "factoid")
        for f in group_failures:
            f.text += where
        failures += group_failures
    if (jstep.return_code == 3000) != absent_any:
        failures.append(compare.Failure("return code", "return code %s, with%s listed DOMAIN levels the data lack"
                                        % (jstep.return_code, "" if absent_any else "out")))
    return failures, checked


# what the steps checked: number cells (those at the tolerance itself), the
# rows of the tables a step prints, factoid entries, messages that say
# statistics are missing
TALLY = dict(cells=0, tight=0, tables=0, rows=0, entries=0, messages=0)

# failures that are no wrong cell: a step that ended in error, a column the
# oracle has no definition of
HARD = ("return code", "unchecked")


def read_run(program, data_dir, json_file):
    """(steps, their outputs): the program's steps and the JSON output of
    its run, one for one"""
    with open(program) as f:
        text = f.read()
    names_cache = {}

    def names_of(step):
        key = (step.data, repr(step.data_opts))
        if key not in names_cache:
            names_cache[key] = open_data(data_dir, step.data, step.data_opts).names
        return names_cache[key]

    steps = parse_program(text, names_of)
    jsteps = results.read(json_file)
    if len(jsteps) != len(steps):
        raise Unsupported("the JSON output has %d steps, the program %d" % (len(jsteps), len(steps)))
    return steps, jsteps


def run(program, data_dir, json_file, qum=None, tol=Fraction(1, 10 ** 12), out=sys.stdout, found_out=None):
    """(wrong, hard): the numbers of failures (printed to out) and of those
    that are no wrong cell (HARD); tol: the relative tolerance, or a list of
    one per step"""
    steps, jsteps = read_run(program, data_dir, json_file)
    total = hard = 0
    found = []  # (step, kind, table, column) of every failure
    weights_cache = {}
    with tempfile.TemporaryDirectory(prefix="oracle-") as work:
        for k, (step, jstep) in enumerate(zip(steps, jsteps)):
            error = step_error(step, data_dir)
            if error is not None:
                if jstep.return_code <= 4 or jstep.outputs:
                    print("step %d: %s must end in an ERROR, and it ended with return code %s and %d outputs"
                          % (k + 1, error, jstep.return_code, len(jstep.outputs)), file=out)
                    total += 1
                    found.append((k + 1, "return code", "", ""))
                continue
            # a listed DOMAIN level a BY group lacks ends the step with 3000
            # after its tables: check_step tells which
            listing = any(listed for _, _, listed in step.domains)
            if jstep.return_code > 4 and not (jstep.return_code == 3000 and listing):
                print("step %d: return code %s" % (k + 1, jstep.return_code), file=out)
                total += 1
                hard += 1
                found.append((k + 1, "return code", "", ""))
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
            found += [(k + 1, f.kind) + f.where() for f in failures]
    if found_out is not None:
        found_out.extend(found)
    print("checked: %(cells)d cells (%(tight)d at the tolerance itself), %(rows)d rows of %(tables)d tables, "
          "%(entries)d factoid entries, %(messages)d messages" % TALLY, file=out)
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
