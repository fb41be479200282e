// Procedure steps run through the program runner on small in-memory data
// sets: a data binding and data-set services that stand in for the host's
// data layer, stand-ins for the host classes the set-up creates, and the
// capture of each step's parse, context and messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/proc_context.h"
#include "host/host_parser.h"
#include "qum/parser/binding.h"
#include "qum/runtime.h"

namespace orv_test {

struct FakeVar {
  std::string name;
  bool numeric = true;
  int32_t length = 8;           // bytes of a character value
  std::string label;
  int16_t formatted_width = 12; // 0: no width (not usable as a class variable)
  bool formatted = false;
};

// A data set of the fixture; a reference to it is its reader.
struct FakeDataSet {
  HostReader reader{};          // first: the data-set reference is the reader
  std::string name;
  bool exists = true;
  std::vector<FakeVar> vars;
  std::vector<VarDescriptor> descs;
  std::vector<std::vector<double>> rows;  // one value per variable
  int32_t nobs = 10;
  int32_t rows_attr = -1;       // attribute 2; -1: the row count
  int32_t hint = 0;             // attributes 40 and 35
  int32_t data_order_restricted = 0;  // attribute 159
  std::vector<qum::parser::ByVariable> by;
  bool notsorted = false;
  std::string options;
  size_t position = 0;          // rows read so far
  void build();                 // descriptors from vars
  int32_t find(const std::string &name) const;  // 1-based, 0 when absent
};

class FakeData : public qum::parser::DataBinding {
 public:
  std::map<std::string, std::unique_ptr<FakeDataSet>> sets;  // upper-case names
  FakeDataSet *add(const std::string &name, std::vector<FakeVar> vars, int32_t nobs = 10);
  FakeDataSet *of(const void *reference);

  HostDataSet *reference(const qum::parser::DataSetName &name, std::string &error) override;
  bool has_variables(HostDataSet *ds) override;
  bool expand(HostDataSet *ds, const qum::parser::VarListItem &item, std::vector<int32_t> &out,
              std::string &error) override;
  bool set_by_variables(HostDataSet *ds, const std::vector<qum::parser::ByVariable> &by, bool notsorted,
                        std::string &error) override;
  std::string display_name(HostDataSet *ds) override;

 private:
  std::vector<std::unique_ptr<FakeDataSet>> missing_;
};

// What a step left: the parse, the context after its set-up, the messages.
struct StepRecord {
  int32_t host_status = 0;      // of the parser
  int32_t parse_status = 0;
  int debug_mode = 0;
  std::string dump;             // the statement nodes
  int32_t rc = 0;               // the step's code from procedure_main
  std::vector<qum::IssuedMessage> messages;
  bool has(int group, int number) const;
  int count(int group, int number) const;
};

class StepTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // Runs a program whose ORVANTIS steps only parse their statements.
  int parse_program(const std::string &program);
  // Runs a program whose ORVANTIS steps run procedure_main; `inspect` sees
  // each step's context after the set-up, before the step ends.
  int run_program(const std::string &program, std::function<void(ProcContext &)> inspect = nullptr);
  std::string log();
  const StepRecord &step(size_t i = 0) const { return records().at(i); }
  size_t step_count() const { return records().size(); }
  FakeData *data = nullptr;
  // Whether the output manager reports that graphs are produced.
  static bool &graphs_on();
  static std::vector<StepRecord> &records();
  static std::function<void(ProcContext &)> &inspector();

 private:
  std::unique_ptr<qum::parser::DataBinding> saved_binding_;
  HostServices saved_services_{};
};

// A readable dump of a node list: one line per node and per given cell.
std::string dump_nodes(const StatementNode *first);

// The default data set "sample" of the tests: y 1, x 2, w 3, st 4, psu 5,
// sex 6 (character), region 7 (character), a1 8, a2 9, a3 10, grp 11,
// rw1 12, rw2 13, rw3 14, u 15, v 16, z 17.
std::vector<FakeVar> sample_vars();

}  // namespace orv_test
