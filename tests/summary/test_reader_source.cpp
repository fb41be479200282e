// The summary engine over a data set of the data layer: the survey sample of
// schools, stratified by school type, weighted.
#include <gtest/gtest.h>

#include "client.h"
#include "qum/data/dataset.h"
#include "support/test_host.h"

using namespace orv_test;

namespace {

class ReaderSource : public HostTest {};

TEST_F(ReaderSource, WeightedTotalsAndMeansOfTheStratifiedSample) {
  HostDataSet *ds = qum::data::open_input(shared_path("data/apistrat.csv"), true);
  ASSERT_NE(ds, nullptr);
  int32_t stype = qum::data::find_variable(ds, "stype"), pw = qum::data::find_variable(ds, "pw"),
          api00 = qum::data::find_variable(ds, "api00"), enroll = qum::data::find_variable(ds, "enroll");
  ASSERT_GT(stype * pw * api00 * enroll, 0);
  HostObject *e = make_object("vorn", "summary");
  Client k(e);
  MethodArg opts[2] = {parg(ds, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA), iarg(pw, ARGKEY_WEIGHT_VAR)};
  ASSERT_EQ(object_set_options(e, 2, opts), 0);
  int32_t is = k.declare(stype, false);
  int32_t s = k.sum_set();
  for (int32_t v : {api00, enroll}) {
    int32_t p = k.add_sum_var(s, v);
    k.request(s, 8, p, 16 * (v == enroll));
    k.request(s, 13, p, 16 * (v == enroll) + 8);
  }
  int32_t x = k.crossing();
  k.add_class(x, is);
  ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(s)}), 0);
  ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
  ASSERT_EQ(k.call(summary_run, {}), 0);
  double buf[4];
  std::vector<int32_t> key(1);
  EXPECT_EQ(k.select(x, {0}), 1);
  ASSERT_TRUE(k.step(x, true, key));
  ASSERT_EQ(k.read(x, buf), 0);
  // Totals and means computed independently for this sample.
  EXPECT_NEAR(buf[0], 4102207.89962, 1e-9 * 4102207.89962);
  EXPECT_NEAR(buf[1], 662.287363159, 1e-9 * 662.287363159);
  EXPECT_NEAR(buf[2], 3687177.53244, 1e-9 * 3687177.53244);
  EXPECT_NEAR(buf[3], 595.282137136, 1e-9 * 595.282137136);
  // Three school types, listed as E, H, M.
  EXPECT_EQ(k.select(x, {1}), 3);
  std::vector<std::string> types;
  for (bool more = k.step(x, true, key); more; more = k.step(x, false, key)) types.push_back(k.level_text(is, key[0], 1));
  EXPECT_EQ(types, (std::vector<std::string>{"E", "H", "M"}));
  object_release(e);
}

}  // namespace
