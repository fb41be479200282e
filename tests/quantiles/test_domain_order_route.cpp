// The DOMAIN quantiles from the summary engine's order values give every
// output of the store's route to the last bit: a table of steps (strata,
// clusters or neither, PSU labels repeated across strata, ties, missing
// values and levels, weights of 0, a BY group, several variables and
// effects, and the steps that keep the store) run through both routes, on 1
// and 8 threads and with the values in utility files (where the group is
// handed to the store after its pass, as past MEMSIZE).  With clusters the
// levels' rows are read straight from the column, else through lists of
// them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "procedure/by_group.h"
#include "setup/setup.h"
#include "support/program_test.h"

namespace {

class DomainOrderRoute : public orv_test::ProgramTest {
 protected:
  DomainOrderRoute() : ProgramTest("orv-domq") {
    std::mt19937 gen(26);
    std::uniform_int_distribution<int> pick(0, 99);
    // PSU labels 1..4 in every stratum (the same label in several strata is
    // a PSU of each), weights of 0 and missing, few distinct values (ties),
    // missing values and DOMAIN levels.
    std::string csv = "g,st,psu,w,y1,y2,cat,c2\n";
    const char *weights[] = {"1.5", "2", "2", "3.25", "0", "10", ""};
    const char *cats[] = {"a", "b", "c", "dd", ""};
    for (int g = 1; g <= 2; ++g)
      for (int st = 1; st <= 5; ++st)
        for (int psu = 1; psu <= 2 + st % 3; ++psu)
          for (int i = 0, n = 1 + pick(gen) % 9; i < n; ++i) {
            csv += std::to_string(g) + "," + std::to_string(st) + "," + std::to_string(psu * 37 % 11) + ",";
            csv += std::string(weights[pick(gen) % 7]) + ",";
            csv += pick(gen) < 5 ? "" : std::to_string(40 + pick(gen) % 25) + "." + std::to_string(pick(gen) % 3);
            csv += ",";
            csv += pick(gen) < 5 ? "" : std::to_string(pick(gen) % 4);
            csv += std::string(",") + cats[pick(gen) % 5] + "," + std::to_string(1 + pick(gen) % 2) + "\n";
          }
    write("d", csv);
  }
  ~DomainOrderRoute() override {
    domain_quantiles_from_store_only = 0;
    domain_order_store_fault_hook = nullptr;
  }

