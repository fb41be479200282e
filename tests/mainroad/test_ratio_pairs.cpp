// Many RATIO pairs in one statement give every pair the results it has
// alone: for every variance method (Taylor linearization with and without a
// design, the observation store's pass, the jackknife, BRR with Fay's
// coefficient, the bootstrap and supplied replicate weights), with DOMAIN
// levels, continuous and categorical sides and missing values, each pair's
// rows of the Ratio and DomainRatio tables are those of a step that asks
// that pair alone, to the last bit; and the statistics of the variables do
// not depend on the RATIO statement at all.  Pairs whose memory would pass
// MEMSIZE end the step with an ERROR before they take it; the replicates'
// sums of the pairs within DOMAIN levels to twice the precision past half of
// that memory give way to the ordinary sums, with a NOTE.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "estimate/doda_vector.h"
#include "qum/parallel.h"
#include "qum/summary/big_memory.h"
#include "qum/summary/engine.h"
#include "setup/proc_context.h"
#include "setup/summary_decls.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::cell_text;
using orv_test::csv_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;

// 4 strata of 2 PSUs of 5 rows; y2 missing in some rows, e in others; the
// DOMAIN d of two levels; four replicate weights.
std::string sample_csv() {
  std::string csv = "st,psu,w,d,c,e,y1,y2,y3,y4,y5,rw1,rw2,rw3,rw4\n";
  uint32_t seed = 97;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int h = 1; h <= 4; ++h)
    for (int p = 1; p <= 2; ++p)
      for (int k = 0; k < 5; ++k) {
        const double w = 1 + next(40) / 8.0;
        csv += std::to_string(h) + "," + std::to_string(10 * h + p) + "," + csv_number(w) + "," +
               (next(2) ? "A" : "B") + "," + std::string(1, "PQR"[next(3)]) + "," +
               (next(7) == 0 ? "" : std::string(1, "UV"[next(2)]));
        for (int v = 1; v <= 5; ++v) {
          const double y = (1 + next(1000)) * std::pow(10.0, v - 3);
          csv += "," + (v == 2 && next(6) == 0 ? std::string() : csv_number(y));
        }
        for (int r = 0; r < 4; ++r) csv += "," + csv_number(w * (0.5 + next(9) / 8.0));
        csv += "\n";
      }
  return csv;
}

class RatioPairs : public orv_test::ProgramTest {
 protected:
  RatioPairs() : ProgramTest("orv-ratio-pairs") { write("s", sample_csv()); }
};

// The rows of a table, each under the texts of its columns of text (a
// column missing from a table counts as empty: a step without categorical
// sides shows no level columns): its numbers by column.
using Rows = std::map<std::string, std::map<std::string, double>>;

Rows rows_of(const ProgramOutput &out, const std::string &table) {
  static const char *const kKeys[] = {"DomainLabel", "d",           "VarName",          "VarLevel",
                                      "NumeratorName", "NumeratorLevel", "DenominatorName", "DenominatorLevel"};
  Rows rows;
  for (const JsonValue *t : out.outputs(table)) {
    const JsonValue *columns = t->member("columns"), *r = t->member("rows");
    if (!columns || !r) continue;
    for (const JsonValue &row : r->items) {
      std::map<std::string, std::string> texts;
      std::map<std::string, double> numbers;
      for (size_t i = 0; i < row.items.size() && i < columns->items.size(); ++i) {
        const JsonValue *name = columns->items[i].member("name");
        const JsonValue &cell = row.items[i];
        if (!name) continue;
        if (cell.type == JsonValue::Number)
          numbers[name->text] = cell.number;
        else if (cell.type == JsonValue::Null)
          numbers[name->text] = NAN;
        else
          texts[name->text] = cell_text(cell);
      }
      std::string key;
      for (const char *k : kKeys) key += texts[k] + "|";
      EXPECT_TRUE(rows.emplace(key, numbers).second) << table << " row " << key << " twice";
    }
  }
  return rows;
}

