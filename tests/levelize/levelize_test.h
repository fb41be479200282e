// Helpers of the levelization tests: a temporary data library, and a builder
// of Levelizer requests over a data set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "levelize/levelize_internal.h"
#include "qum/data/dataset.h"
#include "support/test_host.h"

namespace lev_test {

// Fixture that gives each test its own temporary directory as the data library and the same
// starting options and macros. SetUp runs the base fixture first and TearDown undoes things in
// reverse, so the directory is deleted only after the library has been pointed away from it.
class LevTest : public orv_test::HostTest {
 protected:
  void SetUp() override {
    orv_test::HostTest::SetUp();
    char templ[] = "/tmp/orv-levelize-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char *d = mkdtemp(templ);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    qum::data::set_data_dir(dir_);
    set_option("THREADS", "1");
    set_option("CPUCOUNT", "2");
    // Tests can set these two through set_macro; erasing them here and again in TearDown keeps one
    // test's value from reaching the next.
    rt().settings().macros.erase("_TESTTHREAD");
    rt().settings().macros.erase("_TESTTHREADZLEV");
  }
  void TearDown() override {
    qum::arm_thread_abort(0, 0, 0);
    rt().settings().macros.erase("_TESTTHREAD");
    rt().settings().macros.erase("_TESTTHREADZLEV");
    // hardware_concurrency may return 0 when the count is unknown, and CPUCOUNT then becomes 1.
    unsigned cpus = std::thread::hardware_concurrency();
    set_option("CPUCOUNT", std::to_string(cpus ? cpus : 1));
    set_option("THREADS", "1");
    orv_test::HostTest::TearDown();
    qum::data::set_data_dir(".");
    std::filesystem::remove_all(dir_);
  }
  void set_option(const std::string &name, const std::string &value) { rt().settings().options[name] = value; }
  void set_macro(const std::string &name, const std::string &value) { rt().settings().macros[name] = value; }
  void write(const std::string &file, const std::string &text) {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out << text;
  }
  std::string path(const std::string &file) const { return dir_ + "/" + file; }
  HostDataSet *open(const std::string &name) { return qum::data::open_input(name, false); }
  int32_t var(HostDataSet *ds, const std::string &name) { return qum::data::find_variable(ds, name); }
  std::string dir_;
};

// A Levelizer request over a data set, allocated zero-filled from the step's pool.
struct Request {
  HostPool *pool = nullptr;
  HostDataSet *data = nullptr;
  Levelizer *lev = nullptr;
  // A class is referred to by its position here, which add_class returns and the effects' crossed
  // and outer lists use.
  std::vector<ClassVarSpec> classes;
  std::vector<ContinuousVarSpec> continuous;
  struct Effect {
    std::vector<int32_t> crossed, outer, cont, terms;
  };
  std::vector<Effect> effects;
  // These are data set variable numbers, as the fixture's var() returns them, not positions in
  // classes or continuous.
  std::vector<int32_t> responses;
  std::vector<int32_t> weights;
  // Zero means no frequency variable; build() then leaves the Levelizer's pointer null.
  int32_t frequency = 0;
  uint8_t flags = DESIGN_NO_NAMES;
  uint8_t flags5 = 0;
  // add_class copies this and the three class settings below at the moment it is called, so set
  // them before adding the class they are meant for. Changing them between calls gives classes
  // with different settings.
  int32_t order = 'I';
  int32_t reference = REFLEV_LAST;
  int32_t missing_level = 0;
  int32_t keep_justification = 0;
  std::vector<ConstructedTerm> terms;

  Request(HostDataSet *d) : data(d) { pool = host_task_pool(nullptr); }

