// A module's grammar description, compiled by the host for its parser.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_parser.h"

namespace qum::parser {

// Host constructs of the grammar notation.
enum class Construct {
  Number,      // <number>: INT, NBR, DATE, TIME, DATETIME or MISSING, optionally signed
  Integer,     // <integer>: INT, optionally signed
  Text,        // <text>: a quoted string
  Variable,    // <variable>: one variable
  VarList,     // <varlist>
  ByList,      // <bylist>
  NumList,     // <numlist>: bare or in parentheses
  ParenNumList,// <(numlist)>: in parentheses
  Dataset,     // <dataset>
  OutDataset,  // <outdataset>: a data set the step writes
  End,         // <end>
};

struct GNode {
  enum Op { Seq, Choice, Optional, Repeat, Keyword, Punct, Host, Action, Ref } op;
  std::vector<int> kids;        // Seq, Choice: child nodes; Optional, Repeat: one child
  std::vector<int> tokens;      // Keyword: keyword token numbers; Punct: one token number
  Construct construct = Construct::End;
  int action = 0;               // GRAMMAR_ACTION_
  std::vector<double> args;
  bool variable_target = false; // @number(c, v, var)
  int rule = -1;                // Ref
};

struct GRule {
  std::string name;
  std::string label;  // for "expected ..." messages; empty: none
  int body = -1;
};

struct KeywordEntry {
  std::string text;   // as in the table, with its mark
  std::string typed;  // as the user writes it (mark removed)
  int number = 0;
};

class CompiledGrammar {
 public:
  // Compiles the descriptor's keyword table and grammar text; on a fault of
  // the description, ok() is false and error() names it.
  explicit CompiledGrammar(const GrammarDescriptor *d);
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  const std::vector<GNode> &nodes() const { return nodes_; }
  const std::vector<GRule> &rules() const { return rules_; }
  const std::vector<KeywordEntry> &keywords() const { return entries_; }  // index = token number - 1
  int procedure_rule() const { return procedure_; }
  int statement_rule() const { return statement_; }
  // Token numbers of the keyword a user typed (upper case); -1 when none.
  int keyword_number(const std::string &upper) const;
  // The keyword tokens that begin a rule's statements (for messages).
  std::string procedure_name() const { return procedure_name_; }
  // Every keyword number used by the grammar.
  const std::vector<bool> &used() const { return used_; }
  // A readable listing of the compiled rules.
  std::string dump() const;

 private:
  std::string error_;
  std::vector<GNode> nodes_;
  std::vector<GRule> rules_;
  std::vector<KeywordEntry> entries_;
  std::unordered_map<std::string, int> by_typed_;
  std::vector<bool> used_;
  int procedure_ = -1, statement_ = -1;
  std::string procedure_name_;
  friend class GrammarCompiler;
};

// The compiled form of a descriptor, made once per grammar text.
const CompiledGrammar &compiled_grammar(const GrammarDescriptor *d);

}  // namespace qum::parser
