// Offline search for the stored Hadamard design sequences (not part of the
// module; its results are checked into hadamard/hadamard_tables.cpp).
//
//   hadamard_search kind7 P D CHI0
//       Run lengths of the quadratic character of GF(P^2) = GF(P)[w]/(w^2+w+D),
//       elements numbered a + b*P; entry 0 is given as CHI0 (+1 or -1).
//   hadamard_search will M COUNT
//       Exhaustive meet-in-the-middle search for Williamson sequences of odd
//       length M (symmetric, entry 0 = +1); prints COUNT solutions as the stored
//       bits of entries 1..(M-1)/2 of each sequence.
//   hadamard_search turyn P
//       Williamson sequences of length (P^2 + 1)/2 from GF(P^4) (Turyn).
//   hadamard_search ls KIND M SEED SECONDS [options]
//       Stochastic local search for four sequences of length M whose periodic
//       autocorrelations add up to a target at every nonzero shift:
//         KIND will : symmetric sequences with entry 0 = +1, target 0
//         KIND gs   : free sequences, target 0 (Goethals-Seidel)
//         KIND gsb  : free sequences, target -4, sums 0 0 0 2 (the bordered
//                     seven-sequence array)
//       options: fix K OFFSET SIGNS   (SIGNS a string of + and -)
//                mult H               (sequences invariant under j -> H*j mod M)
//                sums S0 S1 S2 S3     (row sums; default: a random decomposition)
//                sym K                (sequence K symmetric)
//                skew K               (sequence K skew: x[-j] = -x[j], x[0] = +1)
//                twice K              (sequence K + 1 repeats sequence K)
//                temp LO HI           (annealing temperature range, default 0.6 3.1)
//       The result is checked and printed as four lines of + and -.
//   hadamard_search tt N SEED SECONDS
//       Turyn-type sequences TT(N) by annealing; prints the four sequences of
//       length 3N - 1 (autocorrelation sum zero) built from them through base
//       sequences and T-sequences.
//   hadamard_search bs N SEED SECONDS
//       Base sequences of lengths N + 1, N + 1, N, N by annealing; prints
//       (A;C), (A;-C), (B;D), (B;-D), four sequences of length 2N + 1 whose
//       periodic autocorrelations add up to zero.
//   hadamard_search gs7 FILE
//       The stored seven-sequence bits from four found sequences X0..X3 (four
//       lines of + and -): X4 = -rev X3, X5 = rev X2, X6 = -rev X1, where
//       rev X[j] = X[-j mod M].  These make the off-diagonal back-circulant
//       blocks of the array cancel in pairs, so the array is Hadamard exactly
//       when X0..X3 have the autocorrelation sum the search targets.
//
// The local search swaps a +1 group with a -1 group of one sequence, so the row
// sums stay those of the chosen sum-of-squares decomposition; acceptance is
// simulated annealing with restarts.  Run long searches in the background with
// a time budget.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int modp(long a, long m) { return (int)(((a % m) + m) % m); }

// ---------------------------------------------------------------- kind 7 runs
int kind7(int p, int d, int chi0) {
  int q = p * p;
  // element x = a + b*p stands for a + b*w, w^2 = -w - d
  auto mul = [&](int x, int y) {
    int a1 = x % p, b1 = x / p, a2 = y % p, b2 = y / p;
    long aa = (long)a1 * a2, ab = (long)a1 * b2 + (long)a2 * b1, bb = (long)b1 * b2;
    // bb*w^2 = bb*(-w - d)
    long a = aa - bb * d, b = ab - bb;
    return modp(a, p) + p * modp(b, p);
  };
  std::vector<int> chi(q);
  chi[0] = chi0;
  for (int x = 1; x < q; ++x) {
    int r = 1, base = x, e = (q - 1) / 2;
    while (e) {
      if (e & 1) r = mul(r, base);
      base = mul(base, base);
      e >>= 1;
    }
    if (r == 1) chi[x] = 1;
    else if (r == p - 1) chi[x] = -1;
    else { fprintf(stderr, "not a field (x=%d r=%d)\n", x, r); return 1; }
  }
  std::vector<int> runs;
  int v = -1, len = 0;
  for (int x = 0; x < q; ++x) {
    if (chi[x] == v) { ++len; continue; }
    runs.push_back(len);
    v = -v;
    len = 1;
  }
  runs.push_back(len);
  printf("// p=%d d=%d runs=%zu\n", p, d, runs.size());
  for (size_t i = 0; i < runs.size(); ++i) printf("%d,%s", runs[i], (i % 24 == 23) ? "\n" : " ");
  printf("\n");
  return 0;
}

