// Threaded levelization gives what levelization on one thread gives, with
// any number of workers, and after a worker fails.
#include <cmath>
#include <cstdio>

#include "levelize_test.h"

namespace lev_test {
namespace {

// 100,000 rows: a stratum with missing values, a cluster code, a character
// variable whose $4. format cuts its values (so different values share a
// level), a 6.2-formatted number (so close values share a level), a
// continuous variable, and a frequency with fractions, zeros and missing
// values.
class ThreadedLevelize : public LevTest {
 protected:
  void SetUp() override {
    LevTest::SetUp();
    std::string text = "s,p,c,x,z,f\n";
    text.reserve(4'000'000);
    char line[160];
    uint32_t seed = 12345;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) & 0xFFFFFF;
    };
    for (int i = 0; i < 100000; ++i) {
      uint32_t a = next(), b = next(), c = next();
      std::string s = a % 97 == 0 ? "" : std::to_string(1 + a % 40);
      double f = (b % 11 == 0) ? 0.5 : (b % 13 == 0) ? -1.0 : 1.0 + (b % 5) * 0.7;
      std::string fs = b % 17 == 0 ? "" : std::to_string(f);
      const char *prefix = c % 3 == 0 ? "KEEP" : c % 3 == 1 ? "LOST" : "SOLO";
      std::snprintf(line, sizeof line, "%s,P%03u,%s%c%02u,%.4f,%u,%s\n", s.c_str(), (unsigned)(a % 300), prefix,
                    (char)('A' + c % 5), (unsigned)(c % 7), (double)(b % 700) / 97.0, (unsigned)(a % 1000),
                    fs.c_str());
      text += line;
    }
    write("big.csv", text);
    write("big.meta.json",
          R"({"variables": {"c": {"type": "character", "length": 9, "format": "$4."},)"
          R"( "x": {"format": "6.2"}}})");
    ds_ = open("big");
    ASSERT_NE(ds_, nullptr);
  }

  // The request: strata, strata x clusters, and c with x leading (outer);
  // z continuous; f the frequency.
  Levelizer *request(int flags5, char order) {
    Request req(ds_);
    req.flags5 = (uint8_t)flags5;
    req.order = order;
    int32_t s = req.add_class("s");
    int32_t p = req.add_class("p");
    int32_t c = req.add_class("c");
    int32_t x = req.add_class("x");
    req.add_continuous("z");
    req.add_effect({s});
    req.add_effect({s, p});
    req.add_effect({c}, {x});
    req.frequency = var(ds_, "f");
    return req.build();
  }

  HostDataSet *ds_ = nullptr;
};

// Everything levelization leaves in a Levelizer that callers read.
struct Snapshot {
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<std::string>> raw;
  std::vector<int32_t> references;
  std::vector<std::vector<std::vector<int32_t>>> combinations;
  std::vector<double> ranges;
  bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(Levelizer *lev) {
  Snapshot s;
  DesignSpec *d = lev->design;
  for (int32_t k = 0; k < d->class_count; ++k) {
    const ClassVarSpec &c = d->class_vars[k];
    std::vector<std::string> texts, raw;
    for (int32_t j = 0; j < c.level_count; ++j) {
      texts.emplace_back(c.level_texts[j], (size_t)c.width);
      if (c.var->var_type == VAR_TYPE_NUMERIC) {
        char b[40];
        std::snprintf(b, sizeof b, "%a", c.raw_levels[j].value.number);
        raw.emplace_back(b);
      } else {
        raw.emplace_back(c.raw_levels[j].value.chars, (size_t)c.raw_levels[j].length);
      }
    }
    s.texts.push_back(texts);
    s.raw.push_back(raw);
    s.references.push_back(c.reference);
  }
  for (int32_t e = 0; e < d->effect_count; ++e) s.combinations.push_back(observed(d->effects[e]));
  for (int32_t i = 0; i < d->continuous_count; ++i) {
    s.ranges.push_back(d->continuous_vars[i].centre);
    s.ranges.push_back(d->continuous_vars[i].half_range);
  }
  return s;
}

// Levels with their frequencies, raw values and order of first appearance,
// as the level collection leaves them in its context.
struct Collected {
  std::vector<std::vector<std::string>> levels;  // text | frequency | raw, in text order
  std::vector<std::vector<std::string>> first_order;
  bool operator==(const Collected &) const = default;
};

Collected collect(Levelizer *lev) {
  DesignSpec *d = lev->design;
  LevelizeContext *ctx = create_levelize_context(lev->head->reader, d);
  EXPECT_NE(ctx, nullptr);
  int32_t st = 0;
  release_callback_thunk(reinterpret_cast<void **>(&ctx->begin_pass));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->next_row));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->get_values));
  ctx->begin_pass = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&begin_levelize_pass, &st));
  ctx->next_row = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&forward_next_row, &st));
  ctx->get_values = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&get_class_values, &st));
  ctx->reader = lev;
  if (!lev->rewind) lev->rewind = &rewind_reader;
  if (!lev->next_row) lev->next_row = &next_row_from_reader;
  if (!lev->get_fields) lev->get_fields = &get_row_fields;
  if (lev->frequency) d->frequency_entry = lev->frequency;
  if (lev->threaded) setup_levelize_threads(lev, ctx);
  EXPECT_EQ(collect_levels(lev->head->reader, ctx, d), 0);
  Collected out;
  for (int32_t k = 0; k < d->class_count; ++k) {
    host_tree_to_list(&ctx->level_trees[k]);
    std::vector<std::string> levels;
    std::vector<std::pair<int64_t, std::string>> seen;
    for (auto *n = static_cast<LevelNode *>(ctx->level_trees[k]); n; n = static_cast<LevelNode *>(n->links[0])) {
      std::string text(n->text, (size_t)d->class_vars[k].width);
      std::string raw = d->class_vars[k].var->var_type == VAR_TYPE_NUMERIC
                            ? std::to_string(n->raw_value.number)
                            : std::string(n->raw_value.chars, (size_t)n->raw_length);
      levels.push_back(text + "|" + std::to_string(n->frequency) + "|" + raw);
      seen.emplace_back(n->first_seen, text);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> order;
    for (auto &p : seen) order.push_back(p.second);
    out.levels.push_back(levels);
    out.first_order.push_back(order);
  }
  if (lev->threads) teardown_combination_threads(lev);
  host_pool_destroy(ctx->pool);
  return out;
}

