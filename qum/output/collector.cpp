// The step in hand and the three destinations: the listing stream, the
// JSON file (written step by step) and the HTML page.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "qum/catalogue.h"
#include "qum/files.h"
#include "qum/output/graphs.h"
#include "qum/output/manager.h"
#include "qum/output/output.h"
#include "qum/output/present.h"

namespace qum::output {

namespace {

struct State {
  std::mutex mu;
  bool configured = false;
  Config config;
  // The two files are written to temporary files renamed over their
  // targets by finish: a run that stops early leaves the previous files.
  StagedFile json_file, html_file;
  std::FILE *json = nullptr;
  std::FILE *html = nullptr;
  bool json_first = true;
  bool html_any = false;
  // The first failed write of each report and of the graph files (the
  // reason), each said on its own: a report whose writes all went through
  // is put in place whatever became of the others.
  std::string json_failure, html_failure, graph_failure;
  std::string clash;  // a graph file that is one of the run's other outputs (not written)
  int step_number = 0;
  std::unique_ptr<StepOutput> step;
  bool implicit = false;  // opened by an output made outside begin_step
  // The listing of the step in hand written as its BY groups end: the items
  // up to this sequence number are written, and what the rest starts from.
  // The step's outputs are in the order of their sequence numbers:
  // `unwritten` is the position of the first one past `written`, so that a
  // group's end looks only at the outputs made since the last part.
  int64_t written = 0;
  size_t unwritten = 0;
  ListingState listing;
  // The first error of a write or flush of the listing since configure
  // (said in the log when it happens).
  int listing_error = 0;
};

State &state() {
  static auto *s = new State();
  return *s;
}

void put(State &s, std::FILE *f, std::string_view text, const char *what) {
  if (!f || text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) == text.size()) return;
  const int error = errno ? errno : EIO;
  end_run_if_pipe_closed(error);  // a report written through to a pipe
  const bool json = f == s.json;
  std::string &failure = json ? s.json_failure : s.html_failure;
  if (failure.empty())
    failure = catalogue_text(42, 1, what, (json ? s.json_file : s.html_file).target().c_str(), std::strerror(error));
}

// Writes to the listing and flushes it; a failure is said in the log, once.
void put_listing(State &s, std::string_view text) {
  if (!s.config.listing) return;
  errno = 0;
  bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), s.config.listing) == text.size();
  ok = std::fflush(s.config.listing) == 0 && ok;
  if (ok) return;
  const int error = errno ? errno : EIO;
  end_run_if_pipe_closed(error);
  if (s.listing_error) return;
  s.listing_error = error;
  Runtime::instance().log().line(std::string(severity_prefix(Severity::Error)) +
                                 catalogue_text(42, 7, std::strerror(error)));
}

// A report the user names (the page, the JSON file): a device or a FIFO is
// written straight to it.
bool open_for_writing(StagedFile &file, const std::string &path, std::string &error, const char *what) {
  std::string why;
  if (file.open(path, why, true)) {
    name_leftover_temporaries(path);
    return true;
  }
  error = catalogue_text(42, 1, what, path.c_str(), why.c_str());
  return false;
}

// Renames a finished file into place; a target that the program read or
// wrote as data is not replaced (the output stays in its temporary file).
bool commit(StagedFile &file, const char *what, std::string &error) {
  if (file.target().empty()) return true;
  if (is_program_file(file.target())) {
    std::string target = file.target();
    std::string kept = file.keep();
    error = catalogue_text(42, 4, what, target.c_str(), kept.c_str());
    return false;
  }
  std::string why;
  if (file.commit(why)) return true;
  error = catalogue_text(42, 1, what, file.target().c_str(), why.c_str());
  return false;
}

// One SVG file per drawn graph in the graphs folder.
void write_graph_files(State &s, const StepOutput &step, const std::map<int64_t, Drawing> &drawings) {
  for (const auto &o : step.outputs) {
    auto it = o ? drawings.find(o->index) : drawings.end();
    if (it == drawings.end() || it->second.svg.empty()) continue;
    std::filesystem::path path = std::filesystem::path(s.config.graphs_dir) / graph_file_name(s.step_number, *o);
    // The page, the JSON file or the log is not replaced by a graph (nor the
    // graph by them), nor is the program or a data set it names: each
    // compared as the file at the end of the graph file's links.
    std::string clash, source;
    if (std::string option = report_file_option(path.string()); !option.empty())
      clash = catalogue_text(42, 6, option.c_str(), path.string().c_str());
    else if (is_source_file(path.string(), &source))
      clash = catalogue_text(42, 110, path.string().c_str(), source.c_str());
    else if (is_program_file(path.string()))
      clash = catalogue_text(42, 111, path.string().c_str());
    if (!clash.empty()) {
      if (s.clash.empty()) s.clash = std::move(clash);
      continue;
    }
    // Like the page: staged beside its name, and only over a regular file.
    StagedFile f;
    const std::string &svg = it->second.svg;
    std::string why;
    bool ok = f.open(path.string(), why);
    if (ok) name_leftover_temporaries(path.string());
    if (ok && std::fwrite(svg.data(), 1, svg.size(), f.stream()) != svg.size()) {
      why = std::strerror(errno);
      ok = false;
    }
    if (ok) ok = f.commit(why);
    if (!ok && s.graph_failure.empty()) s.graph_failure = graph_text(11, path.string().c_str(), why.c_str());
  }
}