// Each row of `want` in `got`, every number of it equal to the last bit (a
// missing value equal to a missing value); `got` may show more columns (a
// marker column that another row asked for).
void expect_same_rows(const Rows &want, const Rows &got, const std::string &what) {
  for (const auto &[key, numbers] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << what << ": no row " << key;
      continue;
    }
    for (const auto &[column, a] : numbers) {
      auto c = it->second.find(column);
      if (c == it->second.end()) {
        ADD_FAILURE() << what << " " << key << ": no column " << column;
        continue;
      }
      const double b = c->second;
      uint64_t ba, bb;
      std::memcpy(&ba, &a, 8);
      std::memcpy(&bb, &b, 8);
      EXPECT_TRUE(ba == bb || (std::isnan(a) && std::isnan(b)))
          << what << " " << key << " " << column << ": " << a << " alone, " << b << " among the pairs";
    }
  }
}

TEST_F(RatioPairs, EachPairAmongManyGivesWhatItGivesAlone) {
  struct Layout {
    const char *what;
    const char *options;     // of the PROC statement
    const char *statements;  // besides VAR and RATIO
  } layouts[] = {
      {"taylor", "", "strata st; cluster psu; weight w; domain d;"},
      {"taylor, rows as units", "", "weight w; domain d;"},
      {"taylor, no design", "", ""},
      {"observation store (nomcar)", "nomcar", "strata st; cluster psu; weight w; domain d;"},
      {"jackknife", "varmethod=jk", "strata st; cluster psu; weight w; domain d;"},
      {"brr with fay", "varmethod=brr(fay)", "strata st; cluster psu; weight w; domain d;"},
      {"bootstrap", "varmethod=bootstrap(reps=20 seed=5)", "strata st; cluster psu; weight w; domain d;"},
      {"replicate weights", "varmethod=jk", "weight w; repweights rw1-rw4 / jkcoefs=0.75; domain d;"},
  };
  // Every side against every other (78 pairs), and some of them alone:
  // continuous over continuous with missing values, continuous over the
  // levels of a categorical variable and the reverse, levels over levels of
  // the same and of another variable.
  const std::string vars = "class c e; var y1-y5 c e;";
  const std::string all = "ratio y1-y5 c e / y1-y5 c e;";
  const char *alone[] = {"ratio y2 / y1;", "ratio y3 / c;", "ratio c / y4;",
                         "ratio c / c;",   "ratio c / e;",  "ratio e / y5;"};
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.what);
    auto step = [&](const std::string &ratio) {
      ProgramOutput out = run(std::string("proc orvantis data=s ") + l.options + " mean stderr ratio clm t; " +
                              l.statements + " " + vars + " " + ratio + " run;");
      EXPECT_EQ(out.return_code(), 0) << out.log;
      return out;
    };
    const ProgramOutput many = step(all);
    const Rows many_ratio = rows_of(many, "Ratio"), many_domain = rows_of(many, "DomainRatio");
    EXPECT_EQ(many_ratio.size(), 20u + 2 * 5 * 5 + 6 + 2 + 2 * 6) << many.listing;
    for (const char *ratio : alone) {
      const ProgramOutput one = step(ratio);
      const Rows r = rows_of(one, "Ratio");
      EXPECT_FALSE(r.empty()) << ratio;
      expect_same_rows(r, many_ratio, std::string(ratio) + " Ratio");
      expect_same_rows(rows_of(one, "DomainRatio"), many_domain, std::string(ratio) + " DomainRatio");
    }
    // The variables' statistics are those of the step without RATIO.
    const ProgramOutput none = step("");
    for (const char *table : {"Statistics", "Domain"}) {
      const Rows want = rows_of(none, table), got = rows_of(many, table);
      EXPECT_EQ(want.size(), got.size()) << table;
      expect_same_rows(want, got, std::string(table) + " without RATIO");
    }
  }
}

// n rows in 3 strata, every row a cluster of its own.
std::string units_csv(int n) {
  std::string csv = "st,psu,w,y1,y2,y3,y4\n";
  for (int i = 0; i < n; ++i) {
    csv += std::to_string(1 + i % 3) + "," + std::to_string(i + 1) + "," + csv_number(1 + i % 7 / 4.0);
    for (int v = 1; v <= 4; ++v) csv += "," + csv_number(1 + (i * 37 + v * 11) % 101);
    csv += "\n";
  }
  return csv;
}

