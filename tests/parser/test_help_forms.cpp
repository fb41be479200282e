// The help shows the language as it takes it: every form that its option
// lists show, with its placeholders given values, parses where the help
// puts it, and forms that the language refuses are not shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

// Where the forms of each section of the help stand: a program with "%"
// for the form, per line key (the first word of a line that names what
// its forms belong to; "" for a section whose lines have none).  A form
// is taken when one of its programs runs without an ERROR.
using Places = std::map<std::string, std::vector<std::string>>;
const std::map<std::string, Places> &places() {
  static const std::map<std::string, Places> p = {
      {"Statistic keywords of the PROC statement:", {{"", {"proc orvantis data=sample %; var y; run;"}}}},
      {"Options of the PROC statement", {{"", {"proc orvantis data=sample %; var y; run;"}}}},
      {"Requests of PLOTS=",
       {{"", {"proc orvantis data=sample plots=%; var y; run;", "proc orvantis data=sample plots=(%); var y; run;"}}}},
      {"Options of a variance method",
       {{"JK", {"proc orvantis data=sample varmethod=jk(%); run;"}},
        {"BRR", {"proc orvantis data=sample varmethod=brr(%); run;"}},
        {"BOOTSTRAP", {"proc orvantis data=sample varmethod=bootstrap(%); run;"}}}},
      {"Options of the statements",
       {{"STRATA", {"proc orvantis data=sample; strata st / %; run;"}},
        {"DOMAIN", {"proc orvantis data=sample; domain sex / %; run;"}},
        {"POSTSTRATA",
         {"proc orvantis data=sample; poststrata sex / %; run;",
          "proc orvantis data=sample; poststrata sex / posttotal=(10 20) %; run;"}},
        {"REPWEIGHTS", {"proc orvantis data=sample; repweights rw1-rw3 / %; run;"}},
        {"ESTIMATE", {"proc orvantis data=sample; estimate 'e' y 1 / %; run;"}},
        {"RATIO", {"proc orvantis data=sample; ratio y / x (%); run;"}},
        {"BY", {"proc orvantis data=sample; by grp %; run;", "proc orvantis data=sample; by % grp; run;"}}}},
      {"Data-set options", {{"", {"proc orvantis data=sample(%); run;"}}}},
      {"System options", {{"", {"options %;"}}}},
  };
  return p;
}

// The values given to the help's placeholders, in turn for a placeholder
// that a form holds more than once; a single letter other than n stands for
// a number.
std::string value_of(const std::string &placeholder, int turn) {
  static const std::map<std::string, std::vector<std::string>> values = {
      {"n", {"4", "5"}},      {"data-set", {"sample", "sample"}}, {"names", {"y x", "y x"}},
      {"old", {"y", "x"}},    {"new", {"q", "r"}},                {"request", {"boxplot", "histogram"}},
      {"bytes", {"536870912"}}};
  auto it = values.find(placeholder);
  if (it != values.end()) return it->second[(size_t)turn % it->second.size()];
  if (placeholder.size() == 1) return turn % 2 ? "0.25" : "0.5";
  ADD_FAILURE() << "the help's placeholder " << placeholder << " has no value in this test";
  return placeholder;
}

// A form with values for its placeholders: "X ..." is two of X.
std::string instance(std::string form) {
  form = std::regex_replace(form, std::regex("([^ (]+) \\.\\.\\."), "$1 $1");
  std::string out;
  std::map<std::string, int> turns;
  const std::regex word("[a-z][a-z-]*");
  auto from = form.cbegin();
  for (std::sregex_iterator m(form.begin(), form.end(), word), end; m != end; ++m) {
    out.append(from, form.cbegin() + m->position());
    out += value_of(m->str(), turns[m->str()]++);
    from = form.cbegin() + m->position() + m->length();
  }
  return out.append(from, form.cend());
}

// The forms of a form with alternatives after its "=" (A=x|(y ...)|z).
std::vector<std::string> alternatives(const std::string &form) {
  const size_t eq = form.find('=');
  if (eq == std::string::npos || form.find('|') == std::string::npos) return {form};
  std::vector<std::string> out(1, form.substr(0, eq + 1));
  int depth = 0;
  for (size_t i = eq + 1; i < form.size(); ++i) {
    const char c = form[i];
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (c == '|' && depth == 0) out.push_back(form.substr(0, eq + 1));
    else out.back() += c;
  }
  return out;
}

