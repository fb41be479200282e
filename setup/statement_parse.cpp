// The parse of a step's statements: the parse state, the grammar descriptor,
// the run of the host parser and its two callbacks.
#include <cstring>

#include "setup/proc_context.h"
#include "frame/return_codes.h"
#include "setup/statement_grammar.h"
#include "setup/statement_parse.h"
#include "frame/text_helpers.h"

namespace {

// The host is asked afresh on each call; no pointer is cached here.
ProcedureInstance *instance() { return host_procedure_instance(nullptr); }

// True when `word` occurs in the text.
bool contains(const char *text, int32_t length, const char *word) {
  // The match is a plain substring search, so SYNTAX counts as SYN. The length is passed because
  // the text need not end in a null; a text shorter than the word gives false without a
  // comparison.
  int32_t n = (int32_t)std::strlen(word);
  for (int32_t i = 0; i + n <= length; ++i)
    if (std::memcmp(text + i, word, (size_t)n) == 0) return true;
  return false;
}

}  // namespace

extern "C" {

// Gives the state that prepare_statement_state stored in the instance, so that function must have
// run first. The parser's callbacks reach the state this way.
StatementState *current_statement_state(void) {
  return static_cast<StatementState *>(instance()->statement_state);
}

ProcContext *current_proc_context(void) { return static_cast<ProcContext *>(instance()->proc_context); }

// Sets up the state first and reads the traces afterwards. Lack of memory is the only failure
// returned from here; trouble with the DEBUG setting just leaves the traces off.
int32_t prepare_statement_state(void) {
  HostPool *pool = host_task_pool(nullptr);
  auto *state = static_cast<StatementState *>(host_pool_alloc(pool, sizeof(StatementState), 0x3006));
  if (!state) {
    host_report_no_memory((int64_t)sizeof(StatementState));
    host_end_procedure(RC_OUT_OF_MEMORY, 0);
    return RC_OUT_OF_MEMORY;
  }
  // Clearing puts parse_status and both traces at 0, which the early returns below rely on.
  std::memset(state, 0, sizeof *state);
  ProcedureInstance *inst = instance();
  inst->statement_state = state;
  HostTask *root = host_root_task();
  host_attach_statement_state(root, inst);
  host_init_parser_area(root, state->parser_area);
  state->handles[0] = host_parser_handle_b();
  state->handles[1] = host_parser_handle_a();
  state->handles[2] = host_parser_handle_c();
  host_log_line_mode(nullptr, -2);

  // Parser traces: the words SYN and SEM in the DEBUG setting, in any case.
  char small[200];
  int32_t length = (int32_t)sizeof small;
  int32_t st = host_get_setting_text("DEBUG", 5, small, &length);
  // The length goes in as the room and comes back as the length of the text. A failed read with a
  // length of at most 200 means there is no setting; a length of 260, say, means the buffer was
  // too small, and a second read follows with 260 bytes from the pool.
  if (st != 0 && length <= (int32_t)sizeof small) return 0;  // absent
  char *text = small;
  bool pooled = false;
  if (length > (int32_t)sizeof small) {
    text = static_cast<char *>(host_pool_alloc(pool, (size_t)length, 0x3004));
    if (!text) {
      host_report_no_memory(length);
      host_end_procedure(RC_OUT_OF_MEMORY, 0);
      return RC_OUT_OF_MEMORY;
    }
    pooled = true;
    int32_t again = length;
    // The second read must succeed with the same length, or the buffer would not match the text
    // searched below. If not, it is freed and the step goes on without traces.
    if (host_get_setting_text("DEBUG", 5, text, &again) != 0 || again != length) {
      host_pool_free(pool, text, 0, 4);
      return 0;
    }
  }
  // Stays true for an empty text as well, so neither an empty nor a blank setting is searched.
  bool blank = true;
  for (int32_t i = 0; i < length; ++i) blank = blank && text[i] == ' ';
  if (!blank) {
    if (host_nls_active()) {
      host_nls_upcase(text, length);
    } else {
      const uint8_t *table = host_upcase_table();
      // The cast to an unsigned byte keeps characters above 127 from giving a negative index into
      // the table.
      for (int32_t i = 0; i < length; ++i) text[i] = (char)table[(uint8_t)text[i]];
    }
    state->trace_syntax = contains(text, length, "SYN") ? 1 : 0;
    state->trace_semantics = contains(text, length, "SEM") ? 1 : 0;
  }
  if (pooled) host_pool_free(pool, text, 0, 4);
  return 0;
}

// The step gets its own copy of the constant template, because run_statement_parser writes the
// parser routines and the current statement into the descriptor.
GrammarDescriptor *build_statement_grammar(void) {
  auto *d = static_cast<GrammarDescriptor *>(host_pool_alloc(host_task_pool(nullptr), sizeof(GrammarDescriptor), 0x2004));
  if (!d) {
    host_report_no_memory((int64_t)sizeof(GrammarDescriptor));
    host_end_procedure(RC_OUT_OF_MEMORY, 0);
    return nullptr;
  }
  std::memcpy(d, statement_grammar_template(), sizeof *d);
  // A dump of the tables is built in for the developer; it does not run.
  if (false) host_dump_grammar(d, d->token_class_count, d->token_count, d->keyword_text_bytes);
  return d;
}

// Needs prepare_statement_state to have run, since the traces are read from its state. The routine
// pointers and the current statement are filled in when still null, so a second run with the same
// descriptor reuses them.
int32_t run_statement_parser(GrammarDescriptor *grammar, ProcOptionBlock *block) {
  StatementState *state = current_statement_state();
  if (!grammar->parser_routine_a) {
    if (host_make_thunk((void *)&host_parser_routine_a, &grammar->parser_routine_a, host_current_task(),
                        module_handle) != 0) {
      host_issue_message(129, 54);
      host_end_procedure(RC_HOST_ERROR, 0);
      return RC_HOST_ERROR;
    }
  }
  if (!grammar->parser_routine_b) {
    if (host_make_thunk((void *)&host_parser_routine_b, &grammar->parser_routine_b, host_current_task(),
                        module_handle) != 0) {
      host_issue_message(129, 54);
      host_end_procedure(RC_HOST_ERROR, 0);
      return RC_HOST_ERROR;
    }
  }
  if (!grammar->current_statement) grammar->current_statement = host_current_statement();
  // The syntax trace counts 2 and the semantics trace 1, so SYN alone gives 2, SEM alone 1 and
  // both together 3.
  int32_t debug_mode = 2 * state->trace_syntax + state->trace_semantics;
  return host_run_parser(grammar, state, debug_mode, block, 0, 0);
}

int32_t on_weight_statement(ProcOptionBlock *block) {
  StatementState *state = current_statement_state();
  // A parse that already failed ends the procedure here with the parser's status, before the
  // statement is looked at.
  if (state->parse_status != 0) host_end_procedure(state->parse_status, 0);
  char keyword[8];
  host_statement_keyword(host_current_statement(), keyword);
  // The keyword fills 8 characters, padded with blanks and without an ending null, so whole 8-byte
  // blocks are compared. Both spellings share one state: a WGT after a WEIGHT is a second
  // statement.
  if (std::memcmp(keyword, "WEIGHT  ", 8) != 0 && std::memcmp(keyword, "WGT     ", 8) != 0) return 0;
  ProcContext *ctx = current_proc_context();
  if (ctx->weight_statement_state == 0) {
    ctx->weight_statement_state = 1;
    return 0;
  }
  host_issue_message(625, 121);
  return 1;
}

// Returns 0 while the parse is in order. Otherwise the stop code 16 goes into the option block, if
// there is one, and RC_SETUP_FAILED replaces whatever return code the context held.
int32_t on_parse_stop(ProcOptionBlock *block) {
  StatementState *state = current_statement_state();
  if (state->parse_status == 0) return 0;
  if (block) block->stop_code = 16;
  current_proc_context()->rc = RC_SETUP_FAILED;
  return 16;
}

}  // extern "C"