// 60 rows in 3 strata of 2 clusters; d and c of a level per row.
std::string levels_csv() {
  std::string csv = "st,psu,w,d,c,y1,y2,y3,y4\n";
  for (int i = 0; i < 60; ++i) {
    csv += std::to_string(1 + i % 3) + "," + std::to_string(1 + i % 6) + "," + csv_number(1 + i % 7 / 4.0) + ",d" +
           std::to_string(i) + ",c" + std::to_string(i);
    for (int v = 1; v <= 4; ++v) csv += "," + csv_number(1 + (i * 37 + v * 11) % 101);
    csv += "\n";
  }
  return csv;
}

// What the pairs take besides their sums and results, counted: 24,000 bytes
// a pair (of variables).
constexpr long long kPairBytes = 24000;

// The whole ERROR of the pairs' sums past what they may take: MEMSIZE less
// what the pairs themselves (and their results, none yet in the pass) take.
std::string past_sums(long long memsize, long long pairs, long long results = 0) {
  const long long other = pairs * kPairBytes + results;
  return "ERROR: The sums of the RATIO pairs in every unit of the design (cluster, or stratum without CLUSTER) would "
         "take more than the " +
         std::to_string(memsize - other) + " bytes they may take (MEMSIZE, and at least its default: " +
         std::to_string(memsize) + " bytes, less the " + std::to_string(other) +
         " bytes that the pairs themselves and their results take); ask fewer pairs in a step, or give a larger "
         "MEMSIZE.";
}

// What one result of a pair takes in the group's pool (blocks of 16 bytes):
// its record, its vector of statistics and its texts, each side's name,
// label and level text as wide as the widest of its variables.
long long result_bytes(int name, int label, int level) {
  auto block = [](long long n) { return (n + 15) / 16 * 16; };
  return block((long long)sizeof(RatioPair)) + block((long long)sizeof(DodaVector)) +
         2 * (block(name) + block(label) + block(level));
}

// Whether the log holds the ERROR of n results of `bytes` past what is left
// to them of MEMSIZE (less than MEMSIZE less what the pairs themselves
// take, and less than `bytes`).
void expect_past_results(const std::string &log, long long n, long long bytes, long long memsize, long long pairs) {
  const std::string head = "\nERROR: The results of the RATIO pairs, " + std::to_string(n) +
                           " pairs of columns counted in every DOMAIN level, would take about " +
                           std::to_string(bytes) + " bytes, more than the ";
  const std::string tail = " bytes left to them (MEMSIZE, and at least its default: " + std::to_string(memsize) +
                           " bytes, less what the pairs themselves, their sums and the results before take); ask "
                           "fewer pairs or levels in a step, or give a larger MEMSIZE.\n";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t from = at + head.size(), to = log.find(tail, from);
  ASSERT_NE(to, std::string::npos) << log;
  const long long left = std::stoll(log.substr(from, to - from));
  EXPECT_GE(left, 0);
  EXPECT_LT(left, bytes);
  EXPECT_LE(left, memsize - pairs * kPairBytes);
}

