"""The numbers behind the graphs (docs "Graphs"): the hidden tables that the
box plots and the domain plots draw from, written to the JSON when graphs
are made (--html, --graphs, OPTIONS GRAPHICS).  Each of their rows gives,
per variable, one statistic of the whole sample or of a DOMAIN level:
MIN, MAX, Q1, MEDIAN, Q3 (the quantiles at 0, 1, 1/4, 1/2, 3/4), MEAN and
STD (the mean's standard error).  The graphs' pixels are not checked.
"""
from fractions import Fraction

PHANTOMS = ("BoxplotPhantom", "DomainPlotPhantom")
FRACTION = {"MIN": Fraction(0), "MAX": Fraction(1), "Q1": Fraction(1, 4), "MEDIAN": Fraction(1, 2),
            "Q3": Fraction(3, 4)}


def is_phantom(name):
    return str(name).endswith("Phantom")


def entries(table, effects):
    """[(row, column, variable, statistic, DOMAIN level text or None, effect)]
    of a phantom table; effects: the step's DOMAIN effects (the domain plot
    table k is the k-th effect's)"""
    cols = [c["name"] for c in table["columns"]]
    out = []
    effect = None
    if table["name"] == "DomainPlotPhantom":
        k = int(str(table.get("label", "")).rsplit(" ", 1)[-1])
        effect = effects[k]
    # the columns of each variable: its name, its value, the statistic's name
    # (and, in a domain plot, the level)
    groups = []
    for j, c in enumerate(cols):
        if c.startswith("Var") or c.startswith("_Var_"):
            groups.append(j)
    name_col = cols.index("DodaName") if "DodaName" in cols else None
    for i, row in enumerate(table["rows"]):
        for g in groups:
            var = row[g]
            value_col = g + 1
            stat = row[name_col] if name_col is not None else row[g + 2]
            level = row[g + 3] if effect is not None else None
            out.append((i, cols[value_col], var, stat, level, effect))
    return out


def expected(builder, var, stat, dom):
    """the exact value of a phantom's statistic"""
    if stat in FRACTION:
        return builder.quantile_estimate(var, FRACTION[stat], dom)
    cells = builder.continuous(var, dom)
    return cells["Mean" if stat == "MEAN" else "StdErr"]
