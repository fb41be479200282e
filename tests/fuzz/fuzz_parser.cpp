// Fuzz target of the statement reader and parser: any bytes, run as a
// program whose ORVANTIS steps parse their statements with the procedure's
// grammar.  Covers the statement splitter (comments, strings, macro
// references), the lexer, the grammar interpreter and the node builder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "setup/statement_grammar.h"
#include "qum/parser/binding.h"
#include "qum/parser/grammar.h"
#include "qum/parser/parser.h"
#include "qum/program.h"
#include "qum/runtime.h"

namespace {

// A data set with a few variables, so that variable lists resolve.
class FuzzBinding : public qum::parser::DataBinding {
 public:
  HostDataSet *reference(const qum::parser::DataSetName &name, std::string &error) override {
    if (name.name.size() > 64) {
      error = "The data set name is too long.";
      return nullptr;
    }
    return &reader_;
  }
  bool has_variables(HostDataSet *) override { return true; }
  bool expand(HostDataSet *, const qum::parser::VarListItem &item, std::vector<int32_t> &out,
              std::string &error) override {
    static const char *const names[] = {"Y", "X", "W", "ST", "PSU", "SEX"};
    for (int i = 0; i < 6; ++i) {
      std::string u = item.first;
      for (char &c : u) c = (char)std::toupper((unsigned char)c);
      if (u == names[i]) {
        out.push_back(i + 1);
        return true;
      }
    }
    if (item.kind != qum::parser::VarListItem::Name) {
      out.push_back(1);
      return true;
    }
    error = "The variable is not in the data set.";
    return false;
  }
  bool set_by_variables(HostDataSet *, const std::vector<qum::parser::ByVariable> &, bool, std::string &) override {
    return true;
  }
  std::string display_name(HostDataSet *) override { return "FUZZ"; }

 private:
  HostReader reader_{};
};

int32_t parse_main(void *, void *, void *, void *) {
  qum::Runtime &rt = qum::Runtime::instance();
  static const qum::parser::CompiledGrammar &g = qum::parser::compiled_grammar(statement_grammar_template());
  if (!g.ok()) __builtin_trap();
  qum::parser::CurrentStatement current{};
  qum::parser::ParseHooks hooks;
  hooks.trace_syntax = hooks.trace_semantics = true;
  qum::parser::ParseOutcome out = qum::parser::parse_statements(g, rt.task().statements, rt.task().pool, hooks, &current);
  return out.ok ? 0 : 2000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    qum::Runtime &rt = qum::Runtime::instance();
    rt.log().set_stream(nullptr);
    rt.log().set_capture(false);
    qum::parser::set_data_binding(std::make_unique<FuzzBinding>());
    return true;
  }();
  (void)ready;
  if (size > 1 << 16) return 0;
  qum::Runtime &rt = qum::Runtime::instance();
  qum::ProgramRunner runner(rt);
  runner.set_procedure_routine("ORVANTIS", parse_main);
  runner.run(std::string_view(reinterpret_cast<const char *>(data), size));
  std::lock_guard<std::mutex> lock(rt.settings_mutex());
  rt.settings().macros.clear();
  return 0;
}
