/*
 * Checks each statement of a step against the compiled grammar and builds the chain of
 * StatementNode records that the module reads. For each statement, parse_statements has the text
 * split into tokens, and a fresh Matcher walks the grammar over them, logging the values and
 * actions it meets. Only when the whole statement has matched does the Builder replay that log, so
 * abandoned alternatives leave no trace. One Builder serves all statements, because later ones add
 * to the node begun by the first. After an error the remaining statements are still matched for
 * their syntax, but no longer applied. At the end materialize copies what was built into the
 * host's pool.
 */
#include "qum/parser/parser.h"
#include "qum/data/formats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <set>

#include "qum/parser/binding.h"
#include "qum/text.h"

namespace qum::parser {

namespace {

constexpr int kMaxErrors = 20;                  // syntax errors reported per step
// Bounds the work of backtracking: each call of Matcher::match costs one step, and each statement
// starts with the full amount.
constexpr int64_t kMatchBudget = 4'000'000;     // grammar steps per statement
// Tested on the expanded values and not on the tokens, since a short range such as 1 TO 5000000
// can ask for far more than is written.
constexpr size_t kMaxListValues = 1'000'000;    // values of one list after expansion

Runtime &rt() { return Runtime::instance(); }

void issue(int32_t group, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  rt().issue(group, number, ap);
  va_end(ap);
}

std::string format_number(double v) { return data::message_number(v); }

// MISSING is left out on purpose: it may not carry a sign, so number_at tests for it on its own.
bool is_number_token(int cls) {
  return cls == TOKEN_INT || cls == TOKEN_NBR || cls == TOKEN_DATE || cls == TOKEN_TIME || cls == TOKEN_DATETIME;
}

// An entry of the parse log: a value the grammar recognised, or an action.
struct Pending {
  bool action = false;
  int node = -1;                 // the action's grammar node
  Construct construct = Construct::End;
  bool keyword = false;          // a keyword value (the token at tb)
  // te is one past the last token. An empty variable list is a legal value, with tb equal to te.
  size_t tb = 0, te = 0;         // token range of a value
};

// ---------------------------------------------------------------------------
// Matching: ordered choice with backtracking; the values and actions met are
// logged and applied only when the whole statement has matched.

class Matcher {
 public:
  Matcher(const CompiledGrammar &g, const TokenList &toks) : g_(g), t_(toks) {}

  bool match(int node);

  size_t pos = 0;
  std::vector<Pending> log;
  // Set once the budget runs out. From then on every construct must fail quickly, and the caller
  // reports the statement as too complex to match instead of as a syntax error.
  bool exhausted = false;
  // The furthest position where a test failed, and what was expected there.
  size_t far = 0;
  std::vector<std::string> expected;
  // Where a variable was expected and a dotted name stood (sch.wide): the
  // error there names the variable of the column so headed.
  size_t dotted_name_at = SIZE_MAX;

  bool keyword_is(size_t i, const char *typed) const {
    return i < t_.size() && t_.cls(i) == TOKEN_NAMEX && upper(t_.text(i)) == typed;
  }

 private:
  void expect(size_t at, const std::string &what) {
    // A failure further on replaces everything collected so far, one at the same place is added
    // once, and one further back is ignored. The message thus describes the alternative that got
    // furthest.
    if (at > far) {
      far = at;
      expected.clear();
    }
    if (at == far && std::find(expected.begin(), expected.end(), what) == expected.end()) expected.push_back(what);
  }
  bool host(const GNode &n);
  bool var_item(size_t &i) const;
  // A variable expected at token i: noted when a dotted name stands there.
  void expect_variable(size_t i, const char *what) {
    expect(i, what);
    const int c = i < t_.size() ? t_.cls(i) : 0;
    if (c == TOKEN_COMPOUND || (c == TOKEN_FMT && t_.text(i)[0] != '$')) dotted_name_at = i;
  }
  bool number_at(size_t &i, bool integer_only) const;

