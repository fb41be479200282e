#include "qum/program.h"

#include "qum/output/output.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "qum/catalogue.h"
#include "qum/data/dataset.h"
#include "qum/files.h"
#include "qum/guard.h"
#include "qum/module.h"
#include "qum/parser/lexer.h"
#include "qum/text.h"

namespace qum {

namespace {

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) ++a;
  while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

bool name_start(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
bool name_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > VAR_NAME_MAX || !name_start(s[0])) return false;
  return std::all_of(s.begin(), s.end(), name_char);
}

// The first word of a statement (letters, digits, "_" and a leading "%").
std::string first_word(std::string_view s, size_t &end) {
  size_t a = 0;
  while (a < s.size() && std::isspace((unsigned char)s[a])) ++a;
  size_t b = a;
  if (b < s.size() && s[b] == '%') ++b;
  while (b < s.size() && name_char(s[b])) ++b;
  end = b;
  return std::string(s.substr(a, b - a));
}

// A %LET statement's name and value (the text after %LET): 0, or the
// number of the message that refuses it (10: no name or no '=', 11: not a
// valid name, 16: a value past kMacroValueMax).
int parse_let(const std::string &rest, std::string &name, std::string &value) {
  const size_t eq = rest.find('=');
  name = trim(eq == std::string::npos ? rest : rest.substr(0, eq));
  if (eq == std::string::npos || name.empty()) return 10;
  if (!valid_name(name)) return 11;
  value = trim(rest.substr(eq + 1));
  return value.size() > kMacroValueMax ? 16 : 0;
}

// What a statement says once for each name, with the count of its
// mentions: the first kNamesTold names (keys) in the order first met, each
// with the item its first mention gave; the mentions of the others are
// counted together.  It holds no more than those names, whatever the
// statement's length.
template <typename Item>
class NameTally {
 public:
  struct Told {
    Item item;
    int64_t count = 0;
  };
  // One mention of `key`; `make` gives the item of a name told anew.
  template <typename Make>
  void add(const std::string &key, Make &&make) {
    if (auto it = index_.find(key); it != index_.end()) {
      ++told_[it->second].count;
    } else if (told_.size() < kNamesTold) {
      index_.emplace(key, told_.size());
      told_.push_back({make(), 1});
    } else {
      ++others_;
    }
  }
  const std::vector<Told> &told() const { return told_; }
  int64_t others() const { return others_; }

 private:
  std::vector<Told> told_;
  std::unordered_map<std::string, size_t> index_;
  int64_t others_ = 0;
};

}  // namespace

void issue_message(int32_t group, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  Runtime::instance().issue(group, number, ap);
  va_end(ap);
}

ProgramRunner::ProgramRunner(Runtime &rt) : rt_(rt) { modules_["ORVANTIS"] = "dorvquil"; }

void ProgramRunner::map_procedure(const std::string &name, const std::string &module) { modules_[upper(name)] = module; }

void ProgramRunner::set_procedure_routine(const std::string &name, ProcedureMainRoutine routine) {
  routines_[upper(name)] = routine;
}

