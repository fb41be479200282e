// The levelizer of the observation store ("zqlev"): rows handed in blocks
// are numbered on the host's threads as one row after another would number
// them: a variable in data order has its levels in order of first
// appearance (also when a level first shows in a later share of rows), one
// in raw order has them sorted, an effect of two variables numbers its
// combinations in the order of their levels, and the rows' levels, values
// and status words given in bulk are those of the rows; past MEMSIZE no row
// is kept and none is given in bulk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/host_api.h"
#include "host/host_extensions.h"
#include "store/in_memory_store.h"
#include "support/test_host.h"

namespace {

// A record: a numeric class variable (data order), an 8-byte character
// class variable (raw order) and a numeric weight.
struct Record {
  double a;
  char b[8];
  double w;
};
static_assert(sizeof(Record) == 24);

class Levelizer : public orv_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    saved_ = rt().settings().options;
  }
  void TearDown() override {
    if (lev_) ops()->release(reinterpret_cast<void **>(&lev_));
    for (const char *name : {"THREADS", "CPUCOUNT", "MEMSIZE"}) {
      auto it = saved_.find(name);
      if (it != saved_.end())
        rt().settings().options[name] = it->second;
      else
        rt().settings().options.erase(name);
    }
    HostTest::TearDown();
  }
  const LevOps *ops() { return lev_->ops; }
  void threads(int n) {
    rt().settings().options["THREADS"] = "1";
    rt().settings().options["CPUCOUNT"] = std::to_string(n);
  }
  // The levelizer with its variables and a design of the effects A and A*B.
  void create() {
    auto *ext = reinterpret_cast<LevExtension *>(kernel_load_extension(host_kernel, u"zqlev", 5, 0));
    ASSERT_NE(ext, nullptr);
    LevelizerParams p{};
    p.magic = 77;
    p.record_bytes = sizeof(Record);
    lev_ = ext->ops->create_levelizer(ext, &p, 0);
    ASSERT_NE(lev_, nullptr);
    auto add = [&](int32_t number, int32_t type, int32_t offset, int32_t width, bool cls, int32_t order) {
      LevVarSpec s{};
      s.role = cls ? LEV_ROLE_CLASS : LEV_ROLE_WEIGHT;
      s.order_letter = order;
      s.var_type = type;
      s.var_number = number;
      s.formatted_width = width;
      s.value_width = width;
      s.record_offset = offset;
      s.classification = cls;
      ASSERT_EQ(ops()->add_variable(lev_, &s), 0);
    };
    add(1, 1, offsetof(Record, a), 8, true, 'D');
    add(2, 2, offsetof(Record, b), 8, true, 'I');
    add(3, 1, offsetof(Record, w), 8, false, 'I');
    a_ = ops()->variable(lev_, 0, 0, 1);
    b_ = ops()->variable(lev_, 0, 0, 2);
    w_ = ops()->variable(lev_, 0, 0, 3);
    LevDesignRecord d{};
    d.name = u"Design";
    d.name_length = 6;
    d.weight_var = w_;
    design_ = ops()->create_design(lev_, &d);
    ASSERT_NE(design_, nullptr);
    for (int32_t count : {1, 2}) {
      LevEffectRecord *e = lev_effect_record_create(host_task_pool(nullptr), count);
      ASSERT_NE(e, nullptr);
      e->name = count == 1 ? u"A" : u"AB";
      e->name_length = count;
      e->vars[0] = a_;
      if (count == 2) e->vars[1] = b_;
      ASSERT_EQ(ops()->add_effect(lev_, design_, e), 0);
    }
    ASSERT_EQ(ops()->finish_design(lev_, design_), 0);
    effect_a_ = ops()->find_effect(lev_, design_, u"A", 1);
    effect_ab_ = ops()->find_effect(lev_, design_, u"AB", 2);
    ASSERT_NE(effect_a_, nullptr);
    ASSERT_NE(effect_ab_, nullptr);
  }
  // Hands the rows in, `block` at a time.
  void pass(const std::vector<Record> &rows, size_t block) {
    ASSERT_EQ(ops()->begin_pass(lev_, (int64_t)rows.size()), 0);
    for (size_t i = 0; i < rows.size(); i += block)
      ASSERT_EQ(ops()->add_records(lev_, &rows[i], (int64_t)std::min(block, rows.size() - i), sizeof(Record)), 0);
    ASSERT_EQ(ops()->end_pass(lev_), 0);
  }
  decltype(qum::Runtime::instance().settings().options) saved_;
  LevelizerObject *lev_ = nullptr;
  LevVariable *a_ = nullptr, *b_ = nullptr, *w_ = nullptr;
  LevDesign *design_ = nullptr;
  LevEffect *effect_a_ = nullptr, *effect_ab_ = nullptr;
};

// Rows whose A values mostly repeat within a stretch of rows and whose new
// values keep showing up to the end; B from a few texts (blank: missing),
// some A missing, weights some of which are not positive.
std::vector<Record> sample(size_t n) {
  std::mt19937_64 gen(7);
  std::vector<Record> rows(n);
  for (size_t i = 0; i < n; ++i) {
    Record &r = rows[i];
    const uint64_t u = gen();
    // A: of the values met lately mostly, a new one now and then.
    r.a = u % 97 == 0 ? NAN : (double)((i / 300) * 7 % 1000) + (double)(u % 5) * 0.5;
    if (i > 30000 && u % 211 == 1) r.a = -1.0 - (double)i;  // first shown late, each once
    const char *texts[] = {"delta", "alpha", "", "kilo", "bravo"};
    const char *t = texts[(u >> 20) % (i < 20000 ? 3 : 5)];
    std::memset(r.b, ' ', 8);
    std::memcpy(r.b, t, std::strlen(t));
    r.w = (u >> 40) % 50 == 0 ? 0.0 : 1.0 + (double)((u >> 30) % 100);
  }
  return rows;
}

