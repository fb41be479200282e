// The host's statement parser: a recursive-descent interpreter of a module's
// grammar description over the statements of a step.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_parser.h"
#include "qum/parser/grammar.h"
#include "qum/parser/lexer.h"
#include "qum/runtime.h"

namespace qum::parser {

// The statement the parser is working on (host_current_statement).
struct CurrentStatement {
  char keyword[8];   // upper case, blank-padded
  int line = 0;
  int index = 0;     // 0-based position in the step
};

// Callbacks and switches of one parse.
struct ParseHooks {
  // Called before each statement; true drops it.
  std::function<bool(const CurrentStatement &)> drop_statement;
  bool trace_syntax = false;
  bool trace_semantics = false;
};

// Outcome of a parse.
struct ParseOutcome {
  bool ok = true;
  int errors = 0;
  StatementNode *first = nullptr;
};

// Parses the statements with the grammar, building the nodes in `pool`
// (they live as long as the pool).  Messages go to the runtime's log.
ParseOutcome parse_statements(const CompiledGrammar &grammar, const std::vector<StepStatement> &statements,
                              HostPool *pool, const ParseHooks &hooks, CurrentStatement *current);

// The current statement of the running parse (null outside a parse).
CurrentStatement *current_statement();

}  // namespace qum::parser
