"""The steps of a QUM program, as far as the oracle follows them.

The oracle reads the statements and options of docs/language.md; what it
does not follow (README.md of this folder lists it) is refused with
Unsupported, so that no cell is ever judged by a definition the oracle does
not hold.
"""
import re


# VALIDVARNAME= of the OPTIONS statements read so far (V7, UPCASE or ANY)
VALIDVARNAME = ["V7"]


class Unsupported(Exception):
    """a program, data set or output the oracle does not follow"""


TOKEN = re.compile(r"""\s*(?:(?P<lit>'[^']*'[nN]|"[^"]*"[nN])(?![A-Za-z0-9_])|(?P<str>'[^']*'|"[^"]*")|(?P<num>[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)(?![A-Za-z_])|(?P<name>[A-Za-z_][A-Za-z0-9_]*:?)|(?P<sym>[=()/*;,-]))""")
# options that change only how a step is shown or logged, never a number
IGNORED_PROC_OPTIONS = {"DEBUGBRR", "DEBUGPQ", "DEBUGZQPS", "DIRECTRATIO"}

STAT_KEYWORDS = {
    "NOBS", "NMISS", "SUMWGT", "MEAN", "STDERR", "VAR", "CV", "CLM", "LCLM", "UCLM", "SUM", "STD", "STDDEV",
    "VARSUM", "CVSUM", "CLSUM", "LCLSUM", "UCLSUM", "DEFF", "DF", "T", "PROBT", "PRT", "MIN", "MAX", "RANGE",
    "MEDIAN", "Q1", "Q3", "QUARTILES", "DECILES", "GEOMEAN", "GMSTDERR", "GMCLM", "LGMCLM", "UGMCLM", "ALLGEO",
    "RATIO", "NCLUSTER", "NCLU", "FRACTION", "FRAC", "TOTALPSU", "ALL",
}
ORDER_NAMES = {"DATA": "DATA", "FORMATTED": "FORMATTED", "FORMATED": "FORMATTED", "EXTERNAL": "FORMATTED",
               "FMT": "FORMATTED", "INTERNAL": "INTERNAL", "RAW": "INTERNAL", "UNFORMATTED": "INTERNAL",
               "UNFMT": "INTERNAL"}
METHOD_OPTIONS = {"OUTWEIGHTS", "OUTJKCOEFS", "FAY", "REPS", "SEED", "MH", "NAIVEQVAR", "FULLER1", "FULLER2",
                  "FULLER3", "CENTER", "PRINTH", "DFADJ", "HADAMARD", "NEGATIVE"}


MACRO_REF = re.compile(r"&([A-Za-z_][A-Za-z0-9_]*)\.?")


def _statements_text(text):
    """the statements of a program as texts: comments dropped (/* */, and a
    statement that starts with *), %LET statements taken and the macro
    references of the later statements replaced (not inside single quotes)"""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    out, cur, quote = [], [], None
    for ch in text:
        if quote:
            cur.append(ch)
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
            cur.append(ch)
        elif ch == ";":
            out.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        raise Unsupported("a statement without its semicolon")
    macros = {}
    kept = []
    for st in out:
        st = _replace_macros(st, macros)
        head = st.strip()
        if head.startswith("*") or head[:4].upper() == "%PUT":
            continue
        m = re.match(r"\s*%let\s+([A-Za-z_][A-Za-z0-9_]*)\s*=(.*)$", st, flags=re.S | re.I)
        if m:
            macros[m.group(1).upper()] = m.group(2).strip()
            continue
        kept.append(st)
    return kept


def _replace_macros(st, macros):
    parts = re.split(r"('[^']*')", st)
    for k in range(0, len(parts), 2):
        parts[k] = MACRO_REF.sub(lambda m: macros.get(m.group(1).upper(), m.group(0)), parts[k])
    return "".join(parts)


def tokenize(text):
    toks, pos = [], 0
    while pos < len(text):
        if text[pos:].strip() == "":
            break
        m = TOKEN.match(text, pos)
        if not m:
            raise Unsupported("cannot read the program at: " + text[pos:pos + 40])
        kind = m.lastgroup
        if kind == "lit":  # a name literal: the name as written
            toks.append(("name", m.group(kind)[1:-2]))
        else:
            toks.append((kind, m.group(kind)))
        pos = m.end()
    return toks


def split_statements(text):
    return [tokenize(st) for st in _statements_text(text)]


