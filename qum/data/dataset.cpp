// Data sets: the data library, opening a data set for input or output, and
// the names and descriptors of its variables.
#include "qum/data/dataset.h"

#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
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

std::mutex g_mu;
std::string g_data_dir = ".";
size_t g_buffer_bytes = 0;

constexpr size_t kDefaultBuffer = size_t(256) << 10;

bool file_exists(const std::string &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_path(const std::string &dir, const std::string &file) {
  if (dir.empty() || dir == ".") return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// A member name of the library: a valid name (letters, digits, underscores).
bool valid_member_name(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  if (n[0] >= '0' && n[0] <= '9') return false;
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The CSV file of a library member: the file whose name is NAME.csv
// without regard to case (NAME.csv as spelt when there is none).  Two
// files whose names differ only in case are both the member: `all` gets
// every such file (sorted), and the name is ambiguous when it holds more
// than one.
std::string member_path(const std::string &dir, std::string_view name, std::vector<std::string> &all) {
  const std::string want = std::string(name) + ".csv", exact = join_path(dir, want);
  all.clear();
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return exact;
  while (dirent *e = readdir(d))
    if (names_equal(e->d_name, want)) all.push_back(join_path(dir, e->d_name));
  closedir(d);
  std::sort(all.begin(), all.end());
  if (all.empty() || std::find(all.begin(), all.end(), exact) != all.end()) return exact;
  return all.front();
}

std::string sidecar_path(const std::string &csv) {
  if (csv.size() > 4 && names_equal(std::string_view(csv).substr(csv.size() - 4), ".csv"))
    return csv.substr(0, csv.size() - 4) + ".meta.json";
  return csv + ".meta.json";
}

Reader *new_reader(std::string_view name) {
  auto r = std::make_unique<Reader>();
  r->owner = current_task();
  r->name = std::string(name);
  Reader *raw = r.get();
  Registry::instance().add(&raw->head, std::move(r));
  return raw;
}

// The reference of a name: NAME in the library, or a quoted path.  `all`
// gets every file of the library that NAME names (more than one: the name
// is ambiguous).
bool resolve(std::string_view name, bool quoted, std::string &path, std::vector<std::string> &all) {
  std::string n(trim(name));
  all.clear();
  if (quoted) {
    if (n.empty()) return false;
    path = n;
    return true;
  }
  if (!valid_member_name(n)) return false;
  path = member_path(data_dir(), n, all);
  return true;
}

// The name and the files it names, when it names more than one: an ERROR
// (which of them is meant cannot be told).
bool ambiguous(const std::string &shown, const std::vector<std::string> &all) {
  if (all.size() < 2) return false;
  std::string files;
  for (size_t i = 0; i < all.size(); ++i)
    files += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + all[i];
  message(kDataGroup, 51, shown.c_str(), files.c_str());
  return true;
}

}  // namespace

namespace detail {

size_t buffer_bytes() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_buffer_bytes ? g_buffer_bytes : kDefaultBuffer;
}

}  // namespace detail

using detail::scan;

// ---------------------------------------------------------------------------
// Library and references

void set_data_dir(std::string dir) {
  std::lock_guard<std::mutex> g(g_mu);
  g_data_dir = dir.empty() ? "." : std::move(dir);
}

std::string data_dir() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_data_dir;
}

void set_read_buffer_bytes(size_t bytes) {
  std::lock_guard<std::mutex> g(g_mu);
  g_buffer_bytes = bytes;
}

// What a run killed while it wrote a file of a data set left beside it: a
// WARNING of the step.
static void name_leftovers(const std::string &file) { name_leftover_temporaries(file, &message); }

HostDataSet *open_input(std::string_view name, bool quoted, const DataSetOptions &options) {
  std::string path;
  std::vector<std::string> all;
  std::string shown(trim(name));
  if (!resolve(name, quoted, path, all)) {
    message(kDataGroup, 15, shown.c_str());
    return nullptr;
  }
  if (ambiguous(shown, all)) return nullptr;
  std::string why;
  switch (path_kind(path, &why)) {
    case PathKind::Regular: break;
    case PathKind::Missing:
      message(kDataGroup, 1, path.c_str());
      return nullptr;
    case PathKind::Other:
      message(kDataGroup, 27, shown.c_str(), path.c_str());
      return nullptr;
    case PathKind::Error:
      message(kDataGroup, 2, path.c_str(), why.c_str());
      return nullptr;
  }
  Reader *r = new_reader(shown);
  r->path = path;
  r->meta_path = sidecar_path(path);
  name_leftovers(r->path);
  name_leftovers(r->meta_path);
  if (!scan(*r, options)) {
    Registry::instance().release(&r->head);
    return nullptr;
  }
  note_program_file(r->path);
  if (path_kind(r->meta_path) == PathKind::Regular) note_program_file(r->meta_path);
  return &r->head;
}

