// Helpers of the output-manager tests: argument arrays built as the
// procedure builds them, a manager made through the object factory, and
// checks of the JSON and HTML renderings.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "frame/host_objects.h"
#include "host/host_api.h"
#include "qum/data/json.h"
#include "qum/output/manager.h"
#include "qum/output/output.h"
#include "support/test_host.h"

namespace output_test {

// A MethodArg array, element by element.
class Args {
 public:
  // The size is passed along with the bytes, so the text needs no terminating null.
  Args &str(uint16_t key, std::string_view s) {  // host string
    MethodArg &a = add(key, ARGTYPE_HOST_STRING);
    a.value.str = host_make_string(s.data(), (int32_t)s.size());
    return *this;
  }
  // The argument points into a copy held by this object, so the caller's text may go away but the
  // Args must outlive the call.
  Args &text(uint16_t key, std::string_view s) {  // counted text
    texts_.emplace_back(s);
    MethodArg &a = add(key, ARGTYPE_TEXT);
    a.length = s.size();
    a.address = texts_.back().data();
    return *this;
  }
  // The type can be replaced for other kinds of argument whose value is also read as a 32-bit
  // integer.
  Args &i(uint16_t key, int32_t v, uint8_t type = ARGTYPE_OPTION_INT) {
    add(key, type).value.i = v;
    return *this;
  }
  Args &d(uint16_t key, double v) {
    add(key, ARGTYPE_DOUBLE).value.d = v;
    return *this;
  }
  // The flag is stored as 1 or 0 in the second half of the value word, where graphics_on() also
  // reads the answer.
  Args &b(uint16_t key, bool v) {
    add(key, ARGTYPE_BOOL).value.w.second = v ? 1 : 0;
    return *this;
  }
  Args &obj(uint16_t key, HostObject *o) {
    add(key, ARGTYPE_OBJECT).value.obj = o;
    return *this;
  }
  // A null object slot for the called method to fill; the caller reads it back by its position, as
  // in a[2].value.obj.
  Args &out(uint16_t key = 0) { return obj(key, nullptr); }
  Args &ptr(uint16_t key, uint8_t type, const void *p) {
    add(key, type).value.p = const_cast<void *>(p);
    return *this;
  }
  // Stores the address without copying the elements, so the caller must keep them alive and in
  // place until the call is over.
  Args &list(uint16_t key, uint8_t type, uint64_t count, const void *p) {
    MethodArg &a = add(key, type);
    a.length = count;
    a.address = const_cast<void *>(p);
    return *this;
  }
  // A pair takes up two arguments, so it raises count() by 2 and shifts the index of whatever
  // follows.
  Args &pair(std::string_view name, std::string_view value) { return str(ARGKEY_ATTR_NAME, name).str(ARGKEY_VALUE, value); }
  Args &pair(std::string_view name, double value) { return str(ARGKEY_ATTR_NAME, name).d(ARGKEY_VALUE, value); }
  // Take this pointer after the last argument has been added, because a further one may move the
  // array.
  MethodArg *data() { return v_.empty() ? nullptr : v_.data(); }
  int64_t count() const { return (int64_t)v_.size(); }
  MethodArg &operator[](size_t k) { return v_[k]; }
  MethodArg &back() { return v_.back(); }

