"""The steps of a QUM program, as far as the oracle follows them.

The oracle reads the statements and options of docs/language.md that its
definitions cover; anything else (BY groups, NOMCAR, MISSING, DFADJ,
FULLER1, FULLER2, crossed DOMAIN effects, ...) is refused with Unsupported,
so that no cell is ever judged by a definition the oracle does not hold.
"""
import re


class Unsupported(Exception):
    """a program, data set or output the oracle does not follow"""


TOKEN = re.compile(r"""\s*(?:(?P<str>'[^']*'|"[^"]*")|(?P<num>[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)(?![A-Za-z_])|(?P<name>[A-Za-z_][A-Za-z0-9_]*:?)|(?P<sym>[=()/*;,-]))""")

STAT_KEYWORDS = {
    "NOBS", "NMISS", "SUMWGT", "MEAN", "STDERR", "VAR", "CV", "CLM", "LCLM", "UCLM", "SUM", "STD", "STDDEV",
    "VARSUM", "CVSUM", "CLSUM", "LCLSUM", "UCLSUM", "DEFF", "DF", "T", "PROBT", "PRT", "MIN", "MAX", "RANGE",
    "MEDIAN", "Q1", "Q3", "QUARTILES", "DECILES", "GEOMEAN", "GMSTDERR", "GMCLM", "LGMCLM", "UGMCLM", "ALLGEO",
    "RATIO", "NCLUSTER", "NCLU", "FRACTION", "FRAC", "TOTALPSU", "ALL",
}


