// The procedure's statement language and the run of the host's parser over a
// step's statements: keyword table, grammar, parse state and callbacks.
#ifndef ORV_SETUP_STATEMENT_GRAMMAR_H
#define ORV_SETUP_STATEMENT_GRAMMAR_H

#include "host/host_api.h"
#include "host/host_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

// The static part of the grammar descriptor: header words and table slots.
const GrammarDescriptor *statement_grammar_template(void);
// Entries of the keyword table (token classes, one-character tokens,
// keywords and the end entry).
int32_t statement_keyword_count(void);

#ifdef __cplusplus
}
#endif

#endif