  const CompiledGrammar &g_;
  const TokenList &t_;
  int64_t budget_ = kMatchBudget;
};

bool Matcher::number_at(size_t &i, bool integer_only) const {
  // Works on a copy, so that i is unchanged when no number is found. On success it moves past the
  // sign and the number: "-5" takes two tokens.
  size_t j = i;
  if (j < t_.size() && (t_.cls(j) == TOKEN_PLUS || t_.cls(j) == TOKEN_MINUS)) ++j;
  if (j >= t_.size()) return false;
  int c = t_.cls(j);
  // A missing value counts only without a sign (j still equal to i), so "-." is no number.
  bool ok = integer_only ? c == TOKEN_INT : (is_number_token(c) || (c == TOKEN_MISSING && j == i));
  if (!ok) return false;
  i = j + 1;
  return true;
}

// The end of the variable-list item that starts at token i (i itself when
// none starts there), and its kind.
size_t var_item_end(const TokenList &t, size_t i, VarListItem::Kind *kind) {
  auto is = [&](size_t k, int cls) { return k < t.size() && t.cls(k) == cls; };
  VarListItem::Kind dummy;
  if (!kind) kind = &dummy;
  *kind = VarListItem::Name;
  if (is(i, TOKEN_VLITERAL)) return i + 1;
  if (!is(i, TOKEN_NAMEX)) return i;
  // The tests run from the more specific form to the plain name, since each longer form begins
  // with a name: "ab:" takes 2 tokens.
  if (is(i + 1, TOKEN_COLON)) {
    *kind = VarListItem::Prefix;
    return i + 2;
  }
  if (is(i + 1, TOKEN_MINUS)) {
    // The lexer gives each minus as a token of its own, so "a--b" is four tokens: name, minus,
    // minus, name.
    if (is(i + 2, TOKEN_MINUS) && is(i + 3, TOKEN_NAMEX)) {
      *kind = VarListItem::PositionalRange;
      return i + 4;
    }
    if (is(i + 2, TOKEN_NAMEX)) {
      // "a-numeric-b" takes 5 tokens and has to be tried before the numbered range "x1-x5" with 3,
      // because its first three tokens have the same shape. If the tail is absent, NUMERIC is
      // simply the end of a numbered range.
      std::string mid = upper(t.text(i + 2));
      if ((mid == "NUMERIC" || mid == "CHARACTER" || mid == "CHAR") && is(i + 3, TOKEN_MINUS) &&
          is(i + 4, TOKEN_NAMEX)) {
        *kind = mid == "NUMERIC" ? VarListItem::NumericRange : VarListItem::CharacterRange;
        return i + 5;
      }
      *kind = VarListItem::NumberedRange;
      return i + 3;
    }
  }
  std::string u = upper(t.text(i));
  if (u == "_ALL_") *kind = VarListItem::All;
  else if (u == "_NUMERIC_") *kind = VarListItem::Numeric;
  else if (u == "_CHARACTER_" || u == "_CHAR_") *kind = VarListItem::Character;
  return i + 1;
}

// One item of a variable list; advances i past it.
bool Matcher::var_item(size_t &i) const {
  size_t e = var_item_end(t_, i, nullptr);
  if (e == i) return false;
  i = e;
  return true;
}

bool Matcher::host(const GNode &n) {
  // All reading is done with i. On failure pos and the log stay as they were, and on success a
  // single log entry covers all tokens of the construct.
  size_t i = pos;
  switch (n.construct) {
    case Construct::Number:
    case Construct::Integer:
      if (!number_at(i, n.construct == Construct::Integer)) {
        expect(pos, n.construct == Construct::Integer ? "an integer" : "a number");
        return false;
      }
      break;
    case Construct::Text:
      if (i >= t_.size() || t_.cls(i) != TOKEN_QS) {
        expect(pos, "a quoted string");
        return false;
      }
      ++i;
      break;
    case Construct::Variable:
      if (i >= t_.size() || (t_.cls(i) != TOKEN_NAMEX && t_.cls(i) != TOKEN_VLITERAL)) {
        expect_variable(pos, "a variable name");
        return false;
      }
      ++i;
      break;
    case Construct::VarList:
      while (var_item(i)) {
      }
      // Noted even though the list has matched: if the statement fails at this token later, the
      // message can say that another variable was possible here. A list without items also
      // matches.
      expect_variable(i, "a variable name");
      break;
    case Construct::ByList: {
      // DESCENDING marks the variable after it: one with none after it
      // (at the end of the list) is refused as a list without variables is.
      size_t vars = 0;
      bool descending_open = false;
      while (i < t_.size()) {
        if (keyword_is(i, "DESCENDING") || keyword_is(i, "NOTSORTED")) {
          // NOTSORTED does not close an open DESCENDING; only a variable does. So "a descending"
          // is refused, while "descending notsorted a" passes.
          if (keyword_is(i, "DESCENDING")) descending_open = true;
          ++i;
          continue;
        }
        if (!var_item(i)) break;
        ++vars;
        descending_open = false;
      }
      if (!vars || descending_open) {
        expect_variable(i, "a BY variable");
        return false;
      }
      expect_variable(i, "a BY variable");
      break;
    }
    case Construct::NumList:
    case Construct::ParenNumList: {
      bool paren = i < t_.size() && t_.cls(i) == TOKEN_LPAREN;
      if (!paren && n.construct == Construct::ParenNumList) {
        expect(pos, "\"(\"");
        return false;
      }
      if (paren) ++i;
      size_t count = 0;
      while (true) {
        // Commas between numbers are optional, and one is skipped only after the first number. "1,
        // 2 5 to 9 by 2" is read as three entries, the last one a range.
        if (count && i < t_.size() && t_.cls(i) == TOKEN_COMMA) ++i;
        size_t j = i;
        if (!number_at(j, false)) break;
        i = j;
        ++count;
        if (keyword_is(i, "TO")) {
          size_t k = i + 1;
          // After TO, and after BY below, a number is required: the list fails here instead of
          // stopping before the word.
          if (!number_at(k, false)) {
            expect(i + 1, "a number");
            return false;
          }
          i = k;
          if (keyword_is(i, "BY")) {
            k = i + 1;
            if (!number_at(k, false)) {
              expect(i + 1, "a number");
              return false;
            }
            i = k;
          }
        }
      }
      if (!count) {
        expect(i, "a number");
        return false;
      }
      if (paren) {
        if (i >= t_.size() || t_.cls(i) != TOKEN_RPAREN) {
          expect(i, "a number or \")\"");
          return false;
        }
        ++i;
      }
      break;
    }
    case Construct::Dataset:
    case Construct::OutDataset: {
      int c = i < t_.size() ? t_.cls(i) : 0;
      if (c != TOKEN_NAMEX && c != TOKEN_VLITERAL && c != TOKEN_COMPOUND && c != TOKEN_FMT && c != TOKEN_QS) {
        expect(pos, "a data set name");
        return false;
      }
      ++i;
      if (i < t_.size() && t_.cls(i) == TOKEN_LPAREN) {
        int depth = 0;
        size_t k = i;
        // Counts parentheses so that nested ones stay inside the options. In a(where=(x>1)) the
        // depth runs 1, 2, 1, 0, and k stops on the last parenthesis. The end of the statement
        // stops the search as well.
        for (; k < t_.size() && t_.cls(k) != TOKEN_ENDJB; ++k) {
          if (t_.cls(k) == TOKEN_LPAREN) ++depth;
          if (t_.cls(k) == TOKEN_RPAREN && --depth == 0) break;
        }
        if (k >= t_.size() || t_.cls(k) != TOKEN_RPAREN) {
          expect(k < t_.size() ? k : t_.size() - 1, "\")\" to close the data set options");
          return false;
        }
        i = k + 1;
      }
      break;
    }
    case Construct::End:
      if (i >= t_.size() || t_.cls(i) != TOKEN_ENDJB) {
        expect(pos, "\";\"");
        return false;
      }
      // The end token is consumed like any other, which is why a complete match leaves pos equal
      // to the number of tokens.
      ++i;
      break;
  }
  Pending p;
  p.construct = n.construct;
  p.tb = pos;
  p.te = i;
  log.push_back(p);
  pos = i;
  return true;
}

bool Matcher::match(int index) {
  // Counts every visit of a grammar node. The false returned here is not a mismatch; the branches
  // below test exhausted so that they don't go on to try something else.
  if (--budget_ < 0) {
    exhausted = true;
    return false;
  }
  const GNode &n = g_.nodes()[index];
  switch (n.op) {
    case GNode::Seq: {
      size_t p0 = pos, l0 = log.size();
      for (int k : n.kids) {
        if (!match(k)) {
          // A sequence that fails part way puts back both the position and the log. Otherwise the
          // values of its first parts would be applied together with another alternative.
          pos = p0;
          log.resize(l0);
          return false;
        }
      }
      return true;
    }
    case GNode::Choice:
      // The first alternative that matches is final: if something after the choice fails, the
      // others are not tried from here. An alternative that is the beginning of another must
      // therefore come later in the grammar.
      for (int k : n.kids) {
        size_t p0 = pos, l0 = log.size();
        if (match(k)) return true;
        pos = p0;
        log.resize(l0);
        if (exhausted) return false;
      }
      return false;
    case GNode::Optional: {
      size_t p0 = pos, l0 = log.size();
      if (!match(n.kids[0])) {
        pos = p0;
        log.resize(l0);
      }
      // A missing option is a success that consumes nothing, unless the budget ran out.
      return !exhausted;
    }
    case GNode::Repeat:
      while (true) {
        size_t p0 = pos, l0 = log.size();
        if (!match(n.kids[0])) {
          pos = p0;
          log.resize(l0);
          break;
        }
        if (pos == p0) break;  // an empty match would repeat for ever
      }
      return !exhausted;
    case GNode::Keyword: {
      if (pos < t_.size() && t_.cls(pos) == TOKEN_NAMEX) {
        // A word counts only if the grammar's table knows it and this node lists its number. For
        // an unknown word the number is -1, so it never reaches the search.
        int k = g_.keyword_number(upper(t_.text(pos)));
        if (k > 0 && std::find(n.tokens.begin(), n.tokens.end(), k) != n.tokens.end()) {
          Pending p;
          p.keyword = true;
          p.tb = pos;
          p.te = pos + 1;
          log.push_back(p);
          ++pos;
          return true;
        }
      }
      // Names only the first of the node's keywords, even if it accepts several. Token numbers
      // start at 1 and the table at 0, hence the subtraction.
      expect(pos, g_.keywords()[n.tokens[0] - 1].typed);
      return false;
    }
    case GNode::Punct:
      if (pos < t_.size() && t_.cls(pos) == n.tokens[0]) {
        // Punctuation is not logged, since no action takes its value from it.
        ++pos;
        return true;
      }
      expect(pos, "\"" + g_.keywords()[n.tokens[0] - 1].text + "\"");
      return false;
    case GNode::Host:
      return host(n);
    // An action matches without reading a token. It is logged after the values met before it, and
    // this order is what lets Builder::apply find the value it refers to.
    case GNode::Action: {
      Pending p;
      p.action = true;
      p.node = index;
      log.push_back(p);
      return true;
    }
    case GNode::Ref: {
      const GRule &r = g_.rules()[n.rule];
      size_t p0 = pos, far0 = far;
      // Copied before the rule is tried, because the attempt may add the names of its inner parts,
      // which the label is meant to replace.
      std::vector<std::string> exp0 = expected;
      if (match(r.body)) return true;
      // A labelled rule that failed without getting past its start is
      // reported by its label.
      if (!r.label.empty() && far <= p0 && !exhausted) {
        // If expectations already stood at the rule's start, or nothing was noted there, the
        // earlier list comes back. Otherwise the list holds only what this rule added at its
        // start, and it is emptied. Either way the label is added afterwards.
        if (far0 == p0 || far < p0) {
          far = far0;
          expected = std::move(exp0);
        } else {
          expected.clear();
        }
        expect(p0, r.label);
      }
      return false;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Building the nodes.

struct CellBuild {
  // Decides which of the fields below counts. Actions that change the kind first reset the whole
  // cell, so the other fields do not keep old contents.
  int kind = STMT_VALUE_NONE;
  double number = 0;
  HostDataSet *data_set = nullptr;
  std::vector<int32_t> vars;
  std::vector<double> numbers;
  std::string text;
  std::vector<std::array<char, 8>> keywords;
  std::vector<std::string> texts;
};

struct NodeBuild {
  // Padded with blanks and without a terminating zero. It has no initial value here; the action
  // that creates the node fills it.
  char name[8];
  int line = 0;
  uint8_t flags[8] = {};
  std::vector<CellBuild> cells;
};

class Builder {
 public:
  Builder(const CompiledGrammar &g, const ParseHooks &hooks) : g_(g), hooks_(hooks) {}

  // Applies the log of one matched statement; false after an error message.
  bool apply(const TokenList &toks, std::string_view text, const std::vector<Pending> &log,
             const std::string &statement, int line);
  // The chain and everything it points to is allocated from the pool, apart from the data sets,
  // whose pointers are passed on as they are.
  StatementNode *materialize(HostPool *pool, bool &out_of_memory);
  bool has_option_record() const { return !nodes_.empty(); }
  // The input data set's name and how a statement names the variable of
  // its column headed `header`; false when there is none.
  bool column_variable(std::string_view header, std::string &data_set, std::string &variable);

 private:
  bool fail(const std::string &what) {
    issue(40, 2, statement_.c_str(), line_, what.c_str());
    return false;
  }
  // After an ERROR of the data layer: where it happened.
  bool reported() {
    issue(40, 10, statement_.c_str(), line_);
    return false;
  }
  CellBuild *cell(int index);
  HostDataSet *input_data_set();
  bool variables(const Pending &v, std::vector<int32_t> &out);
  bool number_list(const Pending &v, std::vector<double> &out);
  double number_of(size_t tb) const;
  // The next item of a variable list from token i, up to te (a BY list's
  // DESCENDING and NOTSORTED read on the way); false after the last.
  bool next_var_item(size_t &i, size_t te, bool by, VarListItem &it, bool &descending, bool &notsorted) const;
  void trace(const std::string &s) {
    if (hooks_.trace_semantics) rt().log().line(visible_text("SEM: " + s));
  }

  const CompiledGrammar &g_;
  // Held by reference, as is the grammar, so both must outlive the builder.
  const ParseHooks &hooks_;
  std::vector<NodeBuild> nodes_;
  int current_ = -1;
  // Per statement:
  const TokenList *t_ = nullptr;
  std::string_view text_;
  std::string statement_;
  int line_ = 0;
};

// Null if no node exists yet or the index lies outside the current node. The index comes from the
// grammar text, so callers report a null as a fault of the grammar.
CellBuild *Builder::cell(int index) {
  if (current_ < 0) return nullptr;
  NodeBuild &n = nodes_[(size_t)current_];
  if (index < 0 || (size_t)index >= n.cells.size()) return nullptr;
  return &n.cells[(size_t)index];
}

double Builder::number_of(size_t tb) const {
  const TokenList &t = *t_;
  double sign = 1;
  if (t.cls(tb) == TOKEN_MINUS || t.cls(tb) == TOKEN_PLUS) {
    sign = t.cls(tb) == TOKEN_MINUS ? -1 : 1;
    ++tb;
  }
  // A missing value is returned as it is and not multiplied by the sign, since its kind is held in
  // its bit pattern.
  return t.cls(tb) == TOKEN_MISSING ? t[tb].number : sign * t[tb].number;
}

bool Builder::next_var_item(size_t &i, size_t te, bool by, VarListItem &it, bool &descending,
                            bool &notsorted) const {
  const TokenList &t = *t_;
  // Cleared on every call, so DESCENDING marks only the item that follows it: "descending a b"
  // marks a and not b. NOTSORTED is left set, since it holds for the whole list.
  descending = false;
  while (i < te) {
    if (by && t.cls(i) == TOKEN_NAMEX) {
      std::string u = upper(t.text(i));
      if (u == "DESCENDING") {
        descending = true;
        ++i;
        continue;
      }
      if (u == "NOTSORTED") {
        notsorted = true;
        ++i;
        continue;
      }
    }
    it = VarListItem{};
    size_t b = i;
    size_t e = var_item_end(t, i, &it.kind);
    if (e == i || e > te) return false;
    it.first = t.text(i);
    // The offsets follow the token shapes in var_item_end: the second name is the fourth token of
    // "a--b", the fifth of "a-numeric-b" and the third of "x1-x5". A change to one place needs the
    // same change in the other.
    if (it.kind == VarListItem::PositionalRange) it.last = t.text(i + 3);
    else if (it.kind == VarListItem::NumericRange || it.kind == VarListItem::CharacterRange) it.last = t.text(i + 4);
    else if (it.kind == VarListItem::NumberedRange) it.last = t.text(i + 2);
    i = e;
    // Cut from the statement's text, so a message shows the item as typed, blanks included.
    it.written = std::string(text_.substr(t[b].begin, t[i - 1].end - t[b].begin));
    return true;
  }
  return false;
}

HostDataSet *Builder::input_data_set() {
  // The input data set is cell 1 of the first node. Until an action has filled that cell with a
  // data set, the result is null.
  if (nodes_.empty() || nodes_[0].cells.size() < 2) return nullptr;
  const CellBuild &c = nodes_[0].cells[1];
  return c.kind == STMT_VALUE_DATASET ? c.data_set : nullptr;
}

bool Builder::column_variable(std::string_view header, std::string &data_set, std::string &variable) {
  HostDataSet *ds = input_data_set();
  DataBinding &b = data_binding();
  if (!ds || !b.has_variables(ds)) return false;
  variable = b.column_variable(ds, header);
  data_set = b.display_name(ds);
  return !variable.empty();
}

// The list's items are read and expanded one at a time, so that a list
// far past the values it may hold takes no more than they would.
bool Builder::variables(const Pending &v, std::vector<int32_t> &out) {
  bool by = v.construct == Construct::ByList;
  HostDataSet *ds = input_data_set();
  DataBinding &b = data_binding();
  // Without a readable input data set the lists stay empty: the set-up
  // reports the missing or unreadable DATA= data set.
  if (!ds || !b.has_variables(ds)) return true;
  std::vector<ByVariable> by_vars;
  bool notsorted = false, descending = false;
  VarListItem item;
  for (size_t i = v.tb; next_var_item(i, v.te, by, item, descending, notsorted);) {
    std::string error;
    // One item may add many variables, as "x1-x5" adds five. Remembering the old size lets all of
    // them take the item's DESCENDING mark.
    size_t before = out.size();
    // An empty error text means that the data layer has already issued its own message, so only
    // the place is added; otherwise the text becomes the message.
    if (!b.expand(ds, item, out, error)) return error.empty() ? reported() : fail(error);
    if (out.size() > kMaxListValues) return fail("The variable list is too long.");
    if (by)
      for (size_t j = before; j < out.size(); ++j) by_vars.push_back({out[j], descending});
  }
  if (by) {
    std::string error;
    // A BY list has a second effect beside filling the cell: its order and marks are handed to the
    // binding for the input data set.
    if (!b.set_by_variables(ds, by_vars, notsorted, error)) return error.empty() ? reported() : fail(error);
  }
  return true;
}

bool Builder::number_list(const Pending &v, std::vector<double> &out) {
  const TokenList &t = *t_;
  size_t i = v.tb, te = v.te;
  // Moves i past an optional sign and the number, then has number_of read both from where they
  // began. Matcher::host has already checked the tokens, so nothing is tested again here.
  auto next_number = [&](double &x) {
    size_t b = i;
    if (t.cls(i) == TOKEN_PLUS || t.cls(i) == TOKEN_MINUS) ++i;
    ++i;
    x = number_of(b);
  };
  while (i < te) {
    int c = t.cls(i);
    if (c == TOKEN_LPAREN || c == TOKEN_RPAREN || c == TOKEN_COMMA) {
      ++i;
      continue;
    }
    double a;
    next_number(a);
    if (i < te && t.cls(i) == TOKEN_NAMEX && upper(t.text(i)) == "TO") {
      ++i;
      double b, step = 1;
      next_number(b);
      if (i < te && t.cls(i) == TOKEN_NAMEX && upper(t.text(i)) == "BY") {
        ++i;
        next_number(step);
      }
      std::string range = format_number(a) + " TO " + format_number(b) + " BY " + format_number(step);
      if (std::isnan(a) || std::isnan(b) || std::isnan(step) || step == 0)
        return fail("The range " + range + " is not valid: its ends and step must be numbers and the step not 0.");
      double span = (b - a) / step;
      // A range must lead towards its end. "5 TO 1" without BY has step 1 and a span of -4, so it
      // is refused, while "10 TO 1 BY -3" has a span of 3 and gives 10, 7, 4, 1.
      if (span < -1e-9) return fail("The range " + range + " is empty: the step goes away from the end.");
      // The small allowance makes up for rounding: for 0 TO 0.3 BY 0.1 the division gives slightly
      // less than 3, and without it the last value would be lost. With it n is 4.
      double n = std::floor(span + 1e-9) + 1;
      // Compared as doubles and before anything is added, so a huge count is neither converted to
      // an integer nor stored.
      if (n > (double)(kMaxListValues - out.size())) return fail("The range " + range + " has too many values.");
      // Each value is computed from the start and not from the value before it, so rounding errors
      // do not add up along the list.
      for (int64_t k = 0; k < (int64_t)n; ++k) out.push_back(a + (double)k * step);
    } else {
      out.push_back(a);
    }
    if (out.size() > kMaxListValues) return fail("The number list is too long.");
  }
  return true;
}

// Replays the log in order: a value is only remembered, and an action uses the last one
// remembered. If an action fails, the results of the earlier ones stay in the nodes.
bool Builder::apply(const TokenList &toks, std::string_view text, const std::vector<Pending> &log,
                    const std::string &statement, int line) {
  t_ = &toks;
  text_ = text;
  statement_ = statement;
  line_ = line;
  // Every statement starts on the first node, so a statement that creates no node of its own fills
  // cells of the procedure's node.
  if (!nodes_.empty()) current_ = 0;
  // These point into the log, which must not change during the loop. A keyword becomes the last
  // value too, so number and text actions test for it.
  const Pending *last = nullptr;          // the last value
  const Pending *last_keyword = nullptr;  // the last keyword (names the option in messages)
  auto option_name = [&]() {
    return last_keyword ? upper(toks.text(last_keyword->tb)) : statement;
  };
  for (const Pending &p : log) {
    if (!p.action) {
      last = &p;
      if (p.keyword) last_keyword = &p;
      continue;
    }
    const GNode &a = g_.nodes()[p.node];
    auto arg = [&](size_t k) { return (int)a.args[k]; };
    auto grammar_fault = [&](const char *what) {
      return fail(std::string("The grammar of the procedure is faulty: ") + what + ".");
    };
    if (a.action == GRAMMAR_ACTION_NODE) {
      // The argument is the highest cell index and not a count: 5 makes the six cells 0 to 5.
      if (a.args[0] < 0 || a.args[0] > 1000) return grammar_fault("a node has a bad cell count");
      NodeBuild n;
      // The node is named after the statement's first word, in upper case, cut to 8 characters or
      // padded with blanks.
      std::string kw = upper(toks.text(0));
      std::memset(n.name, ' ', 8);
      std::memcpy(n.name, kw.data(), std::min<size_t>(8, kw.size()));
      n.line = toks[0].line;
      n.cells.resize((size_t)arg(0) + 1);
      nodes_.push_back(std::move(n));
      current_ = (int)nodes_.size() - 1;
      trace("new node " + kw + " with cells 0 to " + std::to_string(arg(0)));
      continue;
    }
    if (current_ < 0) return grammar_fault("a statement acts before the procedure statement");
    NodeBuild &node = nodes_[(size_t)current_];
    if (a.action == GRAMMAR_ACTION_FLAG) {
      int f = arg(0);
      if (f < 0 || f >= 64) return grammar_fault("a flag is out of range");
      // Flags are numbered from the high bit of the first byte: flag 0 is 0x80 in byte 0, and flag
      // 10 is 0x20 in byte 1.
      node.flags[f / 8] |= (uint8_t)(0x80u >> (f % 8));
      trace("flag " + std::to_string(f));
      continue;
    }
    if (a.action == GRAMMAR_ACTION_RANGE) {
      if (!last || last->keyword || (last->construct != Construct::Number && last->construct != Construct::Integer))
        return grammar_fault("a range check follows no number");
      double v = number_of(last->tb);
      double lo = a.args[0];
      bool has_hi = a.args.size() > 1;
      double hi = has_hi ? a.args[1] : 0;
      // Both bounds are inclusive, and the upper one exists only if the action has a second
      // argument. A missing value fails in any case; comparisons alone would let it through, as
      // they are false for it.
      if (std::isnan(v) || v < lo || (has_hi && v > hi)) {
        std::string bound = has_hi ? "between " + format_number(lo) + " and " + format_number(hi)
                                   : "at least " + format_number(lo);
        issue(40, 3, format_number(v).c_str(), option_name().c_str(), statement.c_str(), line, bound.c_str());
        return false;
      }
      trace("range check of " + format_number(v) + ": " + (has_hi ? "[" + format_number(lo) + ", " + format_number(hi) + "]" : ">= " + format_number(lo)));
      continue;
    }
    // From here on, every known action has its target cell as the first argument.
    CellBuild *c = cell(arg(0));
    if (!c) return grammar_fault("a cell is out of range");
    std::string where = "cell " + std::to_string(arg(0));
    switch (a.action) {
      case GRAMMAR_ACTION_CONST:
        *c = CellBuild{};
        c->kind = STMT_VALUE_NUMBER;
        c->number = a.args[1];
        trace(where + " = " + format_number(c->number));
        break;
      case GRAMMAR_ACTION_VALUE:
        if (!last || last->keyword) return grammar_fault("a value action follows no value");
        *c = CellBuild{};
        // The second argument selects the type: 5 takes a text, any other value a number.
        if (arg(1) == 5) {
          if (last->construct != Construct::Text) return grammar_fault("a text action follows no text");
          c->kind = STMT_VALUE_TEXT;
          c->text = toks.text(last->tb);
          trace(where + " = \"" + c->text + "\"");
        } else {
          if (last->construct != Construct::Number && last->construct != Construct::Integer)
            return grammar_fault("a number action follows no number");
          c->kind = STMT_VALUE_NUMBER;
          c->number = number_of(last->tb);
          trace(where + " = " + format_number(c->number));
        }
        break;
      case GRAMMAR_ACTION_APPEND:
        if (!last) return grammar_fault("an append action follows no value");
        if (arg(1) == 2) {
          if (!last->keyword) return grammar_fault("a keyword append follows no keyword");
          // A cell already holding keywords is added to, so repeated options accumulate. A cell of
          // another kind is emptied first. The list actions below follow the same rule.
          if (c->kind != STMT_VALUE_KEYWORDS) *c = CellBuild{}, c->kind = STMT_VALUE_KEYWORDS;
          // The lookup cannot fail here, because the matcher logged this word only after finding
          // its number. The text comes from the table, without its mark.
          std::string kw = g_.keywords()[g_.keyword_number(upper(toks.text(last->tb))) - 1].typed;
          std::array<char, 8> name;
          name.fill(' ');
          std::memcpy(name.data(), kw.data(), std::min<size_t>(8, kw.size()));
          c->keywords.push_back(name);
          if (c->keywords.size() > kMaxListValues) return fail("Too many statistic keywords.");
          trace(where + " += keyword " + kw);
        } else {
          if (last->keyword || last->construct != Construct::Text) return grammar_fault("a text append follows no text");
          if (c->kind != STMT_VALUE_TEXT_LIST) *c = CellBuild{}, c->kind = STMT_VALUE_TEXT_LIST;
          c->texts.emplace_back(toks.text(last->tb));
          if (c->texts.size() > kMaxListValues) return fail("Too many quoted values.");
          trace(where + " += text \"" + std::string(toks.text(last->tb)) + "\"");
        }
        break;
      case GRAMMAR_ACTION_LIST: {
        if (!last || last->keyword) return grammar_fault("a list action follows no list");
        // 4 selects numbers, any other value variables. A single number is accepted as a list of
        // one.
        if (arg(1) == 4) {
          std::vector<double> values;
          if (last->construct == Construct::Number || last->construct == Construct::Integer)
            values.push_back(number_of(last->tb));
          else if (last->construct == Construct::NumList || last->construct == Construct::ParenNumList) {
            if (!number_list(*last, values)) return false;
          } else {
            return grammar_fault("a number list action follows no numbers");
          }
          if (c->kind != STMT_VALUE_NUMBER_LIST) *c = CellBuild{}, c->kind = STMT_VALUE_NUMBER_LIST;
          // Asks whether the new values fit in the space left before adding them. The cell never
          // holds more than the limit at this point, so the subtraction cannot wrap around.
          if (values.size() > kMaxListValues - c->numbers.size()) return fail("The number list is too long.");
          c->numbers.insert(c->numbers.end(), values.begin(), values.end());
          std::string shown;
          for (size_t k = 0; k < values.size() && k < 20; ++k) shown += (k ? " " : "") + format_number(values[k]);
          trace(where + " += numbers (" + shown + (values.size() > 20 ? " ..." : "") + ")");
        } else {
          if (last->construct != Construct::Variable && last->construct != Construct::VarList &&
              last->construct != Construct::ByList)
            return grammar_fault("a variable action follows no variables");
          std::vector<int32_t> vars;
          if (!variables(*last, vars)) return false;
          if (c->kind != STMT_VALUE_VARIABLES) *c = CellBuild{}, c->kind = STMT_VALUE_VARIABLES;
          if (vars.size() > kMaxListValues - c->vars.size()) return fail("The variable list is too long.");
          c->vars.insert(c->vars.end(), vars.begin(), vars.end());
          std::string shown;
          for (size_t k = 0; k < vars.size() && k < 20; ++k) shown += (k ? " " : "") + std::to_string(vars[k]);
          trace(where + " += variables (" + shown + (vars.size() > 20 ? " ..." : "") + ")");
        }
        break;
      }
      case GRAMMAR_ACTION_DATASET: {
        if (!last || last->keyword || (last->construct != Construct::Dataset && last->construct != Construct::OutDataset))
          return grammar_fault("a data-set action follows no data set");
        DataSetName name;
        const Token &first = toks[last->tb];
        name.name = first.text;
        name.quoted = first.cls == TOKEN_QS;
        name.output = last->construct == Construct::OutDataset;
        if (last->te - last->tb > 1) {
          // More than one token means that options in parentheses followed the name. Their text is
          // taken unparsed from between the outer parentheses: a(keep=x) gives "keep=x".
          size_t open = last->tb + 1, close = last->te - 1;
          name.options = std::string(text.substr(toks[open].end, toks[close].begin - toks[open].end));
        }
        std::string error;
        HostDataSet *ds = data_binding().reference(name, error);
        if (!ds) return error.empty() ? reported() : fail(error);
        *c = CellBuild{};
        c->kind = STMT_VALUE_DATASET;
        c->data_set = ds;
        trace(where + " = data set " + name.name + (name.options.empty() ? "" : "(" + name.options + ")"));
        break;
      }
      case GRAMMAR_ACTION_NUMBER: {
        if (a.variable_target) {
          // The grammar itself supplies the number here; with variable_target it is stored as a
          // variable number, otherwise as an ordinary value of a number list.
          if (c->kind != STMT_VALUE_VARIABLES) *c = CellBuild{}, c->kind = STMT_VALUE_VARIABLES;
          c->vars.push_back((int32_t)a.args[1]);
          if (c->vars.size() > kMaxListValues) return fail("The variable list is too long.");
        } else {
          if (c->kind != STMT_VALUE_NUMBER_LIST) *c = CellBuild{}, c->kind = STMT_VALUE_NUMBER_LIST;
          c->numbers.push_back(a.args[1]);
          if (c->numbers.size() > kMaxListValues) return fail("The number list is too long.");
        }
        trace(where + " += " + format_number(a.args[1]));
        break;
      }
      case GRAMMAR_ACTION_CLOSE: {
        CellBuild *texts = cell(arg(1));
        if (!texts) return grammar_fault("a cell is out of range");
        // Records the running total of texts, which marks where each group ends. Two texts, a
        // close, one more text and a close store 2 and 3, so the second group is the third text
        // alone.
        double n = texts->kind == STMT_VALUE_TEXT_LIST ? (double)texts->texts.size() : 0;
        if (c->kind != STMT_VALUE_NUMBER_LIST) *c = CellBuild{}, c->kind = STMT_VALUE_NUMBER_LIST;
        c->numbers.push_back(n);
        trace(where + " += " + format_number(n) + " (texts so far)");
        break;
      }
      default:
        return grammar_fault("an action is not known");
    }
  }
  return true;
}

StatementNode *Builder::materialize(HostPool *pool, bool &out_of_memory) {
  out_of_memory = false;
  auto alloc = [&](size_t bytes) -> void * {
    // An empty list still asks for one byte, so a null result can only mean that the pool is
    // exhausted.
    if (bytes == 0) bytes = 1;
    void *p = host_pool_alloc(pool, bytes, POOL_ZERO_FILL);
    if (!p) out_of_memory = true;
    return p;
  };
  StatementNode *first = nullptr, **link = &first;
  for (NodeBuild &nb : nodes_) {
    auto *node = static_cast<StatementNode *>(alloc(sizeof(StatementNode)));
    auto *values = static_cast<StatementValue *>(alloc(sizeof(StatementValue) * nb.cells.size()));
    // A node joins the chain only after all its cells are filled, so on a shortage of memory the
    // chain returned ends with the last complete node.
    if (!node || !values) return first;
    std::memcpy(node->statement_name, nb.name, 8);
    std::memcpy(node->option_flags, nb.flags, 8);
    node->values = values;
    node->value_count = (int32_t)nb.cells.size();
    node->line = nb.line;
    for (size_t k = 0; k < nb.cells.size(); ++k) {
      CellBuild &c = nb.cells[k];
      StatementValue &v = values[k];
      v.value_kind = (uint8_t)c.kind;
      switch (c.kind) {
        case STMT_VALUE_NUMBER: v.value.number = c.number; break;
        case STMT_VALUE_DATASET: v.value.pointer = c.data_set; break;
        case STMT_VALUE_NUMBER_LIST:
          v.value.count = (int32_t)c.numbers.size();
          if ((v.items = alloc(c.numbers.size() * sizeof(double))) && !c.numbers.empty())
            std::memcpy(v.items, c.numbers.data(), c.numbers.size() * sizeof(double));
          break;
        case STMT_VALUE_VARIABLES:
          v.value.count = (int32_t)c.vars.size();
          if ((v.items = alloc(c.vars.size() * sizeof(int32_t))) && !c.vars.empty())
            std::memcpy(v.items, c.vars.data(), c.vars.size() * sizeof(int32_t));
          break;
        case STMT_VALUE_TEXT:
          v.value.count = (int32_t)c.text.size();
          // The terminating zero is copied too, but the count leaves it out.
          if ((v.items = alloc(c.text.size() + 1))) std::memcpy(v.items, c.text.c_str(), c.text.size() + 1);
          break;
        case STMT_VALUE_KEYWORDS:
          v.value.count = (int32_t)c.keywords.size();
          if ((v.items = alloc(c.keywords.size() * 8)))
            for (size_t j = 0; j < c.keywords.size(); ++j)
              std::memcpy(static_cast<char *>(v.items) + 8 * j, c.keywords[j].data(), 8);
          break;
        case STMT_VALUE_TEXT_LIST: {
          v.value.count = (int32_t)c.texts.size();
          auto *items = static_cast<StatementText *>(alloc(c.texts.size() * sizeof(StatementText)));
          v.items = items;
          for (size_t j = 0; items && j < c.texts.size(); ++j) {
            auto *chars = static_cast<char *>(alloc(c.texts[j].size() + 1));
            // Leaves only the loop over the texts; the flag set by alloc ends the function after
            // the switch.
            if (!chars) break;
            std::memcpy(chars, c.texts[j].c_str(), c.texts[j].size() + 1);
            items[j].length = (int32_t)c.texts[j].size();
            items[j].text = chars;
          }
          break;
        }
      }
      if (out_of_memory) return first;
    }
    *link = node;
    link = &node->next;
  }
  return first;
}

// One per thread, and set only while parse_statements runs; otherwise null.
thread_local CurrentStatement *g_current = nullptr;

std::string token_list(const TokenList &toks, const CompiledGrammar &g) {
  std::string s;
  for (size_t k = 0; k < toks.size(); ++k) {
    const Token t = toks[k];
    if (!s.empty()) s += ' ';
    // The classes and the one-character tokens share the numbering of the keyword table, which
    // starts at 1. A class is shown as its name with the text in parentheses, a number from
    // TOKEN_LPAREN up as the quoted character.
    const std::string &cls = g.keywords()[(size_t)t.cls - 1].text;
    s += t.cls == TOKEN_ENDJB ? cls : t.cls >= TOKEN_LPAREN ? "'" + std::string(t.text) + "'" : cls + "(" + std::string(t.text) + ")";
  }
  return s;
}

std::string join_expected(std::vector<std::string> e) {
  if (e.empty()) return "something else";
  std::string s;
  for (size_t k = 0; k < e.size(); ++k) {
    // Three entries read "a, b or c", two read "a or b".
    if (k) s += k + 1 == e.size() ? " or " : ", ";
    s += e[k];
  }
  return s;
}

}  // namespace

CurrentStatement *current_statement() { return g_current; }

ParseOutcome parse_statements(const CompiledGrammar &g, const std::vector<StepStatement> &statements, HostPool *pool,
                              const ParseHooks &hooks, CurrentStatement *current) {
  ParseOutcome out;
  Builder builder(g, hooks);
  // Put back at the end, so a parse started from within another leaves the outer one's record in
  // place.
  CurrentStatement *saved = g_current;
  g_current = current;
  for (size_t k = 0; k < statements.size(); ++k) {
    const StepStatement &st = statements[k];
    TokenList toks;
    // A statement may arrive with an error already attached. It is then not split into tokens, and
    // that error is reported in place of one from the lexer.
    std::string error = st.error;
    bool lexed = error.empty() && lex_statement(st.text, st.line, toks, error);
    std::string keyword = lexed && !toks.empty() && toks.cls(0) != TOKEN_ENDJB ? upper(toks.text(0)) : "";
    // The statement keyword as the module sees it.
    std::memset(current->keyword, ' ', 8);
    std::memcpy(current->keyword, keyword.data(), std::min<size_t>(8, keyword.size()));
    current->line = st.line;
    current->index = (int)k;
    std::string shown = keyword.empty() ? "step's" : keyword;
    if (!lexed) {
      issue(40, 4, shown.c_str(), st.line, error.c_str());
      out.ok = false;
      if (++out.errors >= kMaxErrors) break;
      continue;
    }
    // A lone end token is skipped, except as the first statement, which has to match the procedure
    // rule.
    if (toks.size() == 1 && k > 0) continue;  // an empty statement
    // Asked before matching, so a dropped statement is not checked for its syntax. After an error
    // the hook is no longer called.
    if (out.ok && hooks.drop_statement && hooks.drop_statement(*current)) continue;
    bool procedure = k == 0;
    Matcher m(g, toks);
    int rule = procedure ? g.procedure_rule() : g.statement_rule();
    // The rule must also have used every token: one that stops early is an error even though it
    // matched.
    bool matched = m.match(g.rules()[(size_t)rule].body) && m.pos == toks.size();
    if (!matched) {
      if (m.exhausted) {
        issue(40, 9, shown.c_str(), st.line);
      } else if (m.far == 0 && !procedure && toks.cls(0) == TOKEN_NAMEX) {
        // Nothing got past the first word, so it is reported as an unknown statement of this
        // procedure and not as a list of everything that could have stood there.
        issue(40, 5, st.line, std::string(toks.text(0)).c_str(), g.procedure_name().c_str());
      } else {
        // The furthest failure can lie one past the end token, so it is held to the last token.
        size_t at = std::min(m.far, toks.size() - 1);
        std::string token = describe_token(toks[at]);
        std::string expected = join_expected(m.expected);
        std::string data_set, variable;
        // A dotted name where a variable was expected may be a column heading of the input data
        // set. If the binding knows it, the message also names the variable to write.
        if (at == m.dotted_name_at && builder.column_variable(toks.text(at), data_set, variable))
          issue(40, 11, shown.c_str(), toks[at].line, token.c_str(), expected.c_str(), data_set.c_str(),
                variable.c_str());
        else
          issue(40, 1, shown.c_str(), toks[at].line, token.c_str(), expected.c_str());
      }
      out.ok = false;
      if (++out.errors >= kMaxErrors) break;
      continue;
    }
    if (hooks.trace_syntax)
      rt().log().line(
          visible_text("SYN: " + keyword + " statement (line " + std::to_string(st.line) + "): " + token_list(toks, g)));
    // After an error the rest is only checked for its syntax.
    if (!out.ok) continue;
    if (!builder.apply(toks, st.text, m.log, keyword, st.line)) {
      out.ok = false;
      if (++out.errors >= kMaxErrors) break;
    }
  }
  if (out.errors >= kMaxErrors) issue(40, 8, kMaxErrors);
  // A step without any statements counts as failed, though no message is issued for it here.
  if (statements.empty()) out.ok = false;
  bool oom = false;
  // Runs after errors too, so the chain can hold the nodes built before the first one. Whether it
  // may be used is told by ok, not by first being set.
  out.first = builder.materialize(pool, oom);
  if (oom) {
    issue(40, 6);
    out.ok = false;
  }
  g_current = saved;
  return out;
}

}  // namespace qum::parser