// ---------------------------------------------------------------- local search
struct Problem {
  int m = 0;
  int target = 0;
  bool symmetric = false;
  bool sym_seq[4] = {false, false, false, false};
  bool skew_seq[4] = {false, false, false, false};  // x[-j] = -x[j], x[0] = +1
  int weight[4] = {1, 1, 1, 1};  // 0: the sequence repeats the previous one (counted there)
  int mult = 0;
  double t_lo = 0.6, t_hi = 3.1;  // annealing temperatures (energy units of 16)
  std::vector<std::vector<int>> fixed;  // per sequence: 0 free, +1/-1 fixed
  bool sums_given = false;
  int sums[4] = {0, 0, 0, 0};
};

struct Group {
  std::vector<int> pos;
  int fixedval = 0;
};

struct Search {
  Problem pr;
  int m, half;
  std::vector<Group> groups[4];
  std::vector<int> x[4];
  std::vector<long> P;  // P[s], s = 1..half
  std::mt19937_64 rng;

  long energy_of(const std::vector<long> &v) const {
    long e = 0;
    for (int s = 1; s <= half; ++s) {
      long d = (v[s] - pr.target) / 4;
      e += d * d;
    }
    return e;
  }
  void compute_P() {
    P.assign(half + 1, 0);
    for (int k = 0; k < 4; ++k)
      for (int s = 1; s <= half; ++s) {
        long t = 0;
        for (int j = 0; j < m; ++j) t += x[k][j] * x[k][(j + s) % m];
        P[s] += pr.weight[k] * t;
      }
  }
  // flips position a of sequence k, adding the change of P into dP
  void flip(int k, int a, std::vector<long> &dP) {
    std::vector<int> &v = x[k];
    int xa = v[a];
    const int w = 2 * pr.weight[k];
    for (int s = 1; s <= half; ++s) {
      int b = a + s; if (b >= m) b -= m;
      int c = a - s; if (c < 0) c += m;
      dP[s] -= w * xa * (v[b] + v[c]);
    }
    v[a] = -xa;
  }
  void build_groups() {
    for (int k = 0; k < 4; ++k) {
      groups[k].clear();
      std::vector<int> seen(m, 0);
      for (int j = 0; j < m; ++j) {
        if (seen[j]) continue;
        Group g;
        // orbit of j under negation (symmetric) and the multiplier
        std::vector<int> stack = {j};
        seen[j] = 1;
        while (!stack.empty()) {
          int t = stack.back(); stack.pop_back();
          g.pos.push_back(t);
          std::vector<int> nb;
          if (pr.symmetric || pr.sym_seq[k] || pr.skew_seq[k]) nb.push_back(modp(-t, m));
          if (pr.mult) nb.push_back(modp((long)t * pr.mult, m));
          for (int u : nb) if (!seen[u]) { seen[u] = 1; stack.push_back(u); }
        }
        int fv = 0;
        for (int t : g.pos)
          if (pr.fixed[k][t]) {
            if (fv && fv != pr.fixed[k][t]) { fprintf(stderr, "inconsistent fixed entries\n"); exit(2); }
            fv = pr.fixed[k][t];
          }
        if ((pr.symmetric || pr.skew_seq[k]) && j == 0) fv = 1;
        g.fixedval = fv;
        groups[k].push_back(g);
      }
    }
  }
  // random sums s_k reachable by sequence k, with sum of squares = 4m (+4 for target -4 ... given)
  bool choose_sums(int out[4]) {
    if (pr.sums_given) { for (int k = 0; k < 4; ++k) out[k] = pr.sums[k]; return true; }
    std::vector<std::vector<int>> reach(4);
    for (int k = 0; k < 4; ++k) {
      // subset sums of free groups (+-size) plus fixed
      int base = 0;
      std::vector<int> sizes;
      for (auto &g : groups[k]) {
        if (g.fixedval) base += g.fixedval * (int)g.pos.size();
        else sizes.push_back((int)g.pos.size());
      }
      std::vector<char> can(2 * m + 1, 0);
      can[m + base] = 1;
      for (int sz : sizes) {
        std::vector<char> nc(2 * m + 1, 0);
        for (int v = 0; v <= 2 * m; ++v)
          if (can[v]) {
            if (v + sz <= 2 * m) nc[v + sz] = 1;
            if (v - sz >= 0) nc[v - sz] = 1;
          }
        can.swap(nc);
      }
      for (int v = 0; v <= 2 * m; ++v) if (can[v]) reach[k].push_back(v - m);
      if (pr.skew_seq[k]) reach[k].assign(1, 1);
    }
    long want = 4L * m + (long)pr.target * (m - 1);  // the sum of P over all shifts
    std::vector<std::array<int, 4>> all;
    for (int a : reach[0]) for (int b : reach[1]) for (int c : reach[2]) for (int d : reach[3])
      if ((long)pr.weight[0] * a * a + (long)pr.weight[1] * b * b + (long)pr.weight[2] * c * c +
              (long)pr.weight[3] * d * d ==
          want)
        all.push_back({a, b, c, d});
    if (all.empty()) return false;
    auto &pick = all[rng() % all.size()];
    for (int k = 0; k < 4; ++k) out[k] = pick[k];
    return true;
  }
  bool init(const int sums[4]) {
    for (int k = 0; k < 4; ++k) {
      x[k].assign(m, 1);
      int cur = 0;
      std::vector<int> freeg;
      for (int gi = 0; gi < (int)groups[k].size(); ++gi) {
        auto &g = groups[k][gi];
        int v = g.fixedval ? g.fixedval : 1;
        for (int t : g.pos) x[k][t] = v;
        cur += v * (int)g.pos.size();
        if (!g.fixedval) freeg.push_back(gi);
      }
      std::shuffle(freeg.begin(), freeg.end(), rng);
      for (int gi : freeg) {
        int sz = (int)groups[k][gi].pos.size();
        if (cur - 2 * sz >= sums[k]) {
          for (int t : groups[k][gi].pos) x[k][t] = -1;
          cur -= 2 * sz;
        }
      }
      if (pr.skew_seq[k]) {
        for (auto &g : groups[k]) {
          if (g.fixedval) continue;
          int v = (rng() & 1) ? 1 : -1;
          x[k][g.pos[0]] = v;
          x[k][g.pos[1]] = -v;
        }
        cur = sums[k];
      }
      if (cur != sums[k]) return false;
    }
    compute_P();
    return true;
  }
  void print() {
    for (int k = 0; k < 4; ++k) {
      const std::vector<int> &v = pr.weight[k] ? x[k] : x[k - 1];
      for (int j = 0; j < m; ++j) putchar(v[j] > 0 ? '+' : '-');
      putchar('\n');
    }
    fflush(stdout);
  }
  bool check() {
    for (int s = 1; s < m; ++s) {
      long t = 0;
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < m; ++j) t += pr.weight[k] * x[k][j] * x[k][(j + s) % m];
      if (t != pr.target) return false;
    }
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < m; ++j)
        if (pr.fixed[k][j] && pr.fixed[k][j] != x[k][j]) return false;
    for (int k = 0; k < 4; ++k)
      if (pr.symmetric || pr.sym_seq[k])
        for (int j = 1; j < m; ++j) if (x[k][j] != x[k][m - j]) return false;
    return true;
  }

  int run(double seconds) {
    m = pr.m;
    half = m / 2;
    build_groups();
    auto t0 = Clock::now();
    std::uniform_real_distribution<double> U(0, 1);
    long restarts = 0, moves = 0;
    std::vector<long> dP(half + 1);
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      int sums[4];
      if (!choose_sums(sums)) { fprintf(stderr, "no sum decomposition\n"); return 2; }
      if (!init(sums)) continue;
      ++restarts;
      // per sequence: free group indices by size
      long E = energy_of(P), best = E;
      double T = 3.0;
      long since = 0;
      const long limit = 400000L * 4;
      for (long it = 0; it < limit * 10; ++it) {
        int k = (int)(rng() % 4);
        if (!pr.weight[k]) continue;
        auto &gs = groups[k];
        int g1 = (int)(rng() % gs.size()), g2 = (int)(rng() % gs.size());
        if (pr.skew_seq[k]) {
          if (gs[g1].fixedval) continue;
          g2 = -1;
        } else {
          if (g1 == g2 || gs[g1].fixedval || gs[g2].fixedval) continue;
          if (gs[g1].pos.size() != gs[g2].pos.size()) continue;
          if (x[k][gs[g1].pos[0]] == x[k][gs[g2].pos[0]]) continue;
        }
        ++moves;
        std::fill(dP.begin(), dP.end(), 0);
        for (int t : gs[g1].pos) flip(k, t, dP);
        if (g2 >= 0)
          for (int t : gs[g2].pos) flip(k, t, dP);
        long E2 = 0;
        for (int s = 1; s <= half; ++s) {
          long d = (P[s] + dP[s] - pr.target) / 4;
          E2 += d * d;
        }
        long dE = E2 - E;
        if (dE <= 0 || U(rng) < std::exp(-dE / T)) {
          for (int s = 1; s <= half; ++s) P[s] += dP[s];
          E = E2;
          if (E < best) { best = E; since = 0; } else ++since;
          if (E == 0) {
            if (!check()) { fprintf(stderr, "check failed\n"); return 3; }
            fprintf(stderr, "found after %ld restarts, %ld moves, %.1fs\n", restarts, moves,
                    std::chrono::duration<double>(Clock::now() - t0).count());
            print();
            return 0;
          }
        } else {
          for (int t : gs[g1].pos) x[k][t] = -x[k][t];
          if (g2 >= 0)
            for (int t : gs[g2].pos) x[k][t] = -x[k][t];
          ++since;
        }
        if (since > limit) break;
        if ((it & 1023) == 0) {
          T = pr.t_lo + (pr.t_hi - pr.t_lo) * U(rng) * U(rng);
          if ((it & 0xfffff) == 0 &&
              std::chrono::duration<double>(Clock::now() - t0).count() > seconds) break;
        }
      }
    }
    fprintf(stderr, "not found (%ld restarts, %ld moves)\n", restarts, moves);
    return 1;
  }
};