class Step:
    def __init__(self):
        self.data = None
        self.data_opts = {}        # KEEP DROP RENAME FIRSTOBS OBS of DATA=
        self.total = None          # number or data-set name
        self.rate = None
        self.alpha = None
        self.method = "TAYLOR"     # TAYLOR JK BRR BOOTSTRAP
        self.method_opts = {}      # upper-case option -> value (True for a flag)
        self.nonsymcl = False
        self.missing = False       # MISSING: missing levels of categorical variables form a level
        self.nomcar = False
        self.noprint = False
        self.zelk = False          # ZELK: F(Q) and its variance beside each quantile
        self.unusedreps = False    # UNUSEDREPS: the replicates a ratio lacks
        self.stacking = False      # STACKING: the stacked layout of the Statistics, Domain and strata tables
        self.nosparse = False      # NOSPARSE: rows without observations left out
        self.order = "INTERNAL"    # ORDER=: the order of the levels of categorical variables
        self.keywords = []         # statistic keywords in the order written
        self.quantiles = []        # requested fractions as decimal texts
        self.var = []
        self.klass = []
        self.weight = None
        self.strata = []
        self.strata_list = False   # STRATA / LIST
        self.cluster = []
        self.by = []               # BY variables
        self.by_descending = []    # per BY variable: DESCENDING before it
        self.notsorted = False
        self.domains = []          # [(effect: tuple of variables, set of options, None or a level list or None a variable)]
        self.ratios = []           # [(numerators, denominators, (lower, upper) bounds)]
        self.poststrata = None     # (variables, kind, controls or data-set name, options)
        self.repweights = None     # (variables, options)
        self.options = set()       # other PROC options given (VARHEADER=, ...)
        self.text = ""

    def method_flag(self, name):
        return name in self.method_opts

    def quantile_way(self):
        """how replicate quantiles are formed: NAIVEQVAR, FULLER3, FULLER2 or
        FULLER1 (docs: given together NAIVEQVAR wins, FULLER3 over FULLER2 and
        FULLER2 over FULLER1; FULLER3 the default)"""
        for way in ("NAIVEQVAR", "FULLER3", "FULLER2", "FULLER1"):
            if way in self.method_opts:
                return way
        return "FULLER3"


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
    """variable lists with x1-x5 ranges, a--d, prefix: lists, _ALL_"""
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
        if text.upper() == "_ALL_":
            out += list(data_names)
            i += 1
            continue
        if i + 3 < len(toks) and toks[i + 1] == ("sym", "-") and toks[i + 2] == ("sym", "-") \
                and toks[i + 3][0] == "name":
            upper = [n.upper() for n in data_names]
            a, b = upper.index(text.upper()), upper.index(toks[i + 3][1].upper())
            out += data_names[a:b + 1]
            i += 4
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
        if opt not in METHOD_OPTIONS:
            raise Unsupported("the method option " + opt)
    if str(step.method_opts.get("CENTER", "SAMPLE")).upper() not in ("SAMPLE", "REPS"):
        raise Unsupported("CENTER=" + str(step.method_opts["CENTER"]))
    return i