// The memory the pairs may take is MEMSIZE, and at least its default (a
// smaller MEMSIZE sends other structures to utility files sooner): that
// floor lowered, small MEMSIZE values show the ERRORs of many pairs on small
// data (the pairs alone at the set-up; their sums per cluster during the
// pass, on one thread or on many; their results, of the levels of a
// categorical side or in DOMAIN levels, beside what the pairs and their sums
// hold); at the default floor a tiny MEMSIZE refuses nothing.
TEST_F(RatioPairs, PairsPastMemsizeEndTheStepWithAnError) {
  // 600 clusters, and 20,000 (more rows than a chunk of the summary's pass
  // on the threads holds).
  write("units", units_csv(600));
  write("many", units_csv(20000));
  write("levels", levels_csv());
  const std::string pairs = "var y1-y4; ratio y1-y4 / y1-y4;";
  struct Case {
    const char *what;
    const char *data;
    std::string statements;
    int64_t floor;
    long long memsize;
    int32_t rc;
    std::string error;    // the whole line, or none
    long long results;    // or the results' ERROR: their number, ...
    long long bytes;      // ... the bytes they would take, ...
    long long pairs = 0;  // ... and the pairs (of variables)
  } cases[] = {
      {"16 pairs, more than MEMSIZE before any row", "units", pairs, 0, 300000, 1016,
       "ERROR: The RATIO statements ask 16 pairs of numerator and denominator variables, which would take about "
       "384000 bytes besides their sums and results, more than the 300000 bytes they may take (MEMSIZE, and at least "
       "its default); ask fewer pairs in a step, or give a larger MEMSIZE.",
       0, 0},
      {"their sums over 600 clusters past MEMSIZE", "units", pairs, 0, 2000000, 1016, past_sums(2000000, 16), 0, 0},
      {"their sums over 20,000 clusters, on the threads", "many", pairs, 0, 2000000, 1016, past_sums(2000000, 16), 0,
       0},
      {"600 clusters within MEMSIZE", "units", pairs, 0, 100000000, 0, "", 0, 0},
      {"a tiny MEMSIZE, the default floor", "units", pairs, ratio_pairs_memory_floor, 4096, 0, "", 0, 0},
      // c of 60 levels (texts of 3 bytes).
      {"60 levels over 60 levels", "levels", "class c; var c; ratio c / c;", 0, 3000000, 1016, "", 60 * 60,
       60 * 60 * result_bytes(1, 0, 3), 1},
      {"12 pairs in 60 DOMAIN levels", "levels", pairs + " domain d;", 0, 600000, 1016, "", 12 * 60,
       12 * 60 * result_bytes(2, 0, 0), 16},
      {"the same within MEMSIZE", "levels", pairs + " domain d;", 0, 2000000, 0, "", 0, 0},
  };
  const int64_t floor = ratio_pairs_memory_floor;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ratio_pairs_memory_floor = c.floor;
    const ProgramOutput out = run("options memsize=" + std::to_string(c.memsize) + "; proc orvantis data=" + c.data +
                                  " mean ratio; strata st; cluster psu; weight w; " + c.statements + " run;");
    ratio_pairs_memory_floor = floor;
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    if (c.results > 0) expect_past_results(out.log, c.results, c.bytes, c.memsize, c.pairs);
    if (!c.error.empty()) EXPECT_NE(out.log.find("\n" + c.error + "\n"), std::string::npos) << out.log;
    if (c.rc != 0) {
      EXPECT_TRUE(out.outputs("Ratio").empty());
    } else {
      EXPECT_EQ(out.log.find("ERROR"), std::string::npos) << out.log;
      EXPECT_EQ(out.outputs("Ratio").size(), 1u);
    }
  }
}

// n rows dealt at random to 200 clusters in 20 strata, y1 to y6 of many
// digits.
std::string clusters_csv(int n) {
  std::string csv = "st,psu,w,y1,y2,y3,y4,y5,y6\n";
  uint32_t seed = 11;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < n; ++i) {
    const uint32_t psu = next(200);
    csv += std::to_string(1 + psu / 10) + "," + std::to_string(1 + psu) + "," + csv_number(1 + next(4000) / 1000.0);
    for (int v = 1; v <= 6; ++v) csv += "," + csv_number(1 + next(1000000) / 1000.0);
    csv += "\n";
  }
  return csv;
}

// 100 strata of 2 clusters of 10 rows, the rows of a cluster in the 10
// levels of d.
std::string clusters_csv() {
  std::string csv = "st,psu,w,d,y1,y2,y3,y4\n";
  for (int i = 0; i < 2000; ++i) {
    csv += std::to_string(1 + i / 20) + "," + std::to_string(1 + i / 10) + "," + csv_number(1 + i % 7 / 4.0) + ",d" +
           std::to_string(i % 10);
    for (int v = 1; v <= 4; ++v) csv += "," + csv_number(1 + (i * 37 + v * 11) % 101);
    csv += "\n";
  }
  return csv;
}