int local_search(int argc, char **argv) {
  if (argc < 6) return 2;
  Problem pr;
  std::string kind = argv[2];
  pr.m = atoi(argv[3]);
  unsigned long seed = strtoul(argv[4], nullptr, 10);
  double secs = atof(argv[5]);
  pr.fixed.assign(4, std::vector<int>(pr.m, 0));
  if (kind == "will") pr.symmetric = true;
  else if (kind == "gsb") {
    pr.target = -4;
    pr.sums_given = true;
    pr.sums[0] = pr.sums[1] = pr.sums[2] = 0;
    pr.sums[3] = 2;
  }
  for (int i = 6; i < argc; ++i) {
    std::string o = argv[i];
    if (o == "fix" && i + 3 < argc) {
      int k = atoi(argv[i + 1]), off = atoi(argv[i + 2]);
      const char *s = argv[i + 3];
      for (int j = 0; s[j]; ++j) pr.fixed[k][off + j] = s[j] == '+' ? 1 : -1;
      i += 3;
    } else if (o == "temp" && i + 2 < argc) {
      pr.t_lo = atof(argv[i + 1]);
      pr.t_hi = atof(argv[i + 2]);
      i += 2;
    } else if (o == "skew" && i + 1 < argc) {
      pr.skew_seq[atoi(argv[++i])] = true;
    } else if (o == "sym" && i + 1 < argc) {
      pr.sym_seq[atoi(argv[++i])] = true;
    } else if (o == "twice" && i + 1 < argc) {
      // sequence K+1 repeats sequence K
      int k = atoi(argv[++i]);
      pr.weight[k] = 2;
      pr.weight[k + 1] = 0;
    } else if (o == "mult" && i + 1 < argc) {
      pr.mult = atoi(argv[++i]);
    } else if (o == "sums" && i + 4 < argc) {
      pr.sums_given = true;
      for (int k = 0; k < 4; ++k) pr.sums[k] = atoi(argv[i + 1 + k]);
      i += 4;
    } else {
      fprintf(stderr, "bad option %s\n", o.c_str());
      return 2;
    }
  }
  Search s;
  s.pr = pr;
  s.rng.seed(seed);
  return s.run(secs);
}