// Writes the listing of the step's items made since the last part.  At a
// group's end (`messages`: the step's messages so far) the part stops before
// a shown output still open; at the step's end (`last`) it takes the rest.
// Without a page, a JSON file or graphs, the outputs written are forgotten.
void write_listing_part(State &s, StepOutput &step, const std::vector<IssuedMessage> &messages, bool last) {
  const auto &outputs = step.outputs;
  size_t from = std::min(s.unwritten, outputs.size());
  if (from > 0 && (!outputs[from - 1] || outputs[from - 1]->sequence > s.written)) from = 0;  // another step's
  while (from < outputs.size() && outputs[from] && outputs[from]->sequence <= s.written) ++from;
  int64_t stop = INT64_MAX;
  size_t end = outputs.size();
  if (!last)
    for (size_t i = from; i < outputs.size(); ++i) {
      const Output *o = outputs[i].get();
      if (o && o->sequence > s.written && !o->closed && o->kind != Output::Graph && !o->hidden) {
        stop = o->sequence;
        end = i;
        break;
      }
    }
  // The messages are in the order they were issued; the new ones at the end.
  size_t first = messages.size();
  while (first > 0 && messages[first - 1].sequence > s.written) --first;
  size_t first_end = first;
  while (first_end < messages.size() && messages[first_end].sequence < stop) ++first_end;
  const std::vector<StepItem> part = step_items(std::span(outputs).subspan(from, end - from),
                                                std::span(messages).subspan(first, first_end - first), false);
  std::string text = render_listing_part(step, part, s.config.line_size, s.listing);
  if (!text.empty()) put_listing(s, text);
  if (last) return;
  s.written = stop == INT64_MAX ? Runtime::instance().last_sequence() : stop - 1;
  s.unwritten = end;
  if (s.json || s.html || !s.config.graphs_dir.empty()) return;
  size_t done = 0;
  while (done < step.outputs.size() && (!step.outputs[done] || step.outputs[done]->sequence <= s.written)) {
    std::shared_ptr<Output> &o = step.outputs[done++];
    // A written table that its manager still holds (a bound table is closed,
    // not released) keeps only what refuses later calls: it is closed.
    if (o && o->closed && o.use_count() > 1) {
      Output rest;
      rest.kind = o->kind;
      rest.index = o->index;
      rest.sequence = o->sequence;
      rest.closed = rest.columns_ended = true;
      *o = std::move(rest);
    }
  }
  step.outputs.erase(step.outputs.begin(), step.outputs.begin() + (std::ptrdiff_t)done);
  step.index_base += (int64_t)done;
  s.unwritten -= std::min(s.unwritten, done);
}

// With a JSON file or a page, the outputs of the groups that ended are
// rendered into the step's text and forgotten, up to the first that may
// still change or be read: one not closed, a graph or a table that feeds
// graphs, one that its table object or a manager still reaches, or one
// that the listing has not written yet.  A step of many BY groups then
// keeps the text of its outputs, not the outputs.
void render_ended_outputs(State &s, StepOutput &step, const std::vector<IssuedMessage> &messages) {
  if (!s.json && !s.html) return;
  const size_t limit = s.config.listing ? std::min(s.unwritten, step.outputs.size()) : step.outputs.size();
  size_t count = 0;
  while (count < limit) {
    const std::shared_ptr<Output> &o = step.outputs[count];
    if (!o || !o->closed || o->kind == Output::Graph || o->phantom || o.use_count() > 1 || output_reachable(*o))
      break;
    ++count;
  }
  if (count == 0) return;
  if (s.json) render_json_part(step, count);
  if (s.html) render_html_part(step, count, messages);
  step.outputs.erase(step.outputs.begin(), step.outputs.begin() + (std::ptrdiff_t)count);
  step.index_base += (int64_t)count;
  s.unwritten -= std::min(s.unwritten, count);
}

void end_step_locked(State &s, int32_t rc, const std::vector<IssuedMessage> &messages, bool known = true) {
  if (!s.step) return;
  std::unique_ptr<StepOutput> step = std::move(s.step);
  if (!s.configured) return;
  step->ended = known;
  step->return_code = rc;
  step->messages = messages;
  if (s.config.listing) write_listing_part(s, *step, step->messages, true);
  // The two files get a step of many outputs in parts, as it is rendered.
  if (s.json) {
    put(s, s.json, s.json_first ? "\n" : ",\n", "JSON");
    render_json_step(*step, rc, messages, [&](std::string_view part) { put(s, s.json, part, "JSON"); });
    s.json_first = false;
  }
  std::map<int64_t, Drawing> drawings;
  if (s.html || !s.config.graphs_dir.empty()) drawings = draw_graphs(*step);
  if (s.html)
    render_html_step(*step, drawings, [&](std::string_view part) {
      if (!part.empty()) s.html_any = true;
      put(s, s.html, part, "HTML");
    });
  ++s.step_number;
  if (!s.config.graphs_dir.empty()) write_graph_files(s, *step, drawings);
}

}  // namespace

