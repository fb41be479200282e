#!/usr/bin/env python3
"""Writes a synthetic stratified cluster sample as CSV: N rows, H strata, C clusters (nested in strata, in data
order), weights, four continuous variables (y3 with about 2% missing, y4 0/1) and one categorical (cat, four
levels A to D). Deterministic: the same rows for the same arguments, on which bench/README's figures rest.

    gen_design.py N H C OUT.csv      (10,000,000 rows, 1,000 strata, 20,000 clusters: about 500 MB, 30 s)
"""
import random, sys
n = int(sys.argv[1]); H = int(sys.argv[2]); C = int(sys.argv[3]); out = sys.argv[4]
rng = random.Random(12345)
per_stratum = C // H
with open(out, "w") as f:
    f.write("stratum,psu,w,y1,y2,y3,y4,cat\n")
    for i in range(n):
        c = i * C // n              # clusters in data order, nested in strata
        h = c // per_stratum
        w = 50.0 + (c % 37) * 3.25
        y1 = 100 + h * 0.01 + rng.gauss(0, 15)
        y2 = rng.random() * 1000
        y3 = "" if rng.random() < 0.02 else f"{rng.gauss(5, 2):.6f}"
        y4 = 1 if rng.random() < 0.3 else 0
        cat = "ABCD"[rng.randrange(4)]
        f.write(f"{h+1},{c+1},{w},{y1:.6f},{y2:.6f},{y3},{y4},{cat}\n")