// ---------------------------------------------------------------- Williamson
// Exhaustive meet-in-the-middle over symmetric sequences: for each decomposition
// 4m = a^2 + b^2 + c^2 + d^2 (odd a >= b >= c >= d > 0), every symmetric sequence
// with that sum whose spectrum stays below 4m; pairs (A, B) are keyed by their
// autocorrelation sum and matched against the negated sums of pairs (C, D).
struct SymSeq {
  std::vector<int> paf;   // shifts 1..h
  std::vector<double> psd;
  unsigned long bits;     // entry 0 and the h pair entries
};

int williamson(int m, int want_count) {
  int h = (m - 1) / 2;
  long n4 = 4L * m;
  std::vector<std::vector<SymSeq>> by_sum(2 * m + 1);
  std::vector<int> x(m);
  for (unsigned long bits = 0; bits < (1UL << (h + 1)); ++bits) {
    x[0] = (bits & 1) ? 1 : -1;
    for (int j = 1; j <= h; ++j) x[j] = x[m - j] = ((bits >> j) & 1) ? 1 : -1;
    int sum = 0;
    for (int v : x) sum += v;
    if (sum <= 0) continue;
    SymSeq q;
    q.bits = bits;
    bool ok = true;
    for (int k = 1; k <= h && ok; ++k) {
      double re = 0;
      for (int j = 0; j < m; ++j) re += x[j] * std::cos(2 * M_PI * j * k / m);
      double p = re * re;
      if (p > n4 + 1e-6) ok = false;
      q.psd.push_back(p);
    }
    if (!ok) continue;
    for (int s = 1; s <= h; ++s) {
      int t = 0;
      for (int j = 0; j < m; ++j) t += x[j] * x[(j + s) % m];
      q.paf.push_back(t);
    }
    by_sum[sum].push_back(std::move(q));
  }
  int found = 0;
  for (int a = 1; a * a <= n4; a += 2)
    for (int b = 1; b <= a; b += 2)
      for (int c = 1; c <= b; c += 2)
        for (int d = 1; d <= c; d += 2) {
          if ((long)a * a + b * b + c * c + d * d != n4) continue;
          auto &LA = by_sum[a], &LB = by_sum[b], &LC = by_sum[c], &LD = by_sum[d];
          fprintf(stderr, "m=%d sums %d %d %d %d: %zu %zu %zu %zu candidates\n", m, a, b, c, d, LA.size(),
                  LB.size(), LC.size(), LD.size());
          // key -> list of (A, B)
          std::unordered_map<std::string, std::vector<std::pair<int, int>>> table;
          std::string key(h * 2, 0);
          for (int i = 0; i < (int)LA.size(); ++i)
            for (int j = 0; j < (int)LB.size(); ++j) {
              bool ok = true;
              for (int k = 0; k < h; ++k)
                if (LA[i].psd[k] + LB[j].psd[k] > n4 + 1e-6) { ok = false; break; }
              if (!ok) continue;
              for (int k = 0; k < h; ++k) {
                int v = LA[i].paf[k] + LB[j].paf[k];
                key[2 * k] = (char)(v & 0xff);
                key[2 * k + 1] = (char)((v >> 8) & 0xff);
              }
              table[key].push_back({i, j});
            }
          fprintf(stderr, "  %zu keys\n", table.size());
          for (int i = 0; i < (int)LC.size(); ++i)
            for (int j = 0; j < (int)LD.size(); ++j) {
              bool ok = true;
              for (int k = 0; k < h; ++k)
                if (LC[i].psd[k] + LD[j].psd[k] > n4 + 1e-6) { ok = false; break; }
              if (!ok) continue;
              for (int k = 0; k < h; ++k) {
                int v = -(LC[i].paf[k] + LD[j].paf[k]);
                key[2 * k] = (char)(v & 0xff);
                key[2 * k + 1] = (char)((v >> 8) & 0xff);
              }
              auto it = table.find(key);
              if (it == table.end()) continue;
              for (auto &ab : it->second) {
                unsigned long q[4] = {LA[ab.first].bits, LB[ab.second].bits, LC[i].bits, LD[j].bits};
                // print as the stored bits: entry 0 made +1 by negating the sequence
                printf("W %d sums %d %d %d %d :", m, a, b, c, d);
                for (int t = 0; t < 4; ++t) {
                  int neg = (q[t] & 1) ? 0 : 1;
                  printf(" ");
                  for (int jj = 1; jj <= h; ++jj) printf("%d", (int)(((q[t] >> jj) & 1) ^ neg));
                }
                printf("\n");
                fflush(stdout);
                if (++found >= want_count) return 0;
              }
            }
        }
  return found ? 0 : 1;
}


