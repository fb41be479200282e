#!/usr/bin/env bash
# Whole-process figures of a Taylor step on the synthetic design, next to the
# time of merely reading the same file with the same threads (see README).
#
#   bench/run.sh [ROWS ...]          default: 1000000 10000000
#   bench/run.sh --costs             the cases whose cost once grew faster than the work
#   bench/run.sh --domain [ROWS]     means of y1 y2 by DOMAIN cat beside the same step without the DOMAIN
#                                    statement (default 1000000 rows; QUM_BENCH_REPEAT pairs, default 5: the
#                                    medians, the largest peaks and the median of the ratios)
#   bench/run.sh --ratios [ROWS]     ratios within DOMAIN levels beside the same steps without RATIO
#   bench/run.sh --ratio-pairs       many RATIO pairs: 100 to 10,000 on 30 rows, every method, pairs per cluster,
#                                    1,000, 1,300 and 2,500 pairs over 300 clusters near MEMSIZE (QUM_BENCH_REPEAT runs
#                                    each, default 1: the median time, the largest peak, whether the step ended
#                                    with an ERROR; QUM_BENCH_BEFORE=path of another qum: its runs in turn)
#   bench/run.sh --ratio-pair-threads
#                                    2,500 RATIO pairs on 300,000 rows of 10 and of 60 PSUs without threads
#                                    and on 1, 8 and 16 (QUM_BENCH_REPEAT runs each, default 3, and
#                                    QUM_BENCH_BEFORE's in turn: as --ratio-pairs)
#   bench/run.sh --domain-quantiles [ROWS ...]
#                                    MEAN MEDIAN within a DOMAIN of a level per four rows, with strata
#                                    (one per 40 rows) of 2 to 4 PSUs, beside the same step without
#                                    MEDIAN (default 40000 160000 320000 rows; QUM_BENCH_REPEAT pairs,
#                                    default 3: the median times, the largest peaks, the median ratio)
#   bench/run.sh --replication [ROWS] the replication methods beside the Taylor step (default 1000000 rows;
#                                    QUM_BENCH_REPEAT runs of each, default 3: the median time, the largest peak),
#                                    and the median of y1 under BRR and the jackknife beside the Taylor median
#   bench/run.sh --main              the main workloads of bench/README (1 million rows; QUM_BENCH_REPEAT runs
#                                    of each, default 11: the median and the fastest time, the largest peak)
#   bench/run.sh --store-levels      the observation store's DOMAIN levels (bench/gen_store_levels.py: 100 rows
#                                    a PSU): GEOMEAN in 2,000 levels of 100,000 rows with the rows held and with
#                                    MEMSIZE=16777216 (in utility files), in 200 levels of 2 and 4 million rows,
#                                    MEDIAN with POSTSTRATA in 2,000 levels of 100,000 rows held and at 16 MiB,
#                                    MEDIAN NOMCAR in 20,000 levels of 200,000 rows at 16 MiB; a business
#                                    survey's shape (5 rows a PSU, 20,000 and 42,000 PSUs in 40 strata, 2,000
#                                    levels): MEAN, GEOMEAN and MEAN with POSTSTRATA at 64 MiB (rows held),
#                                    GEOMEAN and POSTSTRATA at 16 MiB (in utility files)
#                                    (QUM_BENCH_REPEAT runs of each, default 3: the fastest time, the largest
#                                    peak; QUM_BENCH_BEFORE=path of another qum: its times beside)
#   bench/run.sh --store-widths      the cost per variable and per BY group of the observation store and of the
#                                    values kept for quantiles (bench/gen_store_widths.py): each step that uses
#                                    them on 6 rows of 100 variables and of 10,000 (MEDIAN under the default
#                                    MEMSIZE and past MEMSIZE too), and on 5,000 BY groups of 2 rows, beside MEAN
#                                    (QUM_BENCH_REPEAT runs of each, default 3: the median time, the largest
#                                    peak; QUM_BENCH_BEFORE=path of another qum: its runs beside)
#   bench/run.sh --domain-levels     the memory of DOMAIN levels (bench/gen_domain_levels.py): 10,000 levels of
#                                    20 rows in 2,000 clusters (each in one cluster, and in 20), 2,000 levels
#                                    drawn at random over 40,000 clusters of 5 rows, 300 levels in all of 1,000
#                                    strata without CLUSTER, a character VAR of 500 levels within 500 levels,
#                                    500,000 levels of 2 rows, and DOMAIN COV without and with CLUSTER: each
#                                    beside the same step without the DOMAIN statement (or without COV), on 8
#                                    threads and on one (the largest peak of QUM_BENCH_REPEAT runs, default 3),
#                                    with the difference per level and per further pair of a level and a
#                                    cluster (without CLUSTER: a stratum), or per level, variable and unit
#   bench/run.sh --sidecar           MEAN of a data set of 3 rows whose sidecar holds a member that the reader
#                                    does not use (an array of 10,000,000 zeros, 20 MB), beside the same data
#                                    set with a sidecar of its declarations only (QUM_BENCH_REPEAT runs of each,
#                                    default 3: the median time, the largest peak; QUM_BENCH_BEFORE's beside)
#   bench/run.sh --by-groups [GROUPS ...] a step of GROUPS BY groups of two rows (default 80000) with its listing
#                                    alone, with --json and with --html, and the reports' time as a multiple of the
#                                    listing's (QUM_BENCH_REPEAT runs of each, default 3: the median, the largest peak)
#
# Environment: QUM_BENCH_DATA (folder of the generated data; default
# build/bench-data, which git ignores), QUM_BENCH_THREADS (default "8 2 1"),
# QUM_BENCH_QUANTILES=0 (without the quantile steps), QUM_GEN_DESIGN (the
# generator; default bench/gen_design.py).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
install_packages
configure_and_build --target qum dorvquil bench_read_only
QUM="$BUILD_DIR/bin/qum"
READ="$BUILD_DIR/bin/bench_read_only"
GEN="${QUM_GEN_DESIGN:-$ROOT/bench/gen_design.py}"
DATA="${QUM_BENCH_DATA:-$ROOT/build/bench-data}"
THREADS="${QUM_BENCH_THREADS:-8 2 1}"
mkdir -p "$DATA"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