  template <typename T>
  T *take(size_t n) {
    // An empty list still asks for one element, so the pool is never asked for a block of zero
    // bytes.
    return static_cast<T *>(host_pool_alloc(pool, sizeof(T) * (n ? n : 1), 0x3006));
  }
  VarDescriptor *descriptor(const std::string &name) {
    int32_t number = qum::data::find_variable(data, name);
    // The function returns a value, so the fatal ASSERT macros cannot be used here; a failed
    // lookup is recorded and execution goes on.
    EXPECT_GT(number, 0) << name;
    VarDescriptor *d = nullptr;
    EXPECT_EQ(host_get_var_descriptor(data, number, &d), 0);
    d->var_number = number;
    return d;
  }
  int32_t add_class(const std::string &name, int32_t width = 0) {
    ClassVarSpec c;
    std::memset(&c, 0, sizeof c);
    c.var = descriptor(name);
    // A width passed by the caller wins. Otherwise a character variable takes its length and a
    // numeric one 16, and the next line replaces either by the formatted width when the variable
    // has a format.
    c.width = width ? width : c.var->var_type == VAR_TYPE_CHARACTER ? c.var->length : 16;
    if (c.var->format_ind1 && !width) c.width = c.var->formatted_width;
    c.order = order;
    c.param = PARAM_EFF;
    c.reference = reference;
    c.missing_level = missing_level;
    c.keep_justification = keep_justification;
    classes.push_back(c);
    return (int32_t)classes.size() - 1;
  }
  int32_t add_continuous(const std::string &name) {
    ContinuousVarSpec c;
    std::memset(&c, 0, sizeof c);
    c.var = descriptor(name);
    continuous.push_back(c);
    return (int32_t)continuous.size() - 1;
  }
  void add_effect(std::vector<int32_t> crossed, std::vector<int32_t> outer = {}, std::vector<int32_t> cont = {},
                  std::vector<int32_t> term_members = {}) {
    effects.push_back({std::move(crossed), std::move(outer), std::move(cont), std::move(term_members)});
  }
  VarEntry *entries(const std::vector<int32_t> &numbers) {
    if (numbers.empty()) return nullptr;
    auto *e = take<VarEntry>(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      VarDescriptor *d = nullptr;
      host_get_var_descriptor(data, numbers[i], &d);
      d->var_number = numbers[i];
      e[i].var = d;
    }
    return e;
  }
  // Builds the Levelizer (head, design, tables).
  Levelizer *build() {
    // Call this after the lists are filled: the specs are copied into pool arrays, so a class or
    // effect added later does not reach the Levelizer already built.
    lev = take<Levelizer>(1);
    lev->head = take<LevelizerHead>(1);
    lev->head->reader = data;
    lev->head->pool = pool;
    DesignSpec *d = lev->design = take<DesignSpec>(1);
    d->flags = flags;
    d->flags5 = flags5;
    // The design's defaults stay fixed whatever the request's order and reference are; those
    // travel in each class's own spec.
    d->default_order = 'I';
    d->default_reference = REFLEV_LAST;
    d->class_count = (int32_t)classes.size();
    d->class_vars = take<ClassVarSpec>(classes.size());
    for (size_t k = 0; k < classes.size(); ++k) d->class_vars[k] = classes[k];
    d->continuous_count = (int32_t)continuous.size();
    d->continuous_vars = take<ContinuousVarSpec>(continuous.size());
    for (size_t i = 0; i < continuous.size(); ++i) d->continuous_vars[i] = continuous[i];
    d->term_count = (int32_t)terms.size();
    d->terms = take<ConstructedTerm>(terms.size());
    for (size_t i = 0; i < terms.size(); ++i) d->terms[i] = terms[i];
    d->effect_count = (int32_t)effects.size();
    d->effects = take<EffectSpec>(effects.size());
    d->effect_values = take<EffectRowValue>(effects.size());
    for (size_t e = 0; e < effects.size(); ++e) {
      const Effect &in = effects[e];
      EffectSpec &out = d->effects[e];
      int32_t n = (int32_t)(in.crossed.size() + in.outer.size());
      // One block holds two runs of n integers: the class members, crossed before outer, then the
      // strides. With crossed {0, 2} and outer {1}, n is 3 and the block has 6 entries: it starts
      // 0, 2, 1, outer_members points at entry 2 and strides at entry 3.
      int32_t *members = take<int32_t>(2 * (size_t)n);
      for (size_t i = 0; i < in.crossed.size(); ++i) members[i] = in.crossed[i];
      for (size_t i = 0; i < in.outer.size(); ++i) members[in.crossed.size() + i] = in.outer[i];
      out.class_members = members;
      out.class_member_count = n;
      // The crossed and outer pointers are views into class_members, not copies, so a write
      // through one shows in the other.
      out.crossed_members = members;
      out.crossed_count = (int32_t)in.crossed.size();
      out.outer_members = members + in.crossed.size();
      out.outer_count = (int32_t)in.outer.size();
      // No stride is written here; the entries keep the zeros of the allocation.
      out.strides = members + n;
      out.continuous_member_count = (int32_t)in.cont.size();
      out.continuous_members = take<int32_t>(in.cont.size());
      for (size_t i = 0; i < in.cont.size(); ++i) out.continuous_members[i] = in.cont[i];
      out.term_member_count = (int32_t)in.terms.size();
      out.term_members = take<int32_t>(in.terms.size());
      for (size_t i = 0; i < in.terms.size(); ++i) out.term_members[i] = in.terms[i];
    }
    lev->response_count = (int32_t)responses.size();
    lev->responses = entries(responses);
    lev->weights = entries(weights);
    lev->weight_count = (int32_t)weights.size();
    lev->frequency = frequency ? entries({frequency}) : nullptr;
    return lev;
  }
};

// The level texts of a class variable, trailing blanks removed.
inline std::vector<std::string> level_texts(const ClassVarSpec &c) {
  std::vector<std::string> out;
  for (int32_t j = 0; j < c.level_count; ++j) {
    // The length is given explicitly because a level's text is read as exactly width characters,
    // without relying on a terminator.
    std::string t(c.level_texts[j], (size_t)c.width);
    // For an all-blank text find_last_not_of returns npos, and adding 1 wraps to 0, so the whole
    // string is erased and the level reads as empty.
    t.erase(t.find_last_not_of(' ') + 1);
    out.push_back(t);
  }
  return out;
}

// The observed table of an effect, one vector per combination.
inline std::vector<std::vector<int32_t>> observed(const EffectSpec &e) {
  std::vector<std::vector<int32_t>> out;
  // The table is stored row by row: with 3 class members, combination 1 is entries 3 to 5. A null
  // table gives an empty result whatever the count says.
  for (int32_t r = 0; r < e.observed_count && e.observed_table; ++r)
    out.emplace_back(e.observed_table + (size_t)r * e.class_member_count,
                     e.observed_table + (size_t)(r + 1) * e.class_member_count);
  return out;
}

}  // namespace lev_test
