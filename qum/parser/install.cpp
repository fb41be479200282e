// Services of the statement parser (family 40).
#include <cstring>

#include <algorithm>
#include <vector>

#include "qum/parser/binding.h"
#include "qum/parser/grammar.h"
#include "qum/parser/parser.h"
#include "qum/runtime.h"

namespace qum {

namespace {

// The runtime is looked up on each use instead of being kept in a static reference, so nothing
// here runs before the runtime exists.
Runtime &rt() { return Runtime::instance(); }

// The arguments pass through C varargs, so callers hand over char pointers (c_str()) and plain
// numbers, not std::string objects.
void issue(int32_t group, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  rt().issue(group, number, ap);
  va_end(ap);
}

// A HostTask is the host's own Task under another type, so the cast needs no lookup. A null
// pointer stands for the task now running.
Task *task_of(HostTask *t) { return t ? reinterpret_cast<Task *>(t) : &rt().task(); }

// The parser's state of a step: the statement it works on.
struct ParserSession {
  // The address of this record is given to the grammar descriptor and stays the same for the life
  // of the session, since the session sits on the heap and is not moved.
  parser::CurrentStatement current{};
};

void release_session(void *p) { delete static_cast<ParserSession *>(p); }

// Made on first use. The task's cleanup list gets the session exactly once, in the same branch
// that creates it, and release_session then deletes it; deleting it anywhere else would free it
// twice.
ParserSession &session(Task &t) {
  if (!t.parser_session) {
    t.parser_session = new ParserSession();
    t.cleanups.emplace_back(&release_session, t.parser_session);
  }
  return *static_cast<ParserSession *>(t.parser_session);
}

// Opaque handles the module keeps; the host gives the same ones to every step.
int handle_a, handle_b, handle_c;

constexpr uint32_t kParserAreaMark = 0x50415253u;  // "PARS"

// While statements are being parsed this is the record the parser fills. Outside a parse it is the
// session's record, or null if the task has no session yet: asking does not create one.
void *s_current_statement() {
  parser::CurrentStatement *c = parser::current_statement();
  if (c) return c;
  Task &t = rt().task();
  return t.parser_session ? &session(t).current : nullptr;
}

int32_t s_statement_keyword(void *statement, char *keyword8) {
  if (!keyword8) return HOSTST_NULL_POINTER;
  // Blanks go in before the statement is tested, so the caller's 8 bytes are defined even when the
  // call returns an error. The keyword is blank-padded and has no terminating zero.
  std::memset(keyword8, ' ', 8);
  if (!statement) return HOSTST_NULL_POINTER;
  std::memcpy(keyword8, static_cast<parser::CurrentStatement *>(statement)->keyword, 8);
  return 0;
}

int32_t s_attach_statement_state(HostTask *t, void *instance) {
  task_of(t)->statement_state = instance;
  return 0;
}

int32_t s_init_parser_area(HostTask *t, void *area) {
  if (!area) return HOSTST_NULL_POINTER;
  // The size comes from the parser_area member, so the caller's area must be at least that large.
  // The mark takes its first 4 bytes and the rest stays zero.
  std::memset(area, 0, sizeof(StatementState::parser_area));
  std::memcpy(area, &kParserAreaMark, sizeof kParserAreaMark);
  // Called for its effect: it creates the session, so that s_current_statement has a record to
  // return before any statement is parsed.
  session(*task_of(t));
  return 0;
}

void *s_parser_handle_a() { return &handle_a; }
void *s_parser_handle_b() { return &handle_b; }
void *s_parser_handle_c() { return &handle_c; }
int64_t s_parser_routine_a(void *, int64_t, int64_t) { return 0; }
int64_t s_parser_routine_b(void *, int64_t, int64_t) { return 0; }

// Compiles the module's grammar, parses the step's statements with it and leaves the node chain in
// the statement state. The last two parameters are not used. Null grammar or state is refused
// before anything is touched.
int32_t s_run_parser(void *grammar, void *statement_state, int32_t debug_mode, void *option_block, int32_t,
                     int32_t) {
  auto *d = static_cast<GrammarDescriptor *>(grammar);
  auto *state = static_cast<StatementState *>(statement_state);
  auto *block = static_cast<ProcOptionBlock *>(option_block);
  if (!d || !state) return HOSTST_NULL_POINTER;
  Task &t = rt().task();
  ParserSession &s = session(t);
  // Both fields are set before the grammar is compiled, so a grammar that fails to compile leaves
  // an empty chain and not one from an earlier run.
  d->current_statement = &s.current;
  state->statements = nullptr;
  const parser::CompiledGrammar &g = parser::compiled_grammar(d);
  bool ok = false;
  if (!g.ok()) {
    issue(40, 7, g.error().c_str());
  } else {
    parser::ParseHooks hooks;
    // The two low bits are independent: 1 traces the actions, 2 traces the syntax, 3 traces both.
    hooks.trace_syntax = (debug_mode & 2) != 0;
    hooks.trace_semantics = (debug_mode & 1) != 0;
    // Only a callback result of exactly 1 drops the statement. Without an option block or a
    // callback every statement is kept.
    hooks.drop_statement = [block](const parser::CurrentStatement &) {
      return block && block->statement_callback && block->statement_callback(block) == 1;
    };
    parser::ParseOutcome out = parser::parse_statements(g, t.statements, t.pool, hooks, &s.current);
    state->statements = out.first;
    ok = out.ok;
  }
  // Reached for a faulty grammar and for faulty statements alike. The stop callback below runs
  // after success as well as failure, and after the status is set, so it can read the outcome.
  if (!ok) state->parse_status = 16;
  if (block && block->stop_callback) block->stop_callback(block);
  return ok ? 0 : HOST_STATUS(40, 1);
}

void s_dump_grammar(const void *grammar, int32_t classes, int32_t tokens, int32_t text_bytes) {
  auto *d = static_cast<const GrammarDescriptor *>(grammar);
  const parser::CompiledGrammar &g = parser::compiled_grammar(d);
  Log &log = rt().log();
  log.line("Grammar: " + std::to_string(classes) + " token classes, " + std::to_string(tokens) + " tokens, " +
           std::to_string(text_bytes) + " bytes of keyword texts.");
  if (!g.ok()) {
    log.line("The grammar does not compile: " + g.error());
    return;
  }
  for (const parser::KeywordEntry &k : g.keywords()) log.line("  " + std::to_string(k.number) + " " + k.text);
  std::string rules = g.dump();
  size_t pos = 0;
  while (pos < rules.size()) {
    size_t nl = rules.find('\n', pos);
    log.line("  " + rules.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// The entries of item `index` of a parsed list: one variable number, one
// double (as two 32-bit words), one 8-character keyword (two words) or the
// characters of one text (count = its length in bytes).
int32_t *s_parse_list_item(void *list, int32_t index, int32_t *count) {
  auto *v = static_cast<StatementValue *>(list);
  // Cleared first, so that each null return comes with a count of 0.
  if (count) *count = 0;
  if (!v || !v->items || index < 0 || index >= v->value.count) return nullptr;
  switch (v->value_kind) {
    case STMT_VALUE_VARIABLES:
      if (count) *count = 1;
      // The pointers returned here lead into the list itself and not to a copy. For item 3 this is
      // the fourth int32_t, for numbers the fourth double, and for keywords the text at byte 24.
      return static_cast<int32_t *>(v->items) + index;
    case STMT_VALUE_NUMBER_LIST:
      if (count) *count = 2;
      return reinterpret_cast<int32_t *>(static_cast<double *>(v->items) + index);
    case STMT_VALUE_KEYWORDS:
      if (count) *count = 2;
      return reinterpret_cast<int32_t *>(static_cast<char *>(v->items) + 8 * index);
    case STMT_VALUE_TEXT_LIST: {
      const StatementText &t = static_cast<StatementText *>(v->items)[index];
      if (count) *count = t.length;
      return reinterpret_cast<int32_t *>(const_cast<char *>(t.text));
    }
  }
  return nullptr;
}

// The default analysis list: the numeric variables of the data set, less
// the variables of the cells to leave out.
int32_t s_register_var_lists(HostReader *reader, int32_t, void *target, int32_t exclude_count, void *const *exclude) {
  auto *cell = static_cast<StatementValue *>(target);
  if (!reader || !cell) return HOSTST_NULL_POINTER;
  parser::DataBinding &b = parser::data_binding();
  std::vector<int32_t> vars;
  // A reader without variables is no error: the cell then ends up as an empty variable list.
  if (b.has_variables(reader)) {
    parser::VarListItem all;
    all.kind = parser::VarListItem::Numeric;
    all.written = "_NUMERIC_";
    std::string error;
    if (!b.expand(reader, all, vars, error)) return HOSTST_FAILED;
  }
  std::vector<int32_t> left_out;
  for (int32_t i = 0; i < exclude_count; ++i) {
    auto *c = exclude ? static_cast<const StatementValue *>(exclude[i]) : nullptr;
    // Cells that are null, of another kind or without items exclude nothing.
    if (c && c->value_kind == STMT_VALUE_VARIABLES && c->items)
      left_out.insert(left_out.end(), static_cast<int32_t *>(c->items), static_cast<int32_t *>(c->items) + c->value.count);
  }
  std::vector<int32_t> kept;
  for (int32_t v : vars)
    if (std::find(left_out.begin(), left_out.end(), v) == left_out.end()) kept.push_back(v);
  // One element more than needed, so that an empty list still asks for a nonzero size and gets a
  // pointer. The cell is written only after this succeeds; a failure above or here leaves it as it
  // was.
  auto *items = static_cast<int32_t *>(host_pool_alloc(rt().task().pool, sizeof(int32_t) * (kept.size() + 1), POOL_ZERO_FILL));
  if (!items) return HOST_STATUS(39, 12);
  std::copy(kept.begin(), kept.end(), items);
  cell->value_kind = STMT_VALUE_VARIABLES;
  cell->value.count = (int32_t)kept.size();
  cell->items = items;
  return 0;
}

}  // namespace

void install_parser_services(HostServices &s) {
  s.host_register_var_lists = s_register_var_lists;
  s.host_current_statement = s_current_statement;
  s.host_statement_keyword = s_statement_keyword;
  s.host_attach_statement_state = s_attach_statement_state;
  s.host_init_parser_area = s_init_parser_area;
  s.host_parser_handle_a = s_parser_handle_a;
  s.host_parser_handle_b = s_parser_handle_b;
  s.host_parser_handle_c = s_parser_handle_c;
  s.host_parser_routine_a = s_parser_routine_a;
  s.host_parser_routine_b = s_parser_routine_b;
  s.host_run_parser = s_run_parser;
  s.host_dump_grammar = s_dump_grammar;
  s.host_parse_list_item = s_parse_list_item;
}

}  // namespace qum
