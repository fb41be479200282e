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
    str or None (character), each formed when first asked for"""

    def __init__(self, path):
        side = (path[:-4] if path.lower().endswith(".csv") else path) + ".meta.json"
        self._character = set()
        if os.path.exists(side):
            import json
            with open(side, encoding="utf-8-sig") as f:
                meta = json.load(f)
            variables = meta.get("variables", [])
            if isinstance(variables, dict):
                variables = [dict(v, name=k) for k, v in variables.items()]
            self._length = {}
            for v in variables:
                if v.get("type") == "character":
                    self._character.add(v["name"].upper())
                    if v.get("length"):
                        self._length[v["name"].upper()] = int(v["length"])
                if v.get("format"):
                    raise Unsupported("a sidecar's formats")
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = list(csv.reader(f))
        if not rows:
            raise Unsupported("empty data set " + path)
        taken = set()
        self.names = [valid_name(h, taken) for h in rows[0]]
        self._body = rows[1:]
        self.nrows = len(self._body)
        self.columns = {}
        self._texts = {}

    def texts(self, name):
        """the column's fields as written"""
        key = name.upper()
        if key not in self._texts:
            upper = [n.upper() for n in self.names]
            if key not in upper:
                raise Unsupported("the data set has no variable " + name)
            j = upper.index(key)
            self._texts[key] = [r[j] if j < len(r) else "" for r in self._body]
        return self._texts[key]

    def is_numeric(self, name):
        self.column(name)
        return self._numeric[name.upper()]

    def column(self, name):
        key = name.upper()
        if key not in self.columns:
            texts = self.texts(name)
            numeric = key not in self._character and \
                all(t.strip() in MISSING_TEXTS or _number(t) is not None for t in texts)
            if numeric:
                col = [None if t.strip() in MISSING_TEXTS else Fraction(_number(t)) for t in texts]
            else:
                cut = getattr(self, "_length", {}).get(key)
                col = [None if t in ("",) else (t[:cut] if cut else t).rstrip() for t in texts]
            self.columns[key] = col
            self.__dict__.setdefault("_numeric", {})[key] = numeric
        return self.columns[key]


class View:
    """a data set as a step reads it through its data-set options: KEEP=,
    DROP=, RENAME=, FIRSTOBS= and OBS= (docs/language.md "Data sets")"""

    def __init__(self, ds, opts):
        self.ds = ds
        first = opts.get("FIRSTOBS", 1)
        last = min(opts.get("OBS", ds.nrows), ds.nrows)
        self.rows = list(range(first - 1, last))
        self.nrows = len(self.rows)
        rename = opts.get("RENAME", {})
        keep = {n.upper() for n in opts["KEEP"]} if "KEEP" in opts else None
        drop = {n.upper() for n in opts.get("DROP", [])}
        self.source = {}
        self.names = []
        for n in ds.names:
            if (keep is not None and n.upper() not in keep) or n.upper() in drop:
                continue
            new = rename.get(n.upper(), n)
            self.source[new.upper()] = n
            self.names.append(new)
        self._cols = {}

    def _src(self, name):
        try:
            return self.source[name.upper()]
        except KeyError:
            raise Unsupported("the data set has no variable " + name)

    def column(self, name):
        if name.upper() not in self._cols:
            col = self.ds.column(self._src(name))
            self._cols[name.upper()] = col if len(self.rows) == self.ds.nrows else [col[i] for i in self.rows]
        return self._cols[name.upper()]

    def texts(self, name):
        t = self.ds.texts(self._src(name))
        return t if len(self.rows) == self.ds.nrows else [t[i] for i in self.rows]

    def is_numeric(self, name):
        return self.ds.is_numeric(self._src(name))


def open_data(data_dir, name, opts=None):
    """the data set of a step's DATA= (with its data-set options)"""
    return View(DataSet(find_data_set(data_dir, name)), opts or {})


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
