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

// The memory the pairs may take is MEMSIZE, and at least its default (a
// smaller MEMSIZE sends other structures to utility files sooner): that
// floor lowered, small MEMSIZE values show the ERRORs of many pairs on small
// data (the pairs alone at the set-up; their sums per cluster during the
// pass, on one thread or on many; their results, of the levels of a
// categorical side or in DOMAIN levels); at the default floor a tiny
// MEMSIZE refuses nothing.
TEST_F(RatioPairs, PairsPastMemsizeEndTheStepWithAnError) {
  // 600 clusters, and 20,000 (more rows than a chunk of the summary's pass
  // on the threads holds).
  write("units", units_csv(600));
  write("many", units_csv(20000));
  write("levels", levels_csv());
  const std::string pairs = "var y1-y4; ratio y1-y4 / y1-y4;";
  const std::string past_sums =
      "ERROR: The sums of the RATIO pairs in every unit of the design (cluster, or stratum without CLUSTER) would "
      "take more than the 2000000 bytes they may take (MEMSIZE, and at least its default); ask fewer pairs in a "
      "step, or give a larger MEMSIZE.";
  const size_t result = sizeof(RatioPair) + sizeof(DodaVector);
  auto past_results = [&](long long n, long long memsize) {
    return "ERROR: The results of the RATIO pairs, " + std::to_string(n) +
           " pairs of columns counted in every DOMAIN level, would take about " + std::to_string(n * (long long)result) +
           " bytes, more than the " + std::to_string(memsize) +
           " bytes they may take (MEMSIZE, and at least its default); ask fewer pairs or levels in a step, or give a "
           "larger MEMSIZE.";
  };
  struct Case {
    const char *what;
    const char *data;
    std::string statements;
    int64_t floor;
    long long memsize;
    int32_t rc;
    std::string error;  // the whole line, or none
  } cases[] = {
      {"16 pairs, more than MEMSIZE before any row", "units", pairs, 0, 300000, 1016,
       "ERROR: The RATIO statements ask 16 pairs of numerator and denominator variables, which would take about "
       "320000 bytes before any row is read, more than the 300000 bytes they may take (MEMSIZE, and at least its "
       "default); ask fewer pairs in a step, or give a larger MEMSIZE."},
      {"their sums over 600 clusters past MEMSIZE", "units", pairs, 0, 2000000, 1016, past_sums},
      {"their sums over 20,000 clusters, on the threads", "many", pairs, 0, 2000000, 1016, past_sums},
      {"600 clusters within MEMSIZE", "units", pairs, 0, 100000000, 0, ""},
      {"a tiny MEMSIZE, the default floor", "units", pairs, ratio_pairs_memory_floor, 4096, 0, ""},
      {"60 levels over 60 levels", "levels", "class c; var c; ratio c / c;", 0, 3000000, 1016,
       past_results(60 * 60, 3000000)},
      {"12 pairs in 60 DOMAIN levels", "levels", pairs + " domain d;", 0, 600000, 1016, past_results(12 * 60, 600000)},
      {"the same within MEMSIZE", "levels", pairs + " domain d;", 0, 2000000, 0, ""},
  };
  const int64_t floor = ratio_pairs_memory_floor;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ratio_pairs_memory_floor = c.floor;
    const ProgramOutput out = run("options memsize=" + std::to_string(c.memsize) + "; proc orvantis data=" + c.data +
                                  " mean ratio; strata st; cluster psu; weight w; " + c.statements + " run;");
    ratio_pairs_memory_floor = floor;
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    if (!c.error.empty()) {
      EXPECT_NE(out.log.find("\n" + c.error + "\n"), std::string::npos) << out.log;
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
// of the pass on the threads), the floor of the pairs' memory lowered: at a
// MEMSIZE that holds the group's sums with those of a chunk a thread, at one
// that holds the group's with one chunk's but not with two, and at two that
// do not hold the group's with one chunk's (the ERROR): on 1, 2, 8 and 16
// threads and without threads the same outcome and the same JSON to the
// last byte (that of the steps that end well, whatever their MEMSIZE).  What
// the pass held at once (its chunk states and the group's sums of the pairs)
// stays within MEMSIZE, on the threads within half of it beside one
// thread's; where there is room for one chunk only, and where the ERROR
// comes, it is on every number of threads what one thread holds: the ERROR
// comes as a table of the pairs' sums grows past MEMSIZE, before the pass
// goes on (past it by no more than that table's last growth and the chunk's
// other tables).
TEST_F(RatioPairs, ThreadsChangeNeitherTheOutcomeNorADigitNorThePairsMemory) {
  write("clusters", clusters_csv(6000));
  qum::set_chunk_shape({64, 512});
  const int64_t floor = ratio_pairs_memory_floor;
  ratio_pairs_memory_floor = 0;
  const std::string past_sums =
      "ERROR: The sums of the RATIO pairs in every unit of the design (cluster, or stratum without CLUSTER) would "
      "take more than the MEMSIZE bytes they may take (MEMSIZE, and at least its default); ask fewer pairs in a "
      "step, or give a larger MEMSIZE.";
  struct Case {
    const char *what;
    long long memsize;
    bool ends;  // with the ERROR
  } cases[] = {
      {"room for a chunk a thread", 100000000, false},
      {"room for one chunk beside the group", 12000000, false},
      {"the group's sums with one chunk's past MEMSIZE", 6000000, true},
      {"one chunk's sums past MEMSIZE", 2000000, true},
  };
  std::string results;  // of the steps that end well
  for (const Case &c : cases) {
    int64_t one_thread = 0;  // what the pass held on one thread
    SCOPED_TRACE(c.what);
    std::string error = past_sums;
    error.replace(error.find("MEMSIZE bytes"), 7, std::to_string(c.memsize));
    std::string first_json;
    for (const char *threads : {"threads cpucount=1", "threads cpucount=2", "threads cpucount=8",
                                "threads cpucount=16", "nothreads"}) {
      SCOPED_TRACE(threads);
      qum::summary::limited_pass_peak_bytes = 0;
      const ProgramOutput out =
          run(std::string("options ") + threads + " memsize=" + std::to_string(c.memsize) +
              "; proc orvantis data=clusters mean ratio stderr; strata st; cluster psu; weight w; var y1-y6;"
              " ratio y1-y6 / y1-y6; run;");
      const int64_t peak = qum::summary::limited_pass_peak_bytes;
      if (one_thread == 0) one_thread = peak;
      EXPECT_GT(peak, 0);
      if (c.ends)
        EXPECT_LE(peak, c.memsize + c.memsize / 8);
      else
        EXPECT_LE(peak, c.memsize);
      if (c.ends || c.memsize < 2 * one_thread)
        EXPECT_EQ(peak, one_thread);
      else
        EXPECT_LE(peak, one_thread + c.memsize / 2);
      EXPECT_EQ(out.return_code(), c.ends ? 1016 : 0) << out.log;
      if (c.ends) {
        EXPECT_NE(out.log.find("\n" + error + "\n"), std::string::npos) << out.log;
        EXPECT_TRUE(out.outputs("Ratio").empty());
      } else {
        EXPECT_EQ(out.log.find("ERROR"), std::string::npos) << out.log;
        EXPECT_EQ(out.outputs("Ratio").size(), 1u);
      }
      if (first_json.empty()) first_json = out.json_text;
      EXPECT_EQ(out.json_text, first_json);
      if (!c.ends && results.empty()) results = out.json_text;
      if (!c.ends) EXPECT_EQ(out.json_text, results);
    }
  }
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
      "of MEMSIZE, and at least half of its default), so that a level whose denominator total is small beside terms "
      "that cancel may lose digits of the standard error of its ratio.";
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