// The sums per cluster of 36 pairs over 12 chunks of rows (the test shape
// of the pass on the threads), the floor of the pairs' memory lowered: the
// smallest MEMSIZE at which the step ends well on one thread, found by
// halving, is the smallest on 2, 8 and 16 threads and without threads, and
// also where the threads may hold less at once (a test switch: chunks are
// then given up and the pass goes on on one thread).  There every number of
// threads gives the JSON of a large MEMSIZE to the last byte, and a byte
// less gives each the same ERROR.  Whatever the MEMSIZE and the threads,
// what the pairs' sums held at once (the test seam: their tables in the
// chunks and in the group, the maps of the chunks merged, the listing
// orders and selections, each with the old arrays of a growth, and the
// chunk states made beyond one) stays within MEMSIZE less what the pairs
// themselves take, and what was counted of it is what it held to the byte.
TEST_F(RatioPairs, ThreadsChangeNeitherTheOutcomeNorADigitNorThePairsMemory) {
  write("clusters", clusters_csv(6000));
  qum::set_chunk_shape({64, 512});
  const int64_t floor = ratio_pairs_memory_floor;
  ratio_pairs_memory_floor = 0;
  const long long pairs = 36, declared = pairs * kPairBytes;
  const int64_t given_up = qum::summary::limited_chunks_given_up, alone = qum::summary::limited_passes_left_alone;
  struct Threads {
    const char *options;
    int64_t cap;  // what the threads may hold at once (0: the limit)
  } threads[] = {
      {"threads cpucount=1", 0},  {"threads cpucount=2", 0},       {"threads cpucount=8", 0},
      {"threads cpucount=16", 0}, {"nothreads", 0},                {"threads cpucount=8", 1},
      {"threads cpucount=4", 300000}, {"threads cpucount=16", 1200000},
  };
  auto step = [&](const Threads &t, long long memsize) {
    qum::summary::limited_pass_peak_bytes = 0;
    qum::summary::limited_cells_threads_cap = t.cap;
    ProgramOutput out = run(std::string("options ") + t.options + " memsize=" + std::to_string(memsize) +
                            "; proc orvantis data=clusters mean ratio stderr; strata st; cluster psu; weight w; "
                            "var y1-y6; ratio y1-y6 / y1-y6; run;");
    qum::summary::limited_cells_threads_cap = 0;
    EXPECT_GT(qum::summary::limited_pass_peak_bytes, 0);
    EXPECT_LE(qum::summary::limited_pass_peak_bytes, memsize - declared) << t.options << " " << t.cap;
    EXPECT_EQ(qum::summary::limited_cells_uncounted, 0) << t.options << " " << t.cap;
    return out;
  };
  const long long large = 100000000;
  const ProgramOutput fits = step(threads[0], large);
  ASSERT_EQ(fits.return_code(), 0) << fits.log;
  ASSERT_EQ(fits.outputs("Ratio").size(), 1u);
  // The least MEMSIZE that one thread's pass takes, within (declared, large].
  long long lo = declared, hi = large;
  while (hi - lo > 1) {
    const long long mid = lo + (hi - lo) / 2;
    (step(threads[0], mid).return_code() == 0 ? hi : lo) = mid;
  }
  // (The sums of 36 pairs over 200 clusters, those of a chunk and of the
  // group at once: about 2 KB a pair and cluster, the sums of the pair's
  // residual y - R0 x under Taylor linearization among them.)
  EXPECT_GT(hi, declared + 8000000);
  EXPECT_LT(hi, declared + 18000000);
  std::string error;  // the ERROR a byte below
  for (const Threads &t : threads) {
    SCOPED_TRACE(std::string(t.options) + " " + std::to_string(t.cap));
    for (long long memsize : {large, hi}) {
      const ProgramOutput out = step(t, memsize);
      EXPECT_EQ(out.return_code(), 0) << out.log;
      EXPECT_EQ(out.log.find("ERROR"), std::string::npos) << out.log;
      EXPECT_EQ(out.json_text, fits.json_text);
    }
    const ProgramOutput past = step(t, hi - 1);
    EXPECT_EQ(past.return_code(), 1016) << past.log;
    EXPECT_TRUE(past.outputs("Ratio").empty());
    const size_t at = past.log.find("\nERROR: ");
    ASSERT_NE(at, std::string::npos) << past.log;
    const std::string line = past.log.substr(at + 1, past.log.find('\n', at + 1) - at - 1);
    if (error.empty()) error = line;
    EXPECT_EQ(line, error);
  }
  // The sums themselves, or their selections after the pass, are past it.
  EXPECT_EQ(error.rfind("ERROR: The sums of the RATIO pairs in every unit of the design", 0), 0u) << error;
  // The switch gave chunks up, and the passes went on on one thread.
  EXPECT_GT(qum::summary::limited_chunks_given_up, given_up);
  EXPECT_GT(qum::summary::limited_passes_left_alone, alone);
  ratio_pairs_memory_floor = floor;
  qum::set_chunk_shape({});
}

