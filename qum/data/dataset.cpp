// Data sets: opening (the scan of the whole file), names, variable lists, BY
// groups and the streaming reader.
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

namespace qum::data {

namespace {

std::mutex g_mu;
std::string g_data_dir = ".";
size_t g_buffer_bytes = 0;

constexpr size_t kDefaultBuffer = size_t(256) << 10;

size_t buffer_bytes() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_buffer_bytes ? g_buffer_bytes : kDefaultBuffer;
}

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

// The CSV file of a library member: NAME.csv, else the file whose name
// matches without regard to case.
std::string member_path(const std::string &dir, std::string_view name) {
  std::string exact = join_path(dir, std::string(name) + ".csv");
  if (file_exists(exact)) return exact;
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return exact;
  std::string want = std::string(name) + ".csv";
  std::string found;
  while (dirent *e = readdir(d)) {
    if (names_equal(e->d_name, want)) {
      found = join_path(dir, e->d_name);
      break;
    }
  }
  closedir(d);
  return found.empty() ? exact : found;
}

std::string sidecar_path(const std::string &csv) {
  if (csv.size() > 4 && names_equal(std::string_view(csv).substr(csv.size() - 4), ".csv"))
    return csv.substr(0, csv.size() - 4) + ".meta.json";
  return csv + ".meta.json";
}

// Cuts a text to at most n bytes without splitting a multi-byte character.
std::string_view cut_utf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

int compare_padded(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = i < a.size() ? (unsigned char)a[i] : ' ';
    unsigned char cb = i < b.size() ? (unsigned char)b[i] : ' ';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

Reader *new_reader(std::string_view name) {
  auto r = std::make_unique<Reader>();
  r->owner = current_task();
  r->name = std::string(name);
  Reader *raw = r.get();
  Registry::instance().add(&raw->head, std::move(r));
  return raw;
}

// The errors of the opening scan, apart from its loop: they name the
// file's line of the record at `at`.
[[gnu::cold]] [[gnu::noinline]] bool not_a_number(const Reader &r, int64_t at, const std::string &name,
                                                  std::string_view value) {
  std::string shown = visible_text(value);
  message(kDataGroup, 5, r.path.c_str(), line_number_at(r.path, at), name.c_str(), (int32_t)shown.size(),
          shown.data());
  return false;
}
// A number too large for a double is an error, not a text.
[[gnu::cold]] [[gnu::noinline]] bool beyond_range(const Reader &r, int64_t at, const std::string &name,
                                                  std::string_view value) {
  std::string shown = visible_text(trim(value));
  message(kDataGroup, 41, r.path.c_str(), line_number_at(r.path, at), name.c_str(), (int32_t)shown.size(),
          shown.data());
  return false;
}
[[gnu::cold]] [[gnu::noinline]] bool ragged_row(const Reader &r, int64_t at, size_t fields, size_t names) {
  message(kDataGroup, 4, r.path.c_str(), line_number_at(r.path, at), (int32_t)fields, (int32_t)names);
  return false;
}
[[gnu::cold]] [[gnu::noinline]] bool unreadable_row(const Reader &r, int64_t at, const std::string &why) {
  message(kDataGroup, 6, r.path.c_str(), line_number_at(r.path, at), why.c_str());
  return false;
}

// Reads the whole file once: header, types, lengths, observation count;
// every error is written to the log.
bool scan(Reader &r, const DataSetOptions &opt) {
  Sidecar sidecar;
  std::string kind_why;
  switch (path_kind(r.meta_path, &kind_why)) {
    case PathKind::Missing: break;
    case PathKind::Regular:
      if (!sidecar.read(r.meta_path)) return false;
      r.label = sidecar.label;
      break;
    case PathKind::Other:
      message(kDataGroup, 7, r.meta_path.c_str(), catalogue_text(42, 100, r.meta_path.c_str()).c_str());
      return false;
    case PathKind::Error:
      message(kDataGroup, 7, r.meta_path.c_str(), kind_why.c_str());
      return false;
  }

  CsvCursor c;
  std::string why;
  if (!c.open(r.path, why, buffer_bytes())) {
    message(kDataGroup, 2, r.path.c_str(), why.c_str());
    return false;
  }
  CsvCursor::Status st = c.next();
  if (st == CsvCursor::Status::Error) {
    message(kDataGroup, 6, r.path.c_str(), (int64_t)1, c.error().c_str());
    return false;
  }
  if (st == CsvCursor::Status::End || (c.field_count() == 1 && c.field(0).empty())) {
    message(kDataGroup, 3, r.path.c_str());
    return false;
  }
  const size_t nf = c.field_count();
  r.nfields = (int32_t)nf;
  NameRule rule = current_name_rule();
  // The header's names as written, and the valid, unique names made of
  // them: a header may have a million names, so each takes a few bytes
  // beside its text (the names as written are looked up only for KEEP= and
  // DROP=).
  NameTable raw(false), names;
  raw.reserve(nf, c.record_bytes());
  names.reserve(nf, c.record_bytes());
  for (size_t f = 0; f < nf; ++f) raw.add(trim(c.field(f)));
  // A sidecar written with its data describes that data only: one beside a
  // CSV that is no longer the one it was written with is not used.
  auto distrust = [&](const std::string &why) {
    message(kDataGroup, 44, r.meta_path.c_str(), r.name.c_str(), why.c_str());
    sidecar.clear();
    r.label.clear();
  };
  if (sidecar.signed_csv) {
    struct stat st {};
    const int64_t bytes = ::stat(r.path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
    const size_t listed = sidecar.listed_count();
    bool names_match = listed == 0 ? sidecar.size() == nf : listed == nf;
    for (size_t f = 0; names_match && f < listed; ++f) names_match = names_equal(sidecar.listed(f), raw.name(f));
    if (bytes != sidecar.bytes)
      distrust(catalogue_text(kDataGroup, 46, bytes, sidecar.bytes));
    else if (!names_match)
      distrust(catalogue_text(kDataGroup, 47));
  }
  // Valid, unique names (looked up without regard to case, so that a
  // header of many thousand names is checked in linear time).
  // Per name that clashed, the number its next clash tries first (every
  // smaller one is taken already).
  std::unordered_map<std::string, int> next_number;
  for (size_t f = 0; f < nf; ++f) {
    std::string n = make_valid_name(raw.name(f), rule);
    if (n.empty()) n = "VAR" + std::to_string(f + 1);
    if (names.find(n) >= 0) {
      const std::string base = n;
      int &k = next_number.try_emplace(upper_name(base), 2).first->second;
      for (;; ++k) {
        std::string suffix = std::to_string(k);
        n = base.substr(0, std::min(base.size(), 32 - suffix.size())) + suffix;
        if (names.find(n) < 0) break;
      }
      ++k;
    }
    names.add(n);
  }
  // Declarations by header name or valid name.
  std::vector<Sidecar::Declared *> d(sidecar.size() ? nf : 0, nullptr);
  auto declared = [&](size_t f) -> Sidecar::Declared * { return d.empty() ? nullptr : d[f]; };
  if (!d.empty()) {
    for (size_t f = 0; f < nf; ++f) {
      Sidecar::Declared *df = sidecar.find(raw.name(f));
      if (!df) df = sidecar.find(names.name(f));
      if (df) {
        d[f] = df;
        df->used = true;
      }
    }
    for (size_t k = 0; k < sidecar.size(); ++k)
      if (!sidecar.at(k).used) {
        message(kDataGroup, 8, r.meta_path.c_str(), std::string(sidecar.name(k)).c_str(), r.name.c_str());
        return false;
      }
    sidecar.drop_names();
  }
  // KEEP= and DROP= decide which fields become variables.
  std::vector<bool> kept(nf, opt.keep.empty());
  // The first field whose valid or header name is the name (the names of
  // the options looked up, rather than the many of the header).
  NameTable option_names;
  for (const std::string &k : opt.keep) option_names.add(k);
  for (const std::string &k : opt.drop) option_names.add(k);
  std::vector<int64_t> first_field(option_names.size(), -1);
  for (size_t f = 0; f < nf && !option_names.empty(); ++f)
    for (const std::string_view n : {raw.name(f), names.name(f)})
      if (const int64_t k = option_names.find(n); k >= 0 && first_field[(size_t)k] < 0)
        first_field[(size_t)k] = (int64_t)f;
  auto field_of = [&](const std::string &n) -> int64_t { return first_field[(size_t)option_names.find(n)]; };
  for (const std::string &k : opt.keep) {
    int64_t f = field_of(k);
    if (f < 0) {
      message(kDataGroup, 18, "KEEP=", k.c_str(), r.name.c_str());
      return false;
    }
    kept[(size_t)f] = true;
  }
  for (const std::string &k : opt.drop) {
    int64_t f = field_of(k);
    if (f < 0) {
      message(kDataGroup, 18, "DROP=", k.c_str(), r.name.c_str());
      return false;
    }
    kept[(size_t)f] = false;
  }
  // Every name that is not the header's own (but for its case) is noted:
  // "sch.wide" read as sch_wide, a name cut to 32 bytes, a clash; of the
  // variables that KEEP= and DROP= leave.
  std::vector<size_t> renamed;
  for (size_t f = 0; f < nf; ++f)
    if (kept[f] && !names_equal(names.name(f), raw.name(f))) renamed.push_back(f);
  // Each once per data set and program: a step that reads the data set
  // again would only repeat it.
  std::erase_if(renamed, [&](size_t f) {
    return !Runtime::instance().first_in_program("valid name|" + r.path + "|" + std::string(raw.name(f)) + "|" +
                                                 std::string(names.name(f)));
  });
  if (renamed.size() == 1) {
    std::string as_written = visible_text(c.field(renamed[0]));
    message(kDataGroup, 16, r.name.c_str(), (int32_t)as_written.size(), as_written.data(),
            std::string(names.name(renamed[0])).c_str());
  } else if (!renamed.empty()) {
    std::string list;
    for (size_t f : renamed)
      list += (list.empty() ? "\"" : ", \"") + visible_text(c.field(f)) + "\" as " + std::string(names.name(f));
    message(kDataGroup, 32, r.name.c_str(), (int32_t)list.size(), list.data());
  }
  if (opt.firstobs < 1) {
    message(kDataGroup, 25, "FIRSTOBS=", "it must be 1 or more");
    return false;
  }
  // Declared types and formats are checked before the rows are read.
  for (size_t f = 0; f < nf; ++f) {
    const Sidecar::Declared *df = declared(f);
    if (!kept[f] || !df || df->format == Sidecar::kNone) continue;
    bool numeric = df->has_type ? df->numeric : true;
    // The width of a character format may depend on the length: checked after the scan.
    if (df->has_type && !df->numeric) continue;
    FormatSpec checked;
    const std::string text(sidecar.format_of(*df));
    if (!parse_format(text, numeric, 1, checked, why) && df->has_type) {
      message(kDataGroup, 10, r.meta_path.c_str(), std::string(raw.name(f)).c_str(), text.c_str(), why.c_str());
      return false;
    }
  }

  // The names as written are asked for again only by RENAME=.
  if (opt.rename.empty()) raw.clear();

  // The rows.
  RowScanSpec spec;
  spec.path = r.path;
  spec.buffer_bytes = buffer_bytes();
  spec.nfields = nf;
  for (size_t f = 0; f < nf; ++f)
    if (kept[f]) spec.active.push_back((int32_t)f);
  spec.declared.assign(spec.active.size(), -1);
  for (size_t k = 0; k < spec.active.size(); ++k)
    if (const Sidecar::Declared *df = declared((size_t)spec.active[k]); df && df->has_type)
      spec.declared[k] = df->numeric ? 1 : 0;
  spec.firstobs = opt.firstobs;
  spec.obs = opt.obs;
  spec.threads = thread_count();
  spec.chunk_rows = chunk_shape().chunk_rows;
  RowScanResult rows;
  const int64_t body = c.tell();
  auto scan_body = [&]() {
    if (scan_rows(c, spec, rows)) return true;
    const RowProblem &p = rows.problem;
    switch (p.kind) {
      case RowProblem::Ragged: return ragged_row(r, p.at, p.fields, nf);
      case RowProblem::NotANumber: return not_a_number(r, p.at, std::string(names.name(p.field)), p.text);
      case RowProblem::BeyondRange: return beyond_range(r, p.at, std::string(names.name(p.field)), p.text);
      default: return unreadable_row(r, p.at, p.text);
    }
  };
  if (!scan_body()) return false;
  if (sidecar.signed_csv && opt.obs < 0 && rows.rows_seen != sidecar.rows) {
    // The same bytes and names but other rows: the rows are read again
    // without the sidecar's declarations.
    std::fill(d.begin(), d.end(), nullptr);
    distrust(catalogue_text(kDataGroup, 48, rows.rows_seen, sidecar.rows));
    std::fill(spec.declared.begin(), spec.declared.end(), (int8_t)-1);
    rows = RowScanResult{};
    if (!c.seek(body)) return unreadable_row(r, body, c.error());
    if (!scan_body()) return false;
  }
  const std::vector<int32_t> &active = spec.active;
  r.data_offset = rows.data_offset;
  r.first_row = opt.firstobs;
  r.last_row = opt.obs;
  r.rows_seen = rows.rows_seen;
  r.nobs = rows.obs;
  r.chunk_rows = spec.chunk_rows;
  r.chunk_offsets = std::move(rows.chunk_offsets);

  // Variables of the kept fields, renamed.
  r.columns.reserve(active.size());
  std::string_view last_label;
  uint32_t last_label_at = UINT32_MAX;
  for (int32_t f : active) {
    Column col;
    col.field = f;
    if (const Sidecar::Declared *df = declared((size_t)f)) {
      const std::string_view label = sidecar.label_of(*df);
      if (!label.empty() && (last_label_at == UINT32_MAX || label != last_label)) {
        std::string text(label);
        text.push_back('\0');
        last_label_at = r.labels.add(text);
        last_label = label;
      }
      if (!label.empty()) col.label = last_label_at;
    }
    r.columns.push_back(col);
  }
  std::unordered_map<size_t, std::string> renamed_to;  // by column
  auto name_of = [&](size_t i) -> std::string_view {
    auto it = renamed_to.find(i);
    return it != renamed_to.end() ? std::string_view(it->second) : names.name((size_t)r.columns[i].field);
  };
  for (const auto &rn : opt.rename) {
    size_t i = 0;
    while (i < r.columns.size() && !names_equal(name_of(i), rn.first) &&
           !names_equal(raw.name((size_t)r.columns[i].field), rn.first))
      ++i;
    if (i == r.columns.size()) {
      message(kDataGroup, 18, "RENAME=", rn.first.c_str(), r.name.c_str());
      return false;
    }
    std::string nn = make_valid_name(rn.second, rule);
    if (nn.empty()) {
      message(kDataGroup, 25, "RENAME=", ("\"" + rn.second + "\" is not a valid variable name").c_str());
      return false;
    }
    renamed_to[i] = nn;
  }
  r.names.reserve(r.columns.size());
  for (size_t i = 0; i < r.columns.size(); ++i) r.names.add(name_of(i));
  for (size_t i = 0; i < r.columns.size(); ++i)
    if (r.variable_number(r.var_name((int32_t)i + 1)) != (int32_t)i + 1) {
      message(kDataGroup, 19, r.name.c_str(), std::string(r.var_name((int32_t)i + 1)).c_str());
      return false;
    }

  // The columns are the active fields in order.
  for (size_t i = 0; i < r.columns.size(); ++i) {
    Column &col = r.columns[i];
    const std::string_view col_name = r.var_name((int32_t)i + 1);
    size_t f = (size_t)col.field;
    const Sidecar::Declared *df = declared(f);
    const FieldTally &tally = rows.fields[i];
    bool numeric = df && df->has_type ? df->numeric : tally.numeric_ok();
    int32_t length = 8;
    // Inference must not change an analysis without a word: a column of
    // numbers made character by one of its values is named with that value.
    if (!numeric && !(df && df->has_type) && tally.had_number()) {
      const int64_t at = rows.text_at(i);
      const std::string shown = visible_text(trim(field_text_at(r.path, at, f)));
      message(kDataGroup, 40, r.path.c_str(), line_number_at(r.path, at), std::string(col_name).c_str(),
              (int32_t)shown.size(), shown.data());
    }
    // A number too large for a double is an error, not a text.
    if (const int64_t at = numeric ? rows.overflow_at(i) : -1; at >= 0)
      return beyond_range(r, at, std::string(col_name), field_text_at(r.path, at, f));
    if (!numeric) {
      size_t natural = std::max<size_t>(tally.maxlen, 1);
      bool cut = false;
      if (df && df->length > 0) {
        length = df->length;
        cut = natural > (size_t)length;
      } else {
        length = (int32_t)std::min<size_t>(natural, (size_t)kMaxCharWidth);
        cut = natural > (size_t)kMaxCharWidth;
      }
      if (cut) message(kDataGroup, 12, std::string(col_name).c_str(), length, r.name.c_str());
    }
    if (df && df->format != Sidecar::kNone) {
      const std::string text(sidecar.format_of(*df));
      if (!parse_format(text, numeric, length, col.format, why)) {
        message(kDataGroup, 10, r.meta_path.c_str(), std::string(col_name).c_str(), text.c_str(), why.c_str());
        return false;
      }
      col.format_attached = true;
    } else if (numeric) {
      // Wide enough that distinct numbers (codes of 13 or more digits)
      // keep distinct texts, and so distinct levels.
      col.format = FormatSpec{FormatSpec::Best, std::clamp<int32_t>(tally.exact_width, 12, kMaxNumericWidth), 0};
    } else {
      col.format = FormatSpec{FormatSpec::Char, length, 0};
    }
    col.numeric = numeric;
    col.length = length;
  }
  r.prepare_descriptors();
  r.num_cache.assign(r.columns.size() + 1, 0.0);
  r.num_gen.assign(r.columns.size() + 1, 0);
  return true;
}

// The reference of a name: NAME in the library, or a quoted path.
bool resolve(std::string_view name, bool quoted, std::string &path) {
  std::string n(trim(name));
  if (quoted) {
    if (n.empty()) return false;
    path = n;
    return true;
  }
  if (!valid_member_name(n)) return false;
  path = member_path(data_dir(), n);
  return true;
}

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

HostDataSet *open_input(std::string_view name, bool quoted, const DataSetOptions &options) {
  std::string path;
  std::string shown(trim(name));
  if (!resolve(name, quoted, path)) {
    message(kDataGroup, 15, shown.c_str());
    return nullptr;
  }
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
  if (!scan(*r, options)) {
    Registry::instance().release(&r->head);
    return nullptr;
  }
  note_program_file(r->path);
  if (path_kind(r->meta_path) == PathKind::Regular) note_program_file(r->meta_path);
  return &r->head;
}

HostDataSet *open_output(std::string_view name, bool quoted) {
  std::string path;
  std::string shown(trim(name));
  if (!resolve(name, quoted, path)) {
    message(kDataGroup, 15, shown.c_str());
    return nullptr;
  }
  if (!quoted) {
    // A new member is written under the name as given.
    std::string exact = join_path(data_dir(), shown + ".csv");
    if (!file_exists(path)) path = exact;
  }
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
  Reader *r = new_reader(shown);
  r->output = true;
  r->path = path;
  r->meta_path = meta;
  return &r->head;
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

// ---------------------------------------------------------------------------
// Variable lists

bool parse_var_list(std::string_view text, std::vector<VarListItem> &items, std::string &why) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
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
    if (!joined.empty() && (t[0] == '-' || joined.back().back() == '-')) joined.back() += t;
    else joined.push_back(t);
  }
  for (const std::string &t : joined) {
    VarListItem it;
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
      if (it.first.empty() || it.first.find_first_of(":-") != std::string::npos) {
        why = "\"" + t + "\" is not a name prefix";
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
    if (it.kind != VarListItem::Name && it.kind != VarListItem::Prefix && it.kind != VarListItem::All &&
        it.kind != VarListItem::AllNumeric && it.kind != VarListItem::AllCharacter &&
        (it.first.empty() || it.last.empty() || it.first.find('-') != std::string::npos ||
         it.last.find('-') != std::string::npos)) {
      why = "\"" + t + "\" is not a variable range";
      return false;
    }
    items.push_back(std::move(it));
  }
  return true;
}

namespace {

std::string item_text(const VarListItem &it) {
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
  if (k == s.size() || k == 0 || s.size() - k > 9) return false;
  prefix = std::string(s.substr(0, k));
  digits = s.size() - k;
  return parse_int(s.substr(k), n);
}

}  // namespace

bool expand_var_list(const HostDataSet *data, std::span<const VarListItem> items, std::vector<int32_t> &numbers) {
  Reader *r = Reader::from(data);
  if (!r) return false;
  auto fail = [&](const VarListItem &it, const std::string &why) {
    message(kDataGroup, 17, item_text(it).c_str(), r->name.c_str(), why.c_str());
    return false;
  };
  auto need = [&](const VarListItem &it, const std::string &n, int32_t &num) {
    num = find_variable(data, n);
    if (num == 0) return fail(it, "the variable " + n + " does not exist");
    return true;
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
        int64_t step = a <= b ? 1 : -1;
        for (int64_t k = a;; k += step) {
          std::string n = p1 + std::to_string(k);
          int32_t num = find_variable(data, n);
          if (num == 0) {
            // Also accept the members written with the first name's leading zeros.
            std::string z = std::to_string(k);
            if (z.size() < d1) z.insert(0, d1 - z.size(), '0');
            num = find_variable(data, p1 + z);
          }
          if (num == 0) return fail(it, "the variable " + n + " does not exist");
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
        if (a > b) return fail(it, it.first + " comes after " + it.last + " in the data set");
        size_t before = numbers.size();
        for (int32_t k = a; k <= b; ++k) {
          bool num = r->is_numeric(k);
          if (it.kind == VarListItem::NameRange || (it.kind == VarListItem::NumericRange && num) ||
              (it.kind == VarListItem::CharacterRange && !num))
            numbers.push_back(k);
        }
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
        if (numbers.size() == before) return fail(it, "no variable name starts with " + it.first);
        break;
      }
      case VarListItem::All:
      case VarListItem::AllNumeric:
      case VarListItem::AllCharacter: {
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

// ---------------------------------------------------------------------------
// BY variables

bool set_by(HostDataSet *data, std::span<const int32_t> numbers, std::span<const bool> descending, bool notsorted) {
  Reader *r = Reader::from(data);
  if (!r || r->output) return false;
  for (int32_t n : numbers)
    if (!r->valid_var(n)) return false;
  r->by_vars.assign(numbers.begin(), numbers.end());
  r->by_desc.assign(numbers.size(), false);
  for (size_t i = 0; i < descending.size() && i < numbers.size(); ++i) r->by_desc[i] = descending[i];
  r->by_notsorted = notsorted;
  r->by_checked = false;
  r->by_bad = false;
  r->indexed = false;
  r->group_index.clear();
  r->phase = Reader::Phase::NotStarted;
  r->set_current_row(false);
  return true;
}

void format_value(const VarDescriptor &var, double value, char *out, int32_t width) {
  FormatSpec f = descriptor_format(var);
  if (width <= 0) return;
  if (width > f.width) {
    std::memset(out, ' ', (size_t)(width - f.width));
    format_number(f, value, out + (width - f.width), f.width);
  } else {
    format_number(f, value, out, width);
  }
}

void format_value(const VarDescriptor &var, std::string_view value, char *out, int32_t width) {
  FormatSpec f = descriptor_format(var);
  if (width <= 0) return;
  format_chars(f, cut_utf8(value, (size_t)std::min(f.width, width)), out, width);
}

// ---------------------------------------------------------------------------
// The reader

Reader::Reader() {
  head.host_private = this;
  head.ops = reader_ops();
}

namespace {
// The reader whose BY group is in hand (see current_by_group).
std::mutex by_group_mu;
Reader *by_group_reader = nullptr;
}  // namespace

void note_next_by_group(Reader *reader, int32_t result) {
  {
    std::lock_guard<std::mutex> g(by_group_mu);
    if (result > 0 && reader && !reader->by_vars.empty()) by_group_reader = reader;
    else if (by_group_reader == reader) by_group_reader = nullptr;
    else return;
  }
  // Messages issued from now on name the group.
  std::string text;
  std::vector<ByGroupValue> by;
  if (current_by_group(by))
    for (const ByGroupValue &b : by) text += (text.empty() ? "" : " ") + b.name + "=" + b.formatted;
  Runtime::instance().task().by_group = std::move(text);
}

bool current_by_group(std::vector<ByGroupValue> &out) {
  out.clear();
  std::lock_guard<std::mutex> g(by_group_mu);
  Reader *r = by_group_reader;
  if (!r || r->magic != Reader::kMagic || r->by_vars.empty()) return false;
  for (size_t i = 0; i < r->by_vars.size() && i < r->group_key.size(); ++i) {
    int32_t v = r->by_vars[i];
    if (!r->valid_var(v)) continue;
    const VarDescriptor &d = r->desc(v);
    const KeyValue &k = r->group_key[i];
    ByGroupValue bv;
    bv.name = std::string(r->var_name(v));
    bv.label = std::string(r->var_label(v));
    bv.numeric = r->is_numeric(v);
    int32_t width = std::max<int32_t>(d.formatted_width, 1);
    std::string buf((size_t)width, ' ');
    if (bv.numeric) {
      bv.number = k.number;
      format_value(d, k.number, buf.data(), width);
    } else {
      bv.text = k.text;
      format_value(d, std::string_view(k.text), buf.data(), width);
    }
    size_t a = buf.find_first_not_of(' ');
    size_t b = buf.find_last_not_of(' ');
    bv.formatted = a == std::string::npos ? std::string() : buf.substr(a, b - a + 1);
    out.push_back(std::move(bv));
  }
  return !out.empty();
}

Reader::~Reader() {
  {
    std::lock_guard<std::mutex> g(by_group_mu);
    if (by_group_reader == this) {
      by_group_reader = nullptr;
      Runtime::instance().task().by_group.clear();
    }
  }
  magic = 0;
}

void Reader::end_of_step(bool) {
  cursor.close();
  kept_columns.reset();
}

void Reader::explain_emptiness() {
  if (emptiness_explained || output) return;
  emptiness_explained = true;
  int32_t number = 0;
  std::string text;
  if (nvars() == 0) {
    number = 31;
    text = catalogue_text(kDataGroup, 31, name.c_str());
  } else if (last_row >= 0 && last_row < first_row) {
    number = 30;
    text = catalogue_text(kDataGroup, 30, name.c_str(), last_row, first_row);
  } else if (first_row > 1 && rows_seen < first_row) {
    number = 29;
    text = catalogue_text(kDataGroup, 29, name.c_str(), first_row, rows_seen);
  } else if (nobs == 0) {
    number = 28;
    text = catalogue_text(kDataGroup, 28, name.c_str());
  }
  // The procedure's own words for an empty input, "no variables or
  // observations that can be used", give way to the reason.
  if (number) Runtime::instance().explain(kDataGroup, number, std::move(text), {{625, 12}});
}

void Reader::set_current_row(bool on) {
  head.current_row = on ? static_cast<void *>(&current_obs) : nullptr;
  if (!on) current_obs = -1;
}

bool Reader::read_failure(const std::string &why, int64_t offset) {
  if (!read_error_reported) {
    read_error_reported = true;
    if (offset < 0) offset = cursor.is_open() ? cursor.record_offset() : data_offset;
    message(kDataGroup, 6, path.c_str(), line_number_at(path, offset), why.c_str());
    data_fault_explained(kStatusReadFailed);
  }
  head.last_status = kStatusReadFailed;
  set_current_row(false);
  return false;
}

void Reader::record_key(const CsvCursor &c, std::vector<KeyValue> &key) const {
  key.resize(by_vars.size());
  for (size_t i = 0; i < by_vars.size(); ++i) {
    int32_t v = by_vars[i];
    const Column &col = columns[(size_t)v - 1];
    std::string_view s = c.field((size_t)col.field);
    if (is_numeric(v)) {
      double x;
      if (parse_padded(s, x) == FieldValue::Invalid) x = missing_value();
      key[i].number = x;
    } else {
      std::string_view t = cut_utf8(trim_right(s), (size_t)var_length(v));
      key[i].text.assign(t.data(), t.size());
    }
  }
}

int Reader::compare_keys(const std::vector<KeyValue> &a, const std::vector<KeyValue> &b, size_t *which) const {
  for (size_t i = 0; i < by_vars.size() && i < a.size() && i < b.size(); ++i) {
    int c = is_numeric(by_vars[i]) ? compare_numeric(a[i].number, b[i].number) : compare_padded(a[i].text, b[i].text);
    if (c != 0) {
      if (which) *which = i;
      return by_desc[i] ? -c : c;
    }
  }
  return 0;
}

std::string Reader::key_text(const KeyValue &v, int32_t var) const {
  if (!is_numeric(var)) return v.text;
  if (is_missing(v.number)) return round_trip_text(v.number);
  return best_text(v.number, 32);
}

std::string Reader::serialize_key(const std::vector<KeyValue> &key) const {
  std::string s;
  for (size_t i = 0; i < by_vars.size() && i < key.size(); ++i) {
    if (is_numeric(by_vars[i])) {
      double x = key[i].number;
      uint64_t bits;
      if (is_missing(x)) bits = HOST_MISSING_BITS(missing_code(x));
      else {
        if (x == 0) x = 0.0;  // -0 is 0
        std::memcpy(&bits, &x, 8);
      }
      s.append(reinterpret_cast<const char *>(&bits), 8);
    } else {
      std::string_view t = trim_right(key[i].text);
      s.append(t.data(), t.size());
      s.push_back('\0');
    }
  }
  return s;
}

namespace {

bool open_cursor(Reader &r, CsvCursor &c) {
  std::string why;
  c.set_field_limit(r.field_limit());
  if (!c.open(r.path, why, buffer_bytes())) return r.read_failure(why);
  if (!c.seek(r.data_offset)) return r.read_failure(c.error());
  return true;
}

}  // namespace

// One scan of the BY variables of the whole file: the order check, and
// (with `index`) the group index.
static bool scan_groups(Reader &r, bool index) {
  CsvCursor c;
  if (!open_cursor(r, c)) return false;
  bool ok = true;
  std::vector<KeyValue> prev, cur;
  bool have_prev = false;
  int64_t obs = 0;
  while (obs < r.nobs) {
    int64_t at = c.tell();
    CsvCursor::Status st = c.next();
    if (st != CsvCursor::Status::Record ||
        (c.field_count() != (size_t)r.nfields && !(r.nfields == 1 && c.record_blank()))) {
      std::string why = st == CsvCursor::Status::Error ? c.error() : "the file changed since it was opened";
      r.next_obs = obs;
      r.read_failure(why, at);
      return false;
    }
    r.record_key(c, cur);
    size_t which = 0;
    int cmp = have_prev ? r.compare_keys(prev, cur, &which) : 1;
    if (!have_prev || cmp != 0) {
      if (have_prev && cmp > 0 && !r.by_notsorted) {
        int32_t v = r.by_vars[which];
        const std::string vn(r.var_name(v));
        message(kDataGroup, 14, r.name.c_str(), r.by_desc[which] ? "descending" : "ascending", vn.c_str(),
                line_number_at(r.path, at), r.key_text(cur[which], v).c_str(), r.key_text(prev[which], v).c_str());
        data_fault_explained(kStatusUnsorted);
        r.by_bad = true;
        ok = false;
        break;
      }
      if (index) r.group_index.emplace(r.serialize_key(cur), Reader::GroupEntry{at, obs});
      prev.swap(cur);
      have_prev = true;
    }
    ++obs;
  }
  if (ok) {
    r.by_checked = true;
    if (index) r.indexed = true;
  }
  return ok;
}

bool Reader::check_order() { return scan_groups(*this, false); }
bool Reader::build_index() { return scan_groups(*this, true); }

Reader::Step Reader::advance() {
  if (output) return Step::Error;
  if (phase == Phase::NotStarted) {
    int32_t g = next_group();
    if (g < 0) return Step::Error;
    if (g == 0) return Step::End;
  }
  if (phase != Phase::InGroup) return Step::End;
  if (next_obs >= nobs) {
    phase = Phase::GroupEnded;
    return Step::End;
  }
  CsvCursor::Status st = cursor.next();
  if (st != CsvCursor::Status::Record) {
    read_failure(st == CsvCursor::Status::Error ? cursor.error() : "the file is shorter than when it was opened");
    return Step::Error;
  }
  if (cursor.field_count() != (size_t)nfields && !(nfields == 1 && cursor.record_blank())) {
    read_failure(catalogue_text(212, 33, (int64_t)cursor.field_count(), (int64_t)nfields));
    return Step::Error;
  }
  ++row_gen;
  if (row_gen == 0) {
    std::fill(num_gen.begin(), num_gen.end(), 0);
    row_gen = 1;
  }
  if (!by_vars.empty()) {
    static thread_local std::vector<KeyValue> key;
    record_key(cursor, key);
    if (compare_keys(key, group_key, nullptr) != 0) {
      cursor.seek(cursor.record_offset());
      phase = Phase::GroupEnded;
      return Step::End;
    }
  }
  current_obs = next_obs++;
  return Step::Row;
}

int32_t Reader::next_group() {
  if (output) return kStatusBadRequest;
  if (!cursor_ok) {
    if (!open_cursor(*this, cursor)) return kStatusReadFailed;
    cursor_ok = true;
  }
  if (!by_vars.empty() && !by_notsorted && !by_checked && !by_bad) check_order();
  if (by_bad) {
    head.last_status = kStatusUnsorted;
    set_current_row(false);
    return kStatusUnsorted;
  }
  set_current_row(false);
  Phase was = phase;
  if (was == Phase::AtEnd) return 0;
  if (was == Phase::NotStarted) {
    if (!cursor.seek(data_offset)) {
      read_failure(cursor.error());
      return kStatusReadFailed;
    }
    next_obs = 0;
    have_prev_key = false;
  } else if (was == Phase::InGroup) {
    if (by_vars.empty()) {
      phase = Phase::AtEnd;
      return 0;
    }
    Step s;
    while ((s = advance()) == Step::Row) {
    }
    if (s == Step::Error) return kStatusReadFailed;
  }
  set_current_row(false);
  if (by_vars.empty()) {
    if (was != Phase::NotStarted || nobs == 0) {
      phase = Phase::AtEnd;
      return 0;
    }
    phase = Phase::InGroup;
    group_offset = data_offset;
    group_obs = 0;
    return 1;
  }
  if (next_obs >= nobs) {
    phase = Phase::AtEnd;
    return 0;
  }
  int64_t at = cursor.tell();
  CsvCursor::Status st = cursor.next();
  if (st != CsvCursor::Status::Record) {
    read_failure(st == CsvCursor::Status::Error ? cursor.error() : "the file is shorter than when it was opened");
    return kStatusReadFailed;
  }
  record_key(cursor, group_key);
  cursor.seek(at);
  size_t which = 0;
  if (have_prev_key && !by_notsorted && compare_keys(prev_key, group_key, &which) > 0) {
    // The file changed after the order check.
    read_failure("the rows are no longer in BY-group order");
    return kStatusUnsorted;
  }
  prev_key = group_key;
  have_prev_key = true;
  group_offset = at;
  group_obs = next_obs;
  phase = Phase::InGroup;
  return 1;
}

int32_t Reader::reposition(int32_t code) {
  if (output) return kStatusBadRequest;
  switch (code) {
    case REPOS_GROUP_START:
    case REPOS_GROUP_RESTART: {
      if (phase == Phase::NotStarted) {
        int32_t g = next_group();
        head.last_status = g > 0 ? 0 : g == 0 ? kStatusNoGroup : g;
        return head.last_status;
      }
      if (phase == Phase::AtEnd) {
        head.last_status = kStatusNoGroup;
        return kStatusNoGroup;
      }
      set_current_row(false);
      if (!cursor.seek(group_offset)) {
        read_failure(cursor.error());
        return kStatusReadFailed;
      }
      next_obs = group_obs;
      phase = Phase::InGroup;
      head.last_status = 0;
      return 0;
    }
    case REPOS_FIRST_GROUP:
    case REPOS_FIRST_GROUP_RESTART:
      set_current_row(false);
      phase = Phase::NotStarted;
      have_prev_key = false;
      head.last_status = 0;
      return 0;
  }
  return kStatusBadRequest;
}

int32_t Reader::match_group(Reader &main) {
  if (output || main.output) return kStatusBadRequest;
  set_current_row(false);
  if (main.by_vars.empty() || by_vars.empty()) {
    phase = Phase::NotStarted;
    int32_t g = next_group();
    return g > 0 ? 0 : g == 0 ? kStatusNoGroup : g;
  }
  if (main.phase != Phase::InGroup && main.phase != Phase::GroupEnded) return kStatusNoGroup;
  if (!indexed && !build_index()) return by_bad ? kStatusUnsorted : kStatusReadFailed;
  if (!cursor_ok) {
    if (!open_cursor(*this, cursor)) return kStatusReadFailed;
    cursor_ok = true;
  }
  std::vector<KeyValue> key(by_vars.size());
  for (size_t i = 0; i < by_vars.size() && i < main.group_key.size(); ++i) {
    key[i] = main.group_key[i];
    // In this data set's own form: trailing blanks gone, cut to its length.
    if (!is_numeric(by_vars[i]))
      key[i].text = std::string(cut_utf8(trim_right(key[i].text), (size_t)var_length(by_vars[i])));
  }
  auto it = group_index.find(serialize_key(key));
  if (it == group_index.end()) {
    phase = Phase::AtEnd;
    return kStatusNoGroup;
  }
  if (!cursor.seek(it->second.offset)) {
    read_failure(cursor.error());
    return kStatusReadFailed;
  }
  next_obs = it->second.obs;
  group_offset = it->second.offset;
  group_obs = it->second.obs;
  group_key = std::move(key);
  have_prev_key = false;
  phase = Phase::InGroup;
  return 0;
}

bool Reader::number(int32_t var, double &out) {
  if (num_gen[(size_t)var] == row_gen) {
    out = num_cache[(size_t)var];
    return true;
  }
  std::string_view s = cursor.field((size_t)columns[(size_t)var - 1].field);
  if (parse_padded(s, out) == FieldValue::Invalid) out = missing_value();
  num_cache[(size_t)var] = out;
  num_gen[(size_t)var] = row_gen;
  return true;
}

std::string_view Reader::chars(int32_t var) {
  std::string_view s = trim_right(cursor.field((size_t)columns[(size_t)var - 1].field));
  return cut_utf8(s, (size_t)var_length(var));
}

void Reader::formatted(int32_t var, char *out, int32_t width) {
  const VarDescriptor &d = desc(var);
  if (d.var_type == VAR_TYPE_NUMERIC) {
    double v;
    number(var, v);
    format_value(d, v, out, width);
  } else {
    format_value(d, chars(var), out, width);
  }
}

// ---------------------------------------------------------------------------
// Block reading

ColumnBlock::ColumnBlock(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
                         int32_t block_rows)
    : data_(data), num_vars_(std::move(numeric_vars)), char_vars_(std::move(char_vars)),
      capacity_(std::max(block_rows, 1)) {
  Reader *r = Reader::from(data);
  if (!r || r->output) {
    ok_ = false;
    return;
  }
  for (int32_t v : num_vars_)
    if (!r->valid_var(v) || !r->is_numeric(v)) ok_ = false;
  for (int32_t v : char_vars_)
    if (!r->valid_var(v) || r->is_numeric(v)) ok_ = false;
  if (!ok_) {
    message(kDataGroup, 26, r->name.c_str());
    return;
  }
  for (int32_t v : num_vars_) num_fields_.push_back(r->columns[(size_t)v - 1].field);
  for (int32_t v : char_vars_) char_fields_.push_back(r->columns[(size_t)v - 1].field);
  last_.assign(num_vars_.size(), LastText{});
  for (int32_t v : char_vars_) char_length_.push_back(r->var_length(v));
  chars_.resize(char_vars_.size());
}

void ColumnBlock::hold(int64_t rows) {
  const int32_t want = (int32_t)std::clamp<int64_t>(rows, 1, capacity_);
  if (want <= stride_) return;
  auto numbers = std::make_unique_for_overwrite<double[]>(num_vars_.size() * (size_t)want);
  for (size_t k = 0; k < num_vars_.size() && rows_ > 0; ++k)
    std::memcpy(numbers.get() + k * (size_t)want, numeric_.get() + k * (size_t)stride_, sizeof(double) * (size_t)rows_);
  numeric_ = std::move(numbers);
  for (size_t k = 0; k < chars_.size(); ++k) chars_[k].resize((size_t)char_length_[k] * (size_t)want, ' ');
  stride_ = want;
}

namespace {

// The bytes of a text of at most 16 bytes followed by kFieldReadPad readable
// ones, zero after its end.
[[gnu::always_inline]] inline void short_text_bytes(const char *p, uint32_t n, uint64_t &lo, uint64_t &hi) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  const uint32_t na = n < 8 ? n : 8, nb = n - na;
  lo = na == 8 ? a : a & ((uint64_t(1) << (8 * na)) - 1);
  hi = nb == 8 ? b : b & ((uint64_t(1) << (8 * nb)) - 1);
}

}  // namespace

void ColumnBlock::put_row(const CsvCursor &c) {
  for (size_t k = 0; k < num_fields_.size(); ++k) {
    double &dst = numeric_[k * (size_t)stride_ + (size_t)rows_];
    const std::string_view f = c.field((size_t)num_fields_[k]);
    if (f.size() > 16) {
      if (parse_padded(f, dst) == FieldValue::Invalid) dst = missing_value();
      continue;
    }
    LastText &last = last_[k];
    uint64_t lo, hi;
    short_text_bytes(f.data(), (uint32_t)f.size(), lo, hi);
    if (lo == last.lo && hi == last.hi && (uint32_t)f.size() == last.length) {
      dst = last.value;
      continue;
    }
    if (parse_padded(f, dst) == FieldValue::Invalid) dst = missing_value();
    last = LastText{lo, hi, (uint32_t)f.size(), dst};
  }
  for (size_t k = 0; k < char_fields_.size(); ++k) {
    std::string_view f = cut_utf8(trim_right(c.field((size_t)char_fields_[k])), (size_t)char_length_[k]);
    char *dst = chars_[k].data() + (size_t)rows_ * (size_t)char_length_[k];
    std::memcpy(dst, f.data(), f.size());
    std::memset(dst + f.size(), ' ', (size_t)char_length_[k] - f.size());
  }
}

BlockReader::BlockReader(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
                         int32_t block_rows)
    : ColumnBlock(data, std::move(numeric_vars), std::move(char_vars), block_rows) {}

bool BlockReader::rewind() {
  Reader *r = Reader::from(data_);
  return ok_ && r && r->reposition(REPOS_GROUP_START) == 0;
}

int32_t BlockReader::next() {
  Reader *r = Reader::from(data_);
  rows_ = 0;
  if (!ok_ || !r) return -1;
  r->set_current_row(false);
  while (rows_ < capacity_) {
    Reader::Step s = r->advance();
    if (s == Reader::Step::Error) return -1;
    if (s == Reader::Step::End) break;
    // Room grows with the rows read, up to what the data set has left.
    if (rows_ == stride_)
      hold((int64_t)rows_ + std::min<int64_t>(std::max<int32_t>(stride_, 64), r->nobs - r->current_obs));
    put_row(r->cursor);
    ++rows_;
  }
  r->set_current_row(false);
  return rows_;
}

int64_t ChunkReader::chunk_count(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  if (!r || r->output || !r->by_vars.empty() || r->chunk_rows <= 0) return 0;
  return (int64_t)r->chunk_offsets.size();
}

int64_t ChunkReader::chunk_rows(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  return r ? r->chunk_rows : 0;
}

ChunkReader::ChunkReader(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
                         int32_t block_rows)
    : ColumnBlock(data, std::move(numeric_vars), std::move(char_vars), block_rows) {}

ChunkReader::~ChunkReader() = default;

bool ChunkReader::fail(std::string why, int64_t offset) {
  if (failure_.empty()) {
    failure_ = std::move(why);
    failure_obs_ = next_obs_;
    failure_offset_ = offset;
  }
  rows_ = 0;
  return false;
}

bool ChunkReader::start(int64_t chunk) {
  Reader *r = Reader::from(data_);
  rows_ = 0;
  if (!ok_ || !r) return false;
  if (chunk < 0 || (size_t)chunk >= r->chunk_offsets.size())
    return fail("a chunk outside the rows was asked for", r->data_offset);
  next_obs_ = chunk * r->chunk_rows;
  end_obs_ = std::min(r->nobs, next_obs_ + r->chunk_rows);
  hold(end_obs_ - next_obs_);
  chunk_ = chunk;
  keep_ = nullptr;
  if (KeptColumns *kept = r->kept_columns.get(); kept && kept->ok()) {
    keep_from_.assign(kept->count(), -1);
    bool all = true;
    for (size_t k = 0; k < kept->count() && all; ++k) {
      const auto &vars = kept->numeric(k) ? num_vars_ : char_vars_;
      const auto at = std::find(vars.begin(), vars.end(), kept->var(k));
      all = at != vars.end();
      if (!all) break;
      keep_from_[k] = (int32_t)(at - vars.begin());
      all = kept->numeric(k) || char_length_[(size_t)keep_from_[k]] == kept->text_length(k);
    }
    if (all) keep_ = kept;
  }
  const int64_t at = r->chunk_offsets[(size_t)chunk];
  if (!cursor_) {
    auto c = std::make_unique<CsvCursor>();
    std::string why;
    // Of a record only the fields up to the last one read here are kept.
    int32_t last = 0;
    for (int32_t f : num_fields_) last = std::max(last, f);
    for (int32_t f : char_fields_) last = std::max(last, f);
    c->set_field_limit((size_t)last + 1);
    if (!c->open(r->path, why, std::min(buffer_bytes(), kThreadBuffer))) return fail(why, at);
    cursor_ = std::move(c);
  }
  if (!cursor_->seek(at)) return fail(cursor_->error(), at);
  return true;
}

int32_t ChunkReader::next() {
  Reader *r = Reader::from(data_);
  rows_ = 0;
  if (!ok_ || !r || !cursor_ || !failure_.empty()) return -1;
  while (rows_ < capacity_ && next_obs_ < end_obs_) {
    const int64_t at = cursor_->tell();
    CsvCursor::Status st = cursor_->next();
    if (st != CsvCursor::Status::Record) {
      fail(st == CsvCursor::Status::Error ? cursor_->error() : "the file is shorter than when it was opened", at);
      return -1;
    }
    size_t n = cursor_->field_count();
    if (n != (size_t)r->nfields && !(r->nfields == 1 && cursor_->record_blank())) {
      fail(catalogue_text(212, 33, (int64_t)n, (int64_t)r->nfields), at);
      return -1;
    }
    put_row(*cursor_);
    ++rows_;
    ++next_obs_;
  }
  if (keep_) keep_rows();
  return rows_;
}

void ChunkReader::keep_rows() {
  const int64_t first = next_obs_ - rows_;
  for (size_t k = 0; k < keep_->count(); ++k) {
    const size_t from = (size_t)keep_from_[k];
    if (keep_->numeric(k)) {
      std::memcpy(keep_->numbers(k) + first, column(from), sizeof(double) * (size_t)rows_);
    } else {
      const size_t len = (size_t)keep_->text_length(k);
      std::memcpy(keep_->texts(k) + (size_t)first * len, chars_[from].data(), len * (size_t)rows_);
    }
  }
  // The chunk's rows were all read by this reader since its start.
  if (next_obs_ == end_obs_) keep_->mark_chunk(chunk_);
}

void ChunkReader::report_failure() {
  Reader *r = Reader::from(data_);
  if (!r || failure_.empty()) return;
  r->next_obs = failure_obs_;
  r->read_failure(failure_, failure_offset_);
}

}  // namespace qum::data
