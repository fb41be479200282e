// The step in hand and the three destinations: the listing stream, the
// JSON file (written step by step) and the HTML page.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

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
  std::FILE *json = nullptr;
  std::FILE *html = nullptr;
  bool json_first = true;
  bool html_any = false;
  bool write_failed = false;
  std::string failure;
  int step_number = 0;
  std::unique_ptr<StepOutput> step;
  bool implicit = false;  // opened by an output made outside begin_step
};

State &state() {
  static auto *s = new State();
  return *s;
}

void put(State &s, std::FILE *f, const std::string &text, const std::string &what) {
  if (!f || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() && !s.write_failed) {
    s.write_failed = true;
    s.failure = "the " + what + " could not be written: " + std::strerror(errno);
  }
}

std::FILE *open_for_writing(const std::string &path, std::string &error, const char *what) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) error = std::string("The ") + what + " file " + path + " cannot be written: " + std::strerror(errno) + ".";
  return f;
}

// One SVG file per drawn graph in the graphs folder.
void write_graph_files(State &s, const StepOutput &step, const std::map<int64_t, Drawing> &drawings) {
  for (const auto &o : step.outputs) {
    auto it = o ? drawings.find(o->index) : drawings.end();
    if (it == drawings.end() || it->second.svg.empty()) continue;
    std::filesystem::path path = std::filesystem::path(s.config.graphs_dir) / graph_file_name(s.step_number, *o);
    std::FILE *f = std::fopen(path.string().c_str(), "wb");
    const std::string &svg = it->second.svg;
    bool ok = f && std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
    int err = errno;
    if (f && std::fclose(f) != 0) ok = false, err = errno;
    if (!ok && !s.write_failed) {
      s.write_failed = true;
      s.failure = graph_text(11, path.string().c_str(), std::strerror(err));
    }
  }
}

void end_step_locked(State &s, int32_t rc, const std::vector<IssuedMessage> &messages) {
  if (!s.step) return;
  std::unique_ptr<StepOutput> step = std::move(s.step);
  if (!s.configured) return;
  if (s.config.listing) {
    std::string text = render_listing(*step, s.config.line_size);
    if (!text.empty()) {
      std::fwrite(text.data(), 1, text.size(), s.config.listing);
      std::fflush(s.config.listing);
    }
  }
  if (s.json) {
    put(s, s.json, (s.json_first ? "\n" : ",\n") + render_json_step(*step, rc, messages), "JSON file");
    s.json_first = false;
  }
  std::map<int64_t, Drawing> drawings;
  if (s.html || !s.config.graphs_dir.empty()) drawings = draw_graphs(*step);
  if (s.html) {
    std::string h = render_html_step(*step, drawings);
    if (!h.empty()) s.html_any = true;
    put(s, s.html, h, "HTML file");
  }
  ++s.step_number;
  if (!s.config.graphs_dir.empty()) write_graph_files(s, *step, drawings);
}

}  // namespace

bool configure(const Config &config, std::string &error) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  std::FILE *json = nullptr, *html = nullptr;
  if (!config.graphs_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.graphs_dir, ec);
    if (!std::filesystem::is_directory(config.graphs_dir)) {
      error = graph_text(10, config.graphs_dir.c_str(), ec ? ec.message().c_str() : std::strerror(ENOTDIR));
      return false;
    }
  }
  if (!config.json_path.empty() && !(json = open_for_writing(config.json_path, error, "JSON"))) return false;
  if (!config.html_path.empty() && !(html = open_for_writing(config.html_path, error, "HTML"))) {
    if (json) std::fclose(json);
    return false;
  }
  if (s.json) std::fclose(s.json);
  if (s.html) std::fclose(s.html);
  s.config = config;
  s.json = json;
  s.html = html;
  s.configured = true;
  s.json_first = true;
  s.html_any = false;
  s.write_failed = false;
  s.failure.clear();
  s.step_number = 0;
  put(s, s.json, "{\"steps\":[", "JSON file");
  put(s, s.html, html_page_begin(), "HTML file");
  return true;
}

void begin_step(const std::string &procedure_name) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.step) end_step_locked(s, 0, {});
  s.step = std::make_unique<StepOutput>();
  s.step->procedure = procedure_name;
  s.implicit = false;
}

void end_step(int32_t return_code, const std::vector<IssuedMessage> &messages) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  end_step_locked(s, return_code, messages);
}

bool finish(std::string &error) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  end_step_locked(s, 0, {});
  if (!s.configured) return true;
  put(s, s.json, "\n]}\n", "JSON file");
  if (!s.html_any) put(s, s.html, "<p>The program made no displayed output.</p>\n", "HTML file");
  put(s, s.html, html_page_end(), "HTML file");
  bool ok = !s.write_failed;
  std::string why = s.failure;
  for (std::FILE **f : {&s.json, &s.html}) {
    if (*f && std::fclose(*f) != 0 && ok) {
      ok = false;
      why = std::string("an output file could not be completed: ") + std::strerror(errno);
    }
    *f = nullptr;
  }
  if (s.config.listing) std::fflush(s.config.listing);
  s.configured = false;
  s.config = Config{};
  if (!ok) error = "The output is incomplete: " + why + ".";
  return ok;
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