# Runs a command under /usr/bin/time; prints "SECONDS PEAK_MB".
measure() {
  /usr/bin/time -f "%e %M" -o "$TMP/time" "$@" > "$TMP/out" 2> "$TMP/err" || {
    echo "failed: $*" >&2
    cat "$TMP/err" >&2
    exit 1
  }
  awk '{ printf "%s %.0f\n", $1, $2 / 1024 }' "$TMP/time"
}

# Runs a QUM program held in a string on the data folder (further
# arguments: options of qum).
step() {
  printf '%s\n' "$1" > "$TMP/program.qum"
  measure "$QUM" "$TMP/program.qum" --data-dir "$DATA" "${@:2}"
}

design() {  # design ROWS -> the data-set name (generated once)
  local name="d$1"
  if [ ! -s "$DATA/$name.csv" ]; then
    echo "generating $name.csv ($1 rows, 1000 strata, 20000 clusters)" >&2
    python3 "$GEN" "$1" 1000 20000 "$DATA/$name.csv.part"
    mv "$DATA/$name.csv.part" "$DATA/$name.csv"
  fi
  echo "$name"
}

rate() {  # rate ROWS BYTES SECONDS -> "rows/s MB/s"
  awk -v r="$1" -v b="$2" -v s="$3" 'BEGIN { if (s <= 0) s = 0.001; printf "%10.0f %8.0f", r / s, b / s / 1e6 }'
}