std::vector<ProgramRunner::RawStatement> ProgramRunner::split(std::string_view src) {
  std::vector<RawStatement> out;
  RawStatement cur;
  bool started = false;  // a character of the statement has been read
  int line = 1;
  size_t i = 0, n = src.size();
  auto finish = [&](int end_line) {
    cur.end_line = end_line;
    if (started || !cur.error.empty()) out.push_back(std::move(cur));
    cur = RawStatement{};
    started = false;
  };
  auto start = [&]() {
    if (!started) {
      started = true;
      cur.line = line;
      cur.text.clear();  // line breaks before the first character are not kept
    }
  };
  auto skip_to_next_line = [&](size_t from) {
    size_t nl = src.find('\n', from);
    return nl == std::string_view::npos ? n : nl;  // the line break itself is read next
  };
  while (i < n) {
    char c = src[i];
    if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      size_t close = src.find("*/", i + 2);
      if (close == std::string_view::npos) {
        if (cur.error.empty()) {
          cur.error = "A comment that begins on line " + std::to_string(line) + " is never closed.";
          cur.error_line = line;
          cur.error_message = 2;
        }
        if (!started) cur.line = line;
        i = skip_to_next_line(i);
        continue;
      }
      int newlines = (int)std::count(src.begin() + (long)i, src.begin() + (long)close, '\n');
      line += newlines;
      cur.text += newlines ? std::string((size_t)newlines, '\n') : std::string(" ");
      i = close + 2;
      continue;
    }
    if (!started && c == '*') {
      // A comment statement runs to the next ";".
      size_t semi = src.find(';', i);
      size_t stop = semi == std::string_view::npos ? n : semi + 1;
      line += (int)std::count(src.begin() + (long)i, src.begin() + (long)stop, '\n');
      i = stop;
      continue;
    }
    if (c == '\'' || c == '"') {
      start();
      size_t j = i + 1;
      bool closed = false;
      while (j < n && src[j] != '\n') {
        if (src[j] == c) {
          if (j + 1 < n && src[j + 1] == c) {
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) {
        if (cur.error.empty()) {
          cur.error = "A quoted string that begins on line " + std::to_string(line) + " is never closed.";
          cur.error_line = line;
          cur.error_message = 3;
        }
        i = j;
        continue;
      }
      cur.text.append(src.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (c == ';') {
      finish(line);
      ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      if (started) cur.text.push_back('\n');
      ++i;
      continue;
    }
    if (!std::isspace((unsigned char)c)) start();
    if (started) cur.text.push_back(c);
    ++i;
  }
  if (started || !cur.error.empty()) finish(line);
  return out;
}

namespace {

// A statement's text with its &NAME references replaced by `value` (null
// for an undefined one, which stays as written after `undefined` is told);
// too_long when the result would pass kStatementMax.
template <typename Value, typename Undefined>
std::string replace_references(const std::string &text, Value &&value_of, Undefined &&undefined, bool &too_long) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  too_long = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'') {
      quote = c;
    }
    // References resolve outside strings and inside double-quoted strings.
    if (c == '&' && quote != '\'' && i + 1 < text.size() && name_start(text[i + 1])) {
      size_t j = i + 1;
      while (j < text.size() && name_char(text[j])) ++j;
      std::string name = text.substr(i + 1, j - i - 1);
      std::optional<std::string> value = value_of(upper(name));
      if (!value) {
        undefined(name);
        out.append(text, i, j - i);
        i = j - 1;
        continue;
      }
      if (out.size() + value->size() > kStatementMax) {
        too_long = true;
        return out;
      }
      out += *value;
      if (j < text.size() && text[j] == '.') ++j;  // "&NAME." ends the reference
      i = j - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string ProgramRunner::resolve_macros(const std::string &text, int line, bool &too_long) {
  // Undefined references are counted by name (without regard to case) and
  // told once a name after the statement is read, so that a statement of
  // millions of them writes a few lines and holds no more than its names;
  // past kNamesTold names the rest are told together.
  NameTally<std::string> undefined;  // the name as first written
  std::string out = replace_references(
      text,
      [&](const std::string &key) -> std::optional<std::string> {
        std::lock_guard<std::mutex> g(rt_.settings_mutex());
        auto it = rt_.settings().macros.find(key);
        if (it == rt_.settings().macros.end()) return std::nullopt;
        return it->second;
      },
      [&](const std::string &name) { undefined.add(upper(name), [&] { return name; }); }, too_long);
  for (const auto &u : undefined.told()) {
    if (u.count == 1) issue_message(41, 6, u.item.c_str(), line);
    else issue_message(41, 21, u.item.c_str(), line, u.count);
  }
  if (undefined.others() > 0) issue_message(41, 22, undefined.others(), line, (int32_t)kNamesTold);
  return out;
}

void ProgramRunner::note_named_data_sets(const std::vector<RawStatement> &raw) {
  std::map<std::string, std::string> macros;
  {
    std::lock_guard<std::mutex> g(rt_.settings_mutex());
    macros = rt_.settings().macros;
  }
  bool in_step = false;
  for (const RawStatement &s : raw) {
    if (!s.error.empty()) continue;
    bool too_long = false;
    const std::string text = replace_references(
        s.text,
        [&](const std::string &key) -> std::optional<std::string> {
          auto it = macros.find(key);
          if (it == macros.end()) return std::nullopt;
          return it->second;
        },
        [](const std::string &) {}, too_long);
    if (too_long) continue;
    size_t word_end = 0;
    const std::string keyword = upper(first_word(text, word_end));
    if (keyword == "%LET") {
      // As let_statement keeps it, so that a later DATA=&name is known.
      std::string name, value;
      if (parse_let(text.substr(word_end), name, value) == 0) macros[upper(name)] = value;
      continue;
    }
    if (keyword == "PROC") in_step = true;
    if (keyword == "RUN" || keyword == "QUIT") in_step = false;
    if (!in_step || keyword == "OPTIONS" || keyword == "OPTION" || keyword == "%PUT") continue;
    // Every value of an option that can be a data set's name (NAME=value,
    // NAME='path'), wherever the step's grammar takes one.
    parser::TokenList toks;
    std::string error;
    if (!parser::lex_statement(text, s.line, toks, error)) continue;
    for (size_t i = 0; i + 2 < toks.size(); ++i) {
      if (toks.cls(i) != TOKEN_NAMEX || toks.cls(i + 1) != TOKEN_EQUALS) continue;
      const int value = toks.cls(i + 2);
      if (value != TOKEN_NAMEX && value != TOKEN_VLITERAL && value != TOKEN_QS) continue;
      for (const std::string &file : data::reference_files(toks.text(i + 2), value == TOKEN_QS))
        note_program_file(file);
    }
  }
}

void ProgramRunner::let_statement(const std::string &rest, int line) {
  std::string name, value;
  switch (parse_let(rest, name, value)) {
    case 0: {
      std::lock_guard<std::mutex> g(rt_.settings_mutex());
      rt_.settings().macros[upper(name)] = value;
      return;
    }
    case 10: issue_message(41, 10, line); break;
    case 11: issue_message(41, 11, name.c_str(), line); break;
    default:
      issue_message(41, 16, name.c_str(), line, (int64_t)value.size(), (int64_t)kMacroValueMax);
      break;
  }
  failed_ = true;
}

// OPTIONS: each option a name, or a name, "=" and a value (the characters up
// to the next blank), so that a value of the wrong form (MEMSIZE=512M) is
// named as the value it is, with the form the option takes.  An option that
// cannot be set is an ERROR and keeps the value it had; the statement's
// other options are set, and the program goes on.  The ERRORs are told
// once the statement is read, once for each option and value refused (its
// name without regard to case), with the count of its repeats; past
// kNamesTold of them the rest are counted in one ERROR.
void ProgramRunner::options_statement(const std::string &rest, int line) {
  struct Refusal {
    int32_t number;
    std::string text;
  };
  NameTally<Refusal> refused;
  const int first_line = line;
  size_t i = 0;
  auto blanks = [&] {
    for (; i < rest.size() && std::isspace((unsigned char)rest[i]); ++i)
      if (rest[i] == '\n') ++line;
  };
  auto refuse = [&](int32_t number, const std::string &key, auto... args) {
    refused.add(std::to_string(number) + " " + key, [&] { return Refusal{number, catalogue_text(41, number, args...)}; });
    failed_ = true;
  };
  while (true) {
    blanks();
    if (i >= rest.size()) break;
    const int at = line;
    if (!name_start(rest[i])) {
      size_t j = i;
      while (j < rest.size() && !std::isspace((unsigned char)rest[j]) && !name_start(rest[j])) ++j;
      const std::string token = rest.substr(i, j - i);
      refuse(4, token, token.c_str(), at);
      i = j;
      continue;
    }
    size_t j = i;
    while (j < rest.size() && name_char(rest[j])) ++j;
    const std::string written = rest.substr(i, j - i), name = upper(written);
    i = j;
    // "=" and the value, when they follow.
    const size_t after_name = i;
    const int line_after_name = line;
    blanks();
    const bool has_equals = i < rest.size() && rest[i] == '=';
    std::string value;
    if (has_equals) {
      ++i;
      blanks();
      const size_t v = i;
      while (i < rest.size() && !std::isspace((unsigned char)rest[i])) ++i;
      value = rest.substr(v, i - v);
    } else {
      i = after_name;
      line = line_after_name;
    }
    if (name == "THREADS" || name == "NOTHREADS" || name == "GRAPHICS" || name == "NOGRAPHICS") {
      if (has_equals) {
        refuse(23, name, name.c_str(), at);
        continue;
      }
      // Threads on or off; graphs forced on or off, whatever the run's
      // outputs would decide.
      const bool on = name == "THREADS" || name == "GRAPHICS";
      std::lock_guard<std::mutex> g(rt_.settings_mutex());
      rt_.settings().options[on ? name : name.substr(2)] = on ? "1" : "0";
      continue;
    }
    if (name != "CPUCOUNT" && name != "VALIDVARNAME" && name != "MEMSIZE") {
      refuse(4, name, written.c_str(), at);
      continue;
    }
    if (value.empty()) {
      refuse(12, name, name.c_str(), at);
      continue;
    }
    const bool digits = value.size() <= 19 && std::all_of(value.begin(), value.end(), [](char c) {
      return std::isdigit((unsigned char)c) != 0;
    });
    const double number = digits ? std::strtod(value.c_str(), nullptr) : 0;
    const std::string word = upper(value);
    std::string stored;
    int32_t form = 0;  // the catalogue's text of the form the option takes
    if (name == "MEMSIZE") {
      // Bytes, at least 1; a size that does not fit 63 bits is refused.
      form = 24;
      if (digits && number >= 1 && number <= 9.2e18) stored = std::to_string((int64_t)number);
    } else if (name == "CPUCOUNT") {
      form = 25;
      if (word == "ACTUAL") {
        unsigned cpus = std::thread::hardware_concurrency();
        stored = std::to_string(cpus ? cpus : 1);
      } else if (digits && number >= 1 && number <= 1024) {
        stored = std::to_string((int)number);
      }
    } else {
      form = 26;
      if (word == "V7" || word == "ANY" || word == "UPCASE") stored = word;
    }
    if (stored.empty()) {
      refuse(5, name + "=" + value, value.c_str(), name.c_str(), at, catalogue_text(41, form).c_str());
      continue;
    }
    std::lock_guard<std::mutex> g(rt_.settings_mutex());
    rt_.settings().options[name] = stored;
  }
  for (const auto &r : refused.told()) {
    const std::string text = r.count == 1 ? r.item.text : r.item.text + " " + catalogue_text(41, 27, r.count);
    rt_.issue_text(Severity::Error, 41, r.item.number, text);
  }
  if (refused.others() > 0) issue_message(41, 28, refused.others(), first_line, (int32_t)kNamesTold);
}

void ProgramRunner::global_statement(const RawStatement &s, const std::string &keyword, const std::string &rest) {
  if (!s.error.empty()) {
    if (s.error_message == 19) issue_message(41, 19, s.error_line, (int64_t)kStatementMax);
    else issue_message(41, s.error_message, s.error_line);
    failed_ = true;
    return;
  }
  if (keyword == "OPTIONS" || keyword == "OPTION") {
    options_statement(rest, s.line);
  } else if (keyword == "%LET") {
    let_statement(rest, s.line);
  } else if (keyword == "%PUT") {
    rt_.log().line(trim(rest));
  } else if (keyword == "RUN" || keyword == "QUIT") {
    // Outside a step these end nothing.
  } else {
    issue_message(41, 7, keyword.empty() ? trim(s.text).substr(0, 16).c_str() : keyword.c_str(), s.line);
    failed_ = true;
  }
}

void ProgramRunner::echo(std::string_view source, int first, int last) {
  int line = 1;
  size_t pos = 0;
  while (pos <= source.size() && line <= last) {
    size_t nl = source.find('\n', pos);
    std::string_view text = source.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (line >= first) {
      char num[16];
      std::snprintf(num, sizeof num, "%5d   ", line);
      rt_.log().line(std::string(num) + std::string(text));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++line;
  }
}

void ProgramRunner::run_step(Step &step, std::string_view source) {
  echo(source, step.first_line, step.last_line);
  StepResult result;
  result.procedure = step.procedure;
  result.line = step.line;
  ProcedureMainRoutine routine = nullptr;
  if (auto r = routines_.find(step.procedure); r != routines_.end()) {
    routine = r->second;
  } else if (auto m = modules_.find(step.procedure); m != modules_.end()) {
    auto l = loaded_.find(m->second);
    if (l == loaded_.end()) {
      LoadedModule mod;
      std::string error;
      if (!load_module(m->second, mod, error)) {
        issue_message(41, 9, step.procedure.c_str(), error.c_str());
        cannot_run_ = true;
        loaded_[m->second] = nullptr;
      } else {
        loaded_[m->second] = mod.descriptor->main;
      }
      l = loaded_.find(m->second);
    }
    routine = l->second;
    if (!routine) {
      failed_ = true;
      cannot_run_ = true;
      steps_.push_back(result);
      return;
    }
  } else if (step.procedure.empty()) {
    issue_message(41, 15, step.line);
    failed_ = true;
    steps_.push_back(result);
    return;
  } else {
    issue_message(41, 1, step.procedure.c_str(), step.line);
    failed_ = true;
    steps_.push_back(result);
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  output::begin_step(step.procedure);
  rt_.begin_step(step.procedure);
  rt_.task().statements = std::move(step.statements);
  int32_t code = 0;
  try {
    code = routine(nullptr, nullptr, nullptr, nullptr);
  } catch (const StepAbort &a) {
    code = a.code;
  } catch (const std::bad_alloc &) {
    host_out_of_memory();
    code = kRcOutOfMemory;
  } catch (const std::length_error &) {
    host_out_of_memory();
    code = kRcOutOfMemory;
  }
  code = std::max(code, rt_.services().host_procedure_end_code());
  // What the step made is committed or discarded by the code it returned;
  // a failed commit raises the code further.
  rt_.task().end_code = code;
  std::vector<IssuedMessage> messages = rt_.end_step();
  code = std::max(code, rt_.last_step_code());
  output::end_step(code, messages);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  issue_message(41, 8, step.procedure.c_str(), code);
  char timing[96];
  std::snprintf(timing, sizeof timing, "NOTE: The step took %.2f seconds.", secs);
  rt_.log().line(timing);
  rt_.log().line("");
  result.return_code = code;
  result.ran = true;
  // An ERROR fails the program even when the step went on (a BY group that
  // was skipped leaves the step's code at 4 or less).
  if (code > 4 || rt_.last_step_wrote_error()) failed_ = true;
  steps_.push_back(result);
}

int ProgramRunner::run(std::string_view source) {
  steps_.clear();
  failed_ = cannot_run_ = false;
  rt_.begin_program();
  // A byte-order mark is not part of the first statement.
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  try {
    run_program(source);
  } catch (const std::bad_alloc &) {
    report_out_of_memory();
  } catch (const std::length_error &) {
    report_out_of_memory();
  }
  rt_.end_program();
  if (cannot_run_) return PROGRAM_CANNOT_RUN;
  return failed_ ? PROGRAM_STEP_FAILED : PROGRAM_OK;
}

// Memory ran out in the runner itself (outside any step): the program stops.
void ProgramRunner::report_out_of_memory() {
  if (rt_.in_step()) rt_.end_step();
  try {
    issue_message(41, 18);
  } catch (...) {
  }
  cannot_run_ = true;
}

void ProgramRunner::run_program(std::string_view source) {
  std::vector<RawStatement> raw = split(source);
  note_named_data_sets(raw);
  Step step;
  bool in_step = false;
  auto end_step = [&]() {
    if (!in_step) return;
    run_step(step, source);
    step = Step{};
    in_step = false;
  };
  for (RawStatement &s : raw) {
    bool too_long = false;
    std::string text = s.error.empty() ? resolve_macros(s.text, s.line, too_long) : s.text;
    if (too_long) {
      // The statement is not run: inside a step the parser reports it.
      s.error = catalogue_text(41, 17, (int64_t)kStatementMax);
      s.error_line = s.line;
      s.error_message = 19;
      text = s.text;
    }
    size_t word_end = 0;
    std::string keyword = upper(first_word(text, word_end));
    // The text after the first word (a view: the statement may hold 16 MiB).
    const std::string_view rest = std::string_view(text).substr(std::min(word_end, text.size()));
    if (keyword == "PROC") {
      end_step();
      size_t name_end = 0;
      std::string name = upper(first_word(rest, name_end));
      step = Step{};
      in_step = true;
      step.procedure = name;
      step.line = s.line;
      step.first_line = s.line;
      step.last_line = s.end_line;
      StepStatement first;
      first.text = std::string(rest);
      first.line = s.line;
      first.error = s.error;
      step.statements.push_back(std::move(first));
      continue;
    }
    if (in_step && s.error.empty() && (keyword == "RUN" || keyword == "QUIT")) {
      step.last_line = s.end_line;
      end_step();
      continue;
    }
    if (in_step && s.error.empty() &&
        (keyword == "OPTIONS" || keyword == "OPTION" || keyword == "%LET" || keyword == "%PUT")) {
      step.last_line = s.end_line;
      global_statement(s, keyword, std::string(rest));
      continue;
    }
    if (in_step) {
      step.last_line = std::max(step.last_line, s.end_line);
      StepStatement st;
      st.text = std::move(text);
      st.line = s.line;
      st.error = s.error;
      step.statements.push_back(std::move(st));
      continue;
    }
    global_statement(s, keyword, std::string(rest));
  }
  end_step();
}

}  // namespace qum