// The file a new member of the library is written to: its name as given.
static std::string new_member_path(std::string_view name) { return join_path(data_dir(), std::string(trim(name)) + ".csv"); }

HostDataSet *open_output(std::string_view name, bool quoted) {
  std::string path;
  std::vector<std::string> all;
  std::string shown(trim(name));
  if (!resolve(name, quoted, path, all)) {
    message(kDataGroup, 15, shown.c_str());
    return nullptr;
  }
  if (ambiguous(shown, all)) return nullptr;
  if (!quoted && !file_exists(path)) path = new_member_path(name);
  // No two files that a step writes may be one file (through links, or
  // hard links): the later rename would replace the earlier file, and the
  // rows of a data set would be lost.  Its CSV and its sidecar first, then
  // those of the step's other output data sets.
  const std::string meta = sidecar_path(path);
  std::string file;
  if (same_write_target(path, meta, &file)) {
    message(kDataGroup, 49, shown.c_str(), path.c_str(), meta.c_str(), file.c_str());
    return nullptr;
  }
  // Nor may either be the program file (through links, or a hard link).
  for (const std::string *mine : std::initializer_list<const std::string *>{&path, &meta}) {
    std::string source;
    if (is_source_file(*mine, &source)) {
      message(kDataGroup, 50, mine->c_str(), shown.c_str(), source.c_str());
      return nullptr;
    }
  }
  Task *task = current_task();
  std::string clash;
  Registry::instance().visit([&](DataObject *o) {
    auto *other = dynamic_cast<Reader *>(o);
    if (!clash.empty() || !other || !other->output || other->owner != task) return;
    for (const std::string *mine : std::initializer_list<const std::string *>{&path, &meta})
      for (const std::string *theirs : {&other->path, &other->meta_path})
        if (clash.empty() && same_write_target(*mine, *theirs, &file)) clash = other->name;
  });
  if (!clash.empty()) {
    if (clash == shown) message(kDataGroup, 43, shown.c_str());
    else message(kDataGroup, 42, clash.c_str(), shown.c_str(), file.c_str());
    return nullptr;
  }
  name_leftovers(path);
  name_leftovers(meta);
  static std::atomic<uint64_t> outputs_named{0};
  Reader *r = new_reader(shown);
  r->output = true;
  r->output_sequence = ++outputs_named;
  r->path = path;
  r->meta_path = meta;
  return &r->head;
}

std::vector<std::string> reference_files(std::string_view name, bool quoted) {
  std::string path;
  std::vector<std::string> all;
  if (!resolve(name, quoted, path, all)) return {};
  std::vector<std::string> files{path};
  if (!quoted) {
    all.push_back(new_member_path(name));
    for (std::string &f : all)
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(std::move(f));
  }
  const size_t csv_files = files.size();
  for (size_t i = 0; i < csv_files; ++i) files.push_back(sidecar_path(files[i]));
  return files;
}

void close_data_set(HostDataSet *data) {
  if (Reader::from(data)) Registry::instance().release(data);
}

bool is_data_set(const HostDataSet *data) { return Reader::from(data) != nullptr; }

std::string data_set_name(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  return r ? r->name : std::string();
}
std::string data_set_path(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  return r ? r->path : std::string();
}
int32_t variable_count(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  return r ? r->nvars() : 0;
}
int64_t observation_count(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  return r ? r->nobs : 0;
}

int32_t find_variable(const HostDataSet *data, std::string_view name) {
  Reader *r = Reader::from(data);
  if (!r) return 0;
  return r->variable_number(trim(name));
}

