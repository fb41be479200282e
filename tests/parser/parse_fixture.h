// A parse of statements through the module's grammar and the host parser,
// with a small in-memory data binding, and a readable dump of the nodes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/proc_context.h"
#include "host/host_parser.h"
#include "qum/parser/binding.h"
#include "support/test_host.h"

namespace parser_test {

// Data sets by name, each a list of variables (name, numeric?).
struct FakeDataSet {
  HostReader reader{};
  std::string name;
  std::vector<std::pair<std::string, bool>> vars;
  std::vector<qum::parser::ByVariable> by;
  bool notsorted = false;
  std::string options;
};

class FakeBinding : public qum::parser::DataBinding {
 public:
  std::map<std::string, std::unique_ptr<FakeDataSet>> sets;  // upper-case names
  FakeDataSet *add(const std::string &name, std::vector<std::pair<std::string, bool>> vars);
  FakeDataSet *find(HostDataSet *ds);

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

// Runs programs whose ORVANTIS steps only parse their statements; each
// step's nodes are dumped before the step ends.
class ParseTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // Runs the program; returns the exit status.
  int run(const std::string &program);
  // Parses a one-step program; returns the parse status of the host.
  int32_t parse(const std::string &program);
  std::string log();                           // log text since the last call
  bool has_message(int group, int number);     // issued in the last run
  FakeBinding *binding = nullptr;
  // Per step of the last run: the host's parse status, the module's
  // parse_status and return code, and the dump of the nodes.
  struct StepParse {
    int32_t host_status = 0;
    int32_t parse_status = 0;
    int32_t rc = 0;
    std::string dump;
    int debug_mode = 0;
  };
  static std::vector<StepParse> &steps();
  static std::vector<qum::IssuedMessage> &messages();

 private:
  std::unique_ptr<qum::parser::DataBinding> saved_;
};

// A dump of a node list: one line per node and per given cell.
std::string dump_nodes(const StatementNode *first);

}  // namespace parser_test
