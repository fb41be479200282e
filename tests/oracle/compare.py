"""Printed cells against their exact values, and the WARNINGs against the
cells they name.

A cell is wrong when it is
  - a number more than the tolerance away from its exact value, relative to
    that value ("value");
  - 0 where the exact value is not ("zero"), or not 0 where it is ("nonzero");
  - an infinity where the exact value is a number ("infinite");
  - missing where the exact value is a number within the range of numbers
    ("missing": a WARNING that names it is no excuse, since what it says
    is not true), or beyond that range without a WARNING naming it
    ("unnamed");
  - a number or missing where the definition gives no value / shows none.
A WARNING that names a statistic of a variable whose cells are all shown,
or a statistic not asked for (no such column), is wrong too ("false warning").
"""
import math
import re
from fractions import Fraction

from exact import DBL_MAX, MIN_NORMAL, MIN_SUBNORMAL, Undefined
from exact import Missing

# The phrases of the overflow and underflow WARNINGs and the columns they name.
MEAN_LIMITS = ("LowerCLMean", "UpperCLMean", "L1SideCLMean", "U1SideCLMean")
SUM_LIMITS = ("LowerCLSum", "UpperCLSum", "L1SideCLSum", "U1SideCLSum")
GM_LIMITS = ("LowerCLGM", "UpperCLGM", "L1SideCLGM", "U1SideCLGM")
Q_SE = ("StdErr", "LowerCL", "UpperCL", "StdErr_Pctl_", "LCL_Pctl_", "UCL_Pctl_")
PHRASES = {
    "the mean": ("Mean",),
    "the total": ("Sum",),
    "the variance of the mean (its standard error and limits)": ("StdErr", "Var") + MEAN_LIMITS,
    "the variance of the mean": ("Var",),
    "the variance of the total (its standard deviation and limits)": ("StdDev", "VarSum") + SUM_LIMITS,
    "the variance of the total": ("VarSum",),
    "the covariances of the level means": ("Cov",),
    "the variances of the differences of the level means (their standard errors and limits)":
        ("StdErr", "Lower", "Upper", "L1SideCL", "U1SideCL", "AdjLower", "AdjUpper", "AdjL1SideCL", "AdjU1SideCL"),
    "the design effect": ("DEFF",),
    "the standard errors of the quantiles (their limits)": Q_SE,
    "the standard error of the geometric mean (its limits)": ("GMStdErr",) + GM_LIMITS,
    "the limits of the geometric mean": GM_LIMITS,
    "the geometric mean (its standard error and limits)": ("GeoMean", "GMStdErr") + GM_LIMITS,
    "the quantiles (their standard errors and limits)": ("Estimate", "Pctl_") + Q_SE,
    "the sum of the weights": ("SumWgt",),
    "the coefficient of variation of the total": ("CVSUM",),
    "the limits of the total": SUM_LIMITS,
    "the ratio": ("Ratio",),
    "the variance of the ratio (its standard error and limits)": ("StdErr", "Var", "LowerCL", "UpperCL",
                                                                  "L1SideCL", "U1SideCL"),
    "the variance of the ratio": ("Var",),
    "the limits of the ratio": ("LowerCL", "UpperCL", "L1SideCL", "U1SideCL"),
}
# the tables of each phrase's statistics
MEAN_TABLES = ("Statistics", "Domain")
PHRASE_TABLES = {
    "the covariances of the level means": ("DomainMeanCov",),
    "the variances of the differences of the level means (their standard errors and limits)": ("DomainDiffs",),
    "the standard errors of the quantiles (their limits)": ("Quantiles", "DomainQuantiles") + MEAN_TABLES,
    "the quantiles (their standard errors and limits)": ("Quantiles", "DomainQuantiles") + MEAN_TABLES,
    "the standard error of the geometric mean (its limits)": ("GeometricMeans", "DomainGeoMeans"),
    "the limits of the geometric mean": ("GeometricMeans", "DomainGeoMeans"),
    "the geometric mean (its standard error and limits)": ("GeometricMeans", "DomainGeoMeans"),
    "the ratio": ("Ratio", "DomainRatio"),
    "the variance of the ratio (its standard error and limits)": ("Ratio", "DomainRatio"),
    "the variance of the ratio": ("Ratio", "DomainRatio"),
    "the limits of the ratio": ("Ratio", "DomainRatio"),
}
P_VALUES = ("Probt",)
RANGE_WARNING = re.compile(
    r"^(?:In the levels of the domain (?P<dom>\S+), statistics|Statistics) of (?P<var>.+?) "
    r"(?P<kind>overflow|underflow) the range of numbers and are shown as missing: (?P<list>.*)\.$")


