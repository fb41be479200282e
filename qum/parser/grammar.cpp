/*
 * Compiles the grammar text of a descriptor into a tree of nodes for the statement parser. The
 * CompiledGrammar constructor checks the keyword table first, because the grammar's words and
 * tokens are looked up in it, then hands the text to GrammarCompiler. That reads it by recursive
 * descent (rule, expr, seq, item) and writes nodes and rules straight into the CompiledGrammar.
 * References between rules are resolved once the whole text is read. A grammar that cannot be
 * compiled leaves its first failure in error_. compiled_grammar keeps the results for later calls.
 */
#include "qum/parser/grammar.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

namespace qum::parser {

namespace {

// Keyed by the exact spelling between < and >; the parentheses of "(numlist)" belong to its key.
const std::map<std::string, Construct> &constructs() {
  static const std::map<std::string, Construct> m = {
      {"number", Construct::Number},   {"integer", Construct::Integer}, {"text", Construct::Text},
      {"variable", Construct::Variable}, {"varlist", Construct::VarList}, {"bylist", Construct::ByList},
      {"numlist", Construct::NumList}, {"(numlist)", Construct::ParenNumList}, {"dataset", Construct::Dataset},
      {"outdataset", Construct::OutDataset},
      {"end", Construct::End}};
  return m;
}

// The codes also index need[] in item(), so an action added here needs its argument count there.
const std::map<std::string, int> &actions() {
  static const std::map<std::string, int> m = {
      {"node", GRAMMAR_ACTION_NODE},       {"flag", GRAMMAR_ACTION_FLAG},     {"const", GRAMMAR_ACTION_CONST},
      {"value", GRAMMAR_ACTION_VALUE},     {"append", GRAMMAR_ACTION_APPEND}, {"list", GRAMMAR_ACTION_LIST},
      {"dataset", GRAMMAR_ACTION_DATASET}, {"range", GRAMMAR_ACTION_RANGE},   {"number", GRAMMAR_ACTION_NUMBER},
      {"close", GRAMMAR_ACTION_CLOSE}};
  return m;
}

const char *action_name(int a) {
  for (const auto &[name, code] : actions())
    if (code == a) return name.c_str();
  return "?";
}

const char *construct_name(Construct c) {
  for (const auto &[name, code] : constructs())
    if (code == c) return name.c_str();
  return "?";
}

}  // namespace

class GrammarCompiler {
 public:
  GrammarCompiler(CompiledGrammar &g, std::string_view text) : g_(g), s_(text) {}

  // The order matters: references are resolved after the last rule, so that a rule may be used
  // before it is defined, and the search for cycles follows the n.rule numbers set by then.
  void run() {
    while (true) {
      skip();
      if (pos_ >= s_.size()) break;
      if (!rule()) return;
    }
    for (auto &n : g_.nodes_) {
      if (n.op != GNode::Ref) continue;
      auto it = names_.find(pending_[&n - g_.nodes_.data()]);
      if (it == names_.end()) {
        fail("the rule \"" + pending_[&n - g_.nodes_.data()] + "\" is not defined");
        return;
      }
      n.rule = it->second;
    }
    auto p = names_.find("procedure"), st = names_.find("statement");
    if (p == names_.end() || st == names_.end()) {
      fail("the rules \"procedure\" and \"statement\" are required");
      return;
    }
    g_.procedure_ = p->second;
    g_.statement_ = st->second;
    // No rule may reach itself: the parser descends without a depth bound otherwise.
    for (size_t r = 0; r < g_.rules_.size(); ++r) {
      // Fresh marks for each target: a rule passed over while looking for one target may still
      // lead to another.
      std::vector<int> state(g_.rules_.size(), 0);
      if (reaches(g_.rules_[r].body, (int)r, state)) {
        fail("the rule \"" + g_.rules_[r].name + "\" refers to itself");
        return;
      }
    }
  }