  // The program run through the store's route alone when `store_only`.
  orv_test::ProgramOutput output(const std::string &program, bool store_only) {
    domain_quantiles_from_store_only = store_only ? 1 : 0;
    orv_test::ProgramOutput out = run(program);
    domain_quantiles_from_store_only = 0;
    return out;
  }
  std::string json(const std::string &program, bool store_only) {
    orv_test::ProgramOutput out = output(program, store_only);
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_NE(out.json_text.find("DomainQuantiles"), std::string::npos) << program;
    return out.json_text;
  }
};

TEST_F(DomainOrderRoute, TheSameOutputAsTheStoresRoute) {
  const std::vector<std::string> steps = {
      "proc orvantis data=d mean quartiles; strata st; cluster psu; weight w; var y1 y2; domain cat; run;",
      "proc orvantis data=d median; cluster psu; weight w; var y1 y2; domain cat c2; run;",
      "proc orvantis data=d quartiles; strata st; weight w; var y1 y2; domain cat cat*c2; run;",
      "proc orvantis data=d percentile=(10 50 90); weight w; var y1; domain c2; run;",
      "proc orvantis data=d quartiles; var y2; domain cat; run;",
      "proc orvantis data=d mean quartiles; by g; strata st; cluster psu; weight w; var y1 y2; domain cat; run;",
      // The store's route whatever the hook: NOMCAR, post-strata, another order.
      "proc orvantis data=d quartiles nomcar; strata st; cluster psu; weight w; var y1 y2; domain cat; run;",
      "proc orvantis data=d quartiles; strata st; cluster psu; weight w; var y1; domain cat;"
      " poststrata c2 / pstotal=(500 600); run;",
      "proc orvantis data=d order=formatted quartiles; strata st; cluster psu; weight w; var y1; domain cat; run;",
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string &step = steps[i];
    SCOPED_TRACE(step);
    // The first six take the order values, the others the store.
    const int64_t before = domain_quantile_groups_from_order;
    json("options threads cpucount=8;\n" + step, false);
    EXPECT_EQ(domain_quantile_groups_from_order > before, i < 6);
    for (const char *options : {"options threads cpucount=1;", "options threads cpucount=8;",
                                "options threads cpucount=8 memsize=256;"}) {
      SCOPED_TRACE(options);
      const std::string program = std::string(options) + "\n" + step;
      EXPECT_EQ(json(program, false), json(program, true));
    }
    run("options memsize=536870912;");
  }
}

// Enough rows that the column's lists are made in several parts on the
// threads, with long runs of one value (few distinct values) crossing the
// parts' nominal bounds: the same output as the store's to the bit.
TEST_F(DomainOrderRoute, ManyRowsInPartsTheSameAsTheStores) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(0, 999);
  std::string csv = "st,psu,w,y,cat\n";
  for (int i = 0; i < 300000; ++i) {
    csv += std::to_string(pick(gen) % 7) + "," + std::to_string(pick(gen) % 13) + ",";
    // Weights whose sums round, so that the rows' order within a value shows.
    csv += std::to_string(1 + pick(gen) % 4) + "." + std::to_string(1 + pick(gen) % 9) + "3,";
    // Values far from 0 beside their spread: the strata's shifts keep the digits.
    csv += "7340" + std::to_string(100 + pick(gen) % 40) + ".3," + std::string(1, "abc"[pick(gen) % 3]) + "\n";
  }
  write("big", csv);
  for (const char *design : {"strata st; cluster psu;", "strata st;"}) {
    SCOPED_TRACE(design);
    const std::string step =
        std::string("proc orvantis data=big quartiles; ") + design + " weight w; var y; domain cat; run;";
    const int64_t before = domain_quantile_groups_from_order;
    for (const char *options : {"options threads cpucount=1;", "options threads cpucount=8;"}) {
      const std::string program = std::string(options) + "\n" + step;
      EXPECT_EQ(json(program, false), json(program, true));
    }
    EXPECT_GT(domain_quantile_groups_from_order, before);
  }
}

// Levels of very different sizes (three of most rows, ten of a few rows
// spread thinly over the column, read from it) and a request of a level
// for every ten rows (read through the lists of its rows), each level in a
// few of many strata: the same output as the store's to the bit.
TEST_F(DomainOrderRoute, SparseAndManyLevelsTheSameAsTheStores) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> pick(0, 999);
  std::string csv = "st,psu,w,y,sparse,many\n";
  for (int i = 0; i < 12000; ++i) {
    const int st = pick(gen) % 40;
    const int sparse = pick(gen) < 950 ? pick(gen) % 3 : 3 + pick(gen) % 10;
    const int many = st * 50 + pick(gen) % 50;
    csv += std::to_string(st) + "," + std::to_string(st * 4 + pick(gen) % 4) + "," + std::to_string(1 + pick(gen) % 7) +
           "." + std::to_string(pick(gen)) + "," + std::to_string(pick(gen)) + "." + std::to_string(pick(gen) % 10) + "," +
           std::to_string(sparse) + "," + std::to_string(many) + "\n";
  }
  write("sp", csv);
  for (const char *design : {"strata st; cluster psu;", "strata st;", "cluster psu;"})
    for (const char *domain : {"sparse", "many"}) {
      SCOPED_TRACE(std::string(design) + " domain " + domain);
      const std::string step = std::string("proc orvantis data=sp percentile=(5 25 50 75 95); ") + design +
                               " weight w; var y; domain " + domain + "; run;";
      const int64_t before = domain_quantile_groups_from_order;
      for (const char *options : {"options threads cpucount=1;", "options threads cpucount=8;"}) {
        const std::string program = std::string(options) + "\n" + step;
        EXPECT_EQ(json(program, false), json(program, true));
      }
      EXPECT_GT(domain_quantile_groups_from_order, before);
    }
}