bool configure(const Config &config, std::string &error) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!config.graphs_dir.empty()) {
    std::string why;
    if (!make_folders(config.graphs_dir, why)) {
      error = graph_text(10, config.graphs_dir.c_str(), why.c_str());
      return false;
    }
  }
  StagedFile json, html;
  if (!config.json_path.empty() && !open_for_writing(json, config.json_path, error, "JSON")) return false;
  if (!config.html_path.empty() && !open_for_writing(html, config.html_path, error, "HTML")) return false;
  s.json_file.discard();
  s.html_file.discard();
  s.json_file = std::move(json);
  s.html_file = std::move(html);
  s.config = config;
  s.json = s.json_file.stream();
  s.html = s.html_file.stream();
  s.configured = true;
  s.json_first = true;
  s.html_any = false;
  s.json_failure.clear();
  s.html_failure.clear();
  s.graph_failure.clear();
  s.clash.clear();
  s.step_number = 0;
  s.listing_error = 0;
  put(s, s.json, "{\"steps\":[", "JSON");
  put(s, s.html, html_page_begin(config.title), "HTML");
  // The steps keep the messages that the reports write, no others (those
  // outside steps none): the log has them all as they come.
  Runtime::instance().set_message_keeper(
      [json = s.json != nullptr, html = s.html != nullptr, listing = config.listing != nullptr](const IssuedMessage &m,
                                                                                                bool in_step) {
        return in_step && (json || (html && shown_message(m, true)) || (listing && shown_message(m, false)));
      });
  return true;
}

void begin_step(const std::string &procedure_name) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.step) end_step_locked(s, 0, {}, false);
  s.step = std::make_unique<StepOutput>();
  s.step->procedure = procedure_name;
  s.implicit = false;
  s.written = 0;
  s.unwritten = 0;
  s.listing = ListingState();
}

void group_ended() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.configured || !s.step || s.implicit) return;
  const std::vector<IssuedMessage> &messages = Runtime::instance().task().messages;
  if (s.config.listing) write_listing_part(s, *s.step, messages, false);
  render_ended_outputs(s, *s.step, messages);
  // The listing alone has written what it shows of the groups that ended.
  if (s.config.listing && !s.json && !s.html) Runtime::instance().forget_messages_through(s.written);
}

void end_step(int32_t return_code, const std::vector<IssuedMessage> &messages) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  end_step_locked(s, return_code, messages);
}

bool finish(std::vector<std::string> &errors) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  end_step_locked(s, 0, {}, false);
  if (!s.configured) return true;
  put(s, s.json, "\n]}\n", "JSON");
  if (!s.html_any) put(s, s.html, "<p>The program made no displayed output.</p>\n", "HTML");
  put(s, s.html, html_page_end(), "HTML");
  s.json = s.html = nullptr;
  // Each report on its own: put in place when every write of it went
  // through, else (an incomplete file does not replace the previous one)
  // named as not written.
  for (auto [file, failure, what] : {std::tuple{&s.json_file, &s.json_failure, "JSON"},
                                     std::tuple{&s.html_file, &s.html_failure, "HTML"}}) {
    std::string why;
    if (!failure->empty()) errors.push_back(catalogue_text(42, 5, failure->c_str()));
    else if (!commit(*file, what, why)) errors.push_back(why);
    file->discard();
  }
  if (!s.graph_failure.empty()) errors.push_back(catalogue_text(42, 5, s.graph_failure.c_str()));
  if (!s.clash.empty()) errors.push_back(s.clash);
  put_listing(s, {});
  Runtime::instance().set_message_keeper(nullptr);
  s.configured = false;
  s.config = Config{};
  return errors.empty();
}

bool finish(std::string &error) {
  std::vector<std::string> errors;
  if (finish(errors)) return true;
  error.clear();
  for (const std::string &e : errors) error += (error.empty() ? "" : "\n") + e;
  return false;
}

int listing_error() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.listing_error;
}

bool graphics_wanted() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.configured && (!s.config.html_path.empty() || !s.config.graphs_dir.empty());
}

StepOutput *current_step() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.step) {
    s.step = std::make_unique<StepOutput>();
    s.step->procedure = Runtime::instance().task().procedure_name;
    s.implicit = true;
  }
  return s.step.get();
}

void end_of_host_step() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.implicit) s.step.reset();
  s.implicit = false;
}

void discard_step() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.step.reset();
}

}  // namespace qum::output