TEST_F(ThreadedLevelize, CollectionGivesTheSameLevelsTextsAndFrequencies) {
  set_macro("_TESTTHREADZLEV", "0");
  Levelizer *single = request(0, 'I');
  Collected one = collect(single);
  ASSERT_EQ(one.levels.size(), 4u);
  EXPECT_EQ(one.levels[0].size(), 40u);
  EXPECT_EQ(one.levels[2].size(), 3u) << "the $4. format cuts the values to three levels";
  for (int32_t cpus : {1, 3, 8}) {
    set_option("CPUCOUNT", std::to_string(cpus));
    Levelizer *threaded = request(0, 'I');
    threaded->threaded = 1;
    Collected many = collect(threaded);
    EXPECT_TRUE(many.levels == one.levels) << cpus;
    EXPECT_TRUE(many.first_order == one.first_order) << cpus;
  }
}

TEST_F(ThreadedLevelize, SameResultsWithAnyNumberOfWorkers) {
  struct Case {
    int flags5;
    char order;
    std::vector<int32_t> cpus;
  };
  std::vector<Case> cases = {
      {0, 'I', {1, 2, 3, 4, 5, 6, 7, 8}},
      {DESIGN5_KEEP_MISSING, 'F', {3}},
      {0, 'Y', {2}},
  };
  for (const Case &c : cases) {
    set_macro("_TESTTHREADZLEV", "0");
    Levelizer *single = request(c.flags5, c.order);
    ASSERT_EQ(levelize_design(single), LEVELIZE_OK);
    EXPECT_EQ(single->threaded, 0);
    Snapshot expected = snapshot(single);
    ASSERT_GT(expected.combinations[1].size(), 500u);
    set_macro("_TESTTHREADZLEV", "1");
    for (int32_t cpus : c.cpus) {
      set_option("CPUCOUNT", std::to_string(cpus));
      Levelizer *threaded = request(c.flags5, c.order);
      ASSERT_EQ(levelize_design(threaded), LEVELIZE_OK);
      EXPECT_EQ(threaded->threaded, 1) << "the pass ran on " << 2 * cpus << " workers";
      EXPECT_TRUE(snapshot(threaded) == expected)
          << "order " << c.order << ", " << 2 * cpus << " workers, flags " << c.flags5;
    }
  }
  EXPECT_FALSE(has_message(174, 66));
}

