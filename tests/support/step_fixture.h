// Procedure steps run through the program runner on small data sets in a
// temporary data library, with stand-ins for the host classes the set-up
// creates that the host does not provide yet, and the capture of each step's
// parse, context and messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "setup/proc_context.h"
#include "host/host_parser.h"
#include "qum/runtime.h"

namespace orv_test {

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
  // Writes NAME.csv (and NAME.meta.json when given) into the data library.
  void write_data(const std::string &name, const std::string &csv, const std::string &meta = "");
  std::string library() const { return dir_; }
  // Whether the output manager reports that graphs are produced.
  static bool &graphs_on();
  static std::vector<StepRecord> &records();
  static std::function<void(ProcContext &)> &inspector();

 private:
  std::string dir_;
};

// A readable dump of a node list: one line per node and per given cell.
std::string dump_nodes(const StatementNode *first);

// The data set "sample" of every test: y 1, x 2, w 3, st 4, psu 5, sex 6
// (character), region 7 (character), a1 8, a2 9, a3 10, grp 11, rw1 12,
// rw2 13, rw3 14, u 15, v 16, z 17; sorted by grp.
extern const char *const kSampleCsv;

}  // namespace orv_test
