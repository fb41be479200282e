// Variable lists: parsed from statement text and expanded against a data set.
#include "qum/data/dataset.h"

#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "qum/data/install.h"
#include "qum/data/name_table.h"
#include "qum/data/names.h"
#include "qum/data/reader.h"
#include "qum/data/scan.h"
#include "qum/data/sidecar.h"
#include "qum/data/values.h"
#include "qum/catalogue.h"
#include "qum/files.h"
#include "qum/parallel.h"
#include "qum/data/dataset_internal.h"

namespace qum::data {

namespace {

// Accepts plain digits only: a sign, a blank or an empty text gives false. With at most 18 digits
// the value stays below 10^18, so the sum in v cannot overflow int64_t. On a bad character v is
// left holding the digits before it.
bool parse_int(std::string_view s, int64_t &v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}


}  // namespace

// ---------------------------------------------------------------------------
// Variable lists

bool parse_var_list(std::string_view text, std::vector<VarListItem> &items, std::string &why) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      // Runs of blanks add no empty token. The joining below relies on this, since it looks at the
      // first and last character of each token.
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  // Ranges may be written with blanks around the dashes: join them first.
  std::vector<std::string> joined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string &t = tokens[i];
    // A token is glued to the one before when either side of the gap is a dash: "x1 - x3" gives
    // "x1", "-", "x3", which grow to "x1-" and then "x1-x3". "a -NUMERIC- b" becomes "a-NUMERIC-b"
    // the same way.
    if (!joined.empty() && (t[0] == '-' || joined.back().back() == '-')) joined.back() += t;
    else joined.push_back(t);
  }
  for (const std::string &t : joined) {
    VarListItem it;
    // Keywords are searched for in u, while the names are cut from t so that they keep the case
    // they were typed in. The positions found in u are used on t, so both must have the same
    // length.
    std::string u = upper_name(t);
    if (u == "_ALL_") {
      it.kind = VarListItem::All;
    } else if (u == "_NUMERIC_") {
      it.kind = VarListItem::AllNumeric;
    } else if (u == "_CHARACTER_" || u == "_CHAR_") {
      it.kind = VarListItem::AllCharacter;
    } else if (t.back() == ':') {
      it.kind = VarListItem::Prefix;
      it.first = t.substr(0, t.size() - 1);
      // This test comes before those for ranges, so a text such as "a-b:" ends here as a bad
      // prefix and is not taken for a range.
      if (it.first.empty() || it.first.find_first_of(":-") != std::string::npos) {
        why = quote_text(t) + " is not a name prefix";
        return false;
      }
    } else if (size_t p = u.find("-NUMERIC-"); p != std::string::npos) {
      it.kind = VarListItem::NumericRange;
      it.first = t.substr(0, p);
      it.last = t.substr(p + 9);
    } else if (size_t q = u.find("-CHARACTER-"); q != std::string::npos) {
      it.kind = VarListItem::CharacterRange;
      it.first = t.substr(0, q);
      it.last = t.substr(q + 11);
    } else if (size_t r = u.find("-CHAR-"); r != std::string::npos) {
      it.kind = VarListItem::CharacterRange;
      it.first = t.substr(0, r);
      it.last = t.substr(r + 6);
    } else if (size_t s = t.find("--"); s != std::string::npos) {
      // Tried before the single dash, which would cut "a--b" into "a" and "-b".
      it.kind = VarListItem::NameRange;
      it.first = t.substr(0, s);
      it.last = t.substr(s + 2);
    } else if (size_t m = t.find('-'); m != std::string::npos) {
      it.kind = VarListItem::NumberedRange;
      it.first = t.substr(0, m);
      it.last = t.substr(m + 1);
    } else {
      it.kind = VarListItem::Name;
      it.first = t;
    }
    // Only the range kinds have two ends to check. A dash left in either end means too many were
    // written: "x1-x2-x3" splits into "x1" and "x2-x3" and is refused here, as is "-x3" with its
    // empty first end.
    if (it.kind != VarListItem::Name && it.kind != VarListItem::Prefix && it.kind != VarListItem::All &&
        it.kind != VarListItem::AllNumeric && it.kind != VarListItem::AllCharacter &&
        (it.first.empty() || it.last.empty() || it.first.find('-') != std::string::npos ||
         it.last.find('-') != std::string::npos)) {
      why = quote_text(t) + " is not a variable range";
      return false;
    }
    // Items are appended as they are read, so after a false return the vector still holds those
    // before the bad one.
    items.push_back(std::move(it));
  }
  return true;
}

namespace {

// Names the item in messages. Without a written text it is rebuilt from its kind, so a range typed
// with -CHAR- is shown with -CHARACTER-.
std::string item_text(const VarListItem &it) {
  if (!it.written.empty()) return it.written;
  switch (it.kind) {
    case VarListItem::Name: return it.first;
    case VarListItem::NumberedRange: return it.first + "-" + it.last;
    case VarListItem::NameRange: return it.first + "--" + it.last;
    case VarListItem::NumericRange: return it.first + "-NUMERIC-" + it.last;
    case VarListItem::CharacterRange: return it.first + "-CHARACTER-" + it.last;
    case VarListItem::Prefix: return it.first + ":";
    case VarListItem::All: return "_ALL_";
    case VarListItem::AllNumeric: return "_NUMERIC_";
    case VarListItem::AllCharacter: return "_CHARACTER_";
  }
  return {};
}

// Splits x12 into ("x", 12, digit count); false without trailing digits.
bool split_number(std::string_view s, std::string &prefix, int64_t &n, size_t &digits) {
  size_t k = s.size();
  while (k > 0 && s[k - 1] >= '0' && s[k - 1] <= '9') --k;
  // A name of digits alone has no prefix and is refused. The limit of 9 digits keeps the number
  // well inside what parse_int takes.
  if (k == s.size() || k == 0 || s.size() - k > 9) return false;
  prefix = std::string(s.substr(0, k));
  digits = s.size() - k;
  return parse_int(s.substr(k), n);
}

}  // namespace