// What the levels must be, found row after row: A's numbers in order of first
// appearance, B's in the order of its raw texts, A*B's in the order of
// (A's level, B's level).
struct Expected {
  std::vector<int32_t> a, b, ab;
};
Expected expected(const std::vector<Record> &rows) {
  Expected e;
  std::map<uint64_t, int32_t> a_first;
  std::map<std::string, int32_t> b_rank;
  for (const Record &r : rows) {
    uint64_t bits;
    std::memcpy(&bits, &r.a, 8);
    if (!std::isnan(r.a) && !a_first.count(bits)) a_first.emplace(bits, (int32_t)a_first.size());
    const std::string b(r.b, 8);
    if (b != std::string(8, ' ')) b_rank.emplace(b, 0);
  }
  int32_t k = 0;
  for (auto &[text, rank] : b_rank) rank = k++;
  std::map<std::pair<int32_t, int32_t>, int32_t> ab_rank;
  for (const Record &r : rows) {
    uint64_t bits;
    std::memcpy(&bits, &r.a, 8);
    const std::string b(r.b, 8);
    const int32_t la = std::isnan(r.a) ? -1 : a_first.at(bits);
    const int32_t lb = b == std::string(8, ' ') ? -1 : b_rank.at(b);
    e.a.push_back(la);
    e.b.push_back(lb);
    e.ab.push_back(-1);
    if (la >= 0 && lb >= 0) ab_rank.emplace(std::make_pair(la, lb), 0);
  }
  k = 0;
  for (auto &[key, rank] : ab_rank) rank = k++;
  for (size_t i = 0; i < rows.size(); ++i)
    if (e.a[i] >= 0 && e.b[i] >= 0) e.ab[i] = ab_rank.at({e.a[i], e.b[i]});
  return e;
}

TEST_F(Levelizer, RowsNumberedOnThreadsAsOneAfterAnother) {
  const std::vector<Record> rows = sample(60000);
  const Expected want = expected(rows);
  const int64_t n = (int64_t)rows.size();
  for (int t : {1, 2, 8})
    for (size_t block : {rows.size(), (size_t)9000, (size_t)1000}) {
      SCOPED_TRACE("threads " + std::to_string(t) + ", blocks of " + std::to_string(block));
      if (lev_) ops()->release(reinterpret_cast<void **>(&lev_));
      threads(t);
      create();
      pass(rows, block);
      std::vector<int32_t> a(n), b(n), ab(n), a_effect(n);
      std::vector<double> w(n);
      std::vector<uint32_t> status(n);
      ASSERT_EQ(ops()->variable_rows(lev_, a_, 0, n, nullptr, a.data()), 0);
      ASSERT_EQ(ops()->variable_rows(lev_, b_, 0, n, nullptr, b.data()), 0);
      ASSERT_EQ(ops()->variable_rows(lev_, w_, 0, n, w.data(), nullptr), 0);
      ASSERT_EQ(ops()->effect_rows(lev_, effect_a_, 0, n, a_effect.data()), 0);
      ASSERT_EQ(ops()->effect_rows(lev_, effect_ab_, 0, n, ab.data()), 0);
      ASSERT_EQ(ops()->design_rows(lev_, design_, 0, n, status.data()), 0);
      EXPECT_EQ(a, want.a);
      EXPECT_EQ(a_effect, want.a);
      EXPECT_EQ(b, want.b);
      EXPECT_EQ(ab, want.ab);
      EXPECT_EQ(a_->level_count, 1 + *std::max_element(want.a.begin(), want.a.end()));
      EXPECT_EQ(effect_ab_->levels->level_count, 1 + *std::max_element(want.ab.begin(), want.ab.end()));
      ASSERT_EQ(b_->level_text_width, 8);
      EXPECT_EQ(std::string(b_->level_texts, (size_t)b_->level_count * 8),
                std::string("alpha   bravo   delta   kilo    "));
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(w[(size_t)i], rows[(size_t)i].w) << i;
        const uint32_t st = (want.a[(size_t)i] < 0 || want.ab[(size_t)i] < 0 ? 0x20u : 0) | (rows[(size_t)i].w > 0 ? 0 : 0x1u);
        ASSERT_EQ(status[(size_t)i], st) << i;
      }
      // The bulk requests stay within the rows.
      EXPECT_NE(ops()->design_rows(lev_, design_, n - 10, 11, status.data()), 0);
    }
}

TEST_F(Levelizer, PastMemsizeNoRowIsKeptNorGivenInBulk) {
  threads(8);
  rt().settings().options["MEMSIZE"] = "4096";
  create();
  const std::vector<Record> rows = sample(20000);
  pass(rows, rows.size());
  uint32_t status = 0;
  EXPECT_NE(ops()->design_rows(lev_, design_, 0, 1, &status), 0);
  // The levels are numbered all the same.
  const Expected want = expected(rows);
  EXPECT_EQ(a_->level_count, 1 + *std::max_element(want.a.begin(), want.a.end()));
}

}  // namespace
