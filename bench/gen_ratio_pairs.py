#!/usr/bin/env python3
"""Writes a data set for many RATIO pairs: stratum, psu (PSUS clusters in each of H strata, the rows dealt to them in
turn), w (a weight from 1 to 5), d (a DOMAIN variable of LEVELS levels), x1 to xV (values from 1 to 100) and rw1 to
rw8 (replicate weights: w times 0.5 to 1.5), with a fixed seed.

    gen_ratio_pairs.py ROWS V OUT.csv [H PSUS LEVELS]      (default: 3 strata of 2 PSUs, 2 levels)
"""
import random
import sys

rows, V, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
H, P, L = (int(a) for a in sys.argv[4:7]) if len(sys.argv) > 6 else (3, 2, 2)
rng = random.Random(5)
with open(out, "w") as f:
    f.write(",".join(["stratum", "psu", "w", "d"] + [f"x{i + 1}" for i in range(V)] + [f"rw{i + 1}" for i in range(8)])
            + "\n")
    for r in range(rows):
        h, p = r % H, (r // H) % P
        w = rng.uniform(1, 5)
        values = [str(h + 1), str(h * P + p + 1), f"{w:.3f}", f"L{rng.randrange(L)}"]
        values += [f"{rng.uniform(1, 100):.4f}" for _ in range(V)]
        values += [f"{w * rng.uniform(0.5, 1.5):.3f}" for _ in range(8)]
        f.write(",".join(values) + "\n")