def _data_options(toks, i, step):
    """KEEP= DROP= RENAME=(old=new ...) FIRSTOBS= OBS= in parentheses after
    DATA=name, from toks[i] = "(" """
    j = i + 1
    while toks[j] != ("sym", ")"):
        opt = toks[j][1].upper()
        if toks[j + 1] != ("sym", "="):
            raise Unsupported("the data-set option " + opt)
        if opt in ("KEEP", "DROP"):
            k = j + 2
            names = []
            while toks[k][0] == "name" and not (k + 1 < len(toks) and toks[k + 1] == ("sym", "=")):
                names.append(toks[k][1])
                k += 1
            step.data_opts[opt] = names
            j = k
        elif opt == "RENAME":
            items, j = _value(toks, j + 2)
            pairs = {}
            for a in range(0, len(items), 3):
                if items[a + 1] != "=":
                    raise Unsupported("RENAME= of another form")
                pairs[items[a].upper()] = items[a + 2]
            step.data_opts[opt] = pairs
        elif opt in ("FIRSTOBS", "OBS"):
            step.data_opts[opt] = int(toks[j + 2][1])
            j += 3
        else:
            raise Unsupported("the data-set option " + opt)
    return j + 1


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
            if i < len(toks) and toks[i] == ("sym", "("):
                i = _data_options(toks, i, step)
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
        elif up == "ORDER" and has_value:
            val, i = _value(toks, i + 2)
            step.order = ORDER_NAMES.get(str(val).upper())
            if step.order is None:
                raise Unsupported("ORDER=" + str(val))
        elif up == "VARHEADER" and has_value:
            val, i = _value(toks, i + 2)
            step.options.add(up + "=" + str(val).upper())
        elif up == "PLOTS":
            # graphs only, which a run with --json alone does not make
            i += 1
            if i < len(toks) and toks[i] == ("sym", "("):
                _, i = _value(toks, i)
            if i < len(toks) and toks[i] == ("sym", "="):
                _, i = _value(toks, i + 1)
        elif up == "NONSYMCL":
            step.nonsymcl = True
            i += 1
        elif up == "MISSING":
            step.missing = True
            i += 1
        elif up == "NOMCAR":
            step.nomcar = True
            i += 1
        elif up == "NOPRINT":
            step.noprint = True
            i += 1
        elif up in ("ZELK", "UNUSEDREPS", "STACKING", "NOSPARSE"):
            setattr(step, up.lower(), True)
            i += 1
        elif up in IGNORED_PROC_OPTIONS:
            i += 1
        elif up in STAT_KEYWORDS:
            if up not in step.keywords:
                step.keywords.append(up)
            i += 1
        else:
            raise Unsupported("PROC option " + text)


def parse_program(text, data_names_of):
    """[Step] of the program; data_names_of(step) gives the variable names of
    the step's data set (for variable lists)"""
    VALIDVARNAME[0] = "V7"
    steps = []
    cur = None
    for st in split_statements(text):
        if not st:
            continue
        head = st[0][1].upper()
        if head == "OPTIONS":
            # graphs add hidden tables of their numbers (phantoms.py); names
            # are read as VALIDVARNAME= says
            for k, t in enumerate(st[1:]):
                if t[1].upper() == "VALIDVARNAME" and k + 3 <= len(st) - 1:
                    VALIDVARNAME[0] = st[k + 3][1].upper()
            continue
        if head == "PROC":
            if len(st) < 2 or st[1][1].upper() != "ORVANTIS":
                raise Unsupported("a procedure other than ORVANTIS")
            cur = Step()
            steps.append(cur)
            parse_proc(st, cur)
            if VALIDVARNAME[0] != "V7":
                cur.data_opts["VALIDVARNAME"] = VALIDVARNAME[0]
            continue
        if cur is None:
            raise Unsupported("a statement outside a step: " + head)
        if head in ("RUN", "QUIT"):
            cur = None
            continue
        body = st[1:]
        names = data_names_of(cur)
        if head == "VAR":
            cur.var += _expand_range(body, names)
        elif head == "CLASS":
            cur.klass += _expand_range(body, names)
        elif head == "WEIGHT":
            (cur.weight,) = _names(body)
        elif head == "STRATA":
            if ("sym", "/") in body:
                k = body.index(("sym", "/"))
                opts = {t[1].upper() for t in body[k + 1:]}
                if not opts <= {"LIST", "NOCOLLAPSE"}:
                    raise Unsupported("STRATA options " + " ".join(opts))
                cur.strata_list = "LIST" in opts
                body = body[:k]
            cur.strata = _names(body)
        elif head == "CLUSTER":
            cur.cluster = _names(body)
        elif head == "BY":
            desc = False
            for n in _names(body):
                if n.upper() == "NOTSORTED":
                    cur.notsorted = True
                elif n.upper() == "DESCENDING":
                    desc = True
                else:
                    cur.by.append(n)
                    cur.by_descending.append(desc)
                    desc = False
        elif head == "DOMAIN":
            parse_domain(body, cur)
        elif head == "RATIO":
            parse_ratio(body, cur)
        elif head == "POSTSTRATA":
            parse_poststrata(body, cur)
        elif head == "REPWEIGHTS":
            if ("sym", "/") in body:
                k = body.index(("sym", "/"))
                vars_, opts = body[:k], body[k + 1:]
            else:
                vars_, opts = body, []
            cur.repweights = (_expand_range(vars_, names), _options(opts, ("JKCOEFS", "REPCOEFS", "DF", "NEGATIVE"),
                                                                     "REPWEIGHTS"))
        elif head in ("ESTIMATE", "DIFFESTS"):
            continue  # read, and no output (docs)
        else:
            raise Unsupported("the statement " + head)
    return steps