// Appends variable numbers, counted from 1, in the order of the items. A variable named by two
// items appears twice, and numbers found before a failing item stay in the vector.
bool expand_var_list(const HostDataSet *data, std::span<const VarListItem> items, std::vector<int32_t> &numbers) {
  Reader *r = Reader::from(data);
  if (!r) return false;
  auto fail = [&](const VarListItem &it, const std::string &why) {
    message(kDataGroup, 17, item_text(it).c_str(), r->name.c_str(), why.c_str());
    return false;
  };
  // A name that is no variable but a column's header as written (a name
  // literal, 'sch.wide'n under VALIDVARNAME=V7) is told the variable's name.
  auto need = [&](const VarListItem &it, const std::string &n, int32_t &num) {
    num = find_variable(data, n);
    if (num != 0) return true;
    std::string why = "the variable " + shown_text(n) + " does not exist";
    // The header lookup only improves the message: the item still fails, and the user must write
    // the variable's own name.
    if (const std::string v = variable_of_header(data, n); !v.empty())
      why += "; the column " + quote_text(n) + " is the variable " + shown_text(v);
    return fail(it, why);
  };
  for (const VarListItem &it : items) {
    switch (it.kind) {
      case VarListItem::Name: {
        int32_t n;
        if (!need(it, it.first, n)) return false;
        numbers.push_back(n);
        break;
      }
      case VarListItem::NumberedRange: {
        std::string p1, p2;
        int64_t a, b;
        size_t d1, d2;
        if (!split_number(it.first, p1, a, d1) || !split_number(it.last, p2, b, d2) || !names_equal(p1, p2))
          return fail(it, "a numbered range joins two names that differ only in their ending number");
        // A range may run downwards: x3-x1 gives x3, x2, x1. The end test sits after the push so
        // that the last member is included in both directions.
        int64_t step = a <= b ? 1 : -1;
        for (int64_t k = a;; k += step) {
          std::string n = p1 + std::to_string(k);
          int32_t num = find_variable(data, n);
          if (num == 0) {
            // Also accept the members written with the first name's leading zeros.
            std::string z = std::to_string(k);
            // For x08-x10, d1 is 2: 8 is padded to "08", while 10 is already wide enough and stays
            // as it is.
            if (z.size() < d1) z.insert(0, d1 - z.size(), '0');
            num = find_variable(data, p1 + z);
          }
          if (num == 0) return fail(it, "the variable " + shown_text(n) + " does not exist");
          numbers.push_back(num);
          if (k == b) break;
        }
        break;
      }
      case VarListItem::NameRange:
      case VarListItem::NumericRange:
      case VarListItem::CharacterRange: {
        int32_t a, b;
        if (!need(it, it.first, a) || !need(it, it.last, b)) return false;
        // The ends are compared by position in the data set, not by name, and unlike a numbered
        // range this one cannot run backwards. Equal ends are accepted.
        if (a > b) return fail(it, shown_text(it.first) + " comes after " + shown_text(it.last) + " in the data set");
        size_t before = numbers.size();
        for (int32_t k = a; k <= b; ++k) {
          bool num = r->is_numeric(k);
          if (it.kind == VarListItem::NameRange || (it.kind == VarListItem::NumericRange && num) ||
              (it.kind == VarListItem::CharacterRange && !num))
            numbers.push_back(k);
        }
        // Only a typed range can come out empty: with a <= b, a NameRange has pushed at least one
        // variable.
        if (numbers.size() == before)
          return fail(it, std::string("no ") + (it.kind == VarListItem::NumericRange ? "numeric" : "character") +
                              " variable lies in the range");
        break;
      }
      case VarListItem::Prefix: {
        size_t before = numbers.size();
        for (int32_t k = 1; k <= r->nvars(); ++k) {
          const std::string_view n = r->var_name(k);
          if (n.size() >= it.first.size() && names_equal(std::string_view(n).substr(0, it.first.size()), it.first))
            numbers.push_back(k);
        }
        // The count is compared with the one before this item, as numbers may already hold the
        // variables of earlier items.
        if (numbers.size() == before) return fail(it, "no variable name starts with " + shown_text(it.first));
        break;
      }
      case VarListItem::All:
      case VarListItem::AllNumeric:
      case VarListItem::AllCharacter: {
        // Unlike a range or a prefix, these lists may match nothing: _NUMERIC_ on a data set of
        // character variables adds no number and is no error.
        for (int32_t k = 1; k <= r->nvars(); ++k) {
          bool num = r->is_numeric(k);
          if (it.kind == VarListItem::All || (it.kind == VarListItem::AllNumeric && num) ||
              (it.kind == VarListItem::AllCharacter && !num))
            numbers.push_back(k);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace qum::data
