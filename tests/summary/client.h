// Calls of the summary engine through invoke_method, as the procedure makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/host_objects.h"
#include "qum/runtime.h"
#include "qum/summary/engine.h"
#include "rows.h"

namespace orv_test {

// Key 0 marks a positional argument; other keys name an option, whose place in the list is free.
// Integer outputs also start as such an element, and the call overwrites the value.
inline MethodArg iarg(int32_t v, uint16_t key = 0, uint8_t type = ARGTYPE_INT) {
  MethodArg a{};
  a.key = key;
  a.type = type;
  a.value.i = v;
  return a;
}
// A flag is stored in the second member of value.w, not in value.i.
inline MethodArg barg(bool v, uint16_t key) {
  MethodArg a{};
  a.key = key;
  a.type = ARGTYPE_BOOL;
  a.value.w.second = v ? 1 : 0;
  return a;
}
// Only the address is stored, so what it points to must live through the call, and longer if the
// engine keeps it.
inline MethodArg parg(void *p, uint8_t type = ARGTYPE_ADDRESS, uint16_t key = 0) {
  MethodArg a{};
  a.key = key;
  a.type = type;
  a.value.p = p;
  return a;
}
// The length is explicit, so the text needs no terminator. The cast drops const because the same
// element type serves for output; a buffer passed for output must really be writable.
inline MethodArg targ(const char *text, size_t n, uint16_t key = 0) {
  MethodArg a{};
  a.key = key;
  a.type = ARGTYPE_TEXT;
  a.length = n;
  a.address = const_cast<char *>(text);
  return a;
}
// The length counts elements, not bytes.
inline MethodArg varg(const int32_t *v, size_t n, uint16_t key = 0, uint8_t type = ARGTYPE_INT_VECTOR) {
  MethodArg a{};
  a.key = key;
  a.type = type;
  a.length = n;
  a.address = const_cast<int32_t *>(v);
  return a;
}

// Package and class are passed both as parameters and as leading arguments, with the extra ones
// after the new-object element. A bad status fails the test without stopping it. The caller
// releases the object with object_release.
inline HostObject *make_object(const char *package, const char *cls, std::vector<MethodArg> extra = {}) {
  std::vector<MethodArg> args = {targ(package, std::strlen(package), ARGKEY_PACKAGE),
                                 targ(cls, std::strlen(cls), ARGKEY_CLASS)};
  MethodArg out{};
  out.key = ARGKEY_NEW_OBJECT;
  out.type = ARGTYPE_OBJECT;
  args.push_back(out);
  args.insert(args.end(), extra.begin(), extra.end());
  int32_t st = 0;
  HostObject *o = qum::Runtime::instance().create_object(package, cls, args.data(), (int64_t)args.size(), &st);
  EXPECT_EQ(st, 0);
  return o;
}

// A thin client of one engine.
struct Client {
  // Not owned: destroying the client leaves the engine alive.
  HostObject *e;
  explicit Client(HostObject *engine) : e(engine) {}
  // Output elements are read back from `args` after the call.
  int32_t call(int32_t id, std::vector<MethodArg> &args) {
    return invoke_method(e, nullptr, id, (int64_t)args.size(), args.empty() ? nullptr : args.data());
  }
  // A named rvalue reference is an lvalue, so this reaches the overload above rather than itself.
  // Outputs are lost with the temporary.
  int32_t call(int32_t id, std::vector<MethodArg> &&args) { return call(id, args); }
  int32_t out1(int32_t id, std::vector<MethodArg> args) {  // the last positional argument is an int out
    // The -77 stands out in a failure if the method never stores a result.
    args.push_back(iarg(-77));
    size_t k = args.size() - 1;
    int32_t st = invoke_method(e, nullptr, id, (int64_t)args.size(), args.data());
    EXPECT_EQ(st, 0) << "method " << id;
    return args[k].value.i;
  }
  int32_t sum_set() { return out1(summary_create_sum_set, {}); }
  int32_t order_set() { return out1(summary_create_order_set, {}); }
  int32_t crossing() { return out1(summary_create_crossing, {}); }
  // The result is the position of the variable within the set, which request and bind take as pos.
  // A second variable is passed only when its number is positive.
  int32_t add_sum_var(int32_t set, int32_t var, int32_t second = -1) {
    std::vector<MethodArg> a = {iarg(set), iarg(var), iarg(-1)};
    if (second > 0) a.push_back(iarg(second, ARGKEY_SECOND_VAR));
    EXPECT_EQ(call(summary_add_sum_var, a), 0);
    return a[2].value.i;
  }
  int32_t declare(int32_t var, bool missing_level, std::vector<MethodArg> more = {}) {
    std::vector<MethodArg> a = {iarg(var), iarg(-1), barg(missing_level, ARGKEY_MISSING_LEVEL), barg(true, ARGKEY_K2314)};
    // Further options go behind the fixed ones, so the index of the class variable is still read
    // from a[1].
    a.insert(a.end(), more.begin(), more.end());
    EXPECT_EQ(call(summary_declare_class_var, a), 0);
    return a[1].value.i;
  }
  // Takes the index returned by declare and gives the variable's position in the cell key.
  int32_t add_class(int32_t crossing, int32_t index, int order = 3) {
    std::vector<MethodArg> a = {iarg(crossing), iarg(index), iarg(order, ARGKEY_LEVEL_ORDER, ARGTYPE_OPTION_INT),
                                iarg(-1, ARGKEY_KEY_POSITION)};
    EXPECT_EQ(call(summary_add_class_var, a), 0);
    return a[3].value.i;
  }
  // The offset is in bytes within the buffer later given to read; doubles side by side use 0, 8,
  // 16.
  void request(int32_t set, int32_t code, int32_t pos, int32_t offset) {
    EXPECT_EQ(call(summary_request_statistic, {iarg(set), iarg(code), iarg(pos), iarg(offset)}), 0);
  }
  // The type of the fourth argument makes the difference to request: an address replaces the
  // offset, so dest must stay valid as long as results may be stored there.
  void bind(int32_t set, int32_t code, int32_t pos, double *dest) {
    EXPECT_EQ(call(summary_request_statistic, {iarg(set), iarg(code), iarg(pos), parg(dest, ARGTYPE_DOUBLE_REF)}), 0);
  }
  // One flag per class variable of the crossing: 1 keeps its levels apart, 0 combines them.
  // Returns the number of cells.
  int32_t select(int32_t crossing, std::vector<uint8_t> flags) {
    std::vector<MethodArg> a = {iarg(crossing), parg(flags.data(), ARGTYPE_FLAG_VECTOR), iarg(-1, ARGKEY_CELL_COUNT)};
    EXPECT_EQ(call(summary_select_crossing, a), 0);
    return a[2].value.i;
  }
  // First or next cell: false at the end; the key and frequency are filled.
  bool step(int32_t crossing, bool first, std::vector<int32_t> &key, double *freq = nullptr) {
    double f = -1;
    // The key must already have its full size, since the engine writes straight into its storage.
    // The end is reported in a[1], not by the call's status, which is 0 there too.
    std::vector<MethodArg> a = {iarg(crossing), iarg(-1, 0, ARGTYPE_OPTION_INT),
                                parg(key.data(), ARGTYPE_INT_ARRAY_OUT, ARGKEY_CELL_KEY),
                                parg(&f, ARGTYPE_DOUBLE_REF, ARGKEY_CELL_FREQ)};
    EXPECT_EQ(call(first ? summary_first_cell : summary_next_cell, a), 0);
    if (freq) *freq = f;
    return a[1].value.i == 0;
  }
  // Returns the status unchecked, so a test can also look for a key that has no cell.
  int32_t find(int32_t crossing, const std::vector<int32_t> &key, double *freq = nullptr) {
    double f = -1;
    int32_t st = call(summary_find_cell, {iarg(crossing), varg(key.data(), key.size()),
                                          parg(&f, ARGTYPE_DOUBLE_REF, ARGKEY_CELL_FREQ)});
    if (freq) *freq = f;
    return st;
  }
  // Reads the current cell; the buffer must reach past the largest requested offset.
  int32_t read(int32_t crossing, void *buffer) {
    return call(summary_read_cell, {iarg(crossing), parg(buffer, ARGTYPE_BUFFER)});
  }
  std::string level_text(int32_t index, int32_t level, int width) {
    // The # filling makes positions the engine leaves unwritten visible in the comparison.
    std::string s(width, '#');
    EXPECT_EQ(call(summary_level_text, {iarg(index), iarg(level), targ(s.data(), s.size())}), 0);
    return s;
  }
};

}  // namespace orv_test
