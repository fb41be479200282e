// The parse of a step's statements (see statement_parse.cpp).
#ifndef ORV_SETUP_STATEMENT_PARSE_H
#define ORV_SETUP_STATEMENT_PARSE_H

#include "host/host_api.h"
#include "host/host_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

// Allocates the step's StatementState, attaches it to the host and reads the
// parser traces of the DEBUG setting (words SYN and SEM).  0, or 1016 after
// the step was ended for want of memory.
int32_t prepare_statement_state(void);
// The StatementState of the current task.
StatementState *current_statement_state(void);
// A grammar descriptor from the task pool; null after the step was ended for
// want of memory.
GrammarDescriptor *build_statement_grammar(void);
// Runs the host parser over the step's statements; the host's status.
int32_t run_statement_parser(GrammarDescriptor *grammar, ProcOptionBlock *block);
// The parser's callbacks: the second WEIGHT statement is dropped; a stopped
// parse ends the set-up with 2000.
int32_t on_weight_statement(ProcOptionBlock *block);
int32_t on_parse_stop(ProcOptionBlock *block);

#ifdef __cplusplus
}
#endif

#endif
