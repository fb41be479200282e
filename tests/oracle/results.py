"""The JSON output of a run (qum PROGRAM --json FILE), read in this one place.

Every other module sees a run as `StepResult`s: a step's return code, its
messages and its outputs, each output with its BY group as a tuple of the BY
variables' (NAME, formatted text) pairs (() outside BY groups), its name,
its columns and its rows as lists.  A number cell is a Fraction, None for
a missing value, math.inf or -math.inf for an infinity, a str for text.
"""
import json
import math
from fractions import Fraction


def number(v):
    """a cell of the JSON as the oracle compares it"""
    if v is None or isinstance(v, bool):
        return v
    if isinstance(v, (int, float)):
        return Fraction(v) if math.isfinite(v) else (math.inf if v > 0 else -math.inf)
    if v in ("Infinity", "-Infinity"):
        return math.inf if v == "Infinity" else -math.inf
    return v


def _by_of_table(by):
    """a BY group's key: each variable's value (a number as its shortest
    text, a text as it stands; "." for the ordinary missing value)"""
    return tuple((b["name"].upper(), _by_value(b)) for b in (by or []))


def _by_value(b):
    v = b.get("value")
    if v is None:
        return "."
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return str(v).rstrip() if not str(v).startswith(".") else str(v)
    return str(int(v)) if v == int(v) and abs(v) < 2 ** 53 else repr(float(v))


def _by_of_message(m):
    """a message's BY group: structured like a table's, or the text
    "name=value ..." of the older form"""
    if isinstance(m.get("by"), list):
        return _by_of_table(m["by"])
    text = m.get("by_group")
    if not text:
        return ()
    out = []
    for part in text.split(" "):
        if "=" in part:
            k, v = part.split("=", 1)
            out.append((k.upper(), v))
        elif out:
            out[-1] = (out[-1][0], out[-1][1] + " " + part)
    return tuple(out)


class Output:
    def __init__(self, raw):
        self.raw = raw
        self.kind = raw.get("type")
        self.name = raw.get("name")
        self.by = _by_of_table(raw.get("by"))
        self.hidden = bool(raw.get("hidden"))
        self.columns = [c["name"] for c in raw.get("columns", [])]
        self.rows = raw.get("rows", [])
        self.entries = raw.get("entries", [])
        self.label = raw.get("label", "")

    def cell(self, row, column):
        return self.rows[row][self.columns.index(column)]

    def row_dict(self, row):
        return dict(zip(self.columns, self.rows[row]))


class Message:
    def __init__(self, raw):
        self.severity = raw.get("severity")
        self.text = raw.get("text", "")
        self.by = _by_of_message(raw)


class StepResult:
    def __init__(self, raw):
        self.procedure = raw.get("procedure")
        self.return_code = raw.get("return_code", 0)
        self.messages = [Message(m) for m in raw.get("messages", [])]
        # graphs and the hidden tables behind them are no numbers of the step
        self.outputs = [Output(o) for o in raw.get("outputs", []) if o.get("type") in ("table", "factoid")
                        and not o.get("rows_withheld")]


def read(json_file):
    """[StepResult] of the ORVANTIS steps of a run"""
    with open(json_file) as f:
        js = json.load(f)
    return [StepResult(s) for s in js["steps"] if s.get("procedure") == "ORVANTIS"]
