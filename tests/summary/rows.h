// Rows for summary-engine tests: columns held in memory, delivered in blocks.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qum/summary/engine.h"

namespace orv_test {

struct TestColumn {
  int32_t number;
  bool numeric = true;
  int32_t length = 8;
  int32_t width = 12;
  std::vector<double> num;
  std::vector<std::string> chars;
  // A format of its own (the default one otherwise: %g right-aligned, or the
  // characters themselves).
  std::function<std::string(double, const std::string &)> format;
};

double missing(char kind = '.');

class TestRows : public qum::summary::RowSource {
 public:
  TestRows(std::vector<TestColumn> cols, int block = 1000) : cols_(std::move(cols)), block_(block) {}
  int32_t describe(int32_t number, qum::summary::VarInfo *info) override;
  int32_t prepare(const std::vector<int32_t> &numbers) override;
  int32_t begin_group() override {
    next_ = 0;
    return 0;
  }
  int32_t next_block(qum::summary::RowBlock *b) override;
  int32_t format(int32_t column, double number, const char *chars, char *out, int32_t width) override;
  size_t rows() const;
  int formats = 0;  // values formatted so far

 private:
  const TestColumn *find(int32_t number) const;
  std::vector<TestColumn> cols_;
  std::vector<const TestColumn *> used_;
  std::vector<std::string> packed_;
  int block_;
  size_t next_ = 0;
};

}  // namespace orv_test