class Failure:
    def __init__(self, kind, text, rel=None):
        self.kind, self.text, self.rel = kind, text, rel

    def where(self):
        """(table, column) the failure names, as far as its text tells"""
        m = re.match(r"^(\w+)(?: row \d+ (\S+))?", self.text)
        if not m:
            return ("", "")
        table = m.group(1).split("/")[0]
        return (table, m.group(2) or "")


def _covers(phrase, table, column):
    if table not in PHRASE_TABLES.get(phrase, MEAN_TABLES):
        return False
    return any(column == c or (c.endswith("_") and column.startswith(c)) or (c == "Cov" and column.startswith("Cov"))
               for c in PHRASES.get(phrase, ()))


# the WARNINGs of ratios within DOMAIN levels whose denominator total is 0 or
# within its rounding (in a replicate), and what they say is missing
RATIO_WARNINGS = (
    (re.compile(r"^In some levels of the domain (?P<dom>\S+), the denominator of the ratio (?P<var>.+?) totals 0, "
                r"or lies within the rounding of its terms: the ratio and its variance are shown as missing there\.$"),
     ("the ratio", "the variance of the ratio (its standard error and limits)")),
    (re.compile(r"^In some levels of the domain (?P<dom>\S+), a replicate's denominator total of the ratio (?P<var>.+?) "
                r"lies within the rounding of its terms, so that its replicate ratio is not known: the standard error "
                r"of the ratio is shown as missing there\.$"),
     ("the variance of the ratio (its standard error and limits)",)),
)


def parse_range_warnings(messages):
    """[(scope, var, phrase, kind, text)] of the WARNINGs that say a
    statistic is missing: beyond the range of numbers, or a ratio's
    denominator of 0"""
    out = []
    for m in messages:
        if m.severity != "WARNING":
            continue
        mm = RANGE_WARNING.match(m.text)
        if mm:
            for phrase in mm.group("list").split("; "):
                out.append((mm.group("dom"), mm.group("var"), phrase, mm.group("kind"), m.text))
            continue
        for pattern, phrases in RATIO_WARNINGS:
            mm = pattern.match(m.text)
            if mm:
                for phrase in phrases:
                    out.append((mm.group("dom"), mm.group("var"), phrase, "ratio", m.text))
    return out


def _printed(v):
    """a JSON cell as compared: None, a text, an infinity (the text
    "Infinity" or the number 1e999, which reads as a float infinity), or
    the exact value of the number"""
    if v is None:
        return None
    if v == "Infinity":
        return math.inf
    if v == "-Infinity":
        return -math.inf
    if isinstance(v, str):
        return v
    if isinstance(v, float) and not math.isfinite(v):  # the JSON number 1e999
        return math.inf if v > 0 else -math.inf
    return Fraction(v)


def _in_range(e):
    return e == 0 or MIN_SUBNORMAL / 2 < abs(e) <= DBL_MAX


def _rel(p, e):
    return abs(p - e) / abs(e)


def _show(x):
    if isinstance(x, Fraction):
        return "%.17g" % float(x) if x != 0 else "0"
    return repr(x)


def tolerance(tol, conditioning):
    """the tolerance of a cell of the given conditioning (its data's offset
    over their spread, where they enter it): tol up to 1e6, 1e3 tol up to
    1e12, 1e6 tol past it, where the first digits are asked"""
    if conditioning <= 10 ** 6:
        return tol
    if conditioning <= 10 ** 12:
        return tol * 1000
    return tol * 10 ** 6