 private:
  // The braces zero every field that the caller does not set. The returned reference holds until
  // the next add, so the setters use it at once.
  MethodArg &add(uint16_t key, uint8_t type) {
    MethodArg a{};
    a.key = key;
    a.type = type;
    v_.push_back(a);
    return v_.back();
  }
  std::vector<MethodArg> v_;
  // A deque leaves its existing strings in place when one is appended, so the addresses already
  // stored in arguments stay good. A vector could move them, and short texts kept inside the
  // string object would move too.
  std::deque<std::string> texts_;
};

inline int32_t call(HostObject *o, int32_t method, Args &a) { return invoke_method(o, nullptr, method, a.count(), a.data()); }
inline int32_t call(HostObject *o, int32_t method) { return invoke_method(o, nullptr, method, 0, nullptr); }

// Drives an output manager made as the procedure makes it.
class Driver {
 public:
  // The factory is needed just to create the manager and is released on success and failure alike.
  // Returns null if either step fails; otherwise the caller owns the manager, which TearDown
  // releases.
  static HostObject *make_manager() {
    HostObject *factory = nullptr;
    if (host_create_object_factory(&factory, 0) != 0) return nullptr;
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "manager").out(ARGKEY_NEW_OBJECT).i(ARGKEY_MESSAGE_GROUP, 625);
    int32_t st = invoke_method(factory, nullptr, factory_create_object, a.count(), a.data());
    host_release_object(factory);
    return st == 0 ? a[2].value.obj : nullptr;
  }
  // manager_create_table as the table protocol sends it; null on failure.
  HostObject *create_table(std::string_view name, std::string_view label, int32_t row_count = -1) {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).i(ARGKEY_K148, -1);
    // Left out when negative, the default. It comes after the out slot, so the new object stays at
    // index 2.
    if (row_count >= 0) a.i(ARGKEY_ROW_COUNT, row_count);
    a.str(ARGKEY_NAME, name).str(ARGKEY_LABEL, label);
    EXPECT_EQ(call(manager_, manager_create_table, a), 0);
    return a[2].value.obj;
  }
  // Goes through the same manager method as a table; the class text "factoid" makes the
  // difference. The title serves as the label too.
  HostObject *create_factoid(std::string_view name, std::string_view title) {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "factoid").out(ARGKEY_NEW_OBJECT).i(ARGKEY_K148, -1);
    a.str(ARGKEY_TEMPLATE, "Vorn.Orvantis.Factoid").str(ARGKEY_TITLE, title).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, title);
    EXPECT_EQ(call(manager_, manager_create_table, a), 0);
    return a[2].value.obj;
  }
  // Registers the address of the cell, not its value: callers write the cell and then add a row
  // without arguments. The cell must therefore stay in place until the last row. Type 6 is the
  // character column and also carries its width; type 5 is used with doubles.
  int32_t column(HostObject *t, int32_t type, std::string_view name, std::string_view label, const void *cell,
                 int32_t char_length = 0) {
    Args a;
    a.i(ARGKEY_CELL_TYPE, type).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, label);
    if (type == 6) a.i(ARGKEY_CHAR_LENGTH, char_length);
    a.ptr(ARGKEY_CELL, ARGTYPE_BUFFER, cell);
    return call(t, table_define_column, a);
  }
  // Binds the template; returns the handle.
  HostObject *bind(HostObject *t, std::string_view path) {
    Args a;
    // The out slot comes first, so the handle is read from index 0.
    a.out().obj(0, t).str(ARGKEY_TEMPLATE, path);
    EXPECT_EQ(call(manager_, manager_bind_template, a), 0);
    return a[0].value.obj;
  }
  int32_t release_handle(HostObject *h) {
    Args a;
    a.obj(0, h);
    return call(manager_, manager_release_handle, a);
  }
  int32_t set_attribute(HostObject *t, std::string_view name, double v) {
    Args a;
    a.pair(name, v);
    return call(t, table_set_attribute, a);
  }
  int32_t entry(HostObject *f, std::string_view label, double v, int32_t width, int32_t decimals) {
    Args a;
    a.str(ARGKEY_LABEL, label).d(ARGKEY_VALUE, v).i(ARGKEY_WIDTH, width).i(ARGKEY_DECIMALS, decimals);
    return call(f, factoid_add_entry, a);
  }
  int32_t entry(HostObject *f, std::string_view label, std::string_view v) {
    Args a;
    a.str(ARGKEY_LABEL, label).str(ARGKEY_VALUE, v);
    return call(f, factoid_add_entry, a);
  }
  // The manager's answer to ARGKEY_GRAPHICS_ON.
  bool graphics_on() {
    Args a;
    a.b(ARGKEY_GRAPHICS_ON, false);
    // A value that b() does not write. As it is not zero, a false result proves that the host
    // stored an answer.
    a[0].value.w.second = 7;  // overwritten by the host
    EXPECT_EQ(object_get_options(manager_, a.count(), a.data()), 0);
    return a[0].value.w.second != 0;
  }
  // Switching off sends the same method with no arguments, which ends the "DS" selection.
  int32_t select_ds(bool on) {
    if (!on) return call(manager_, manager_select_destinations);
    Args a;
    a.text(0, "DS");
    return call(manager_, manager_select_destinations, a);
  }
  HostObject *manager_ = nullptr;
};

// A test inside a host step with a fresh output step and a manager.
class OutputTest : public orv_test::HostTest, public Driver {
 protected:
  void SetUp() override {
    orv_test::HostTest::SetUp();
    // Drops a step left open by an earlier test before the new one begins, and the manager is made
    // inside the new step.
    qum::output::discard_step();
    qum::output::begin_step("ORVANTIS");
    manager_ = make_manager();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // SetUp may have failed before a manager existed, and TearDown still runs then.
    if (manager_) {
      EXPECT_EQ(object_release(manager_), 0);
    }
    qum::output::discard_step();
    orv_test::HostTest::TearDown();
  }
  // Dereferences the current step, so one must be open; tests that end the step begin another
  // before they finish.
  qum::output::StepOutput &step() { return *qum::output::current_step(); }
  std::string listing(int line_size = 120) { return qum::output::render_listing(step(), line_size); }
  // The step's JSON, parsed back.
  qum::data::JsonValue json(int32_t rc = 0, const std::vector<qum::IssuedMessage> &msgs = {}) {
    qum::data::JsonValue v;
    std::string err;
    std::string text = qum::output::render_json_step(step(), rc, msgs);
    // A parse failure shows both the reason and the text, and the test goes on with whatever was
    // parsed.
    EXPECT_TRUE(qum::data::parse_json(text, v, err)) << err << "\n" << text;
    return v;
  }
};

// The host's missing value of a kind.
inline double missing(uint8_t code = MISSING_CODE_STD) {
  uint64_t bits = HOST_MISSING_BITS(code);
  double d;
  // Copies the bit pattern as it is; a cast would convert the integer to a number of that size.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// An absent key yields a shared empty value, so lookups can be nested without null checks. Absent
// and empty then look alike; use member() to tell them apart. The result refers into v, which must
// outlive it.
inline const qum::data::JsonValue &at(const qum::data::JsonValue &v, std::string_view key) {
  static const qum::data::JsonValue none;
  const qum::data::JsonValue *m = v.member(key);
  return m ? *m : none;
}

// Checks that a page is well-formed (every element closed in order, void
// elements written as <x/>, attribute values quoted, only the five entities,
// no raw '<', '>' or '&' in text); returns the first problem or "".
std::string html_problem(std::string_view page);

}  // namespace output_test
