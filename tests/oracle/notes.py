"""The NOTEs and WARNINGs that say why statistics are missing or how their
variances were formed, against the cells the oracle computed: each must
be written where what it says holds of a printed statistic, and never
where it does not (docs "Quantiles", "A DOMAIN level without rows in a
replicate", "Ratios (RATIO)", "DOMAIN options").

The cells record their reasons (tables.py) as (kind, variable or None,
scope: the DOMAIN effect's name or None):
  woodruff   a quantile whose interval of F(Yp) leaves 0 to 1 (Taylor)
  replicate  a variance from fewer than all the replicates (not a ratio's)
  ratio      a ratio's variance from fewer than all the replicates
  negdiff    a difference of level means whose variance is negative
"""
import re

from compare import Failure

MESSAGES = (
    ("woodruff", re.compile(r"^Some quantiles of (?P<var>\S+) have their standard errors and confidence limits "
                            r"shown as missing: ")),
    ("woodruff", re.compile(r"^In some levels of the domain (?P<dom>\S+), some quantiles of (?P<var>\S+) have their "
                            r"standard errors and confidence limits shown as missing: ")),
    ("replicate", re.compile(r"^Some replicates could not be used for some statistics; their variances come from "
                             r"the usable replicates\.$")),
    ("replicate", re.compile(r"^Some replicates could not be used for some statistics of the domain (?P<dom>\S+); "
                             r"their variances come from the usable replicates\.$")),
    ("ratio", re.compile(r"^Some replicates could not be used for some ratios; their variances come from the usable "
                         r"replicates\.$")),
    ("negdiff", re.compile(r"^In some pairs of levels of the domain (?P<dom>\S+), the variances and the covariance of "
                           r"the means of (?P<var>\S+), from the replicates that hold each level and those that hold "
                           r"both, give the difference a negative variance: ")),
)
# the kinds whose message names the variable
BY_VARIABLE = {"woodruff", "negdiff"}


def said(messages):
    """{(kind, VARIABLE or None, DOMAIN or None): the message's text}"""
    out = {}
    for m in messages:
        if m.severity not in ("NOTE", "WARNING"):
            continue
        for kind, pattern in MESSAGES:
            mm = pattern.match(m.text)
            if mm:
                d = mm.groupdict()
                key = (kind, d["var"].upper() if d.get("var") else None,
                       d["dom"].upper() if d.get("dom") else None)
                out[key] = m.text
    return out


def check(reasons, messages):
    """Failures: a reason no message gives, a message no reason backs; a
    reason whose kind ends in "?" allows its message without asking for it
    (a quantile missing on 0 degrees of freedom, which the Woodruff NOTE
    may name)"""
    want, allowed = set(), set()
    for kind, var, scope in reasons:
        key = (kind.rstrip("?"), var.upper() if var and kind.rstrip("?") in BY_VARIABLE else None,
               scope.upper() if scope and kind != "ratio" else None)
        (allowed if kind.endswith("?") else want).add(key)
    got = said(messages)
    out = []
    for k in sorted(want - set(got), key=str):
        out.append(Failure("note", "no message says %s of %s%s" % (
            DESCRIPTION[k[0]], k[1] or "the statistics", " in the levels of " + k[2] if k[2] else "")))
    for k in sorted(set(got) - want - allowed, key=str):
        out.append(Failure("note", "a message says what holds of no printed statistic: %s" % got[k]))
    return out


DESCRIPTION = {"woodruff": "the quantiles without Woodruff limits",
               "replicate": "the variances from fewer than all the replicates",
               "ratio": "the ratios' variances from fewer than all the replicates",
               "negdiff": "the differences of level means of a negative variance"}
