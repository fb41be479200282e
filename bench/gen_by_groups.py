#!/usr/bin/env python3
"""Writes a data set of G BY groups of R rows each, sorted by the group: g (the group, 1 to G), w (a weight from 1
to 2) and y (a normal variable), with a fixed seed.  The cost of the reports per BY group is timed on it.

    gen_by_groups.py G OUT.csv [R]      (R: 2 by default)
"""
import random
import sys

G, out = int(sys.argv[1]), sys.argv[2]
R = int(sys.argv[3]) if len(sys.argv) > 3 else 2
rng = random.Random(11)
with open(out, "w") as f:
    f.write("g,w,y\n")
    for g in range(1, G + 1):
        f.write("".join(f"{g},{1 + rng.random():.4f},{rng.gauss(10, 3):.5f}\n" for _ in range(R)))
