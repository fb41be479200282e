// The program runner: reads a QUM program (statements ended by ";"), keeps
// the host's options and macro variables, and runs each procedure step
// through the procedure's module.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame/module_entry.h"
#include "qum/runtime.h"

namespace qum {

// Exit statuses of a program.
enum ProgramStatus {
  PROGRAM_OK = 0,          // every step ended with a return code of 4 or less and wrote no ERROR
  PROGRAM_STEP_FAILED = 1, // a step ended above 4 or wrote an ERROR, or a statement was in error
  PROGRAM_CANNOT_RUN = 2,  // the program or a module could not be read or loaded
};

// A macro variable's value holds at most this many bytes, and a statement
// at most kStatementMax once its macro references are resolved.
constexpr size_t kMacroValueMax = 65534;
constexpr size_t kStatementMax = size_t(1) << 24;
// The names that a statement's messages name one by one, each once with the
// count of its mentions (undefined macro variables, options that cannot be
// set); the mentions of the others are told in one message.
constexpr size_t kNamesTold = 100;

// The outcome of one procedure step.
struct StepResult {
  std::string procedure;
  int line = 0;
  int32_t return_code = 0;
  bool ran = false;  // the procedure's main routine was called
};

class ProgramRunner {
 public:
  explicit ProgramRunner(Runtime &rt);

  // Procedures by name (upper case): the module that carries each.  The host
  // knows ORVANTIS, carried by the module "dorvquil".
  void map_procedure(const std::string &name, const std::string &module);
  // Runs the procedure with a routine of this process instead of loading its
  // module (tests link the module in).
  void set_procedure_routine(const std::string &name, ProcedureMainRoutine routine);

  // Runs a program; returns its exit status.
  int run(std::string_view source);
  const std::vector<StepResult> &steps() const { return steps_; }

 private:
  struct RawStatement {
    std::string text;     // without comments and the ending ";"
    int line = 0;         // line of its first character
    int end_line = 0;     // line of its ";"
    std::string error;    // a literal or comment that is not closed, or a statement too long
    int error_line = 0;
    int error_message = 0;  // its message (group 41)
  };
  struct Step {
    std::string procedure;
    int line = 0;
    int first_line = 0, last_line = 0;
    std::vector<StepStatement> statements;
    bool broken = false;
  };

  // Splits the source into statements.
  std::vector<RawStatement> split(std::string_view source);
  // Resolves &NAME references; too_long when the result would pass kStatementMax.
  std::string resolve_macros(const std::string &text, int line, bool &too_long);
  // Notes every data set the program names (a name or path given to an
  // option of a step, such as DATA= or OUTWEIGHTS=), before any step runs:
  // no report or graph of the run replaces one, whether or not its step ran.
  void note_named_data_sets(const std::vector<RawStatement> &raw);
  void global_statement(const RawStatement &s, const std::string &keyword, const std::string &rest);
  void options_statement(const std::string &rest, int line);
  void let_statement(const std::string &rest, int line);
  void run_step(Step &step, std::string_view source);
  void run_program(std::string_view source);
  void report_out_of_memory();
  void echo(std::string_view source, int first, int last);

  Runtime &rt_;
  std::map<std::string, std::string> modules_;
  std::map<std::string, ProcedureMainRoutine> routines_;
  std::map<std::string, ProcedureMainRoutine> loaded_;
  std::vector<StepResult> steps_;
  bool failed_ = false;
  bool cannot_run_ = false;
};

// Issues a catalogue message with its arguments.
void issue_message(int32_t group, int32_t number, ...);

}  // namespace qum
