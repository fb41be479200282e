#include "qum/parser/binding.h"

#include <cctype>
#include <mutex>

#include "qum/catalogue.h"
#include "qum/data/dataset.h"
#include "qum/parser/lexer.h"
#include "qum/text.h"

namespace qum::parser {

namespace {

// Reads data-set options: KEEP= and DROP= with variable names, RENAME=(old=new
// ...), FIRSTOBS= and OBS= with whole numbers.
//
// A variable is named as in any statement: by a name, or by a name literal
// ('sch.wide'n), which is how a header name that is not a valid name is
// written (as under VALIDVARNAME=ANY in every statement); RENAME= takes
// both on either side.  A dotted name written bare (sch.wide, acs.46) is
// no name of the language: it is an ERROR that says how to write it,
// rather than a name that would hold under one spelling and not another.
bool parse_options(const std::string &text, data::DataSetOptions &o, std::string &error) {
  TokenList t;
  if (!lex_statement(text, 0, t, error)) return false;
  auto is = [&](size_t k, int cls) { return k < t.size() && t.cls(k) == cls; };
  auto is_name = [&](size_t k) { return is(k, TOKEN_NAMEX) || is(k, TOKEN_VLITERAL); };
  // A name followed by "=" starts the next option.
  auto option_starts = [&](size_t k) { return is(k, TOKEN_NAMEX) && is(k + 1, TOKEN_EQUALS); };
  // A dotted name where a variable is named: false, with the ERROR.
  auto not_dotted = [&](size_t k, const std::string &option) {
    if (!is(k, TOKEN_COMPOUND) && !is(k, TOKEN_FMT)) return true;
    const std::string written(t.text(k));
    error = "The data-set option " + option + "= cannot take " + shown_text(written) +
            ": a name that is not a valid name is written as a name literal, '" + shown_text(written) + "'n.";
    return false;
  };
  size_t i = 0;
  while (!is(i, TOKEN_ENDJB)) {
    if (!option_starts(i)) {
      error = "The data-set option " + quote_text(t.text(i)) + " is not valid: an option is written NAME=value.";
      return false;
    }
    std::string name = upper(t.text(i));
    i += 2;
    if (name == "KEEP" || name == "DROP") {
      std::vector<std::string> &names = name == "KEEP" ? o.keep : o.drop;
      while (is_name(i) && !option_starts(i)) names.emplace_back(t.text(i++));
      if (!not_dotted(i, name)) return false;
      if (names.empty()) {
        error = "The data-set option " + name + "= names no variable.";
        return false;
      }
    } else if (name == "RENAME") {
      if (!is(i, TOKEN_LPAREN)) {
        error = "The data-set option RENAME= needs (old=new ...).";
        return false;
      }
      ++i;
      while (is_name(i) && is(i + 1, TOKEN_EQUALS) && is_name(i + 2)) {
        o.rename.emplace_back(t.text(i), t.text(i + 2));
        i += 3;
      }
      if (!not_dotted(i, name) || (is(i + 1, TOKEN_EQUALS) && !not_dotted(i + 2, name))) return false;
      if (!is(i, TOKEN_RPAREN) || o.rename.empty()) {
        error = "The data-set option RENAME= needs (old=new ...).";
        return false;
      }
      ++i;
    } else if (name == "FIRSTOBS" || name == "OBS") {
      if (!is(i, TOKEN_INT) || t[i].number < (name == "OBS" ? 0 : 1) || t[i].number > 9e15) {
        error = "The data-set option " + name + "= needs a whole number" + (name == "OBS" ? "." : " of at least 1.");
        return false;
      }
      (name == "OBS" ? o.obs : o.firstobs) = (int64_t)t[i].number;
      ++i;
    } else {
      error = "The data-set option " + shown_text(name) + "= is not supported by this host (KEEP=, DROP=, RENAME=, FIRSTOBS= and OBS= are).";
      return false;
    }
  }
  return true;
}

class DataLayerBinding : public DataBinding {
 public:
  HostDataSet *reference(const DataSetName &name, std::string &error) override {
    if (name.output) {
      if (!name.options.empty()) {
        error = "An output data set takes no data-set options here.";
        return nullptr;
      }
      HostDataSet *ds = data::open_output(name.name, name.quoted);
      if (!ds) error.clear();
      return ds;
    }
    data::DataSetOptions o;
    if (!name.options.empty() && !parse_options(name.options, o, error)) return nullptr;
    HostDataSet *ds = data::open_input(name.name, name.quoted, o);
    if (!ds) error.clear();  // the data layer has written the ERROR
    return ds;
  }
  bool has_variables(HostDataSet *ds) override { return data::is_data_set(ds); }
  bool expand(HostDataSet *ds, const VarListItem &item, std::vector<int32_t> &out, std::string &error) override {
    data::VarListItem d;
    d.first = item.first;
    d.last = item.last;
    d.written = item.written;
    switch (item.kind) {
      case VarListItem::Name: d.kind = data::VarListItem::Name; break;
      case VarListItem::NumberedRange: d.kind = data::VarListItem::NumberedRange; break;
      case VarListItem::PositionalRange: d.kind = data::VarListItem::NameRange; break;
      case VarListItem::NumericRange: d.kind = data::VarListItem::NumericRange; break;
      case VarListItem::CharacterRange: d.kind = data::VarListItem::CharacterRange; break;
      case VarListItem::Prefix: d.kind = data::VarListItem::Prefix; break;
      case VarListItem::All: d.kind = data::VarListItem::All; break;
      case VarListItem::Numeric: d.kind = data::VarListItem::AllNumeric; break;
      case VarListItem::Character: d.kind = data::VarListItem::AllCharacter; break;
    }
    error.clear();
    return data::expand_var_list(ds, std::span<const data::VarListItem>(&d, 1), out);
  }
  bool set_by_variables(HostDataSet *ds, const std::vector<ByVariable> &by, bool notsorted,
                        std::string &error) override {
    std::vector<int32_t> numbers;
    std::vector<bool> descending;
    for (const ByVariable &b : by) {
      numbers.push_back(b.var_number);
      descending.push_back(b.descending);
    }
    std::unique_ptr<bool[]> flags(new bool[descending.size() + 1]);
    for (size_t i = 0; i < descending.size(); ++i) flags[i] = descending[i];
    bool ok = data::set_by(ds, numbers, std::span<const bool>(flags.get(), descending.size()), notsorted);
    error.clear();
    return ok;
  }
  std::string display_name(HostDataSet *ds) override { return data::data_set_name(ds); }
  std::string column_variable(HostDataSet *ds, std::string_view header) override {
    return data::variable_of_header(ds, header);
  }
};

std::unique_ptr<DataBinding> &slot() {
  static auto *b = new std::unique_ptr<DataBinding>(std::make_unique<DataLayerBinding>());
  return *b;
}

}  // namespace

DataBinding &data_binding() { return *slot(); }

std::unique_ptr<DataBinding> set_data_binding(std::unique_ptr<DataBinding> binding) {
  if (!binding) binding = std::make_unique<DataLayerBinding>();
  std::unique_ptr<DataBinding> old = std::move(slot());
  slot() = std::move(binding);
  return old;
}

}  // namespace qum::parser