// Formatted texts on worker threads are those the data source gives for the
// class variable's width: a format narrower than the width (right-aligned
// numbers), a format wider than the width (formatted at the width), a
// character format that cuts the values, and values longer than the width.
TEST_F(ThreadedLevelize, FormattedWidthsAreThoseOfOneThread) {
  std::string text = "a,b,c,d,e\n";
  for (int i = 0; i < 3000; ++i) {
    char line[200];
    std::snprintf(line, sizeof line, "%.10g,%.10g,%s%d,%s%d,%.3f\n", (i % 97) / 3.0, (i % 89) * 1000.5 / 7.0,
                  i % 2 ? "alpha" : "alphabet", i % 3, i % 4 ? "  lead" : "lead", i % 5, (i % 61) / 9.0);
    text += line;
  }
  write("w.csv", text);
  write("w.meta.json", R"({"variables": {"b": {"format": "12.4"}, "c": {"type": "character", "length": 10,)"
                       R"( "format": "$6."}, "d": {"type": "character", "length": 8}, "e": {"format": "BEST5."}}})");
  HostDataSet *ds = open("w");
  ASSERT_NE(ds, nullptr);
  auto build = [&](int keep) {
    Request req(ds);
    req.keep_justification = keep;
    req.add_class("a", 16);  // BEST12. in 16
    req.add_class("b", 7);   // 12.4 in 7
    req.add_class("c", 3);   // $6. in 3
    req.add_class("d", 5);   // 8 bytes in 5
    req.add_class("e", 9);   // BEST5. in 9
    req.add_effect({0, 1});
    req.add_effect({2, 3, 4});
    return req.build();
  };
  for (int keep : {0, 1}) {
    set_macro("_TESTTHREADZLEV", "0");
    Levelizer *single = build(keep);
    ASSERT_EQ(levelize_design(single), LEVELIZE_OK);
    set_macro("_TESTTHREADZLEV", "1");
    Levelizer *threaded = build(keep);
    ASSERT_EQ(levelize_design(threaded), LEVELIZE_OK);
    EXPECT_EQ(threaded->threaded, 1);
    Snapshot one = snapshot(single), many = snapshot(threaded);
    for (size_t k = 0; k < one.texts.size(); ++k) EXPECT_EQ(many.texts[k], one.texts[k]) << "variable " << k;
    EXPECT_TRUE(many == one) << keep;
  }
}

TEST_F(ThreadedLevelize, ThreadsOffOrNoCpuMeansOneThread) {
  write("small.csv", "s,t\n1,a\n2,b\n1,b\n");
  HostDataSet *ds = open("small");
  auto build = [&] {
    Request req(ds);
    req.add_class("s");
    req.add_class("t");
    req.add_effect({0, 1});
    return req.build();
  };
  set_macro("_TESTTHREADZLEV", "1");
  set_option("THREADS", "0");
  Levelizer *off = build();
  ASSERT_EQ(levelize_design(off), LEVELIZE_OK);
  EXPECT_EQ(off->threaded, 0);
  set_option("THREADS", "1");
  set_option("CPUCOUNT", "0.9");
  Levelizer *none = build();
  ASSERT_EQ(levelize_design(none), LEVELIZE_OK);
  EXPECT_EQ(none->threaded, 0);
  set_option("CPUCOUNT", "2");
  Levelizer *on = build();
  ASSERT_EQ(levelize_design(on), LEVELIZE_OK);
  EXPECT_EQ(on->threaded, 1);
  EXPECT_EQ(on->design->effects[0].observed_count, 3);
  set_macro("_TESTTHREADZLEV", "0");
  Levelizer *unasked = build();
  unasked->threaded = 1;  // the switch set to 0 turns the caller's request off
  ASSERT_EQ(levelize_design(unasked), LEVELIZE_OK);
  EXPECT_EQ(unasked->threaded, 0);
  rt().settings().macros.erase("_TESTTHREADZLEV");
  Levelizer *caller = build();
  caller->threaded = 1;  // neither switch set: the caller's request stands
  ASSERT_EQ(levelize_design(caller), LEVELIZE_OK);
  EXPECT_EQ(caller->threaded, 1);
}

// A worker that the host stops: the pass runs again on one thread and the
// results are those of a pass that never used threads.
TEST_F(ThreadedLevelize, WorkerFailureRerunsThePassOnOneThread) {
  set_macro("_TESTTHREADZLEV", "0");
  Levelizer *single = request(0, 'I');
  ASSERT_EQ(levelize_design(single), LEVELIZE_OK);
  Snapshot expected = snapshot(single);
  set_macro("_TESTTHREADZLEV", "1");
  set_option("CPUCOUNT", "1");
  struct Case {
    int32_t thread, wait, reason, message;
    const char *pass;
  };
  // With one CPU the level collection runs workers 1 and 2 and the
  // combination pass workers 3 and 4.  The first worker of a pass always
  // gets the first block, so its second wait comes after it has consumed a
  // block; whether the second worker ever gets one depends on the
  // scheduler, so it is stopped at its first wait (a failure that may come
  // after the last block was handed out).
  std::vector<Case> cases = {
      {1, 2, 0, 43, "level collection"},
      {2, 1, 10, 52, "level collection"},
      {3, 2, 9, 55, "combinations"},
      {4, 1, 2, 45, "combinations"},
  };
  for (const Case &c : cases) {
    rt().end_step();
    rt().begin_step("TEST");
    ds_ = open("big");
    ASSERT_NE(ds_, nullptr);
    qum::arm_thread_abort(c.thread, c.wait, c.reason);
    Levelizer *lev = request(0, 'I');
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK) << c.pass;
    qum::arm_thread_abort(0, 0, 0);
    EXPECT_TRUE(snapshot(lev) == expected) << c.pass << " " << c.reason;
    EXPECT_TRUE(has_message(174, 66)) << c.pass;
    EXPECT_TRUE(has_message(174, c.message)) << c.pass << " " << c.message;
    EXPECT_GE(lev->design->status, 1012);
    EXPECT_LT(host_procedure_end_code(), 5) << "the step goes on";
  }
}

}  // namespace
}  // namespace lev_test
