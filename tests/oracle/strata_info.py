"""The table of the strata (STRATA / LIST; docs "Statements of a step"): per
stratum, in the strata's order, numbered from 1, the values of the STRATA
variables, its observations, its population total (TOTAL=) and sampling
rate (TOTAL= or RATE=), and per analysis variable (per level of a
categorical one) the observations with a value and, with CLUSTER, the
clusters that hold them.  The missing level of a categorical variable has
a row only with MISSING, counting its missing values.
"""
from fractions import Fraction

from design import is_missing_level, var_level_text
from exact import Undefined


def wanted(E):
    return E.step.strata_list and E.d.has_strata


def columns(E):
    """the plain layout's columns but the STRATA variables' (layout.py)"""
    step, d = E.step, E.d
    cols = ["Stratum"]
    cols += ["nObs"]
    if d.fraction_given:
        if step.total is not None:
            cols.append("PopulationTotal")
        cols.append("Rate")
    return cols


def stat_columns(E):
    return ["N"] + (["Clusters"] if E.d.has_cluster else [])


def rows(E, analysis):
    """[(stratum number, stratum, VARNAME, VarLevel text, variable, level or
    None)] in the table's order; analysis: [(variable, categorical)] and
    the levels of each categorical one (layout.py)"""
    out = []
    variables, levels = analysis
    variables = [a for a in variables if not a[1]] + [a for a in variables if a[1]]
    for k, h in enumerate(E.d.strata):
        for v, cat in variables:
            if not cat:
                out.append((k + 1, h, v.upper(), "", v, None))
                continue
            for lv in levels[v]:
                if is_missing_level(lv) and not E.step.missing:
                    continue
                out.append((k + 1, h, v.upper(), var_level_text(lv), v, lv))
    return out


def cells(E, h, var, level):
    """the numbers of a row: the stratum's and the variable's in it"""
    d, q = E.d, E.q
    in_h = [s == h for s in d.stratum]
    c = {"Stratum": None, "nObs": Fraction(sum(in_h))}
    if d.fraction_given:
        f = d.f[h]
        c["Rate"] = f
        if E.step.total is not None:
            c["PopulationTotal"] = Fraction(len(d.units_of[h])) / f if f else Undefined("no fraction")
    if level is None:
        have = [y is not None for y in q.values(var)]
    else:
        have = [x == level for x in q.levels(var)]
    rows = [k for k in range(len(d.rows)) if in_h[k] and have[k]]
    c["N"] = Fraction(len(rows))
    if d.has_cluster:
        c["Clusters"] = Fraction(len({d.unit[k] for k in rows}))
    return c
