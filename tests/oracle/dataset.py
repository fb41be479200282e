"""A data set as a step reads it: its CSV file, its header names made valid
names (VALIDVARNAME=V7, docs/language.md "Data sets"), each column numeric
when every value is a number or a missing value, else character."""
import csv
import math
import os
import re
from fractions import Fraction

from program import Unsupported

MISSING_TEXTS = {"", ".", "._", "NA"} | {"." + c for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}


def valid_name(header, taken):
    name = re.sub(r"[^A-Za-z0-9_]", "_", header)
    if not name or name[0].isdigit():
        name = "_" + name
    name = name[:32]
    base, k = name, 1
    while name.upper() in taken:
        k += 1
        suffix = str(k)
        name = base[:32 - len(suffix)] + suffix
    taken.add(name.upper())
    return name


def _number(text):
    """the double a field reads as, or None (infinities and NaN are no numbers)"""
    try:
        x = float(text)
    except ValueError:
        return None
    return x if math.isfinite(x) else None


_read = {}


def DataSet(path):
    """the data set of a file, read once while the file stays as it is"""
    st = os.stat(path)
    key = (os.path.realpath(path), st.st_mtime_ns, st.st_size)
    if key not in _read:
        _read[key] = _DataSet(path)
    return _read[key]


class _DataSet:
    """columns by upper-case name: a list of Fraction or None (numeric), or of
    str or None (character)"""

    def __init__(self, path):
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = list(csv.reader(f))
        if not rows:
            raise Unsupported("empty data set " + path)
        taken = set()
        self.names = [valid_name(h, taken) for h in rows[0]]
        body = rows[1:]
        self.nrows = len(body)
        self.columns = {}
        for j, name in enumerate(self.names):
            texts = [r[j] if j < len(r) else "" for r in body]
            numeric = all(t.strip() in MISSING_TEXTS or _number(t) is not None for t in texts)
            if numeric:
                col = [None if t.strip() in MISSING_TEXTS else Fraction(_number(t)) for t in texts]
            else:
                col = [None if t in ("",) else t.rstrip() for t in texts]
            self.columns[name.upper()] = col

    def column(self, name):
        try:
            return self.columns[name.upper()]
        except KeyError:
            raise Unsupported("the data set has no variable " + name)


def find_data_set(data_dir, name):
    """the file of a data set name (looked up without regard to case), or a
    quoted path as written"""
    if name.startswith(("'", '"')):
        return name[1:-1]
    want = (name + ".csv").lower()
    for f in os.listdir(data_dir):
        if f.lower() == want:
            return os.path.join(data_dir, f)
    raise Unsupported("no data set " + name + " in " + data_dir)
