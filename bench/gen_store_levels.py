#!/usr/bin/env python3
"""Writes a stratified cluster sample for the observation store's DOMAIN levels: N rows, ROWS rows a PSU and
PSUS PSUs a stratum (st, psu; 100 and 10 unless given), a weight w, a positive y (lognormal, about 2% missing),
four post-strata ps (1 to 4) and a DOMAIN variable L of the given number of levels, each row's level drawn at
random, so that a level lies in a few strata and PSUs and is absent from the rest.  Deterministic: the same rows
for the same arguments.

    gen_store_levels.py N LEVELS OUT.csv [ROWS PSUS]
      200,000 rows and 2,000 or 20,000 levels: about 8 MB
      100,000 rows, 2,000 levels, 5 rows a PSU, 500 PSUs a stratum: a business survey's shape (20,000
      enterprises as PSUs in 40 strata, 2,000 industry x region levels); 210,000 rows: 42,000 enterprises

The post-strata's totals for POSTTOTAL=: the weights' sums by ps, printed on standard error.
"""
import random, sys
n = int(sys.argv[1]); levels = int(sys.argv[2]); out = sys.argv[3]
per_psu = int(sys.argv[4]) if len(sys.argv) > 4 else 100
per_stratum = int(sys.argv[5]) if len(sys.argv) > 5 else 10
rng = random.Random(2026)
totals = [0.0] * 4
with open(out, "w") as f:
    f.write("st,psu,w,y,ps,L\n")
    for i in range(n):
        c = i // per_psu
        h = c // per_stratum
        w = 20.0 + (c % 13) * 1.5
        y = "" if rng.random() < 0.02 else f"{rng.lognormvariate(3, 0.5):.6f}"
        ps = rng.randrange(4)
        totals[ps] += w
        f.write(f"{h + 1},{c + 1},{w},{y},{ps + 1},{rng.randrange(levels) + 1}\n")
print(" ".join(f"{t:.0f}" for t in totals), file=sys.stderr)