// Values of -0 and 0 (one value to both orders, apart only in their sign)
// with equal weights in PSUs of one level, the PSU listed second in the
// store's order coming first in the data: read through the levels' lists,
// the same output as the store's.
TEST_F(DomainOrderRoute, NegativeZeroValuesTheSameAsTheStores) {
  std::string csv = "st,psu,w,y,cat\n";
  for (int i = 0; i < 60; ++i) {
    const int psu = i % 2 == 0 ? 2 : 1;
    const char *y = i % 5 == 0 ? (i % 3 == 0 ? "1.5" : "-2") : psu == 1 ? "-0" : "0";
    csv += "1," + std::to_string(psu + (i >= 40 ? 2 : 0)) + ",2," + y + "," + (i >= 40 ? "b" : "a") + "\n";
  }
  write("z", csv);
  const std::string step =
      "proc orvantis data=z percentile=(10 25 50 75 90); strata st; cluster psu; weight w; var y; domain cat; run;";
  const int64_t before = domain_quantile_groups_from_order;
  for (const char *options : {"options threads cpucount=1;", "options threads cpucount=8;"}) {
    const std::string program = std::string(options) + "\n" + step;
    EXPECT_EQ(json(program, false), json(program, true));
  }
  EXPECT_GT(domain_quantile_groups_from_order, before);
}

// A DOMAIN variable missing in every row (no level) with clusters: the
// same output as the store's.
TEST_F(DomainOrderRoute, NoLevelTheSameAsTheStores) {
  std::string csv = "st,psu,w,y,cat\n";
  for (int i = 0; i < 40; ++i)
    csv += std::to_string(1 + i / 20) + "," + std::to_string(1 + i / 5) + ",1.5," + std::to_string(i % 7) + ".25,\n";
  write("e", csv);
  for (const char *design : {"strata st; cluster psu;", "cluster psu;"}) {
    SCOPED_TRACE(design);
    const std::string step =
        std::string("proc orvantis data=e quartiles; ") + design + " weight w; var y; domain cat; run;";
    const int64_t before = domain_quantile_groups_from_order;
    const orv_test::ProgramOutput order = output(step, false);
    EXPECT_GT(domain_quantile_groups_from_order, before);
    const orv_test::ProgramOutput store = output(step, true);
    EXPECT_EQ(order.status, 0) << order.log;
    EXPECT_EQ(order.return_code(), 0) << order.log;
    EXPECT_EQ(order.outputs("Quantiles").size(), 1u);
    EXPECT_EQ(order.json_text, store.json_text);
  }
}

// A group handed to the store after its pass whose store load fails with a
// data error of the group is skipped and the step goes on with the next
// group, as where the store is loaded before the pass.
int fault_calls = 0;
bool same_json(const qum::data::JsonValue &a, const qum::data::JsonValue &b) {
  if (a.type != b.type || a.boolean != b.boolean || a.number != b.number || a.text != b.text || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same_json(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !same_json(a.members[i].second, b.members[i].second)) return false;
  return true;
}
int32_t fail_first_load() { return ++fault_calls == 1; }

TEST_F(DomainOrderRoute, AStoreDataErrorAfterThePassSkipsTheGroup) {
  const std::string step =
      "proc orvantis data=d quartiles; by g; strata st; cluster psu; weight w; var y1; domain cat; run;";
  const orv_test::ProgramOutput all = run(step);
  ASSERT_EQ(all.outputs("DomainQuantiles").size(), 2u) << all.log;
  fault_calls = 0;
  domain_order_store_fault_hook = fail_first_load;
  const orv_test::ProgramOutput out = run(step);
  domain_order_store_fault_hook = nullptr;
  EXPECT_EQ(fault_calls, 2) << out.log;
  EXPECT_TRUE(out.has_message(836, 570)) << out.log;
  // The first group has no table; the second has the same as without the fault.
  const auto tables = out.outputs("DomainQuantiles");
  ASSERT_EQ(tables.size(), 1u) << out.log;
  EXPECT_TRUE(same_json(*tables[0], *all.outputs("DomainQuantiles")[1]));
  EXPECT_EQ(out.outputs("Quantiles").size(), 1u);
  // The step ends with the data error's code, as a group skipped at its store load.
  EXPECT_EQ(out.return_code(), 1008) << out.log;
}

}  // namespace