line() {  # line WHAT ROWS THREADS BYTES SECONDS PEAK READ_SECONDS
  printf '%-10s %9s %3s %7.2f %s %6s MB %6.2fx\n' "$1" "$2" "$3" "$5" "$(rate "$2" "$4" "$5")" "$6" \
    "$(awk -v a="$5" -v b="$7" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}

main_table() {
  printf '%-10s %9s %3s %7s %10s %8s %9s %7s\n' what rows thr seconds rows/s MB/s peak "x read"
  for rows in "$@"; do
    local name bytes
    name="$(design "$rows")"
    bytes="$(stat -L -c %s "$DATA/$name.csv")"
    for t in $THREADS; do
      read -r rs rm < <(measure "$READ" "$DATA/$name.csv" "$t")
      line read "$rows" "$t" "$bytes" "$rs" "$rm" "$rs"
      read -r ts tm < <(step "options threads cpucount=$t;
proc orvantis data=$name mean sum; strata stratum; cluster psu; weight w; class cat; var y1 y2 y3 y4 cat; run;")
      line taylor "$rows" "$t" "$bytes" "$ts" "$tm" "$rs"
      if [ "${QUM_BENCH_QUANTILES:-1}" = 1 ]; then
        read -r qs qm < <(step "options threads cpucount=$t;
proc orvantis data=$name mean quartiles; strata stratum; cluster psu; weight w; var y1 y2; run;")
        line quantiles "$rows" "$t" "$bytes" "$qs" "$qm" "$rs"
        read -r qs qm < <(step "options threads cpucount=$t;
proc orvantis data=$name mean quartiles; strata stratum; cluster psu; weight w; var y1 y2; domain cat; run;")
        line domain-q "$rows" "$t" "$bytes" "$qs" "$qm" "$rs"
      fi
    done
  done
}

# generate FILE N: writes FILE once with the Python program read from the
# standard input (its arguments: N FILE).
generate() {
  if [ -s "$1" ]; then
    cat > /dev/null
    return
  fi
  python3 - "$2" "$1"
}

# cost_row CASE SIZE PROGRAM: one line of the cost tables.
cost_row() {
  local s m
  read -r s m < <(step "$3")
  printf '%-22s %8s %7.2f %4s MB\n' "$1" "$2" "$s" "$m"
}

# Odd but real programs whose time once grew with levels x clusters or
# levels x levels: a domain of one level per observation with a cluster per
# observation, and a character analysis variable of one level per
# observation (an identifier put in VAR), with and without clusters.
costs() {
  printf '%-22s %8s %7s %7s\n' case levels seconds peak
  for n in 4000 16000 100000; do
    generate "$DATA/levels$n.csv" "$n" <<'EOF'
import random, sys
n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(99)
with open(out, "w") as f:
    f.write("id,st,d,w,y,code\n")
    for i in range(n):
        f.write(f"{i + 1},{1 + i * 20 // n},{rng.randrange(n) + 1},{1 + rng.random():.4f},"
                f"{rng.gauss(10, 3):.5f},K{rng.randrange(10**9):09d}\n")
EOF
    cost_row "domain, cluster" "$n" "proc orvantis data=levels$n mean; cluster id; weight w; var y; domain d; run;"
    cost_row "character var" "$n" "proc orvantis data=levels$n mean; weight w; var code; run;"
    cost_row "character var, cluster" "$n" "proc orvantis data=levels$n mean; strata st; cluster id; weight w; var code; run;"
  done
}

# Two more that once grew faster than the work: one row per BY group (the
# listing written group by group), and a DOMAIN of many levels in many
# strata (a level per four rows, a stratum per four rows), without clusters
# and with a cluster per row.
costs_groups() {
  printf '%-22s %8s %7s %7s\n' case size seconds peak
  for n in 20000 100000 1000000; do
    generate "$DATA/groups$n.csv" "$n" <<'EOF'
import random, sys
n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(3)
with open(out, "w") as f:
    f.write("g,w,y\n")
    for i in range(n):
        f.write(f"{i + 1},{1 + rng.random():.4f},{rng.gauss(10, 3):.5f}\n")
EOF
    cost_row "one row per BY group" "$n" "proc orvantis data=groups$n mean; by g; weight w; var y; run;"
  done
  for n in 10000 40000 160000; do
    generate "$DATA/strata$n.csv" "$n" <<'EOF'
import random, sys
n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(7)
with open(out, "w") as f:
    f.write("id,st,d,w,y\n")
    for i in range(n):
        f.write(f"{i + 1},{rng.randrange(n // 4) + 1},{rng.randrange(n // 4) + 1},{1 + rng.random():.4f},"
                f"{rng.gauss(10, 3):.5f}\n")
EOF
    cost_row "domain, strata" "$n" "proc orvantis data=strata$n mean; strata st; weight w; var y; domain d; run;"
    cost_row "domain, strata, cluster" "$n" "proc orvantis data=strata$n mean; strata st; cluster id; weight w; var y; domain d; run;"
  done
}

# Means of y1 and y2 with and without DOMAIN cat (4 levels) on the generated
# design, in turn, and the ratio of each pair.
domain_pair() {
  local rows="${1:-1000000}" t="${THREADS%% *}" name i ta tm da dm ratios="" tall="" dall="" tpeak=0 dpeak=0
  name="$(design "$rows")"
  local body="mean; strata stratum; cluster psu; weight w; var y1 y2;"
  for ((i = 0; i < ${QUM_BENCH_REPEAT:-5}; i++)); do
    read -r ta tm < <(step "options threads cpucount=$t;
proc orvantis data=$name $body run;")
    read -r da dm < <(step "options threads cpucount=$t;
proc orvantis data=$name $body domain cat; run;")
    tall="$tall $ta"
    dall="$dall $da"
    ratios="$ratios $(awk -v a="$da" -v b="$ta" 'BEGIN { print (b > 0 ? a / b : 0) }')"
    [ "$tm" -gt "$tpeak" ] && tpeak="$tm"
    [ "$dm" -gt "$dpeak" ] && dpeak="$dm"
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  printf '%-10s %9s %3s %7s %9s\n' what rows thr seconds peak
  printf '%-10s %9s %3s %7.2f %6s MB\n' taylor "$rows" "$t" "$(median $tall)" "$tpeak"
  printf '%-10s %9s %3s %7.2f %6s MB\n' domain "$rows" "$t" "$(median $dall)" "$dpeak"
  printf 'domain / taylor, median of the pairs: %.2f\n' "$(median $ratios)"
}

# The replication methods on the generated designs (three means, a total, a
# ratio and a four-level categorical variable), each beside the Taylor step
# on the same data: BRR with 80 replicates (80 strata of 2 PSUs), the
# jackknife with 2,000 PSUs in 200 strata and the bootstrap with 500
# replicates on the same design, and 80 replicate weights supplied with the
# data (a grouped jackknife of that design, bench/gen_repweights.py).
replication() {
  local rows="${1:-1000000}" t="${THREADS%% *}"
  local brr="brr$rows" jk="jk$rows" rw="rw$rows"
  for shape in "$brr 80 160" "$jk 200 2000"; do
    set -- $shape
    if [ ! -s "$DATA/$1.csv" ]; then
      echo "generating $1.csv ($rows rows, $2 strata, $3 PSUs)" >&2
      python3 "$GEN" "$rows" "$2" "$3" "$DATA/$1.csv.part"
      mv "$DATA/$1.csv.part" "$DATA/$1.csv"
    fi
  done
  if [ ! -s "$DATA/$rw.csv" ]; then
    echo "generating $rw.csv ($jk.csv with 80 replicate weights)" >&2
    python3 "$ROOT/bench/gen_repweights.py" "$DATA/$jk.csv" "$DATA/$rw.csv.part" 80
    mv "$DATA/$rw.csv.part" "$DATA/$rw.csv"
  fi
  local body="mean sum; strata stratum; cluster psu; weight w; class cat; var y1 y2 y3 cat; ratio y1 / y2;"
  printf '%-10s %9s %3s %7s %9s %8s\n' what rows thr seconds peak "x taylor"
  # case NAME DATA OPTIONS EXTRA TAYLOR_SECONDS: the median seconds of the
  # runs (QUM_BENCH_REPEAT, default 3) and the largest peak.
  case_line() {
    local s m i all="" peak=0
    for ((i = 0; i < ${QUM_BENCH_REPEAT:-3}; i++)); do
      read -r s m < <(step "options threads cpucount=$t;
proc orvantis data=$2 $3 $body $4 run;")
      all="$all $s"
      [ "$m" -gt "$peak" ] && peak="$m"
    done
    s="$(printf '%s\n' $all | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
    m="$peak"
    printf '%-10s %9s %3s %7.2f %6s MB %7.2fx\n' "$1" "$rows" "$t" "$s" "$m" \
      "$(awk -v a="$s" -v b="${5:-$s}" 'BEGIN { print (b > 0 ? a / b : 0) }')"
    last="$s"
  }
  local last
  case_line taylor "$brr" "" ""
  local base="$last"
  case_line brr "$brr" "varmethod=brr" "" "$base"
  case_line taylor "$jk" "" ""
  base="$last"
  case_line jackknife "$jk" "varmethod=jk" "" "$base"
  case_line bootstrap "$jk" "varmethod=bootstrap(reps=500 seed=1)" "" "$base"
  case_line taylor "$rw" "" ""
  base="$last"
  body="mean sum; weight w; class cat; var y1 y2 y3 cat; ratio y1 / y2;"
  case_line repweights "$rw" "" "repweights rw1-rw80 / jkcoefs=0.9875;" "$base"
  # Replicate quantiles: the median of y1 under BRR (84 replicates) and the
  # jackknife (2,000), each beside the Taylor step's median on its data.
  body="median; strata stratum; cluster psu; weight w; var y1;"
  case_line taylor-q "$brr" "" ""
  base="$last"
  case_line brr-q "$brr" "varmethod=brr" "" "$base"
  case_line taylor-q "$jk" "" ""
  base="$last"
  case_line jk-q "$jk" "varmethod=jk" "" "$base"
}

# Ratios within DOMAIN levels (Taylor), each step beside the same step
# without its RATIO statement: a DOMAIN of 1,200 levels (one per PSU) on
# 120,000 rows, unclustered and clustered, and the four levels of cat on the
# synthetic design of ROWS rows (default 1 million).
ratios() {
  local rows="${1:-1000000}" t="${THREADS%% *}" name
  name="$(design "$rows")"
  if [ ! -s "$DATA/r120k.csv" ]; then
    echo "generating r120k.csv (120000 rows, 100 strata, 1200 clusters)" >&2
    python3 "$GEN" 120000 100 1200 "$DATA/r120k.csv.part"
    mv "$DATA/r120k.csv.part" "$DATA/r120k.csv"
  fi
  printf '%-26s %9s %3s %8s %8s %8s %8s %7s\n' case rows thr ratio-s peak plain-s peak x
  pair() {  # pair NAME ROWS DATA BODY: the step with and without "ratio y1 / y2;"
    local a am b bm
    read -r a am < <(step "options threads cpucount=$t; proc orvantis data=$3 mean; $4 ratio y1 / y2; run;")
    read -r b bm < <(step "options threads cpucount=$t; proc orvantis data=$3 mean; $4 run;")
    printf '%-26s %9s %3s %8.2f %5s MB %8.2f %5s MB %6.2fx\n' "$1" "$2" "$t" "$a" "$am" "$b" "$bm" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  }
  pair "1,200 levels, strata" 120000 r120k "strata stratum; weight w; var y1 y2; domain psu;"
  pair "1,200 levels, clusters" 120000 r120k "strata stratum; cluster psu; weight w; var y1 y2; domain psu;"
  pair "4 levels, clusters" "$rows" "$name" "strata stratum; cluster psu; weight w; var y1 y2; domain cat;"
}

# The main workloads of bench/README, on the 1 M-row designs (the BRR
# design of 80 strata of 2 PSUs, the jackknife's of 2,000 PSUs in 200
# strata), with the statements of bench/r_survey.R's programs.
main_workloads() {
  local rows=1000000 t="${THREADS%% *}" d
  d="$(design "$rows")"
  for shape in "brr$rows 80 160" "jk$rows 200 2000"; do
    set -- $shape
    if [ ! -s "$DATA/$1.csv" ]; then
      echo "generating $1.csv ($rows rows, $2 strata, $3 PSUs)" >&2
      python3 "$GEN" "$rows" "$2" "$3" "$DATA/$1.csv.part"
      mv "$DATA/$1.csv.part" "$DATA/$1.csv"
    fi
  done
  local design="strata stratum; cluster psu; weight w;"
  printf '%-48s %8s %8s %7s\n' workload median fastest peak
  work() {  # work LABEL PROGRAM
    local s m i all="" peak=0
    for ((i = 0; i < ${QUM_BENCH_REPEAT:-11}; i++)); do
      read -r s m < <(step "options threads cpucount=$t; $2")
      all="$all $s"
      [ "$m" -gt "$peak" ] && peak="$m"
    done
    printf '%-48s %7.3fs %7.3fs %4s MB\n' "$1" \
      "$(printf '%s\n' $all | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" \
      "$(printf '%s\n' $all | sort -g | head -1)" "$peak"
  }
  work "Taylor means and totals of y1-y3" "proc orvantis data=$d mean sum; $design var y1 y2 y3; run;"
  work "quartiles of y1" "proc orvantis data=$d mean quartiles; $design var y1; run;"
  work "means of y1, y2 by DOMAIN cat" "proc orvantis data=$d mean; $design var y1 y2; domain cat; run;"
  work "BRR means of y1-y3, ratio y1/y2" \
    "proc orvantis data=brr$rows varmethod=brr mean; $design var y1 y2 y3; ratio y1 / y2; run;"
  work "BRR median of y1" "proc orvantis data=brr$rows varmethod=brr median; $design var y1; run;"
  work "Taylor median of y1 (brr$rows)" "proc orvantis data=brr$rows median; $design var y1; run;"
  work "jackknife quartiles of y1 (jk$rows)" "proc orvantis data=jk$rows varmethod=jk quartiles; $design var y1; run;"
}

# MEAN MEDIAN by a DOMAIN of ROWS/4 levels, each in a few of ROWS/40 strata
# of 2 to 4 PSUs, beside MEAN alone: the quantiles' cost should follow the
# rows, as the means' does.
domain_quantiles() {
  [ $# -gt 0 ] || set -- 40000 160000 320000
  local t="${THREADS%% *}" n i a b m am bm ratios all_a all_b
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  printf '%-10s %3s %9s %9s %9s %9s %7s\n' rows thr median-s peak mean-s peak x
  for n in "$@"; do
    generate "$DATA/domq$n.csv" "$n" <<'EOF'
import random, sys
n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(11)
strata = max(1, n // 40)
with open(out, "w") as f:
    f.write("s,c,d,w,y\n")
    for i in range(n):
        h = rng.randrange(strata)
        c = h * 4 + rng.randrange(2 + h % 3)
        f.write(f"{h + 1},{c + 1},{rng.randrange(max(1, n // 4)) + 1},{1 + rng.random():.4f},{rng.gauss(10, 3):.5f}\n")
EOF
    local body="strata s; cluster c; weight w; var y; domain d; run;"
    ratios="" all_a="" all_b="" am=0 bm=0
    for ((i = 0; i < ${QUM_BENCH_REPEAT:-3}; i++)); do
      read -r a m < <(step "options threads cpucount=$t; proc orvantis data=domq$n mean median; $body")
      [ "$m" -gt "$am" ] && am="$m"
      read -r b m < <(step "options threads cpucount=$t; proc orvantis data=domq$n mean; $body")
      [ "$m" -gt "$bm" ] && bm="$m"
      all_a="$all_a $a"
      all_b="$all_b $b"
      ratios="$ratios $(awk -v a="$a" -v b="$b" 'BEGIN { print (b > 0 ? a / b : 0) }')"
    done
    printf '%-10s %3s %9.2f %6s MB %9.2f %6s MB %6.2fx\n' "$n" "$t" "$(median $all_a)" "$am" "$(median $all_b)" "$bm" \
      "$(median $ratios)"
  done
}

# Runs a program held in a string QUM_BENCH_REPEAT times (default: the
# first argument) with this build's qum and, when QUM_BENCH_BEFORE names
# another, with that one, in turn (this build, then the other, each
# repeat); prints per build "BUILD SECONDS PEAK_MB OUTCOME": the median
# time, the largest peak, and "ERROR" when the log holds one (a step that
# ends with an ERROR is timed too), else "ok".
builds_in_turn() {  # builds_in_turn DEFAULT_REPEAT PROGRAM
  local repeat="${QUM_BENCH_REPEAT:-$1}" build qum i s m
  declare -A times peak outcome
  printf '%s\n' "$2" > "$TMP/program.qum"
  for ((i = 0; i < repeat; i++)); do
    for build in after before; do
      qum="$QUM"
      if [ "$build" = before ]; then
        [ -n "${QUM_BENCH_BEFORE:-}" ] || continue
        qum="$QUM_BENCH_BEFORE"
      fi
      /usr/bin/time -f "%e %M" -o "$TMP/time" "$qum" "$TMP/program.qum" --data-dir "$DATA" > "$TMP/out" 2>&1 || true
      # (The last line: a step that ends with an ERROR exits with its status, which time notes first.)
      read -r s m < <(tail -n 1 "$TMP/time" | awk '{ printf "%s %.0f\n", $1, $2 / 1024 }')
      times[$build]+="$s "
      [ "$m" -gt "${peak[$build]:-0}" ] && peak[$build]="$m"
      outcome[$build]=ok
      grep -q "^ERROR" "$TMP/out" && outcome[$build]=ERROR
    done
  done
  for build in after before; do
    [ -n "${times[$build]:-}" ] || continue
    s=$(printf '%s\n' ${times[$build]} | sort -g | awk '{ t[NR] = $1 } END { print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }')
    printf '%s %s %s %s\n' "$build" "$s" "${peak[$build]}" "${outcome[$build]}"
  done
}

# Many RATIO pairs ("ratio x1-xV / x1-xV", V^2 pairs, NOPRINT): on 30 rows
# without a design for 100 to 10,000 pairs; every variance method, without
# and with DOMAIN, for 2,500 pairs on 30 rows in 3 strata of 2 PSUs; the
# pairs' sums per cluster, 100 and 400 pairs on 40,000 rows of 2,000 PSUs
# (the second past the default MEMSIZE: its ERROR); and 1,000 and 1,300
# pairs ("ratio x1-x20 / x51-x100", "x1-x26") on 3,000 rows of 300 PSUs in 5
# strata under the default MEMSIZE, 2,500 ("ratio x1-x50 / x51-x100") under MEMSIZE
# 1,000,000,000 and 950,000,000 (bench/gen_ratio_pairs.py writes the data).
# Each case QUM_BENCH_REPEAT times (default 1), with QUM_BENCH_BEFORE's qum
# in turn when given: the median time, the largest peak, the outcome.
ratio_pairs() {
  local t="${THREADS%% *}" v
  data() {  # data NAME ROWS V [H PSUS LEVELS]
    if [ ! -s "$DATA/$1.csv" ]; then
      echo "generating $1.csv" >&2
      python3 "$ROOT/bench/gen_ratio_pairs.py" "$2" "$3" "$DATA/$1.csv.part" "${@:4}"
      mv "$DATA/$1.csv.part" "$DATA/$1.csv"
    fi
  }
  pairs() {  # pairs LABEL PAIRS PROGRAM
    local build s m outcome
    while read -r build s m outcome; do
      printf '%-40s %7s %-6s %8s %6s MB  %s\n' "$1" "$2" "$build" "$s" "$m" "$outcome"
    done < <(builds_in_turn 1 "$3")
  }
  square() {  # square LABEL DATA V STATEMENTS [OPTIONS]: "ratio x1-xV / x1-xV"
    pairs "$1" "$(($3 * $3))" "options threads cpucount=$t; proc orvantis data=$2 noprint ${5:-}; $4 var x1-x$3;
                               ratio x1-x$3 / x1-x$3; run;"
  }
  printf '%-40s %7s %-6s %8s %9s  %s\n' case pairs build seconds peak outcome
  for v in 10 20 30 40 50 100; do
    data "rp$v" 30 "$v"
    square "30 rows, no design" "rp$v" "$v" ""
  done
  local design="strata stratum; cluster psu; weight w;"
  for dom in "" "domain d;"; do
    for method in "taylor|" "jackknife|varmethod=jk" "brr (fay)|varmethod=brr(fay)" \
                  "bootstrap (100)|varmethod=bootstrap(reps=100 seed=1)" "repweights (8)|varmethod=jk"; do
      local label="${method%%|*}" option="${method#*|}" statements="$design $dom"
      [ "$label" = "repweights (8)" ] && statements="weight w; repweights rw1-rw8 / jkcoefs=0.875; $dom"
      square "30 rows, $label${dom:+, domain}" rp50 50 "$statements" "$option"
    done
  done
  data rpu10 40000 10 100 20 2
  data rpu20 40000 20 100 20 2
  square "40,000 rows, 2,000 clusters" rpu10 10 "$design"
  square "40,000 rows, 2,000 clusters" rpu20 20 "$design"
  data rpc 3000 100 5 60 2
  local c memsize
  for c in "1000|x1-x20|" "1300|x1-x26|" "2500|x1-x50|1000000000" "2500|x1-x50|950000000"; do
    IFS='|' read -r v c memsize <<< "$c"
    pairs "3,000 rows, 300 clusters${memsize:+, memsize=$memsize}" "$v" \
          "options threads cpucount=$t ${memsize:+memsize=$memsize}; proc orvantis data=rpc noprint; $design
           ratio $c / x51-x100; run;"
  done
}

# 2,500 RATIO pairs ("ratio x1-x50 / x1-x50", NOPRINT) over the rows of
# 300,000 rows (bench/gen_ratio_pairs.py) in 5 strata of 2 PSUs and in 30
# strata of 2 PSUs, at the default MEMSIZE: without threads and on 1, 8 and
# 16 threads, QUM_BENCH_REPEAT runs (default 3) of this build and, when
# QUM_BENCH_BEFORE names another qum, of that one in turn: the median time,
# the largest peak and whether the step ended with an ERROR (the pairs past
# MEMSIZE).
ratio_pair_threads() {
  local psus t build s m outcome
  printf '%-6s %-10s %-6s %8s %9s  %s\n' PSUs threads build seconds peak outcome
  for psus in 10 60; do
    local name="rpt$psus"
    if [ ! -s "$DATA/$name.csv" ]; then
      echo "generating $name.csv" >&2
      python3 "$ROOT/bench/gen_ratio_pairs.py" 300000 50 "$DATA/$name.csv.part" $((psus / 2)) 2 2
      mv "$DATA/$name.csv.part" "$DATA/$name.csv"
    fi
    for t in none 1 8 16; do
      local options="options threads cpucount=$t;"
      [ "$t" = none ] && options="options nothreads;"
      while read -r build s m outcome; do
        printf '%-6s %-10s %-6s %8s %6s MB  %s\n' "$psus" "$t" "$build" "$s" "$m" "$outcome"
      done < <(builds_in_turn 3 "$options proc orvantis data=$name noprint; strata stratum; cluster psu; weight w;
        var x1-x50; ratio x1-x50 / x1-x50; run;")
    done
  done
}

# The reports of many BY groups: a step of G groups of two rows each
# (bench/gen_by_groups.py; default 80,000 groups) with its listing alone,
# with --json, and with --html (NOGRAPHICS), each as a multiple of the
# listing alone; QUM_BENCH_REPEAT runs of each (default 3): the median time
# and the largest peak.
by_groups() {
  [ $# -gt 0 ] || set -- 80000
  local t="${THREADS%% *}" g s m i all peak base
  printf '%-10s %8s %7s %9s %8s\n' report groups seconds peak "x listing"
  for g in "$@"; do
    if [ ! -s "$DATA/by$g.csv" ]; then
      echo "generating by$g.csv ($g BY groups of 2 rows)" >&2
      python3 "$ROOT/bench/gen_by_groups.py" "$g" "$DATA/by$g.csv.part"
      mv "$DATA/by$g.csv.part" "$DATA/by$g.csv"
    fi
    for report in listing json html; do
      local args=() program="options threads cpucount=$t; proc orvantis data=by$g mean; by g; weight w; var y; run;"
      case "$report" in
        json) args=(--json "$TMP/out.json") ;;
        html) args=(--html "$TMP/out.html") program="options nographics; $program" ;;
      esac
      all="" peak=0
      for ((i = 0; i < ${QUM_BENCH_REPEAT:-3}; i++)); do
        read -r s m < <(step "$program" "${args[@]}")
        all="$all $s"
        [ "$m" -gt "$peak" ] && peak="$m"
      done
      s="$(printf '%s\n' $all | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
      [ "$report" = listing ] && base="$s"
      printf '%-10s %8s %7.2f %6s MB %8.2fx\n' "$report" "$g" "$s" "$peak" \
        "$(awk -v a="$s" -v b="$base" 'BEGIN { print (b > 0 ? a / b : 0) }')"
    done
  done
}

# A sidecar's member that the reader does not use: MEAN of 3 rows whose
# sidecar holds an array of 10,000,000 zeros besides the declarations,
# beside the same rows with the declarations alone.
sidecar() {
  local kind build s m i all peak qum
  mkdir -p "$DATA/sidecar"
  printf 'x,y\n1,2\n3,4\n5,6\n' > "$DATA/sidecar/plain.csv"
  cp "$DATA/sidecar/plain.csv" "$DATA/sidecar/junk.csv"
  local declared='"variables": [{"name": "x", "type": "numeric"}, {"name": "y", "type": "numeric"}]'
  printf '{%s}\n' "$declared" > "$DATA/sidecar/plain.meta.json"
  if [ ! -s "$DATA/sidecar/junk.meta.json" ]; then
    python3 -c "import sys; sys.stdout.write('{\"junk\": [' + ','.join(['0'] * 10000000) + '], ' + sys.argv[1] + '}\n')" \
      "$declared" > "$DATA/sidecar/junk.meta.json"
  fi
  printf '%-34s %-8s %9s %9s\n' case build seconds peak
  for kind in plain junk; do
    printf 'proc orvantis data=%s mean; var x y; run;\n' "$kind" > "$TMP/program.qum"
    for build in after before; do
      qum="$QUM"
      if [ "$build" = before ]; then
        [ -n "${QUM_BENCH_BEFORE:-}" ] || continue
        qum="$QUM_BENCH_BEFORE"
      fi
      all="" peak=0
      for ((i = 0; i < ${QUM_BENCH_REPEAT:-3}; i++)); do
        read -r s m < <(measure "$qum" "$TMP/program.qum" --data-dir "$DATA/sidecar")
        all="$all $s"
        [ "$m" -gt "$peak" ] && peak="$m"
      done
      s="$(printf '%s\n' $all | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
      printf '%-34s %-8s %9.2f %6s MB\n' "$([ $kind = plain ] && echo "declarations only" || echo "20 MB member not used")" \
        "$build" "$s" "$peak"
    done
  done
}

# The memory of DOMAIN levels: each shape's step with and without its
# DOMAIN statement (or its COV option), on 8 threads and on one, the largest
# peak of QUM_BENCH_REPEAT runs (default 3); the difference per level and per
# further pair of a level and a unit (a cluster; without CLUSTER a stratum),
# at one analysis variable and at ten, gives the figures of README (a level's
# own and a column's, a further cluster's and a column's there); for DOMAIN
# COV without a design (NOPRINT: no table of the covariances), the pairs are
# the L(L+1)/2 pairs of levels, a level with itself among them.
domain_levels() {
  local c label args v design stats units t i m peak base with
  printf '%-44s %7s %7s %7s %9s %9s %9s %9s %8s\n' case threads levels pairs without with difference \
    "a level" "a pair"
  # label|generator's N C H LEVELS SPREAD|analysis variables (1 10: y1 and y1-y10 in turn; cK: a character
  # variable of K levels)|design|DOMAIN statement of the step beside (empty: none)|what the pairs are (clusters
  # or strata)|the DOMAIN statement measured
  for c in "one cluster a level|200000 2000 200 10000 1|1 10|strata st; cluster psu;||clusters|domain d;" \
           "20 clusters a level|200000 2000 200 10000 20|1 10|strata st; cluster psu;||clusters|domain d;" \
           "40,000 clusters of 5 rows|200000 40000 40 2000 0|1 10|strata st; cluster psu;||clusters|domain d;" \
           "1,000 strata, no CLUSTER|300000 1000 1000 300 1000|1 10|strata st;||strata|domain d;" \
           "500,000 levels of 2 rows|1000000 10000 1000 500000 1|1|strata st; cluster psu;||clusters|domain d;" \
           "character VAR, 500 levels|250000 500 50 500 1|c500|strata st; cluster psu;||clusters|domain d;" \
           "character VAR, no design|250000 500 50 500 1|c500|||clusters|domain d;" \
           "COV, 1,000 strata, no CLUSTER|300000 1000 1000 300 1000|10|strata st;|domain d;|strata|domain d / cov;" \
           "COV, 2,000 clusters|200000 2000 200 400 0|10|strata st; cluster psu;|domain d;|clusters|domain d / cov;" \
           "COV, 1,000 levels, no design, NOPRINT|200000 1000 100 1000 1|1 10||domain d;|pairs|domain d / cov;" \
           "COV, 2,000 levels, no design, NOPRINT|200000 1000 100 2000 1|1||domain d;|pairs|domain d / cov;"; do
    IFS='|' read -r label args vars design base units stats <<< "$c"
    for v in $vars; do
      local var="var y1-y$v;" gv="$v" K="" name
      [ "$v" = 1 ] && var="var y1;"
      if [ "${v#c}" != "$v" ]; then
        var="var code;" gv=0 K="${v#c}"
      fi
      name="dl_${args// /_}_${gv}${K:+_$K}"
      if [ ! -s "$DATA/$name.csv" ]; then
        echo "generating $name.csv" >&2
        # (The arguments unquoted: five numbers.)
        python3 "$ROOT/bench/gen_domain_levels.py" $args "$gv" "$DATA/$name.csv.part" $K 2> "$DATA/$name.pairs"
        mv "$DATA/$name.csv.part" "$DATA/$name.csv"
      fi
      local pairs levels
      read -r _ levels _ pairs_c _ pairs_s < "$DATA/$name.pairs"
      pairs="$pairs_c"
      [ "$units" = strata ] && pairs="$pairs_s"
      [ "$units" = pairs ] && pairs=$((levels * (levels + 1) / 2))
      for t in 8 1; do
        local options="options threads cpucount=$t;"
        [ "$t" = 1 ] && options="options nothreads;"
        local peaks=()
        for s in "$base" "$stats"; do
          peak=0
          printf '%s proc orvantis data=%s mean%s; %s weight w; %s %s run;\n' "$options" "$name" \
            "$([ "${label%NOPRINT}" != "$label" ] && echo " noprint")" "$design" "$var" "$s" > "$TMP/program.qum"
          for ((i = 0; i < ${QUM_BENCH_REPEAT:-3}; i++)); do
            read -r _ m < <(measure "$QUM" "$TMP/program.qum" --data-dir "$DATA")
            [ "$m" -gt "$peak" ] && peak="$m"
          done
          peaks+=("$peak")
        done
        printf '%-44s %7s %7s %7s %6s MB %6s MB %6s MB %7s B %6s B\n' "$label, $var" "$t" "$levels" "$pairs" \
          "${peaks[0]}" "${peaks[1]}" "$((peaks[1] - peaks[0]))" \
          "$(awk -v d="$((peaks[1] - peaks[0]))" -v p="$levels" 'BEGIN { printf "%.0f", d * 1048576 / p }')" \
          "$(awk -v d="$((peaks[1] - peaks[0]))" -v p="$pairs" 'BEGIN { printf "%.0f", d * 1048576 / p }')"
      done
    done
  done
}

# The observation store's DOMAIN levels: each case on 200,000 rows of 2,000
# PSUs in 200 strata, a DOMAIN L of 2,000 or 20,000 levels; the fastest of
# QUM_BENCH_REPEAT runs and the largest peak, of this build and (when
# QUM_BENCH_BEFORE names a qum) of that one.
store_levels() {
  local t="${THREADS%% *}" i s m best peak c label rows L mem stats
  local design="strata st; cluster psu; weight w; var y; domain L;"
  local ps="poststrata ps / posttotal=(1500000 1500000 1500000 1500000);"
  printf '%-30s %9s %7s %-8s %9s %9s\n' case rows levels build seconds peak
  # label|rows|levels|MEMSIZE (empty: the default)|statements|rows a PSU and PSUs a stratum (empty: 100 10)
  local biz="5 500" biz42="5 1050" m64=67108864
  for c in "geomean|100000|2000||geomean;" "geomean, 16 MiB|100000|2000|16777216|geomean;" \
           "geomean|2000000|200||geomean;" "geomean|4000000|200||geomean;" \
           "median poststrata|100000|2000||median; $ps" "median poststrata, 16 MiB|100000|2000|16777216|median; $ps" \
           "median nomcar, 16 MiB|200000|20000|16777216|median nomcar;" \
           "mean, 20,000 PSUs, 64 MiB|100000|2000|$m64|mean;|$biz" \
           "geomean, 20,000 PSUs, 64 MiB|100000|2000|$m64|geomean;|$biz" \
           "mean poststrata, 20,000 PSUs, 64 MiB|100000|2000|$m64|mean; $ps|$biz" \
           "mean, 42,000 PSUs, 64 MiB|210000|2000|$m64|mean;|$biz42" \
           "geomean, 42,000 PSUs, 64 MiB|210000|2000|$m64|geomean;|$biz42" \
           "mean poststrata, 42,000 PSUs, 64 MiB|210000|2000|$m64|mean; $ps|$biz42" \
           "geomean, 42,000 PSUs, 16 MiB|210000|2000|16777216|geomean;|$biz42" \
           "mean poststrata, 42,000 PSUs, 16 MiB|210000|2000|16777216|mean; $ps|$biz42"; do
    IFS='|' read -r label rows L mem stats shape <<< "$c"
    local name="storelev_${rows}_$L"
    [ -z "$shape" ] || name="${name}_${shape// /_}"
    if [ ! -s "$DATA/$name.csv" ]; then
      echo "generating $name.csv" >&2
      # (The shape unquoted: two arguments, or none.)
      python3 "$ROOT/bench/gen_store_levels.py" "$rows" "$L" "$DATA/$name.csv.part" $shape 2> /dev/null
      mv "$DATA/$name.csv.part" "$DATA/$name.csv"
    fi
    local options="options threads cpucount=$t;"
    [ -z "$mem" ] || options="options threads cpucount=$t memsize=$mem;"
    local program="$options proc orvantis data=$name $stats $design run;"
    for build in after before; do
      local qum="$QUM"
      if [ "$build" = before ]; then
        [ -n "${QUM_BENCH_BEFORE:-}" ] || continue
        qum="$QUM_BENCH_BEFORE"
      fi
      best="" peak=0
      for ((i = 0; i < ${QUM_BENCH_REPEAT:-3}; i++)); do
        printf '%s\n' "$program" > "$TMP/program.qum"
        read -r s m < <(measure "$qum" "$TMP/program.qum" --data-dir "$DATA")
        [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }' && best="$s"
        [ "$m" -gt "$peak" ] && peak="$m"
      done
      printf '%-30s %9s %7s %-8s %9.2f %6s MB\n' "$label" "$rows" "$L" "$build" "$best" "$peak"
    done
  done
}

# The observation store's cost per analysis variable and per BY group: each
# step that uses it, on 6 rows of 100 variables and of 10,000 and on 5,000
# BY groups of 2 rows, beside MEAN on the same rows; the median of
# QUM_BENCH_REPEAT runs and the largest peak, of this build and (when
# QUM_BENCH_BEFORE names a qum) of that one.
store_widths() {
  local t="${THREADS%% *}" i s m all peak c label file stats args name
  printf '%-34s %-8s %9s %9s\n' case build seconds peak
  for name in "1 6 100" "1 6 10000" "5000 2 1"; do
    set -- $name
    file="sw_$1_$2_$3"
    if [ ! -s "$DATA/$file.csv" ]; then
      echo "generating $file.csv" >&2
      python3 "$ROOT/bench/gen_store_widths.py" "$1" "$2" "$3" "$DATA/$file.csv.part"
      mv "$DATA/$file.csv.part" "$DATA/$file.csv"
    fi
  done
  # label|data set|statements (after the PROC statement's)|html (the page
  # too), wide (not QUM_BENCH_BEFORE's: a build that takes 8 MiB a variable
  # would take 80 GB) or mN (OPTIONS MEMSIZE=N)
  local w="weight w; var y1-y100;" wk="weight w; var y1-y10000;" bg="by g; weight w; var y1;"
  for c in "MEAN, 6 rows x 100|sw_1_6_100|mean; $w|" "GEOMEAN|sw_1_6_100|geomean; $w|" \
           "POSTSTRATA|sw_1_6_100|mean; $w poststrata ps / posttotal=(10 10);|" \
           "DOMAIN COV|sw_1_6_100|mean; $w domain d / cov;|" \
           "NOMCAR MEDIAN, DOMAIN|sw_1_6_100|nomcar median; $w domain d;|" \
           "histograms, --html|sw_1_6_100|mean plots=histogram; $w|html" \
           "MEDIAN|sw_1_6_100|median; $w|" "MEDIAN, MEMSIZE=65536|sw_1_6_100|median; $w|m65536" \
           "MEAN, 6 rows x 10,000|sw_1_6_10000|mean; $wk|" "GEOMEAN|sw_1_6_10000|geomean; $wk|wide" \
           "MEDIAN|sw_1_6_10000|median; $wk|" "MEDIAN, MEMSIZE=1048576|sw_1_6_10000|median; $wk|m1048576" \
           "MEDIAN, MEMSIZE=65536|sw_1_6_10000|median; $wk|m65536" \
           "POSTSTRATA|sw_1_6_10000|mean; $wk poststrata ps / posttotal=(10 10);|wide" \
           "MEAN, 5,000 groups of 2 rows|sw_5000_2_1|mean; $bg|" "GEOMEAN|sw_5000_2_1|geomean; $bg|" \
           "POSTSTRATA|sw_5000_2_1|mean; $bg poststrata ps / posttotal=(10 10);|" \
           "DOMAIN COV|sw_5000_2_1|mean; $bg domain d / cov;|" \
           "NOMCAR MEDIAN, DOMAIN|sw_5000_2_1|nomcar median; $bg domain d;|"; do
    IFS='|' read -r label file stats args <<< "$c"
    local program="options threads cpucount=$t; proc orvantis data=$file $stats run;" extra=()
    [ "$args" != html ] || extra=(--html "$TMP/out.html")
    [ "${args#m}" = "$args" ] || program="options threads cpucount=$t memsize=${args#m}; proc orvantis data=$file $stats run;"
    for build in after before; do
      local qum="$QUM"
      if [ "$build" = before ]; then
        [ -n "${QUM_BENCH_BEFORE:-}" ] && [ "$args" != wide ] || continue
        qum="$QUM_BENCH_BEFORE"
      fi
      all="" peak=0
      for ((i = 0; i < ${QUM_BENCH_REPEAT:-3}; i++)); do
        printf '%s\n' "$program" > "$TMP/program.qum"
        read -r s m < <(measure "$qum" "$TMP/program.qum" --data-dir "$DATA" "${extra[@]}")
        all="$all $s"
        [ "$m" -gt "$peak" ] && peak="$m"
      done
      s="$(printf '%s\n' $all | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
      printf '%-34s %-8s %9.2f %6s MB\n' "$label" "$build" "$s" "$peak"
    done
  done
}

if [ "${1:-}" = "--costs" ]; then
  costs
  costs_groups
elif [ "${1:-}" = "--domain" ]; then
  shift
  domain_pair "$@"
elif [ "${1:-}" = "--domain-quantiles" ]; then
  shift
  domain_quantiles "$@"
elif [ "${1:-}" = "--ratios" ]; then
  shift
  ratios "$@"
elif [ "${1:-}" = "--ratio-pairs" ]; then
  ratio_pairs
elif [ "${1:-}" = "--ratio-pair-threads" ]; then
  ratio_pair_threads
elif [ "${1:-}" = "--main" ]; then
  main_workloads
elif [ "${1:-}" = "--replication" ]; then
  shift
  replication "$@"
elif [ "${1:-}" = "--store-levels" ]; then
  store_levels
elif [ "${1:-}" = "--store-widths" ]; then
  store_widths
elif [ "${1:-}" = "--domain-levels" ]; then
  domain_levels
elif [ "${1:-}" = "--sidecar" ]; then
  sidecar
elif [ "${1:-}" = "--by-groups" ]; then
  shift
  by_groups "$@"
else
  [ $# -gt 0 ] || set -- 1000000 10000000
  main_table "$@"
fi