 private:
  // Depth-first search for a reference to `target`. With a = b and b = a, the body of a leads to b
  // and from there back to a: true. The marks end the search in a cycle that does not include the
  // target; that cycle is found when its own rules are the target.
  bool reaches(int node, int target, std::vector<int> &seen) {
    const GNode &n = g_.nodes_[node];
    if (n.op == GNode::Ref) {
      if (n.rule == target) return true;
      if (seen[n.rule]) return false;
      seen[n.rule] = 1;
      return reaches(g_.rules_[n.rule].body, target, seen);
    }
    for (int k : n.kids)
      if (reaches(k, target, seen)) return true;
    return false;
  }

  // Keeps the first failure only, since the callers that unwind may fail again. Returns false so
  // that a bool method can return it directly; int methods write "fail(...), -1".
  bool fail(const std::string &what) {
    if (g_.error_.empty()) {
      int line = 1;
      for (size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
      g_.error_ = "grammar line " + std::to_string(line) + ": " + what;
    }
    return false;
  }

  void skip() {
    while (pos_ < s_.size()) {
      if (std::isspace((unsigned char)s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Skips blanks and # comments even when the answer is false; on true pos_ stands on the
  // character, still unread.
  bool peek(char c) {
    skip();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  bool expect(char c) {
    if (!peek(c)) return fail(std::string("expected \"") + c + "\"");
    ++pos_;
    return true;
  }

  // Empty when no word character comes next, which callers must test. "$" counts as one because
  // texts of the keyword table may hold it.
  std::string word() {
    skip();
    size_t b = pos_;
    while (pos_ < s_.size() && (std::isalnum((unsigned char)s_[pos_]) || s_[pos_] == '_' || s_[pos_] == '$')) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }

  // Nodes refer to each other by index, not by pointer, because the vector may move them as it
  // grows.
  int add(GNode n) {
    g_.nodes_.push_back(std::move(n));
    return (int)g_.nodes_.size() - 1;
  }

  // Reads: name "label" = expression ; with the label optional. Names start with a lower-case
  // letter, which is how item() tells a rule from a keyword.
  bool rule() {
    std::string name = word();
    if (name.empty() || !std::islower((unsigned char)name[0])) return fail("a rule name was expected");
    if (names_.count(name)) return fail("the rule \"" + name + "\" is defined twice");
    GRule r;
    r.name = name;
    if (peek('"')) {
      ++pos_;
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"') ++pos_;
      if (pos_ >= s_.size()) return fail("a label is not closed");
      r.label = std::string(s_.substr(b, pos_ - b));
      ++pos_;
    }
    if (!expect('=')) return false;
    int body = expr();
    if (body < 0 || !expect(';')) return false;
    r.body = body;
    // Taken before the push, so the size is the index the rule is about to get.
    names_[name] = (int)g_.rules_.size();
    g_.rules_.push_back(std::move(r));
    return true;
  }

  // Returns a node index, or -1 after a failure. A single alternative is returned as it is,
  // without a node around it.
  int expr() {
    std::vector<int> alts;
    int first = seq();
    if (first < 0) return -1;
    alts.push_back(first);
    while (peek('|')) {
      ++pos_;
      int a = seq();
      if (a < 0) return -1;
      alts.push_back(a);
    }
    if (alts.size() == 1) return first;
    // A choice among plain keywords is one keyword test.
    bool all_keywords = true;
    for (int a : alts) all_keywords = all_keywords && g_.nodes_[a].op == GNode::Keyword;
    GNode n{};
    if (all_keywords) {
      // The tokens are joined into one node: A | B | C gives one Keyword node with three tokens. A
      // group such as (A | B) | C flattens the same way, as the group is itself a Keyword node.
      n.op = GNode::Keyword;
      for (int a : alts) n.tokens.insert(n.tokens.end(), g_.nodes_[a].tokens.begin(), g_.nodes_[a].tokens.end());
    } else {
      n.op = GNode::Choice;
      n.kids = alts;
    }
    return add(std::move(n));
  }

  // Stops before a closing character or "|" and leaves it for the caller to check. No items at all
  // is valid and gives a Seq without kids, so an alternative may be empty.
  int seq() {
    std::vector<int> items;
    while (true) {
      skip();
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (c == '|' || c == ';' || c == ']' || c == '}' || c == ')') break;
      int it = item();
      if (it < 0) return -1;
      items.push_back(it);
    }
    // A lone item keeps its own node; expr() relies on this to recognise alternatives that are
    // plain keywords.
    if (items.size() == 1) return items[0];
    GNode n{};
    n.op = GNode::Seq;
    n.kids = std::move(items);
    return add(std::move(n));
  }

  // Needs pos_ on an unread character, as seq() leaves it after skip(). Returns the node's index
  // or -1.
  int item() {
    char c = s_[pos_];
    GNode n{};
    if (c == '[' || c == '{' || c == '(') {
      ++pos_;
      int inner = expr();
      if (inner < 0) return -1;
      if (!expect(c == '[' ? ']' : c == '{' ? '}' : ')')) return -1;
      // Parentheses only group, so they add no node.
      if (c == '(') return inner;
      n.op = c == '[' ? GNode::Optional : GNode::Repeat;
      n.kids = {inner};
      return add(std::move(n));
    }
    if (c == '\'') {
      if (pos_ + 2 >= s_.size() || s_[pos_ + 2] != '\'') return fail("a one-character token was expected"), -1;
      int tok = 0;
      // Entry k - 1 holds token k, and the constructor has made sure that the table reaches
      // TOKEN_FIRST_KEYWORD, so the index stays in range.
      for (int k = TOKEN_LPAREN; k < TOKEN_FIRST_KEYWORD; ++k)
        if (g_.entries_[k - 1].text.size() == 1 && g_.entries_[k - 1].text[0] == s_[pos_ + 1]) tok = k;
      if (!tok) return fail(std::string("\"") + s_[pos_ + 1] + "\" is not a token of the keyword table"), -1;
      pos_ += 3;
      n.op = GNode::Punct;
      n.tokens = {tok};
      return add(std::move(n));
    }
    if (c == '<') {
      size_t e = s_.find('>', pos_);
      if (e == std::string_view::npos) return fail("a construct is not closed"), -1;
      std::string name(s_.substr(pos_ + 1, e - pos_ - 1));
      auto it = constructs().find(name);
      if (it == constructs().end()) return fail("unknown construct <" + name + ">"), -1;
      pos_ = e + 1;
      n.op = GNode::Host;
      n.construct = it->second;
      return add(std::move(n));
    }
    if (c == '@') {
      ++pos_;
      std::string name = word();
      auto it = actions().find(name);
      if (it == actions().end()) return fail("unknown action @" + name), -1;
      n.op = GNode::Action;
      n.action = it->second;
      if (!expect('(')) return -1;
      while (true) {
        skip();
        size_t b = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ')') ++pos_;
        std::string arg(s_.substr(b, pos_ - b));
        while (!arg.empty() && std::isspace((unsigned char)arg.back())) arg.pop_back();
        // "var" sets a flag and is not counted among the numbers: (2,var) has one argument.
        if (arg == "var") {
          n.variable_target = true;
        } else {
          char *end = nullptr;
          double v = std::strtod(arg.c_str(), &end);
          if (arg.empty() || *end) return fail("the action @" + name + " has an argument that is not a number"), -1;
          n.args.push_back(v);
        }
        if (peek(',')) {
          ++pos_;
          continue;
        }
        if (!expect(')')) return -1;
        break;
      }
      // Least number of numeric arguments, by action code; a range action may have one more.
      static const size_t need[] = {0, 1, 1, 2, 2, 2, 2, 1, 1, 2, 2};
      if (n.args.size() < need[n.action] || n.args.size() > need[n.action] + (n.action == GRAMMAR_ACTION_RANGE))
        return fail("the action @" + name + " has the wrong number of arguments"), -1;
      return add(std::move(n));
    }
    std::string w = word();
    if (w.empty()) return fail(std::string("unexpected \"") + c + "\""), -1;
    if (std::islower((unsigned char)w[0])) {
      n.op = GNode::Ref;
      int id = add(std::move(n));
      // The rule may not have been read yet, so its name waits here under the node's index until
      // run() looks it up.
      pending_[id] = w;
      return id;
    }
    int tok = -1;
    // Compares the text as the table has it, with any final "$", not the typed form: a grammar
    // must write the "$" too.
    for (const KeywordEntry &k : g_.entries_)
      if (k.number >= TOKEN_FIRST_KEYWORD && k.text == w) tok = k.number;
    if (tok < 0) return fail("\"" + w + "\" is not in the keyword table"), -1;
    g_.used_[tok] = true;
    n.op = GNode::Keyword;
    n.tokens = {tok};
    return add(std::move(n));
  }

  CompiledGrammar &g_;
  std::string_view s_;
  // Offset of the next unread character; it only moves forward.
  size_t pos_ = 0;
  // Rule name to index in rules_, entered once the rule's body has been read.
  std::map<std::string, int> names_;
  // Node index of each reference to the rule name it was written with.
  std::map<int, std::string> pending_;
};

// Ends at the first failed check with error_ set, before any grammar text is read.
CompiledGrammar::CompiledGrammar(const GrammarDescriptor *d) {
  if (!d || d->version != GRAMMAR_VERSION || !d->tables[GRAMMAR_TABLE_TEXT] ||
      !d->tables[GRAMMAR_TABLE_KEYWORD_TEXTS] || !d->tables[GRAMMAR_TABLE_KEYWORD_OFFSETS] ||
      !d->tables[GRAMMAR_TABLE_TOKEN_NUMBERS] || !d->tables[GRAMMAR_TABLE_CLASS_BYTES] ||
      d->token_count < TOKEN_FIRST_KEYWORD) {
    error_ = "the grammar descriptor is incomplete";
    return;
  }
  auto *texts = static_cast<const uint8_t *>(d->tables[GRAMMAR_TABLE_KEYWORD_TEXTS]);
  auto *offsets = static_cast<const uint16_t *>(d->tables[GRAMMAR_TABLE_KEYWORD_OFFSETS]);
  auto *numbers = static_cast<const uint16_t *>(d->tables[GRAMMAR_TABLE_TOKEN_NUMBERS]);
  auto *classes = static_cast<const uint8_t *>(d->tables[GRAMMAR_TABLE_CLASS_BYTES]);
  for (int i = 0; i < d->token_count; ++i) {
    uint16_t off = offsets[i];
    // Each text is a length byte followed by that many characters: a length of 4 at offset 10
    // takes bytes 10 to 14, so the table must have at least 15. The offset is tested before the
    // length byte is read. Numbers must run 1, 2, 3 ... because token n is looked up as entries_[n
    // - 1].
    if (off >= d->keyword_text_bytes || off + 1u + texts[off] > d->keyword_text_bytes || numbers[i] != i + 1) {
      error_ = "the keyword table is inconsistent at entry " + std::to_string(i + 1);
      return;
    }
    KeywordEntry e;
    e.text.assign(reinterpret_cast<const char *>(texts + off + 1), texts[off]);
    e.number = numbers[i];
    // What a user types: a final "$" is dropped, while a lone "$" stays.
    e.typed = e.text;
    if (e.typed.size() > 1 && e.typed.back() == '$') e.typed.pop_back();
    bool last = i == d->token_count - 1;
    // The end class must mark the last entry and no other, and that entry must read "$$$".
    if (last != (classes[i] == d->end_class) || (last && e.text != "$$$")) {
      error_ = "the keyword table does not end with its end entry";
      return;
    }
    // Two keywords that differ only in a final "$" are typed alike and so count as a duplicate.
    // Punctuation and the end entry are left out.
    if (e.number >= TOKEN_FIRST_KEYWORD && !last && !by_typed_.emplace(e.typed, e.number).second) {
      error_ = "the keyword " + e.typed + " appears twice in the keyword table";
      return;
    }
    entries_.push_back(std::move(e));
  }
  // Indexed by token number, which starts at 1, hence the extra element. It must have its size
  // before the compiler runs, which marks keywords in it.
  used_.assign((size_t)d->token_count + 1, false);
  // The name may fill its field with no terminator, so the length is bounded by the field;
  // trailing blanks are padding.
  procedure_name_ = std::string(d->procedure_name, strnlen(d->procedure_name, sizeof d->procedure_name));
  while (!procedure_name_.empty() && procedure_name_.back() == ' ') procedure_name_.pop_back();
  GrammarCompiler c(*this, std::string_view(static_cast<const char *>(d->tables[GRAMMAR_TABLE_TEXT]), d->grammar_length));
  c.run();
}

// Expects upper case and the typed form, without a final "$". Punctuation and the end entry give
// -1, as unknown words do.
int CompiledGrammar::keyword_number(const std::string &upper) const {
  auto it = by_typed_.find(upper);
  return it == by_typed_.end() ? -1 : it->second;
}

// Writes one line per rule in order of definition, without the labels. Merged keywords appear as
// A|B, a true choice as (x | y), which shows whether expr() joined them.
std::string CompiledGrammar::dump() const {
  std::string out;
  std::function<std::string(int)> show = [&](int i) -> std::string {
    const GNode &n = nodes_[i];
    std::string s;
    switch (n.op) {
      case GNode::Seq:
      case GNode::Choice:
        for (size_t k = 0; k < n.kids.size(); ++k) {
          if (k) s += n.op == GNode::Seq ? " " : " | ";
          s += show(n.kids[k]);
        }
        return "(" + s + ")";
      case GNode::Optional: return "[" + show(n.kids[0]) + "]";
      case GNode::Repeat: return "{" + show(n.kids[0]) + "}";
      case GNode::Keyword:
      case GNode::Punct:
        for (size_t k = 0; k < n.tokens.size(); ++k) s += (k ? "|" : "") + entries_[n.tokens[k] - 1].text;
        return n.op == GNode::Punct ? "'" + s + "'" : s;
      case GNode::Host: return std::string("<") + construct_name(n.construct) + ">";
      case GNode::Action:
        s = std::string("@") + action_name(n.action) + "(";
        for (size_t k = 0; k < n.args.size(); ++k) s += (k ? "," : "") + std::to_string((long long)n.args[k]);
        if (n.variable_target) s += ",var";
        return s + ")";
      case GNode::Ref: return rules_[n.rule].name;
    }
    return s;
  };
  for (const GRule &r : rules_) out += r.name + " = " + show(r.body) + " ;\n";
  return out;
}

// The lock is held while compiling, so calls from several threads compile a grammar once.
// References stay valid because the map holds pointers and is never destroyed.
const CompiledGrammar &compiled_grammar(const GrammarDescriptor *d) {
  static std::mutex mu;
  static auto *cache = new std::map<const void *, std::unique_ptr<CompiledGrammar>>();
  std::lock_guard<std::mutex> g(mu);
  // The address of the text is the key, not its content. A null descriptor has the null key, and
  // its entry holds only the error.
  const void *key = d ? d->tables[GRAMMAR_TABLE_TEXT] : nullptr;
  auto &slot = (*cache)[key];
  // A failed grammar is kept as well: later calls get the same error without another attempt.
  if (!slot) slot = std::make_unique<CompiledGrammar>(d);
  return *slot;
}

}  // namespace qum::parser