// ---------------------------------------------------------------- Turyn
// Williamson sequences of length m = (q + 1)/2 for a prime power q = p^2 = 1
// mod 4: the symmetric conference matrix of order q + 1 on the projective line
// over GF(q), arranged by the cyclic group of norm-one elements of GF(q^2), is
// [[R, S], [S', -R]] with circulant R (symmetric, zero diagonal) and S; then
// A = I + R, B = I - R and C = D = S (shifted to be symmetric) are Williamson.
struct Gf {
  int p, k;            // GF(p^k) as polynomials modulo a monic f of degree k
  std::vector<int> f;  // coefficients f[0..k-1] (x^k = -sum f[i] x^i)
  using E = std::vector<int>;
  E mul(const E &a, const E &b) const {
    std::vector<long> t(2 * k, 0);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) t[i + j] += (long)a[i] * b[j];
    for (int d = 2 * k - 2; d >= k; --d) {
      long c = t[d] % p;
      t[d] = 0;
      for (int i = 0; i < k; ++i) t[d - k + i] -= c * f[i];
    }
    E r(k);
    for (int i = 0; i < k; ++i) r[i] = modp(t[i], p);
    return r;
  }
  E pow(E a, long e) const {
    E r(k, 0);
    r[0] = 1;
    while (e) {
      if (e & 1) r = mul(r, a);
      a = mul(a, a);
      e >>= 1;
    }
    return r;
  }
  E one() const { E r(k, 0); r[0] = 1; return r; }
  E sub(const E &a, const E &b) const { E r(k); for (int i = 0; i < k; ++i) r[i] = modp(a[i] - b[i], p); return r; }
  bool is_zero(const E &a) const { for (int v : a) if (v) return false; return true; }
};

