// The consistency checks of the in-memory pass on a store built by hand: a
// store with fewer strata or PSUs than the engine's pass counted, and a row
// whose stratum and PSU do not belong together, end the group with their
// errors and code 1012 instead of leaving rows out of the estimates.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "estimate/doda_vector.h"
#include "frame/return_codes.h"
#include "setup/proc_context.h"
#include "store/in_memory.h"
#include "store/in_memory_store.h"
#include "support/test_host.h"

namespace {

// Row layout: weight, frequency, stratum, PSU, y.
using Row = std::array<double, 5>;

class StoreChecks : public orv_test::HostTest {
 protected:
  // Runs the in-memory pass on the rows with the engine's counts of strata
  // and PSUs and the store's own counts and PSU-to-stratum map.
  int32_t run(const std::vector<Row> &rows, int32_t engine_strata, int32_t engine_psus, int32_t store_strata,
              std::vector<int32_t> psu_stratum) {
    store_ = InMemoryStore{};
    ctx_ = ProcContext{};
    EXPECT_EQ(host_utilfile_create(&store_.store_file, nullptr), 0);
    for (const Row &r : rows) EXPECT_EQ(host_utilfile_write(store_.store_file, r.data(), sizeof(Row)), 0);
    row_.assign(5, 0);
    store_.row = row_.data();
    store_.row_bytes = (int32_t)sizeof(Row);
    store_.rows_used = (int32_t)rows.size();
    store_.continuous_count = 1;
    store_.continuous_vars.first_column = 4;
    store_.has_strata = engine_strata > 0;
    store_.strata_vars.first_column = 2;
    store_.has_cluster = !psu_stratum.empty();
    store_.cluster_vars.first_column = 3;
    store_.stratum_levels = store_strata;
    store_.cluster_levels = (int32_t)psu_stratum.size();
    map_ = psu_stratum;
    store_.cluster_stratum = map_.empty() ? nullptr : map_.data();
    store_.levels_mapped = 1;  // the rows hold the engine's numbers already
    ctx_.store = &store_;
    ctx_.continuous_count = 1;
    ctx_.column_count = 1;
    ctx_.column_stats = &whole_;
    ctx_.stratum_count = engine_strata;
    ctx_.psu_count = engine_psus;
    ctx_.group_pool = rt().task().pool;
    int32_t rc = estimate_in_memory(&ctx_);
    host_utilfile_close(store_.store_file, 1);
    return rc;
  }
  InMemoryStore store_{};
  ProcContext ctx_{};
  DodaVector whole_{};
  std::vector<double> row_;
  std::vector<int32_t> map_;
};

TEST_F(StoreChecks, StoreAndDesignMustAgree) {
  const std::vector<Row> rows = {{1, 1, 0, 0, 2.0}, {2, 1, 0, 1, 3.0}, {1, 1, 1, 2, 4.0}, {3, 1, 1, 3, 5.0}};
  struct Case {
    const char *what;
    int32_t engine_strata, engine_psus, store_strata;
    std::vector<int32_t> psu_stratum;
    int number;       // 0: no error
    const char *text;
  } cases[] = {
      {"agreeing store", 2, 4, 2, {0, 0, 1, 1}, 0, ""},
      {"fewer strata", 3, 4, 2, {0, 0, 1, 1}, 750, "fewer strata than the summary of the design"},
      {"fewer PSUs", 2, 5, 2, {0, 0, 1, 1}, 751, "fewer clusters than the summary of the design"},
      {"a PSU in another stratum", 2, 4, 2, {0, 0, 0, 1}, 2374, "Observation 3 of the BY group's observation store"},
      {"a PSU without stratum", 2, 4, 2, {0, -1, 1, 1}, 2374, "Observation 2 of the BY group's observation store"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log_text();
    const int32_t rc = run(rows, c.engine_strata, c.engine_psus, c.store_strata, c.psu_stratum);
    const std::string log = log_text();
    if (c.number == 0) {
      EXPECT_EQ(rc, 0) << log;
      EXPECT_DOUBLE_EQ(whole_.slot[DODA_SUMWGT], 0.0) << "no statistic is written without post-strata";
      continue;
    }
    EXPECT_EQ(rc, RC_HOST_ERROR) << log;
    EXPECT_TRUE(has_message(c.number == 2374 ? 836 : 625, c.number)) << log;
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
  }
}

}  // namespace
