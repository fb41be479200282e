#!/usr/bin/env python3
"""Writes G BY groups of R rows and V analysis variables, for the observation store's cost per variable and per
BY group: g (the group, 1 to G), w (a weight from 1 to 2), d (a DOMAIN variable: a and b in turn), ps (two
post-strata in turn) and y1 to yV (positive, uniform from 1 to 10), with a fixed seed.

    gen_store_widths.py G R V OUT.csv      (1 6 100: the six rows of 100 variables; 5000 2 1: 5,000 groups)
"""
import random
import sys

G, R, V, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(71)
with open(out, "w") as f:
    f.write("g,w,d,ps," + ",".join(f"y{k}" for k in range(1, V + 1)) + "\n")
    for g in range(1, G + 1):
        for i in range(R):
            ys = ",".join(f"{rng.uniform(1, 10):.3f}" for _ in range(V))
            f.write(f"{g},{1 + rng.random():.4f},{'ab'[i % 2]},{i % 2 + 1},{ys}\n")
