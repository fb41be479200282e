#!/usr/bin/env python3
"""Copies a design written by gen_design.py (stratum,psu,w,...) and appends R supplied replicate weights rw1..rwR
of a grouped delete-one-group jackknife: the PSUs fall into R groups (PSU number modulo R); replicate k gives the
rows of group k the weight 0 and every other row w * R / (R - 1), to two decimals (their coefficient is
(R - 1) / R).

    gen_repweights.py DESIGN.csv OUT.csv [R]      (R: 80 by default)
"""
import sys

src, out = sys.argv[1], sys.argv[2]
R = int(sys.argv[3]) if len(sys.argv) > 3 else 80
suffix = {}  # (psu, weight text) -> the row's replicate-weight columns; the same for every row of a PSU
with open(src) as f, open(out, "w") as g:
    header = f.readline().rstrip("\n")
    names = header.split(",")
    if names[:3] != ["stratum", "psu", "w"]:
        sys.exit("gen_repweights.py: expected the columns stratum,psu,w first, as gen_design.py writes them")
    g.write(header + "".join(f",rw{k}" for k in range(1, R + 1)) + "\n")
    for line in f:
        line = line.rstrip("\n")
        _, psu, w, _ = line.split(",", 3)
        key = (psu, w)
        s = suffix.get(key)
        if s is None:
            group = int(psu) % R
            scaled = f"{float(w) * R / (R - 1):.2f}"
            s = "".join(",0" if k == group else "," + scaled for k in range(R))
            suffix[key] = s
        g.write(line + s + "\n")
