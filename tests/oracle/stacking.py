"""The stacked layout (STACKING; docs "Options of the PROC statement") read
back into the plain one, so that its cells are checked as the plain
tables' are.

A stacked Statistics table has one row; a stacked Domain table one row per
level; a stacked StrataInfo table one row per stratum.  In each row every
analysis variable (a categorical one's level as "name=level") has a column
that holds its name, then a column per statistic named "name_statistic"
(and, where a variable has a label, "Label_name", which names nothing).
"""
import results

STACKED = ("Statistics", "Domain", "StrataInfo")


def unstack(out, step, categorical, names):
    """the plain form of a stacked output (others as they are); categorical:
    the upper-case names of the categorical analysis variables; names: those
    of every analysis variable"""
    if out.kind != "table" or out.name not in STACKED:
        return out
    cols = out.columns
    first = None  # the first column of a variable
    for j, c in enumerate(cols):
        if _variable(c, categorical, names) is not None:
            first = j
            break
    lead = [c for c in cols[:first] if c != "ControlVar"] if first is not None else \
        [c for c in cols if c != "ControlVar"]
    blocks = []  # (variable, level, [(statistic, column index)])
    j = first if first is not None else len(cols)
    while j < len(cols):
        c = cols[j]
        var = _variable(c, categorical, names)
        if var is None:
            j += 1  # Label_ columns name nothing
            continue
        level = c.split("=", 1)[1] if "=" in c and var.upper() in categorical else ""
        stats = []
        j += 1
        while j < len(cols) and cols[j].startswith(c + "_"):
            stats.append((cols[j][len(c) + 1:], j))
            j += 1
        blocks.append((var, level, stats))
    any_level = any(var.upper() in categorical for var, _, _ in blocks)
    stat_names = []
    for _, _, stats in blocks:
        for s, _ in stats:
            if s not in stat_names:
                stat_names.append(s)
    if out.name == "StrataInfo":
        # the stratum's own columns stay before the variable's
        plain_cols = lead + ["VarName"] + (["VarLevel"] if any_level else []) + stat_names
    else:
        plain_cols = lead + ["VarName"] + (["VarLevel"] if any_level else []) + stat_names
    rows = []
    for r in out.rows:
        head = [r[cols.index(c)] for c in lead]
        for var, level, stats in blocks:
            vals = {s: r[k] for s, k in stats}
            rows.append(head + [var] + ([level] if any_level else []) + [vals.get(s) for s in stat_names])
    raw = dict(out.raw)
    raw["columns"] = [{"name": c} for c in plain_cols]
    raw["rows"] = rows
    return results.Output(raw)


def _variable(column, categorical, names):
    """the analysis variable a column names (its name column), or None"""
    if column.upper() in names:
        return column
    if "=" in column and column.split("=", 1)[0].upper() in categorical:
        return column.split("=", 1)[0]
    return None
