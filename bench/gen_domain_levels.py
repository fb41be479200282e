#!/usr/bin/env python3
"""Writes a stratified cluster sample whose DOMAIN levels meet a chosen number of clusters, for the memory of the
DOMAIN levels: N rows in C clusters of N/C rows each (psu, in cluster order), the clusters nested in H strata (st),
a weight w, a DOMAIN variable d of LEVELS levels of N/LEVELS rows each, and y1 to yV (uniform from 1 to 10), with
a fixed seed; with K, a character variable code of K levels (a row's place in its level modulo K).  It prints
on standard error the pairs of a level and a cluster, and of a level and a stratum, that hold rows.

    gen_domain_levels.py N C H LEVELS SPREAD V OUT.csv [K]

SPREAD k > 0: each level's rows lie in k clusters, N/LEVELS/k rows in each (a block of k clusters holds whole
levels; k = 1: a level's rows are consecutive rows of one cluster); SPREAD 0: each row's level drawn at random, so
that a level meets about as many clusters as it has rows where the clusters are small.

    200000 2000 200 10000 1 10: 10,000 levels of 20 rows, each in one of 2,000 clusters
    200000 2000 200 10000 20 10: the same levels, each in 20 clusters
    200000 40000 40 2000 0 10: 40,000 clusters of 5 rows, 2,000 levels drawn at random
    300000 1000 1000 300 1000 10: 300 levels, each in all of 1,000 strata (of one cluster each)
    250000 500 50 500 1 0 OUT 500: a character variable of 500 levels within each of 500 DOMAIN levels
"""
import random
import sys

N, C, H, L, k, V = (int(a) for a in sys.argv[1:7])
out = sys.argv[7]
K = int(sys.argv[8]) if len(sys.argv) > 8 else 0
R, m = N // C, N // L
if N % C or N % L or (k and (m % k or (k * R) % m or C % k)):
    sys.exit("gen_domain_levels.py: the rows must divide into clusters and levels, a level's rows among its clusters")
rng = random.Random(78)
clusters, strata = set(), set()
with open(out, "w") as f:
    f.write("st,psu,w,d" + "".join(f",y{j}" for j in range(1, V + 1)) + (",code" if K else "") + "\n")
    for c in range(C):
        h = c * H // C
        w = 20.0 + (c % 13) * 1.5
        for r in range(R):
            if k:
                block, j = divmod(c, k)
                level = block * (k * R // m) + (r * k + j) // m
            else:
                level = rng.randrange(L)
            clusters.add((level, c))
            strata.add((level, h))
            ys = "".join(f",{rng.uniform(1, 10):.3f}" for _ in range(V))
            code = f",c{(r % m) % K + 1}" if K else ""
            f.write(f"{h + 1},{c + 1},{w},{level + 1}{ys}{code}\n")
print(f"levels {L} level-clusters {len(clusters)} level-strata {len(strata)}", file=sys.stderr)
