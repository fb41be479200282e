"""A data set as a step reads it: its CSV file, its header names made valid
names (VALIDVARNAME=V7, docs/language.md "Data sets"), each column numeric
when every value is a number or a missing value, else character."""
import csv
import math
import os
import re
from fractions import Fraction

from exact import of_double
from program import Unsupported

MISSING_TEXTS = {"", ".", "._", "NA"} | {"." + c for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}


def valid_name(header, taken, mode="V7"):
    """a header's variable name under VALIDVARNAME= (docs "Data sets"): V7
    letters, digits and _ (a leading digit after a _), UPCASE the same in
    upper case, ANY as written; cut to 32 bytes and unique"""
    if mode == "ANY":
        name = header
    else:
        name = re.sub(r"[^A-Za-z0-9_]", "_", header)
        if not name or name[0].isdigit():
            name = "_" + name
        if mode == "UPCASE":
            name = name.upper()
    name = name.encode("utf-8")[:32].decode("utf-8", "ignore")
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


def DataSet(path, mode="V7"):
    """the data set of a file, read once while the file stays as it is;
    mode: VALIDVARNAME="""
    st = os.stat(path)
    key = (os.path.realpath(path), st.st_mtime_ns, st.st_size, mode)
    if key not in _read:
        _read[key] = _DataSet(path, mode)
    return _read[key]


class _DataSet:
    """columns by upper-case name, each read from the file when first asked
    for (only its own fields kept): a numeric one as its doubles (floats,
    None missing) and their exact values (Fractions, formed when asked
    for), a character one as texts (None missing)"""

    def __init__(self, path, mode="V7"):
        self.path = path
        side = (path[:-4] if path.lower().endswith(".csv") else path) + ".meta.json"
        self._character = set()
        self._length = {}
        self.formats = {}
        if os.path.exists(side):
            import json
            with open(side, encoding="utf-8-sig") as f:
                meta = json.load(f)
            variables = meta.get("variables", [])
            if isinstance(variables, dict):
                variables = [dict(v, name=k) for k, v in variables.items()]
            for v in variables:
                if v.get("type") == "character":
                    self._character.add(v["name"].upper())
                    if v.get("length"):
                        self._length[v["name"].upper()] = int(v["length"])
                if v.get("format"):
                    self.formats[v["name"].upper()] = parse_format(v["format"])
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if header is None:
                raise Unsupported("empty data set " + path)
            self.nrows = sum(1 for _ in reader)
        taken = set()
        self.names = [valid_name(h, taken, mode) for h in header]
        self._upper = [n.upper() for n in self.names]
        self.columns = {}
        self._texts = {}
        self._floats = {}
        self._numeric = {}

    def texts(self, name):
        """the column's fields as written"""
        key = name.upper()
        if key not in self._texts:
            if key not in self._upper:
                raise Unsupported("the data set has no variable " + name)
            j = self._upper.index(key)
            with open(self.path, newline="", encoding="utf-8-sig") as f:
                reader = csv.reader(f)
                next(reader)
                self._texts[key] = [r[j] if j < len(r) else "" for r in reader]
        return self._texts[key]

    def _read(self, name):
        key = name.upper()
        if key in self._numeric:
            return key
        texts = self.texts(name)
        numeric = key not in self._character
        floats = None
        if numeric:
            floats = []
            for t in texts:
                if t.strip() in MISSING_TEXTS:
                    floats.append(None)
                    continue
                x = _number(t)
                if x is None:
                    numeric = False
                    break
                floats.append(x)
        if numeric:
            self._floats[key] = floats
            if not any(t.strip() not in ("", ".", "NA") for t, x in zip(texts, floats) if x is None):
                del self._texts[key]  # no special missing value to tell: the texts are not needed again
        else:
            cut = self._length.get(key)
            self.columns[key] = [None if t in ("",) else (t[:cut] if cut else t).rstrip() for t in texts]
        self._numeric[key] = numeric
        return key

    def is_numeric(self, name):
        return self._numeric[self._read(name)]

    def floats(self, name):
        """a numeric column as the doubles it holds (None missing)"""
        return self._floats[self._read(name)]

    def format_of(self, name):
        return self.formats.get(name.upper())

    def column(self, name):
        """the column's values: Fractions (None missing) or texts"""
        key = self._read(name)
        if key not in self.columns:
            self.columns[key] = [None if x is None else of_double(x) for x in self._floats[key]]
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

    def floats(self, name):
        key = ("FLOATS", name.upper())
        if key not in self._cols:
            col = self.ds.floats(self._src(name))
            self._cols[key] = col if len(self.rows) == self.ds.nrows else [col[i] for i in self.rows]
        return self._cols[key]

    def is_numeric(self, name):
        return self.ds.is_numeric(self._src(name))

    def format_of(self, name):
        return self.ds.format_of(self._src(name))


def parse_format(text):
    """a sidecar's format (docs "The sidecar file"): ("BEST", w), ("FIXED", w,
    d), ("CHAR", w)"""
    t = text.strip().upper()
    m = re.match(r"^BEST(\d+)\.$", t)
    if m:
        return ("BEST", int(m.group(1)))
    m = re.match(r"^(\d+)\.(\d*)$", t)
    if m:
        return ("FIXED", int(m.group(1)), int(m.group(2) or 0))
    m = re.match(r"^\$(?:CHAR)?(\d+)\.$", t)
    if m:
        return ("CHAR", int(m.group(1)))
    raise Unsupported("the format " + text)


def formatted(fmt, x):
    """the text of a value under a format, without its leading blanks: w.d
    rounds to d decimals; BESTw. the most digits that fit in w; $w. the
    first w characters"""
    kind = fmt[0]
    if kind == "CHAR":
        return x[:fmt[1]].rstrip()
    v = float(x)
    if kind == "FIXED":
        return "%.*f" % (fmt[2], v)
    w = fmt[1]
    if v == int(v) and len("%d" % v) <= w:
        return "%d" % v
    for k in range(w, 0, -1):
        t = "%.*g" % (k, v)
        if "e" in t:
            m, e = t.split("e")
            t = m + "E" + str(int(e))
        if len(t) <= w:
            return t
    return "*" * w


def open_data(data_dir, name, opts=None):
    """the data set of a step's DATA= (with its data-set options)"""
    opts = opts or {}
    return View(DataSet(find_data_set(data_dir, name), opts.get("VALIDVARNAME", "V7")), opts)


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
