"""The outputs that describe a BY group rather than estimate: the Summary and
VarianceEstimation factoids, the ClassVarInfo table and the Hadamard matrix
of BRR (PRINTH), each entry against what the program and the data give.

The labels are the system's own texts; the values are counted here: the
rows read and used, the strata, clusters and post-strata, the sum of the
weights, the method, its replicates and settings.
"""
from fractions import Fraction

import exact
from compare import Failure
from design import level_text, var_level_text

METHOD_NAMES = {"TAYLOR": "Taylor Series", "JK": "Jackknife", "BRR": "Balanced Repeated Replication",
                "BOOTSTRAP": "Bootstrap"}


def summary_entries(E):
    """[(label, value)] of the Summary factoid (an int, a Fraction)"""
    d, step = E.d, E.step
    out = []
    if step.strata:
        out.append(("Number of Strata", len(d.strata)))
    if step.cluster:
        out.append(("Number of Clusters", len(d.all_units)))
    if step.poststrata:
        out.append(("Number of Poststrata", len(E.controls)))
    used = len(d.rows)
    if d.rows_read != used:
        out += [("Number of Observations", d.rows_read), ("Number of Observations Used", used)]
        for label, n in (("Number of Obs with Nonpositive Weights", d.nonpositive),
                         ("Number of Obs with Missing Weights", d.missing_weight),
                         ("Number of Obs with Missing Design Values", d.missing_design)):
            if n:
                out.append((label, n))
    else:
        out.append(("Number of Observations", used))
    if step.weight or step.repweights:
        ints, D = E.q.weight_ints()
        out.append(("Sum of Weights", Fraction(sum(ints), D)))
    return out


def variance_entries(E):
    """[(label, value)] of the VarianceEstimation factoid, and whether it is
    hidden (Taylor linearization without NOMCAR)"""
    step = E.step
    method = step.method
    out = []
    if step.repweights:
        rep_method = {"TAYLOR": "JK", "JK": "JK", "BRR": "BRR", "BOOTSTRAP": "BRR"}[method]
        out.append(("Method", METHOD_NAMES[rep_method]))
    else:
        out.append(("Method", METHOD_NAMES[method]))
    if method != "TAYLOR" or step.repweights:
        if str(step.method_opts.get("CENTER", "SAMPLE")).upper() == "REPS":
            out.append(("Replicate Variance", "About the Replicate Mean"))
        if step.repweights:
            out.append(("Replicate Weights", step.data))
        out.append(("Number of Replicates", len(E.rep.reps) if step.repweights else E.rep.R))
        if method == "BRR":
            if step.method_opts.get("HADAMARD") and not step.repweights:
                out.append(("Hadamard Data Set", step.method_opts["HADAMARD"]))
            if "FAY" in step.method_opts:
                out.append(("Fay Coefficient", E.rep.fay))
        if method == "BOOTSTRAP" and not step.repweights and "SEED" in step.method_opts:
            out.append(("Random Number Seed", int(step.method_opts["SEED"])))
    if step.missing:
        out.append(("Missing Levels", "Created"))
    if step.nomcar:
        out.append(("Missing Values", "NOMCAR"))
    return out, method == "TAYLOR" and not step.repweights and not step.nomcar


def _check_entries(name, want, got):
    out = []
    glabels = [e["label"] for e in got]
    wlabels = [lab for lab, _ in want]
    if glabels != wlabels:
        out.append(Failure("factoid", "%s: the entries %s, not %s" % (name, glabels, wlabels)))
    gv = {e["label"]: e["value"] for e in got}
    for lab, v in want:
        if lab not in gv:
            continue
        p = gv[lab]
        if isinstance(v, str):
            ok = str(p).upper() == v.upper()
        elif v is None:
            ok = True
        else:
            ok = isinstance(p, (int, float)) and not isinstance(p, bool) and \
                abs(Fraction(p) - v) <= abs(v) * Fraction(1, 10 ** 12)
        if not ok:
            out.append(Failure("factoid", "%s: %s is %r, not %s" % (name, lab, p, v if isinstance(v, str)
                                                                    else "%.17g" % float(v))))
    return out


def class_var_rows(E):
    """ClassVar -> (levels, missing values, level texts)"""
    out = {}
    for v in E.step.var + [x for nums, dens, _ in E.step.ratios for x in nums + dens]:
        if v.upper() in out:
            continue
        if v.upper() not in {k.upper() for k in E.step.klass} and E.d.ds.is_numeric(v):
            continue
        lv = E.q.levels(v)
        raw = [level_text(x) for x in E.d.values(v)] if E.d.ds.is_numeric(v) else None
        levels = {x for x in lv if x is not None}
        nmiss = sum(1 for x in lv if x is None)
        out[v.upper()] = (len(levels), nmiss, levels, raw)
    return out


def check_factoids(E, outputs):
    failures = []
    by_name = {}
    for o in outputs:
        by_name.setdefault(o.name, []).append(o)
    want_summary = summary_entries(E)
    for o in by_name.get("Summary", []) or [None]:
        if o is None:
            failures.append(Failure("missing table", "Summary: the factoid is missing"))
        else:
            failures += _check_entries("Summary", want_summary, o.entries)
    want_var, hidden = variance_entries(E)
    for o in by_name.get("VarianceEstimation", []) or [None]:
        if o is None:
            failures.append(Failure("missing table", "VarianceEstimation: the factoid is missing"))
        else:
            failures += _check_entries("VarianceEstimation", want_var, o.entries)
            if o.hidden != hidden:
                failures.append(Failure("factoid", "VarianceEstimation: %s where the docs have it %s"
                                        % ("hidden" if o.hidden else "shown", "hidden" if hidden else "shown")))
    rows = class_var_rows(E)
    for o in by_name.get("ClassVarInfo", []):
        for k in range(len(o.rows)):
            r = o.row_dict(k)
            name = str(r.get("ClassVar")).upper()
            if name not in rows:
                continue  # the layout reports it
            n, nmiss, levels, _ = rows[name]
            if r.get("Levels") != n:
                failures.append(Failure("value", "ClassVarInfo %s: Levels %r, not %d" % (name, r.get("Levels"), n)))
            if "Nmiss" in r and r.get("Nmiss") != nmiss:
                failures.append(Failure("value", "ClassVarInfo %s: Nmiss %r, not %d" % (name, r.get("Nmiss"), nmiss)))
            want = " ".join(var_level_text(str(x)) for x in level_order(E, name) if str(x) != "")
            if str(r.get("Values", "")) != want:
                failures.append(Failure("value", "ClassVarInfo %s: Values %r, not the levels %r in order"
                                        % (name, r.get("Values"), want)))
    for o in by_name.get("HadamardMatrix", []):
        H = E.rep.hadamard_rows if E.rep is not None else None
        if H is None:
            continue
        for k in range(min(len(o.rows), len(H))):
            got = [int(x) for x in o.rows[k]]
            if got != H[k]:
                failures.append(Failure("value", "HadamardMatrix row %d: %s, not %s" % (k + 1, got, H[k])))
    return failures


def level_order(E, name):
    """a class variable's levels in the order of the tables"""
    from layout import sorted_levels
    var = next(v for v in E.step.var + E.step.klass + [x for n, d, _ in E.step.ratios for x in n + d]
               if v.upper() == name)
    return sorted_levels(E, var)


def fraction(v):
    return exact.to_fraction(v) if not isinstance(v, Fraction) else v