// A pass on threads frees the tables of the pairs' sums of each chunk as
// it is merged (or given up) into the heap of the thread that summarised
// it; where each thread has a heap of its own, that memory goes back to the
// system once enough of it is freed (here at once), so that every thread's
// heap does not keep a chunk's tables beside those of the chunks the others
// hold.  On one thread the same heap takes them again: nothing goes back
// during the pass.  The outcome is the same to the byte.
TEST_F(RatioPairs, ChunksOnThreadsGiveTheirPairsMemoryBackToTheSystem) {
  if (qum::summary::one_heap_for_threads()) GTEST_SKIP() << "one heap for all threads";
  write("clusters", clusters_csv(6000));
  qum::set_chunk_shape({64, 512});
  const int64_t floor = ratio_pairs_memory_floor, every = qum::summary::limited_give_back_bytes;
  ratio_pairs_memory_floor = 0;
  qum::summary::limited_give_back_bytes = 1;
  std::string json;
  for (const char *threads : {"threads cpucount=8", "threads cpucount=1", "nothreads"}) {
    SCOPED_TRACE(threads);
    const int64_t before = qum::summary::limited_bytes_given_back;
    const ProgramOutput out = run(std::string("options ") + threads +
                                  " memsize=100000000; proc orvantis data=clusters mean ratio stderr; strata st; "
                                  "cluster psu; weight w; var y1-y6; ratio y1-y6 / y1-y6; run;");
    const int64_t given = qum::summary::limited_bytes_given_back - before;
    EXPECT_EQ(out.return_code(), 0) << out.log;
    if (json.empty()) json = out.json_text;
    EXPECT_EQ(out.json_text, json);
    if (std::string(threads) == "threads cpucount=8")
      EXPECT_GT(given, 0);
    else
      EXPECT_EQ(given, 0);
  }
  qum::summary::limited_give_back_bytes = every;
  ratio_pairs_memory_floor = floor;
  qum::set_chunk_shape({});
}

// Where the units are clusters the replication methods keep every cluster's
// sums of the pairs within DOMAIN levels to twice the precision, within half
// of MEMSIZE (and of its default, lowered here); past it they keep the
// ordinary sums instead and go on: the listing is that of a step whose sums
// fit (on these data the two agree), and a NOTE says what was dropped.
TEST_F(RatioPairs, DomainRatioSumsOfTheReplicatesPastMemsizeGiveWayToTheOrdinarySums) {
  write("clusters", clusters_csv());
  const std::string note =
      "NOTE: The replicates of the ratios within the DOMAIN levels are formed from sums of the ordinary precision: "
      "the sums of every cluster to twice the precision would take more than the 1000000 bytes they may take (half "
      "of MEMSIZE, and at least half of its default, and no more than the pairs themselves, their sums and their "
      "results leave of MEMSIZE), so that a level whose denominator total is small beside terms that cancel may lose "
      "digits of the standard error of its ratio.";
  const int64_t floor = ratio_pairs_memory_floor;
  for (const char *method : {"jk", "brr(fay)", "bootstrap(reps=20 seed=5)"}) {
    SCOPED_TRACE(method);
    auto step = [&](long long memsize) {
      return run("options memsize=" + std::to_string(memsize) + "; proc orvantis data=clusters mean ratio varmethod=" +
                 method + "; strata st; cluster psu; weight w; var y1-y4; ratio y1 y3 / y2 y4; domain d; run;");
    };
    ratio_pairs_memory_floor = 0;
    const ProgramOutput fits = step(100000000), past = step(2000000);
    ratio_pairs_memory_floor = floor;
    EXPECT_EQ(fits.return_code(), 0) << fits.log;
    EXPECT_EQ(past.return_code(), 0) << past.log;
    EXPECT_FALSE(fits.has_message(625, 3193)) << fits.log;
    EXPECT_NE(past.log.find("\n" + note + "\n"), std::string::npos) << past.log;
    EXPECT_EQ(past.outputs("DomainRatio").size(), 1u);
    EXPECT_EQ(past.listing, fits.listing);
  }
}

}  // namespace