int turyn(int p) {
  const int k = 4;
  const long q = (long)p * p, order = q * q - 1;
  Gf F{p, k, std::vector<int>(k, 0)};
  Gf::E x(k, 0);
  x[1] = 1;
  std::vector<long> primes;
  for (long t = order, d = 2; t > 1; ++d)
    if (t % d == 0) { primes.push_back(d); while (t % d == 0) t /= d; }
  bool found = false;
  for (long code = 0; code < (long)std::pow(p, k) && !found; ++code) {
    for (int i = 0, c = (int)code; i < k; ++i, c /= p) F.f[i] = c % p;
    if (F.f[0] == 0) continue;
    if (F.pow(x, order) != F.one()) continue;
    bool prim = true;
    for (long l : primes) if (F.pow(x, order / l) == F.one()) { prim = false; break; }
    found = prim;
  }
  if (!found) { fprintf(stderr, "no primitive polynomial\n"); return 1; }
  const int m = (int)((q + 1) / 2);
  Gf::E g = x, w = F.pow(g, q - 1), delta = F.pow(g, (q + 1) / 2);
  Gf::E dinv = F.pow(delta, order - 1);
  auto chi = [&](const Gf::E &z) {  // z in GF(q)
    if (F.is_zero(z)) return 0;
    Gf::E t = F.pow(z, (q - 1) / 2);
    return t == F.one() ? 1 : -1;
  };
  auto fxy = [&](const Gf::E &a, const Gf::E &b) {
    Gf::E v = F.sub(F.mul(a, F.pow(b, q)), F.mul(F.pow(a, q), b));
    return F.mul(v, dinv);
  };
  std::vector<int> c11(m), c12(m);
  Gf::E wk = F.one(), one = F.one();
  for (int i = 0; i < m; ++i) {
    c11[i] = chi(fxy(one, wk));
    c12[i] = chi(fxy(one, F.mul(g, wk)));
    wk = F.mul(wk, w);
  }
  for (int t = 0; t < m; ++t) {
    std::vector<int> c(m);
    for (int i = 0; i < m; ++i) c[i] = c12[(t + i) % m];
    bool sym = true;
    for (int i = 1; i < m; ++i) if (c[i] != c[m - i]) { sym = false; break; }
    if (!sym) continue;
    if (c[0] < 0) for (int &v : c) v = -v;
    std::vector<int> a(m), b(m);
    for (int i = 0; i < m; ++i) { a[i] = i ? c11[i] : 1; b[i] = i ? -c11[i] : 1; }
    std::vector<int> *seq[4] = {&a, &b, &c, &c};
    for (int s = 1; s < m; ++s) {
      long tot = 0;
      for (auto *v : seq) for (int i = 0; i < m; ++i) tot += (*v)[i] * (*v)[(i + s) % m];
      if (tot != 0) { fprintf(stderr, "shift %d: autocorrelation sum %ld at %d\n", t, tot, s); return 1; }
    }
    int h = (m - 1) / 2;
    printf("W %d turyn :", m);
    for (auto *v : seq) {
      printf(" ");
      for (int j = 1; j <= h; ++j) printf("%d", (*v)[j] > 0 ? 1 : 0);
    }
    printf("\n");
    return 0;
  }
  fprintf(stderr, "no symmetric shift of S\n");
  return 1;
}


