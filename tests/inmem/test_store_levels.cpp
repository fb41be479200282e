// The observation store's levels through whole steps: the order of the
// levels of a POSTSTRATA variable under each ORDER= mode decides which of
// the statement's controls each post-stratum takes, so the post-stratified
// weights (OUT=) and total show the order.  A formatted numeric variable
// (4.1: 1.24 and 1.2 are one level) and a formatted character variable ($2.,
// a value with a leading blank a level of its own) are ordered by their
// formatted texts without surrounding blanks under FORMATTED, by value under
// INTERNAL, by first appearance under DATA; with MISSING the missing values
// are levels too, ._ before . before .A in value order.  The expected orders
// and weights are worked out here from the rows, by those rules.  The levels
// do not depend on the threads: a step's output is the same with every
// thread option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::ProgramOutput;

struct Row {
  std::string p;     // the POSTSTRATA value as written in the CSV (numeric, format 4.1)
  std::string c;     // the character variable ($2.)
  double w, y;
};

// First appearances: p 9.5, 1.24, 10, -1.2, 2, 1.2; a row with a missing
// weight brings 7 (no level: the row is not in the store).
const std::vector<Row> kRows = {
    {"9.5", "bq", 2.0, 3.5},   {"1.24", "ax1", 1.5, 4.0}, {"10", " c", 3.0, 1.0},  {"-1.2", "B", 1.0, 2.5},
    {"2", "ax2", 2.5, 6.0},    {"1.2", "bq", 1.0, 5.5},   {"7", "zz", NAN, 9.0},   {"9.5", " c", 1.5, 2.0},
    {"10", "B", 2.0, 7.5},     {"-1.2", "ax1", 0.5, 1.5}, {".", "bq", 1.0, 3.0},   {"._", "B", 2.0, 4.5},
    {".A", "ax2", 1.5, 8.0},   {"2", " c", 1.0, 6.5},     {".", "B", 2.0, 2.0},    {"1.2", "bq", 3.0, 1.0},
};

const char *kMeta = R"({"variables": [{"name": "p", "type": "numeric", "format": "4.1"},
                                      {"name": "c", "type": "character", "length": 3, "format": "$2."}]})";

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "p,c,w,y\n";
  for (const Row &r : rows)
    s += r.p + ",\"" + r.c + "\"," + (std::isnan(r.w) ? std::string() : orv_test::csv_number(r.w)) + "," +
         orv_test::csv_number(r.y) + "\n";
  return s;
}

// A level: its formatted text and the value that orders it.
struct Level {
  std::string text;  // as formatted, blank-padded
  double number = 0;
  std::string chars;
  int rank = 0;      // missing values: ._ 0, . 1, .A 2; numbers 3
  size_t first = 0;  // row of its first appearance
};

// The formatted text and value of a row's p (4.1, right-aligned in 4).
Level p_level(const std::string &raw, size_t row) {
  Level l;
  l.first = row;
  if (raw[0] == '.') {
    l.rank = raw == "._" ? 0 : raw == "." ? 1 : 2;
    l.text = std::string(3, ' ') + (raw == "." ? "." : raw.substr(1));
    return l;
  }
  l.number = std::stod(raw);
  l.rank = 3;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%4.1f", l.number);
  l.text = buf;
  return l;
}

Level c_level(const std::string &raw, size_t row) {
  Level l;
  l.first = row;
  l.chars = raw;
  l.text = raw.substr(0, 2);
  l.rank = 3;
  return l;
}