std::string variable_of_header(const HostDataSet *data, std::string_view header) {
  Reader *r = Reader::from(data);
  if (!r || r->output) return {};
  header = trim(header);
  // The header read again (a message's work: the reader keeps no names as
  // written), and the variable of the first field so headed.
  CsvCursor c;
  std::string why;
  if (c.open(r->path, why, detail::buffer_bytes()) && c.next() == CsvCursor::Status::Record &&
      (int64_t)c.field_count() == r->nfields)
    for (size_t f = 0; f < c.field_count(); ++f) {
      if (!names_equal(trim(c.field(f)), header)) continue;
      const auto at = std::find_if(r->columns.begin(), r->columns.end(),
                                   [&](const Column &col) { return col.field == (int32_t)f; });
      if (at == r->columns.end()) break;  // a column KEEP= or DROP= left out
      return name_in_statement(r->var_name((int32_t)(at - r->columns.begin()) + 1));
    }
  const int32_t n = r->variable_number(header);
  return n > 0 ? name_in_statement(r->var_name(n)) : std::string();
}

int32_t Reader::variable_number(std::string_view n) const { return (int32_t)(names.find(trim_right(n)) + 1); }

void Reader::prepare_descriptors() {
  desc_blocks_ = std::make_unique<std::atomic<VarDescriptor *>[]>((columns.size() + kDescBlock - 1) / kDescBlock);
}

VarDescriptor &Reader::desc(int32_t n) const {
  const size_t i = (size_t)n - 1, b = i / kDescBlock;
  VarDescriptor *block = desc_blocks_[b].load(std::memory_order_acquire);
  if (!block) [[unlikely]] {
    std::lock_guard<std::mutex> g(desc_mu_);
    block = desc_blocks_[b].load(std::memory_order_relaxed);
    if (!block) {
      const size_t first = b * kDescBlock, count = std::min(kDescBlock, columns.size() - first);
      auto made = std::make_unique<VarDescriptor[]>(count);
      for (size_t k = 0; k < count; ++k) fill_descriptor(made[k], (int32_t)(first + k + 1));
      block = made.get();
      desc_owned_.push_back(std::move(made));
      desc_blocks_[b].store(block, std::memory_order_release);
    }
  }
  return block[i % kDescBlock];
}

void Reader::fill_descriptor(VarDescriptor &d, int32_t n) const {
  const Column &c = columns[(size_t)n - 1];
  std::memset(&d, 0, sizeof d);
  const std::string_view name = var_name(n), label = var_label(n);
  d.name_length = (int16_t)name.size();
  std::memcpy(d.name, name.data(), std::min<size_t>(name.size(), VAR_NAME_MAX));
  d.label_length = (int16_t)std::min<size_t>(label.size(), INT16_MAX);
  d.label = label.empty() ? nullptr : label.data();  // a NUL byte follows it
  d.var_type = c.numeric ? VAR_TYPE_NUMERIC : VAR_TYPE_CHARACTER;
  d.var_number = n;
  d.length = c.numeric ? 8 : c.length;
  d.raw_length = d.length;
  set_descriptor_format(d, c.format, c.format_attached);
  d.host_private = const_cast<Column *>(&c);
}

bool input_variable_format(std::string_view name, FormatSpec &out) {
  Task *task = current_task();
  int found = 0;
  bool agree = true;
  Registry::instance().visit([&](DataObject *o) {
    auto *r = dynamic_cast<Reader *>(o);
    if (!r || r->output || r->owner != task) return;
    int32_t v = find_variable(&r->head, name);
    if (v < 1 || !r->valid_var(v)) return;
    const VarDescriptor &d = r->desc(v);
    if (d.var_type != VAR_TYPE_NUMERIC || !d.format_ind1) return;
    FormatSpec f = descriptor_format(d);
    if (found++ == 0) out = f;
    else if (f.kind != out.kind || f.width != out.width || f.decimals != out.decimals) agree = false;
  });
  return found > 0 && agree;
}

const VarDescriptor *variable(const HostDataSet *data, int32_t number) {
  Reader *r = Reader::from(data);
  if (!r || !r->valid_var(number)) return nullptr;
  return &r->desc(number);
}

std::string_view descriptor_name(const VarDescriptor &d) {
  size_t n = d.name_length > 0 ? std::min<size_t>((size_t)d.name_length, VAR_NAME_MAX)
                               : strnlen(d.name, VAR_NAME_MAX);
  return trim_right(std::string_view(d.name, n));
}

}  // namespace qum::data