// ---------------------------------------------------------------- gs7 table
int gs7_table(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) { perror(path); return 2; }
  std::vector<std::vector<int>> x;
  char line[4096];
  while (fgets(line, sizeof line, f) && x.size() < 4) {
    std::vector<int> v;
    for (char *c = line; *c; ++c)
      if (*c == '+' || *c == '-') v.push_back(*c == '+' ? 1 : -1);
    if (!v.empty()) x.push_back(v);
  }
  fclose(f);
  if (x.size() != 4) { fprintf(stderr, "need four sequences\n"); return 2; }
  const int m = (int)x[0].size();
  auto rev = [&](const std::vector<int> &v, int sign) {
    std::vector<int> r(m);
    for (int j = 0; j < m; ++j) r[j] = sign * v[(m - j) % m];
    return r;
  };
  x.push_back(rev(x[3], -1));
  x.push_back(rev(x[2], 1));
  x.push_back(rev(x[1], -1));
  for (auto &v : x) {
    for (int j = 0; j < m; ++j) printf("%d,%s", v[j] > 0 ? 1 : 0, (j % 32 == 31 || j == m - 1) ? "\n" : " ");
  }
  return 0;
}


// ---------------------------------------------------------------- Turyn type
// Turyn-type sequences TT(n): X, Y, Z of length n and W of length n - 1 with
// N_X + N_Y + 2 N_Z + 2 N_W = 0 at every shift (aperiodic autocorrelations),
// found by annealing single flips.  They give base sequences (Z;W), (Z;-W), X,
// Y of lengths 2n - 1 and n, hence T-sequences of length 3n - 1 and four
// sequences of that length whose periodic autocorrelations add up to zero,
// which are printed (Goethals-Seidel sequences).
int turyn_type(int n, unsigned long seed, double seconds, double tscale, bool base) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> U(0, 1);
  // base: base sequences of lengths n + 1, n + 1, n, n (weights 1)
  const int len[4] = {base ? n + 1 : n, base ? n + 1 : n, n, n - (base ? 0 : 1)};
  const int w[4] = {1, 1, base ? 1 : 2, base ? 1 : 2};
  std::vector<int> x[4];
  const int nmax = base ? n + 1 : n;
  std::vector<long> N(nmax, 0), dN(nmax, 0);
  auto t0 = Clock::now();
  auto flip = [&](int k, int a, std::vector<long> &d) {
    std::vector<int> &v = x[k];
    for (int s = 1; s < len[k]; ++s) {
      long t = 0;
      if (a + s < len[k]) t += v[a + s];
      if (a - s >= 0) t += v[a - s];
      d[s] -= 2L * w[k] * v[a] * t;
    }
    v[a] = -v[a];
  };
  long restarts = 0;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    ++restarts;
    for (int k = 0; k < 4; ++k) {
      x[k].assign(len[k], 1);
      for (int &v : x[k]) v = (rng() & 1) ? 1 : -1;
    }
    std::fill(N.begin(), N.end(), 0);
    for (int k = 0; k < 4; ++k)
      for (int s = 1; s < len[k]; ++s)
        for (int j = 0; j + s < len[k]; ++j) N[s] += (long)w[k] * x[k][j] * x[k][j + s];
    auto energy = [&](const std::vector<long> &v, const std::vector<long> *d) {
      long e = 0;
      for (int s = 1; s < nmax; ++s) {
        long t = v[s] + (d ? (*d)[s] : 0);
        e += t * t;
      }
      return e;
    };
    long E = energy(N, nullptr), best = E, since = 0;
    double T = 4;
    for (long it = 0; it < 50000000L; ++it) {
      int k = (int)(rng() % 4), a = (int)(rng() % len[k]);
      std::fill(dN.begin(), dN.end(), 0);
      flip(k, a, dN);
      long E2 = energy(N, &dN), dE = E2 - E;
      if (dE <= 0 || U(rng) < std::exp(-dE / (tscale * T))) {
        for (int s = 1; s < nmax; ++s) N[s] += dN[s];
        E = E2;
        if (E < best) { best = E; since = 0; } else ++since;
        if (E == 0) {
          fprintf(stderr, "found (%d) after %ld restarts, %.1fs\n", n, restarts,
                  std::chrono::duration<double>(Clock::now() - t0).count());
          if (base) {
            // (A; C), (A; -C), (B; D), (B; -D) of length 2n + 1
            const int m = 2 * n + 1;
            std::vector<std::vector<int>> g(4);
            for (int i = 0; i < 4; ++i) {
              const std::vector<int> &a = x[i < 2 ? 0 : 1], &c = x[i < 2 ? 2 : 3];
              g[i] = a;
              for (int v : c) g[i].push_back((i % 2) ? -v : v);
            }
            for (int s = 1; s < m; ++s) {
              long t = 0;
              for (int i = 0; i < 4; ++i)
                for (int j = 0; j < m; ++j) t += g[i][j] * g[i][(j + s) % m];
              if (t != 0) { fprintf(stderr, "check failed at %d\n", s); return 3; }
            }
            for (int i = 0; i < 4; ++i) {
              for (int j = 0; j < m; ++j) putchar(g[i][j] > 0 ? '+' : '-');
              putchar('\n');
            }
            return 0;
          }
          // T-sequences of length 3n - 1 and the four sequences
          const int m = 3 * n - 1;
          std::vector<int> T1(m, 0), T2(m, 0), T3(m, 0), T4(m, 0);
          for (int j = 0; j < n; ++j) T1[j] = x[2][j];
          for (int j = 0; j < n - 1; ++j) T2[n + j] = x[3][j];
          for (int j = 0; j < n; ++j) {
            T3[2 * n - 1 + j] = (x[0][j] + x[1][j]) / 2;
            T4[2 * n - 1 + j] = (x[0][j] - x[1][j]) / 2;
          }
          const int sg[4][4] = {{1, 1, 1, 1}, {-1, 1, 1, -1}, {-1, -1, 1, 1}, {-1, 1, -1, 1}};
          std::vector<std::vector<int>> g(4, std::vector<int>(m));
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < m; ++j) g[i][j] = sg[i][0] * T1[j] + sg[i][1] * T2[j] + sg[i][2] * T3[j] + sg[i][3] * T4[j];
          for (int s = 1; s < m; ++s) {
            long t = 0;
            for (int i = 0; i < 4; ++i)
              for (int j = 0; j < m; ++j) t += g[i][j] * g[i][(j + s) % m];
            if (t != 0) { fprintf(stderr, "check failed at %d\n", s); return 3; }
          }
          for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < m; ++j) {
              if (g[i][j] != 1 && g[i][j] != -1) { fprintf(stderr, "not +-1\n"); return 3; }
              putchar(g[i][j] > 0 ? '+' : '-');
            }
            putchar('\n');
          }
          return 0;
        }
      } else {
        x[k][a] = -x[k][a];
        ++since;
      }
      if (since > 2000000) break;
      if ((it & 1023) == 0) T = 0.5 + 4 * U(rng) * U(rng);
    }
  }
  fprintf(stderr, "not found (%ld restarts)\n", restarts);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 5 && std::string(argv[1]) == "kind7") return kind7(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (argc >= 5 && std::string(argv[1]) == "tt") return turyn_type(atoi(argv[2]), strtoul(argv[3], nullptr, 10), atof(argv[4]), argc > 5 ? atof(argv[5]) : 4.0, false);
  if (argc >= 5 && std::string(argv[1]) == "bs") return turyn_type(atoi(argv[2]), strtoul(argv[3], nullptr, 10), atof(argv[4]), argc > 5 ? atof(argv[5]) : 4.0, true);
  if (argc >= 3 && std::string(argv[1]) == "gs7") return gs7_table(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "turyn") return turyn(atoi(argv[2]));
  if (argc >= 4 && std::string(argv[1]) == "will") return williamson(atoi(argv[2]), atoi(argv[3]));
  if (argc >= 6 && std::string(argv[1]) == "ls") return local_search(argc, argv);
  fprintf(stderr, "usage: see the comment at the top of search.cpp\n");
  return 2;
}
