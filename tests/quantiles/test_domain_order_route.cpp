// The DOMAIN quantiles from the summary engine's order values give every
// output of the store's route to the last bit: a table of steps (strata,
// clusters or neither, PSU labels repeated across strata, ties, missing
// values and levels, weights of 0, a BY group, several variables and
// effects, and the steps that keep the store) run through both routes, on 1
// and 8 threads and with the values in utility files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
  ~DomainOrderRoute() override { domain_quantiles_from_store_only = 0; }

  std::string json(const std::string &program, bool store_only) {
    domain_quantiles_from_store_only = store_only ? 1 : 0;
    orv_test::ProgramOutput out = run(program);
    domain_quantiles_from_store_only = 0;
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
                                "options threads cpucount=8 memsize=4096;"}) {
      SCOPED_TRACE(options);
      const std::string program = std::string(options) + "\n" + step;
      EXPECT_EQ(json(program, false), json(program, true));
    }
    run("options memsize=536870912;");
  }
}

}  // namespace
