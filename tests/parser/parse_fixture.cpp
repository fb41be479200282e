/*
 * Runs whole programs through the statement grammar and the host parser, with a step routine that
 * stops after parsing and with in-memory data sets behind the parser. SetUp installs the
 * FakeBinding, run() registers the routine with a ProgramRunner, and the routine appends its
 * status values and a text dump to static vectors that the tests read afterwards. The vectors are
 * static because the routine is a plain function that can't reach the fixture object. Nodes refer
 * to data sets by reader pointer only, so a dump needs the FakeBinding still in force to find
 * their names.
 */
#include "parse_fixture.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "frame/statement_parse.h"
#include "qum/program.h"

namespace parser_test {

namespace {

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which a plain char can hold.
  for (char &c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// The ORVANTIS step of the tests: prepare, parse, dump.
int32_t parse_only_main(void *, void *, void *, void *) {
  ParseTest::StepParse sp;
  // Static because the procedure instance keeps its address after this function returns; cleared
  // each time so that no step starts with the values of the one before.
  static ProcContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ProcedureInstance *inst = host_procedure_instance(nullptr);
  // If the preparation fails, a record with default values is still pushed below, so steps() has
  // one entry for each step that ran.
  if (prepare_statement_state() == 0) {
    inst->proc_context = &ctx;
    StatementState *state = current_statement_state();
    // Packs two settings into one number: with both at 1 the result is 3, with trace_syntax alone
    // 2.
    sp.debug_mode = 2 * state->trace_syntax + state->trace_semantics;
    GrammarDescriptor *d = build_statement_grammar();
    ProcOptionBlock block{};
    block.stop_callback = on_parse_stop;
    block.statement_callback = on_weight_statement;
    // The block is a local variable, so the state may point to it only while the parser runs; the
    // pointer is cleared right after.
    state->option_block = &block;
    sp.host_status = run_statement_parser(d, &block);
    state->option_block = nullptr;
    sp.parse_status = state->parse_status;
    sp.dump = dump_nodes(state->statements);
    if (state->parse_status) host_end_procedure(state->parse_status, 0);
    sp.rc = ctx.rc;
  }
  ParseTest::steps().push_back(sp);
  auto &m = qum::Runtime::instance().task().messages;
  ParseTest::messages().insert(ParseTest::messages().end(), m.begin(), m.end());
  return host_end_procedure(ctx.rc, 0);
}

// A missing value is a NaN that carries its code in bits 40 to 47: the bits 0x7FF8410000000000
// give missing(65). Other numbers use the stream's default six significant digits, so 1234567
// prints as 1.23457e+06.
std::string number(double v) {
  if (std::isnan(v)) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return "missing(" + std::to_string((bits >> 40) & 0xFF) + ")";
  }
  std::ostringstream o;
  o << v;
  return o.str();
}

}  // namespace

// The map owns the set and the returned pointer stays good as further names are added. Adding the
// same name again, in any case, destroys the earlier set.
FakeDataSet *FakeBinding::add(const std::string &name, std::vector<std::pair<std::string, bool>> vars) {
  auto ds = std::make_unique<FakeDataSet>();
  ds->name = upper(name);
  ds->vars = std::move(vars);
  FakeDataSet *p = ds.get();
  sets[upper(name)] = std::move(ds);
  return p;
}

// Maps a reader back to its set by comparing addresses, so it works only for readers this binding
// handed out; others give null.
FakeDataSet *FakeBinding::find(HostDataSet *ds) {
  for (auto &[n, s] : sets)
    if (&s->reader == ds) return s.get();
  for (auto &s : missing_)
    if (&s->reader == ds) return s.get();
  return nullptr;
}

HostDataSet *FakeBinding::reference(const qum::parser::DataSetName &name, std::string &error) {
  if (name.name == "bad name") {
    error = "The data set name \"bad name\" is not valid.";
    return nullptr;
  }
  auto it = sets.find(upper(name.name));
  if (it != sets.end()) {
    // Every reference to a known name shares one set, so the options of the latest reference
    // replace those of earlier ones.
    it->second->options = name.options;
    return &it->second->reader;
  }
  // A reference to a data set that does not exist: its opening fails later.
  auto ds = std::make_unique<FakeDataSet>();
  ds->name = upper(name.name);
  ds->options = name.options;
  missing_.push_back(std::move(ds));
  return &missing_.back()->reader;
}

bool FakeBinding::has_variables(HostDataSet *ds) { return sets.count(find(ds) ? find(ds)->name : "") != 0; }

bool FakeBinding::expand(HostDataSet *ds, const qum::parser::VarListItem &item, std::vector<int32_t> &out,
                         std::string &error) {
  FakeDataSet *d = find(ds);
  // Positions count from 1, which leaves 0 free to mean that the name was not found.
  auto index = [&](const std::string &n) {
    for (size_t i = 0; i < d->vars.size(); ++i)
      if (upper(d->vars[i].first) == upper(n)) return (int32_t)i + 1;
    return 0;
  };
  using K = qum::parser::VarListItem;
  switch (item.kind) {
    case K::Name:
      if (int32_t v = index(item.first)) {
        out.push_back(v);
        return true;
      }
      error = "The variable " + item.first + " is not in the data set " + d->name + ".";
      return false;
    case K::All:
    case K::Numeric:
    case K::Character:
      for (size_t i = 0; i < d->vars.size(); ++i)
        if (item.kind == K::All || d->vars[i].second == (item.kind == K::Numeric)) out.push_back((int32_t)i + 1);
      return true;
    case K::Prefix:
      // A prefix that matches nothing adds nothing and still succeeds, unlike an unknown single
      // name.
      for (size_t i = 0; i < d->vars.size(); ++i)
        if (upper(d->vars[i].first).rfind(upper(item.first), 0) == 0) out.push_back((int32_t)i + 1);
      return true;
    default: {
      // Ranges go by position in the data set, not by the digits in the names. In "sample", sex to
      // a1 covers 6, 7 and 8; as a numeric range only 8 is kept.
      int32_t a = index(item.first), b = index(item.last);
      if (!a || !b || b < a) {
        error = "The variable list " + item.written + " does not name a range of " + d->name + ".";
        return false;
      }
      for (int32_t v = a; v <= b; ++v) {
        bool numeric = d->vars[(size_t)v - 1].second;
        if (item.kind == K::NumericRange && !numeric) continue;
        if (item.kind == K::CharacterRange && numeric) continue;
        out.push_back(v);
      }
      return true;
    }
  }
}

// Only records the request for the tests to look at; the variables are not checked and the call
// always succeeds.
bool FakeBinding::set_by_variables(HostDataSet *ds, const std::vector<qum::parser::ByVariable> &by, bool notsorted,
                                   std::string &) {
  FakeDataSet *d = find(ds);
  d->by = by;
  d->notsorted = notsorted;
  return true;
}

std::string FakeBinding::display_name(HostDataSet *ds) { return find(ds) ? find(ds)->name : "?"; }

std::vector<ParseTest::StepParse> &ParseTest::steps() {
  static std::vector<StepParse> s;
  return s;
}

std::vector<qum::IssuedMessage> &ParseTest::messages() {
  static std::vector<qum::IssuedMessage> m;
  return m;
}

void ParseTest::SetUp() {
  orv_test::connect_host();
  qum::Runtime &rt = qum::Runtime::instance();
  rt.log().set_stream(nullptr);
  rt.log().set_capture(true);
  rt.log().take_captured();
  auto b = std::make_unique<FakeBinding>();
  // Ownership moves to the parser below, so this plain pointer is good only until TearDown puts
  // the saved binding back.
  binding = b.get();
  // The order fixes the numbers seen in dumps: y is 1, a1 is 8, rw1 is 12 and z is 17. Inserting a
  // variable anywhere but at the end shifts them.
  binding->add("sample", {{"y", true}, {"x", true}, {"w", true}, {"st", true}, {"psu", true}, {"sex", false},
                          {"region", false}, {"a1", true}, {"a2", true}, {"a3", true}, {"grp", true},
                          {"rw1", true}, {"rw2", true}, {"rw3", true}, {"u", true}, {"v", true}, {"z", true}});
  saved_ = qum::parser::set_data_binding(std::move(b));
}

void ParseTest::TearDown() {
  qum::Runtime &rt = qum::Runtime::instance();
  qum::parser::set_data_binding(std::move(saved_));
  rt.log().set_capture(false);
  rt.log().set_stream(stderr);
  std::lock_guard<std::mutex> g(rt.settings_mutex());
  // The runtime is shared by all tests, so a DEBUG setting made by one program would otherwise
  // carry over to the next test.
  rt.settings().settings.erase("DEBUG");
}

int ParseTest::run(const std::string &program) {
  steps().clear();
  messages().clear();
  qum::ProgramRunner runner(qum::Runtime::instance());
  runner.set_procedure_routine("ORVANTIS", parse_only_main);
  return runner.run(program);
}

int32_t ParseTest::parse(const std::string &program) {
  run(program);
  // Gives -1 when no step ran at all, and the first step's status when there were several.
  return steps().empty() ? -1 : steps()[0].host_status;
}

std::string ParseTest::log() { return qum::Runtime::instance().log().take_captured(); }

bool ParseTest::has_message(int group, int number) {
  for (const auto &m : messages())
    if (m.group == group && m.number == number) return true;
  return false;
}

std::string dump_nodes(const StatementNode *n) {
  std::ostringstream o;
  for (; n; n = n->next) {
    // The name is a blank-padded field of eight characters, so the length is given explicitly and
    // the padding is stripped.
    std::string name(n->statement_name, 8);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    o << name << " flags";
    bool any = false;
    for (int f = 0; f < 64; ++f)
      if (STATEMENT_FLAG(n, f)) o << " " << f, any = true;
    if (!any) o << " -";
    o << "\n";
    for (int c = 0; c < n->value_count; ++c) {
      const StatementValue &v = n->values[c];
      // Cells without a value are skipped but keep their number: if only cell 2 holds variables 8
      // and 9, the one line is "  2: vars 8 9".
      if (!v.value_kind) continue;
      o << "  " << c << ": ";
      switch (v.value_kind) {
        case STMT_VALUE_NUMBER: o << number(v.value.number); break;
        case STMT_VALUE_DATASET: {
          auto *b = static_cast<FakeBinding *>(&qum::parser::data_binding());
          FakeDataSet *d = b->find(static_cast<HostDataSet *>(v.value.pointer));
          o << "data " << (d ? d->name : "?");
          if (d && !d->options.empty()) o << "(" << d->options << ")";
          break;
        }
        case STMT_VALUE_NUMBER_LIST:
          o << "numbers";
          for (int i = 0; i < v.value.count; ++i) o << " " << number(static_cast<double *>(v.items)[i]);
          break;
        case STMT_VALUE_VARIABLES:
          o << "vars";
          for (int i = 0; i < v.value.count; ++i) o << " " << static_cast<int32_t *>(v.items)[i];
          break;
        case STMT_VALUE_TEXT: o << "text \"" << static_cast<const char *>(v.items) << "\""; break;
        case STMT_VALUE_KEYWORDS:
          o << "keywords";
          for (int i = 0; i < v.value.count; ++i)
            o << " [" << std::string(static_cast<const char *>(v.items) + 8 * i, 8) << "]";
          break;
        case STMT_VALUE_TEXT_LIST:
          o << "texts";
          for (int i = 0; i < v.value.count; ++i) o << " \"" << static_cast<StatementText *>(v.items)[i].text << "\"";
          break;
        default: o << "kind " << (int)v.value_kind;
      }
      o << "\n";
    }
  }
  return o.str();
}

}  // namespace parser_test
