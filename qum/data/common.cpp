#include "qum/data/common.h"

#include <algorithm>
#include <cstdarg>

#include "qum/catalogue.h"
#include "qum/data/reader.h"
#include "qum/data/writer.h"

namespace qum::data {

void message(int32_t group, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  Runtime &rt = Runtime::instance();
  rt.issue(group, number, ap);
  va_end(ap);
  if (const CatalogueEntry *e = rt.catalogue().find(group, number);
      e && e->severity == Severity::Warning && rt.in_step())
    raise_step_code(kRcWarning);
}

void raise_step_code(int32_t code) {
  Task &t = Runtime::instance().task();
  t.end_code = std::max(t.end_code, code);
}

void status_explained(int32_t status) {
  std::vector<int32_t> &v = Runtime::instance().task().explained_statuses;
  if (std::find(v.begin(), v.end(), status) == v.end()) v.push_back(status);
}

void data_fault_explained(int32_t status) {
  raise_step_code(kRcDataError);
  status_explained(status);
  Runtime::instance().task().data_fault_explained = true;
}

Task *current_task() { return &Runtime::instance().task(); }

Registry &Registry::instance() {
  static Registry *r = [] {
    auto *reg = new Registry();
    Runtime::instance().add_step_end_hook([reg](Task &t, bool ok) { reg->end_task(&t, ok); });
    return reg;
  }();
  return *r;
}

void Registry::add(const void *key, std::unique_ptr<DataObject> object) {
  std::lock_guard<std::mutex> g(mu_);
  live_[key] = std::move(object);
}

DataObject *Registry::find(const void *key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = live_.find(key);
  return it == live_.end() ? nullptr : it->second.get();
}

bool Registry::release(const void *key) {
  std::unique_ptr<DataObject> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = live_.find(key);
    if (it == live_.end()) return false;
    gone = std::move(it->second);
    live_.erase(it);
  }
  return true;  // freed here, outside the lock
}

void Registry::end_task(Task *task, bool succeeded) {
  std::vector<std::unique_ptr<DataObject>> mine;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->second->owner == task) {
        mine.push_back(std::move(it->second));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The step's output data sets are put in place together, first (a writer
  // may still read rows from readers of the same step), then the rest end.
  std::vector<WriterObject *> writers;
  for (auto &o : mine)
    if (auto *w = dynamic_cast<WriterObject *>(o.get())) writers.push_back(w);
  // The output data sets the step named and made no writer for (it ended
  // before it came to them), in the order they were named; not those the
  // procedure said it ignores, which it would never have written.
  std::vector<const Reader *> named;
  for (auto &o : mine)
    if (auto *r = dynamic_cast<Reader *>(o.get()); r && r->output && !r->output_ignored) named.push_back(r);
  std::sort(named.begin(), named.end(),
            [](const Reader *a, const Reader *b) { return a->output_sequence < b->output_sequence; });
  std::vector<std::string> unmade;
  for (const Reader *r : named)
    if (std::none_of(writers.begin(), writers.end(), [&](const WriterObject *w) { return w->path == r->path; }))
      unmade.push_back(r->name);
  end_writers_of_step(std::move(writers), unmade, succeeded);
  for (auto &o : mine) o->end_of_step(succeeded);
  mine.clear();
}

size_t Registry::live_count() {
  std::lock_guard<std::mutex> g(mu_);
  return live_.size();
}

}  // namespace qum::data