def _options(opts, allowed, what):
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
        if name not in allowed:
            raise Unsupported("%s option %s" % (what, name))
    return o


def parse_poststrata(body, step):
    k = body.index(("sym", "/"))
    vars_ = _names(body[:k])
    o = _options(body[k + 1:], ("POSTTOTAL", "POSTPCT", "OUT", "NOADJQ"), "POSTSTRATA")
    kinds = [x for x in ("POSTTOTAL", "POSTPCT") if x in o]
    if len(kinds) != 1:
        raise Unsupported("POSTSTRATA without one of POSTTOTAL= and POSTPCT=")
    step.poststrata = (vars_, kinds[0], o[kinds[0]], o)


def parse_ratio(body, step):
    if body and body[0][0] == "str":
        body = body[1:]
    bounds = (None, None)
    if body and body[-1] == ("sym", ")") and ("sym", "(") in body:
        k = body.index(("sym", "("))
        o = _options(body[k + 1:-1], ("LOWERCLBOUND", "UPPERCLBOUND", "LOWER", "UPPER"), "RATIO")
        lo = o.get("LOWERCLBOUND", o.get("LOWER"))
        hi = o.get("UPPERCLBOUND", o.get("UPPER"))
        bounds = (None if lo is None else float(lo), None if hi is None else float(hi))
        if bounds[0] is not None and bounds[1] is not None and not bounds[0] < bounds[1]:
            bounds = (None, None)  # a WARNING, and the bounds are dropped (docs)
        body = body[:k]
    k = body.index(("sym", "/"))
    step.ratios.append((_names(body[:k]), _names(body[k + 1:]), bounds))


def parse_domain(body, step):
    if ("sym", "/") in body:
        k = body.index(("sym", "/"))
        effects, opts = body[:k], body[k + 1:]
    else:
        effects, opts = body, []
    o = set()
    j = 0
    names = {"DFADJ": "DFADJ", "ADJDF": "DFADJ", "COV": "COV", "DIFFMEANS": "DIFFMEANS", "DIFF": "DIFFMEANS",
             "CLDIFF": "CLDIFF", "LOWER": "LOWER", "UPPER": "UPPER"}
    while j < len(opts):
        up = opts[j][1].upper()
        if j + 1 < len(opts) and opts[j + 1] == ("sym", "="):
            val, j = _value(opts, j + 2)
            if names.get(up) == "DIFFMEANS" and str(val).upper() == "ALL":
                o.add("DIFFMEANS")
                continue
            if up in ("ADJ", "ADJUST", "ADJUSTMENT") and str(val).upper() in ("BON", "BONFERRONI"):
                o.add("BON")
                continue
            raise Unsupported("DOMAIN option %s=%s" % (up, val))
        if up not in names:
            raise Unsupported("DOMAIN option " + up)
        o.add(names[up])
        j += 1
    # LOWER, UPPER, CLDIFF and ADJUST=BON each imply DIFFMEANS; CLDIFF drops
    # LOWER and UPPER (with a WARNING)
    if o & {"CLDIFF", "LOWER", "UPPER", "BON"}:
        o.add("DIFFMEANS")
    if "CLDIFF" in o:
        o -= {"LOWER", "UPPER"}
    j = 0
    while j < len(effects):
        kind, text = effects[j]
        if kind != "name":
            raise Unsupported("a DOMAIN effect the oracle does not read")
        # each variable of the effect may have its level list: the effect's
        # levels are those whose value of every listed variable is listed
        effect, levels = [text], []
        j += 1
        while True:
            listed = None
            if j < len(effects) and effects[j] == ("sym", "("):
                listed, j = _value(effects, j)
                listed = [x.strip("'\"") for x in listed if x != ","]
            levels.append(listed)
            if not (j + 1 < len(effects) and effects[j] == ("sym", "*")):
                break
            effect.append(effects[j + 1][1])
            j += 2
        listed = tuple(levels) if any(x is not None for x in levels) else None
        same = [d for d in step.domains if [v.upper() for v in d[0]] == [v.upper() for v in effect]]
        if same and (listed is not None or any(d[2] is not None for d in same)):
            raise Unsupported("an effect with a level list written twice")
        step.domains.append((tuple(effect), o, listed))