def check_cell(cell, value, tol, named):
    """a Failure, or None"""
    e = cell.expected
    p = _printed(value)
    where = "%s row %d %s (%s)" % (cell.table, cell.row + 1, cell.column, cell.var)
    if isinstance(e, str):
        return None if p == e else Failure("value", "%s: %r, not %r" % (where, p, e))
    if isinstance(e, Missing):
        if p is None:
            return None
        return Failure("shown", "%s: %s where none is shown (%s)" % (where, _show(p), e.why))
    if isinstance(e, Undefined):
        if p is None:
            return None
        if isinstance(p, float) and math.isinf(p) and e.allow_inf and (p > 0) == (e.sign > 0):
            return None
        return Failure("shown", "%s: %s where the definition gives no value (%s)" % (where, _show(p), e.why))
    # within the range of numbers: a normal or a subnormal double, or 0
    in_range = _in_range(e)
    if p is None and named and not all(_in_range(x) for x in getattr(e, "sources", ())):
        return None  # its source lies beyond the range, and a WARNING names it
    if cell.column in P_VALUES and abs(e) <= MIN_SUBNORMAL / 2 and (p == 0 or p is None):
        return None  # a p-value that rounds to 0
    if p is None:
        if in_range:
            how = "named by an untrue WARNING" if named else "no WARNING names it"
            return Failure("missing", "%s: missing, exact %s (%s)" % (where, _show(e), how))
        return None if named else Failure("unnamed", "%s: missing beyond the range of numbers, and no WARNING "
                                                      "names it" % where)
    if isinstance(p, float):
        return Failure("infinite", "%s: %s, exact %s" % (where, p, _show(e)))
    if not in_range:
        return Failure("value", "%s: %s, exact %s lies beyond the range of numbers" % (where, _show(p), _show(e)))
    if e == 0:
        if p == 0:
            return None
        return Failure("nonzero", "%s: %s, exact 0" % (where, _show(p)))
    if p == 0:
        return Failure("zero", "%s: 0, exact %s" % (where, _show(e)), 1.0)
    if hasattr(e, "lo") and not e.lo <= p <= e.hi:
        return Failure("outside", "%s: %s, outside the values %s to %s" % (where, _show(p), _show(e.lo), _show(e.hi)))
    rel = _rel(p, e)
    # a value its inputs' rounding moves more than their own (a p-value far
    # out in the tail): the tolerance of its input, carried through
    allowed = tolerance(tol, max(getattr(cell, "conditioning", 1), getattr(e, "cond_data", 1))) \
        * getattr(e, "cond", 1) * getattr(cell, "amplification", 1)
    if abs(e) < MIN_NORMAL:
        # a subnormal keeps fewer digits: its rounding allowed besides
        allowed = max(allowed, MIN_SUBNORMAL / abs(e))
    if rel > allowed:
        return Failure("value", "%s: %s, exact %s, relative error %.3g" % (where, _show(p), _show(e), float(rel)),
                       float(rel))
    return None


# limits that lie on either side of their estimate (where both are shown)
ORDERED = {"GeometricMeans": (("LowerCLGM", "GeoMean", "UpperCLGM"), ("L1SideCLGM", "GeoMean", "U1SideCLGM")),
           "DomainGeoMeans": (("LowerCLGM", "GeoMean", "UpperCLGM"), ("L1SideCLGM", "GeoMean", "U1SideCLGM"))}


def check_order(table):
    cols = [c["name"] for c in table["columns"]]
    out = []
    for i, row in enumerate(table["rows"]):
        for triple in ORDERED.get(table["name"], ()):
            if not all(c in cols for c in triple):
                continue
            lo, est, hi = (row[cols.index(c)] for c in triple)
            if any(not isinstance(v, (int, float)) for v in (lo, est, hi)):
                continue
            if not lo <= est <= hi:
                out.append(Failure("order", "%s row %d: %s %r, %s %r, %s %r: the limits are not on either side"
                                   % (table["name"], i + 1, triple[0], lo, triple[1], est, triple[2], hi)))
    return out


def _range_kind(e):
    """the WARNING a value beyond the range of numbers needs: "overflow" or
    "underflow" (None: any that names it, for a value derived from others)"""
    if not isinstance(e, Fraction) or hasattr(e, "sources") or e == 0:
        return None
    if abs(e) > DBL_MAX:
        return "overflow"
    if abs(e) <= MIN_SUBNORMAL / 2:
        return "underflow"
    return None


def check_table(cells, table, tol, warnings):
    """Failures of a table's cells; marks the WARNING items that name a
    missing cell (used[k] = True)"""
    cols = [c["name"] for c in table["columns"]]
    rows = table["rows"]
    out = []
    for cell in cells:
        value = rows[cell.row][cols.index(cell.column)]
        named = False
        if value is None:
            need = _range_kind(cell.expected)
            for k, (dom, var, phrase, kind, text) in enumerate(warnings.items):
                if dom == cell.scope and var.replace(" ", "") == cell.var.replace(" ", "") \
                        and _covers(phrase, cell.table, cell.column) and (need is None or kind == need):
                    named = True
                    warnings.used[k] = True
        f = check_cell(cell, value, tol, named)
        if f:
            out.append(f)
    return out + check_order(table)


class Warnings:
    def __init__(self, messages):
        self.items = parse_range_warnings(messages)
        self.used = [False] * len(self.items)

    def false_ones(self):
        return [Failure("false warning", "a WARNING names %s of %s%s, which is not missing or not asked for: %s"
                        % (phrase, var, " in the levels of " + dom if dom else "", text))
                for (dom, var, phrase, kind, text), used in zip(self.items, self.used) if not used]