// The words of a line, blanks within parentheses kept.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::string w;
  int depth = 0;
  for (char c : line) {
    if (c == ' ' && depth == 0) {
      if (!w.empty()) out.push_back(w);
      w.clear();
      continue;
    }
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    w += c;
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

struct Form {
  std::string section, key, text;
};

// The forms of the help's option lists: the words that start with a
// capital letter (a trailing comma dropped), under their section and line
// key; words of the text around them (lower case, in parentheses, signs)
// are not forms, nor is a line that starts with "(" (other names).
std::vector<Form> help_forms(const std::string &help) {
  std::vector<Form> out;
  std::istringstream in(help);
  std::string section, key;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      section.clear();
      for (const auto &[heading, p] : places())
        if (line.rfind(heading, 0) == 0) section = heading;
      key.clear();
      continue;
    }
    if (section.empty()) continue;
    std::vector<std::string> ws = words(line);
    if (ws.empty() || ws[0][0] == '(') continue;
    const Places &p = places().at(section);
    size_t first = 0;
    if (line.rfind("   ", 0) != 0 && p.count(ws[0])) key = ws[first++];  // a key, not a continued line
    for (size_t i = first; i < ws.size(); ++i) {
      std::string w = ws[i];
      if (!std::isupper((unsigned char)w[0])) continue;
      if (w.back() == ',') w.pop_back();
      out.push_back({section, key, w});
    }
  }
  return out;
}

class HelpForms : public StepTest {
 protected:
  // Whether the form runs without an ERROR in one of its programs.
  bool taken(const std::string &section, const std::string &key, const std::string &form, std::string *why) {
    const Places &p = places().at(section);
    auto it = p.find(key);
    if (it == p.end()) {
      *why = "no place for the key \"" + key + "\"";
      return false;
    }
    for (const std::string &program : it->second) {
      std::string text = program;
      text.replace(text.find('%'), 1, form);
      parse_program(text);
      const std::string l = log();
      bool ok = l.find("ERROR") == std::string::npos;
      for (size_t s = 0; s < step_count(); ++s) ok = ok && step(s).parse_status == 0;
      if (ok) return true;
      *why += text + "\n" + l;
    }
    return false;
  }
};

TEST_F(HelpForms, EveryFormOfTheHelpParsesWhereTheHelpPutsIt) {
  const orv_test::CommandRun h = orv_test::run_command(std::string(ORV_BINARY_DIR) + "/bin/qum --help 2>&1");
  ASSERT_EQ(h.status, 0) << h.output;
  const std::vector<Form> forms = help_forms(h.output);
  std::map<std::string, int> per_section;
  std::vector<std::string> shown;
  for (const Form &f : forms) {
    for (const std::string &alt : alternatives(f.text)) {
      const std::string form = instance(alt);
      std::string why;
      EXPECT_TRUE(taken(f.section, f.key, form, &why)) << f.key << " " << f.text << " as " << form << "\n" << why;
      ++per_section[f.section];
      shown.push_back(f.key + " " + alt);
    }
  }
  // Every section was read, with the forms it shows (the system options
  // last: they stay set for the programs after them).
  for (const auto &[heading, p] : places()) EXPECT_GT(per_section[heading], 0) << heading << "\n" << h.output;
  EXPECT_GE(shown.size(), 150u) << shown.size() << "\n" << h.output;

  // Forms the language refuses where they stand are refused by the same
  // test, and the help does not show them.
  const struct {
    const char *section, *key, *form;
  } refused[] = {
      {"Options of a variance method", "BRR", "FULLER1-3"},
      {"Options of a variance method", "BOOTSTRAP", "FULLER1"},
      {"Options of a variance method", "BOOTSTRAP", "NAIVEQVAR"},
      {"Options of a variance method", "JK", "REPS=4"},
      {"Options of the PROC statement", "", "KEEP=y"},
      {"Options of the PROC statement", "", "NEGATIVE"},
      {"Options of the statements", "DOMAIN", "NOADJQ"},
      {"Options of the statements", "POSTSTRATA", "OUT=sample NOADJQ"},
      {"Options of the statements", "STRATA", "NOTSORTED"},
      {"Data-set options", "", "WHERE=(y > 0)"},
      {"Requests of PLOTS=", "", "HISTOGRAM(UNPACK)"},
  };
  for (const auto &r : refused) {
    std::string why;
    EXPECT_FALSE(taken(r.section, r.key, r.form, &why)) << r.key << " " << r.form;
    EXPECT_TRUE(std::find(shown.begin(), shown.end(), std::string(r.key) + " " + r.form) == shown.end())
        << r.key << " " << r.form << " is in the help";
  }
  parse_program("options validvarname=v7 threads nographics;");
}

}  // namespace