std::string trimmed(const std::string &s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The store's levels of a variable (rows with a usable weight; a missing p
// is a level with MISSING only) in the order of the ORDER= mode.
std::vector<Level> levels(bool character, const std::string &order, bool missing) {
  std::map<std::string, Level> by_text;
  for (size_t i = 0; i < kRows.size(); ++i) {
    const Row &r = kRows[i];
    if (!(r.w > 0)) continue;
    Level l = character ? c_level(r.c, i) : p_level(r.p, i);
    if (l.rank < 3 && !missing) continue;
    auto it = by_text.find(l.text);
    if (it == by_text.end()) {
      by_text.emplace(l.text, l);
    } else if (!character && l.rank == 3 && l.number < it->second.number) {
      it->second.number = l.number;  // 1.2 and 1.24 are one level
    }
  }
  std::vector<Level> out;
  for (auto &[t, l] : by_text) out.push_back(l);
  auto by_value = [&](const Level &a, const Level &b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return character ? a.chars < b.chars : a.number < b.number;
  };
  std::sort(out.begin(), out.end(), [&](const Level &a, const Level &b) {
    if (order == "data") return a.first < b.first;
    if (order == "formatted" && trimmed(a.text) != trimmed(b.text)) return trimmed(a.text) < trimmed(b.text);
    return by_value(a, b);
  });
  return out;
}

class StoreLevels : public orv_test::ProgramTest {
 protected:
  StoreLevels() : ProgramTest("orv-store-levels") {}
};

TEST_F(StoreLevels, PostStrataTakeTheirControlsInTheOrderOfEveryOrderMode) {
  write("ord", csv_of(kRows), kMeta);
  struct Case {
    bool character;
    bool missing;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const Case &k : cases)
    for (const std::string order : {"data", "formatted", "internal"}) {
      const std::string var = k.character ? "c" : "p";
      SCOPED_TRACE(var + " order=" + order + (k.missing ? " missing" : ""));
      const std::vector<Level> want = levels(k.character, order, k.missing);
      // Post-stratum j (in level order) takes the control 100 (j + 1).
      std::string controls;
      std::map<std::string, double> control;
      for (size_t j = 0; j < want.size(); ++j) {
        controls += (j ? " " : "") + std::to_string(100 * (j + 1));
        control[want[j].text] = 100.0 * (double)(j + 1);
      }
      ProgramOutput out = run("proc orvantis data=ord order=" + order + (k.missing ? " missing" : "") +
                              " mean sum; weight w; var y; poststrata " + var + " / posttotal=(" + controls +
                              ") out=psw; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      // Each row's post-stratified weight: w N_g / (sum of w in g).
      std::map<std::string, double> wsum;
      for (size_t i = 0; i < kRows.size(); ++i) {
        const Row &r = kRows[i];
        const Level l = k.character ? c_level(r.c, i) : p_level(r.p, i);
        if (r.w > 0 && (l.rank == 3 || k.missing)) wsum[l.text] += r.w;
      }
      std::istringstream in(orv_test::read_file(dir_ + "/psw.csv"));
      std::string line;
      ASSERT_TRUE(std::getline(in, line));
      double total = 0;
      for (size_t i = 0; i < kRows.size(); ++i) {
        ASSERT_TRUE(std::getline(in, line)) << i;
        const std::string v = line.substr(line.rfind(',') + 1);
        const Row &r = kRows[i];
        const Level l = k.character ? c_level(r.c, i) : p_level(r.p, i);
        if (!(r.w > 0) || (l.rank < 3 && !k.missing)) {
          EXPECT_TRUE(v.empty() || v == ".") << "row " << i << ": " << v;
          continue;
        }
        const double a = r.w * control.at(l.text) / wsum.at(l.text);
        EXPECT_NEAR(std::stod(v), a, 1e-12 * a) << "row " << i;
        total += a * r.y;
      }
      EXPECT_NEAR(out.value("Statistics", "y", "Sum"), total, 1e-12 * total);
    }
}

// The same step on many rows (numbered in shares on the host's threads)
// with every thread option: the same output to the last bit.
TEST_F(StoreLevels, TheThreadOptionsChangeNoLevel) {
  std::string csv = "st,psu,w,y,cat,dom\n";
  uint32_t seed = 29;
  for (int i = 0; i < 30000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t u = seed >> 8;
    const int st = i / 3000;
    csv += std::to_string(st) + "," + std::to_string(st * 50 + (int)(u % 50)) + "," + std::to_string(1 + u % 7) + "," +
           std::to_string((int)(u % 997)) + "," + "QRSTU"[u % 5] + "," +
           // A domain whose levels keep first showing late.
           std::to_string(i > 20000 && u % 101 == 0 ? 1000 + i : (int)(u % 30)) + "\n";
  }
  write("big", csv);
  const std::string step =
      " proc orvantis data=big order=data mean sum; strata st; cluster psu; weight w; var y; class cat;"
      " domain dom cat*dom; poststrata cat / posttotal=(1 2 3 4 5); run;";
  std::string first;
  for (const std::string options :
       {"options threads cpucount=8;", "options nothreads;", "options threads cpucount=3; %let _testthread=0;",
        "options threads cpucount=8; %let _testthreadzlev=1;", "options threads cpucount=8 memsize=100000;"}) {
    SCOPED_TRACE(options);
    ProgramOutput out = run(options + step);
    ASSERT_EQ(out.return_code(), 0) << out.log;
    ASSERT_FALSE(out.listing.empty());
    if (first.empty()) first = out.listing;
    EXPECT_EQ(out.listing, first);
  }
}

// The columns of the replicate-weight data set of a jackknife with BY
// groups: the most PSUs of a group, counted as the jackknife counts them; a
// missing CLUSTER value makes no PSU (its row is left out of the design),
// nor does a row with a missing weight.  The same with the levelization's
// worker threads asked for.
TEST_F(StoreLevels, ReplicateWeightColumnsCountThePsusOfTheDesign) {
  write("m", "g,st,psu,w,y\n1,1,1,1,2\n1,1,2,1,3\n1,1,,1,4\n1,2,3,1,5\n1,2,4,1,6\n1,2,9,,6\n"
             "2,1,1,1,2\n2,1,2,1,3\n2,2,3,1,5\n2,2,4,1,6\n");
  for (const std::string options : {"", "options threads cpucount=4; %let _testthread=1;"}) {
    SCOPED_TRACE(options);
    ProgramOutput out = run(options + " proc orvantis data=m varmethod=jk(outweights=ow) mean; by g; strata st;"
                                      " cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    std::istringstream in(orv_test::read_file(dir_ + "/ow.csv"));
    std::string header;
    ASSERT_TRUE(std::getline(in, header));
    EXPECT_EQ(header, "g,st,psu,w,y,RepWt_1,RepWt_2,RepWt_3,RepWt_4");
  }
}

}  // namespace