def tokenize(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    toks, pos = [], 0
    while pos < len(text):
        if text[pos:].strip() == "":
            break
        m = TOKEN.match(text, pos)
        if not m:
            raise Unsupported("cannot read the program at: " + text[pos:pos + 40])
        kind = m.lastgroup
        toks.append((kind, m.group(kind)))
        pos = m.end()
    return toks


def split_statements(toks):
    stmts, cur = [], []
    for t in toks:
        if t == ("sym", ";"):
            stmts.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        raise Unsupported("a statement without its semicolon")
    return stmts


class Step:
    def __init__(self):
        self.data = None
        self.total = None          # number or data-set name
        self.rate = None
        self.alpha = None
        self.method = "TAYLOR"     # TAYLOR JK BRR BOOTSTRAP
        self.method_opts = {}      # upper-case option -> value (True for a flag)
        self.nonsymcl = False
        self.keywords = set()
        self.quantiles = []        # requested fractions as decimal texts
        self.var = []
        self.klass = []
        self.weight = None
        self.strata = []
        self.cluster = []
        self.domains = []          # [(variable, set of options)]
        self.ratios = []           # [(numerators, denominators)]
        self.poststrata = None     # (variables, kind, controls or data-set name)
        self.repweights = None     # (variables, options)
        self.text = ""

    def method_flag(self, name):
        return name in self.method_opts


def _value(toks, i):
    """the value after an = at toks[i]: a name, number, string or a
    parenthesised list (as a list of token texts)"""
    kind, text = toks[i]
    if (kind, text) == ("sym", "("):
        j = i + 1
        items = []
        depth = 1
        while j < len(toks):
            if toks[j] == ("sym", "("):
                depth += 1
            elif toks[j] == ("sym", ")"):
                depth -= 1
                if depth == 0:
                    break
            items.append(toks[j][1])
            j += 1
        return items, j + 1
    return text, i + 1


def _names(toks):
    out = []
    for kind, text in toks:
        if kind != "name":
            raise Unsupported("a variable list the oracle does not read: " + " ".join(t for _, t in toks))
        out.append(text)
    return out


def _expand_range(toks, data_names):
    """variable lists with x1-x5 ranges and prefix: lists"""
    out = []
    i = 0
    while i < len(toks):
        kind, text = toks[i]
        if kind != "name":
            raise Unsupported("a variable list the oracle does not read")
        if text.endswith(":"):
            pre = text[:-1].upper()
            out += [n for n in data_names if n.upper().startswith(pre)]
            i += 1
            continue
        if i + 2 < len(toks) and toks[i + 1] == ("sym", "-") and toks[i + 2][0] == "name":
            a, b = text, toks[i + 2][1]
            ma, mb = re.match(r"(.*?)(\d+)$", a), re.match(r"(.*?)(\d+)$", b)
            if not ma or not mb or ma.group(1).upper() != mb.group(1).upper():
                raise Unsupported("a variable range the oracle does not read")
            out += [ma.group(1) + str(k) for k in range(int(ma.group(2)), int(mb.group(2)) + 1)]
            i += 3
            continue
        out.append(text)
        i += 1
    return out


def _method(toks, i, step):
    kind, text = toks[i]
    name = text.upper()
    names = {"TAYLOR": "TAYLOR", "JK": "JK", "JACKKNIFE": "JK", "BRR": "BRR", "BOOTSTRAP": "BOOTSTRAP",
             "BOOT": "BOOTSTRAP"}
    if name not in names:
        raise Unsupported("VARMETHOD=" + text)
    step.method = names[name]
    i += 1
    if i < len(toks) and toks[i] == ("sym", "("):
        j = i + 1
        while toks[j] != ("sym", ")"):
            opt = toks[j][1].upper()
            if j + 1 < len(toks) and toks[j + 1] == ("sym", "="):
                val, j = _value(toks, j + 2)
                step.method_opts[opt] = val
            else:
                step.method_opts[opt] = True
                j += 1
        i = j + 1
    for opt in step.method_opts:
        if opt not in {"OUTWEIGHTS", "OUTJKCOEFS", "FAY", "REPS", "SEED", "MH", "NAIVEQVAR", "FULLER3", "CENTER",
                       "PRINTH"}:
            raise Unsupported("the method option " + opt)
    if step.method_opts.get("CENTER", "SAMPLE") not in ("SAMPLE", "sample", "REPS", "reps"):
        raise Unsupported("CENTER=" + str(step.method_opts["CENTER"]))
    return i


def parse_proc(toks, step):
    i = 2
    while i < len(toks):
        kind, text = toks[i]
        up = text.upper()
        if kind != "name":
            raise Unsupported("PROC option " + text)
        has_value = i + 1 < len(toks) and toks[i + 1] == ("sym", "=")
        if up == "DATA" and has_value:
            step.data, i = _value(toks, i + 2)
        elif up in ("TOTAL", "N") and has_value:
            step.total, i = _value(toks, i + 2)
        elif up in ("RATE", "R") and has_value:
            step.rate, i = _value(toks, i + 2)
        elif up == "ALPHA" and has_value:
            step.alpha, i = _value(toks, i + 2)
        elif up in ("VARMETHOD", "METHOD") and has_value:
            i = _method(toks, i + 2, step)
        elif up == "QUANTILE" and has_value:
            vals, i = _value(toks, i + 2)
            step.quantiles += [("Q", v) for v in (vals if isinstance(vals, list) else [vals])]
        elif up == "PERCENTILE" and has_value:
            vals, i = _value(toks, i + 2)
            step.quantiles += [("P", v) for v in (vals if isinstance(vals, list) else [vals])]
        elif up == "NONSYMCL":
            step.nonsymcl = True
            i += 1
        elif up in ("ORDER",) and has_value:
            _, i = _value(toks, i + 2)
        elif up == "NOPRINT":
            raise Unsupported("NOPRINT")
        elif up in STAT_KEYWORDS:
            step.keywords.add(up)
            i += 1
        else:
            raise Unsupported("PROC option " + text)


def parse_program(text, data_names_of):
    """[Step] of the program; data_names_of(data_name) gives the variable
    names of a data set (for variable lists)"""
    steps = []
    cur = None
    for st in split_statements(tokenize(text)):
        if not st:
            continue
        head = st[0][1].upper()
        if head == "OPTIONS" or head == "%PUT":
            continue
        if head == "%LET":
            raise Unsupported("macro variables")
        if head == "PROC":
            if len(st) < 2 or st[1][1].upper() != "ORVANTIS":
                raise Unsupported("a procedure other than ORVANTIS")
            cur = Step()
            steps.append(cur)
            parse_proc(st, cur)
            continue
        if cur is None:
            raise Unsupported("a statement outside a step: " + head)
        if head in ("RUN", "QUIT"):
            cur = None
            continue
        body = st[1:]
        names = data_names_of(cur.data)
        if head == "VAR":
            cur.var += _expand_range(body, names)
        elif head == "CLASS":
            cur.klass += _names(body)
        elif head == "WEIGHT":
            (cur.weight,) = _names(body)
        elif head == "STRATA":
            if ("sym", "/") in body:
                raise Unsupported("STRATA options")
            cur.strata = _names(body)
        elif head == "CLUSTER":
            cur.cluster = _names(body)
        elif head == "DOMAIN":
            parse_domain(body, cur)
        elif head == "RATIO":
            if body and body[0][0] == "str":
                body = body[1:]
            k = body.index(("sym", "/"))
            cur.ratios.append((_names(body[:k]), _names(body[k + 1:])))
        elif head == "POSTSTRATA":
            k = body.index(("sym", "/"))
            vars_ = _names(body[:k])
            opts = body[k + 1:]
            if len(opts) < 3 or opts[1] != ("sym", "="):
                raise Unsupported("POSTSTRATA options")
            kind = opts[0][1].upper()
            if kind not in ("POSTTOTAL",):
                raise Unsupported("POSTSTRATA " + kind)
            val, j = _value(opts, 2)
            if j != len(opts):
                raise Unsupported("POSTSTRATA options after " + kind)
            cur.poststrata = (vars_, kind, val)
        elif head == "REPWEIGHTS":
            if ("sym", "/") in body:
                k = body.index(("sym", "/"))
                vars_, opts = body[:k], body[k + 1:]
            else:
                vars_, opts = body, []
            o = {}
            j = 0
            while j < len(opts):
                name = opts[j][1].upper()
                if j + 1 < len(opts) and opts[j + 1] == ("sym", "="):
                    o[name], j = _value(opts, j + 2)
                else:
                    o[name] = True
                    j += 1
            for name in o:
                if name not in ("JKCOEFS", "REPCOEFS", "DF"):
                    raise Unsupported("REPWEIGHTS option " + name)
            cur.repweights = (_expand_range(vars_, names), o)
        else:
            raise Unsupported("the statement " + head)
    return steps


def parse_domain(body, step):
    if ("sym", "/") in body:
        k = body.index(("sym", "/"))
        effects, opts = body[:k], body[k + 1:]
    else:
        effects, opts = body, []
    o = set()
    for kind, text in opts:
        up = text.upper()
        if up not in ("COV", "DIFFMEANS", "CLDIFF"):
            raise Unsupported("DOMAIN option " + text)
        o.add(up)
    for kind, text in effects:
        if kind != "name":
            raise Unsupported("a DOMAIN effect the oracle does not read (crossings, level lists)")
        step.domains.append((text, o))
