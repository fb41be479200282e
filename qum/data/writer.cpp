#include "qum/data/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "qum/data/install.h"
#include "qum/data/json.h"
#include "qum/data/names.h"
#include "qum/data/reader.h"
#include "qum/data/values.h"
#include "qum/catalogue.h"
#include "qum/files.h"

namespace qum::data {

namespace {

bool needs_quotes(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.front() == '\t') return true;
  for (char c : s)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

void append_text(std::string &out, std::string_view s) {
  if (!needs_quotes(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool write_all(int fd, const char *p, size_t n, std::string &why) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return false;
    }
    p += k;
    n -= (size_t)k;
  }
  return true;
}

// The advisory lock of the writers of a file's folder, held for the
// renames.  A writer holds it for a moment: one that waited a minute gives
// up (held() is false); a folder that cannot be opened or locked (a file
// system without locks) is written without it.
class FolderLock {
 public:
  // `fd`: the folder, opened for reading (the lock takes it over).
  explicit FolderLock(int fd) : fd_(fd) {
    for (int waited = 0;; ++waited) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;  // no locks here
      if (waited == 6000) {
        held_ = false;
        break;
      }
      ::usleep(10000);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = true;
};

// A numeric value as a field: the ordinary missing value empty (as other
// readers take it), a special one with its letter (".A", "._").
void append_number(std::string &out, double x, uint32_t &specials) {
  if (!is_missing(x)) {
    char buf[kRoundTripChars];
    out.append(buf, round_trip_chars(x, buf));
    return;
  }
  const uint8_t code = missing_code(x), letter = (uint8_t)~code;
  if (code == MISSING_CODE_UNDERSCORE) {
    specials |= 1u;
    out += "._";
  } else if (code != MISSING_CODE_STD && letter >= 'A' && letter <= 'Z') {
    specials |= 1u << (1 + (letter - 'A'));
    out += '.';
    out += (char)letter;
  }
}

// The special missing values of a mask, as a JSON array.
std::string specials_json(uint32_t mask) {
  std::string out;
  for (int k = 0; k < 27; ++k)
    if (mask & (1u << k)) out += (out.empty() ? "[\"." : ", \".") + std::string(1, k == 0 ? '_' : (char)('A' + k - 1)) + "\"";
  return out + "]";
}

std::atomic<uint64_t> g_writers{0};
// Rows written by every writer: a writer's last row's number is when it
// completed its data set.
std::atomic<uint64_t> g_written{0};

}  // namespace

WriterObject::WriterObject() : sequence(++g_writers) {
  head.kind = VIEW_KIND_WRITER;
  head.host_private = this;
}

WriterObject::~WriterObject() {
  magic = 0;
  if (fd_ >= 0) ::close(fd_);
  for (std::string *tmp : {&tmp_csv_, &tmp_meta_})
    if (!tmp->empty()) {
      ::unlink(tmp->c_str());
      release_temporary(*tmp);
    }
}

WriterObject *WriterObject::from(const DataSetWriter *w) {
  if (!w || w->kind != VIEW_KIND_WRITER || !w->host_private) return nullptr;
  auto *o = static_cast<WriterObject *>(w->host_private);
  return o->magic == kMagic && &o->head == w ? o : nullptr;
}

void WriterObject::fail(const std::string &why) {
  if (!failed) message(kDataGroup, 21, name.c_str(), why.c_str());
  status_explained(kStatusWriteFailed);
  failed = true;
  raise_step_code(kRcHostError);
}

int32_t WriterObject::add(OutVar v) {
  if (finished) return kStatusNotReady;
  // The first definition of a name stands.
  if (!names_.insert(upper_name(v.name)).second) return 0;
  vars.push_back(std::move(v));
  return 0;
}

int32_t WriterObject::finish() {
  if (finished) return 0;
  if (failed) return kStatusWriteFailed;
  if (vars.empty()) {
    fail("it has no variables");
    return kStatusWriteFailed;
  }
  // Only a regular file (or nothing) is replaced: a folder, FIFO or device
  // named by the data set is refused before anything is written; a link is
  // followed to its file, and one to a descriptor of the run is refused.
  for (auto [given, file] : {std::pair{&path, &csv_file_}, std::pair{&meta_path, &meta_file_}}) {
    const WriteTarget w = write_target(*given);
    if (w.kind != WriteTarget::Replace) {
      fail(w.kind == WriteTarget::Through ? catalogue_text(42, 102, given->c_str()) : w.why);
      return kStatusWriteFailed;
    }
    *file = w.path;
  }
  fd_ = create_temporary(csv_file_, tmp_csv_);
  if (fd_ < 0) {
    fail(std::strerror(errno));
    return kStatusWriteFailed;
  }
  specials_.assign(vars.size(), 0);
  for (size_t i = 0; i < vars.size(); ++i) {
    if (i) buf_.push_back(',');
    append_text(buf_, vars[i].name);
  }
  buf_.push_back('\n');
  finished = true;
  completed = g_written.fetch_add(1, std::memory_order_relaxed) + 1;
  return 0;
}

bool WriterObject::flush() {
  if (buf_.empty() || fd_ < 0) return !failed;
  std::string why;
  if (!write_all(fd_, buf_.data(), buf_.size(), why)) {
    fail(why);
    buf_.clear();
    return false;
  }
  bytes_ += (int64_t)buf_.size();
  buf_.clear();
  return true;
}

int32_t WriterObject::write_row() {
  if (!finished || fd_ < 0) return failed ? kStatusWriteFailed : kStatusNotReady;
  if (failed) return kStatusWriteFailed;
  size_t mark = buf_.size();
  for (size_t i = 0; i < vars.size(); ++i) {
    const OutVar &v = vars[i];
    if (i) buf_.push_back(',');
    if (v.reader) {
      Reader *r = Reader::from(v.reader);
      if (!r || !r->head.current_row) {
        buf_.resize(mark);
        fail("the variable " + v.name + " is copied from a data set that has no current row");
        return kStatusNoRow;
      }
      if (v.numeric) {
        double x;
        r->number(v.var, x);
        append_number(buf_, x, specials_[i]);
      } else {
        append_text(buf_, r->chars_as_read(v.var));
      }
    } else if (v.numeric) {
      double x;
      std::memcpy(&x, v.buffer, 8);
      append_number(buf_, x, specials_[i]);
    } else {
      std::string_view s(v.buffer, (size_t)v.length);
      append_text(buf_, trim_right(s));
    }
  }
  // A row of one empty field is written quoted: a blank line is no row to
  // other readers.
  if (buf_.size() == mark) buf_ += "\"\"";
  buf_.push_back('\n');
  ++rows;
  completed = g_written.fetch_add(1, std::memory_order_relaxed) + 1;
  if (buf_.size() >= (1u << 20) && !flush()) return kStatusWriteFailed;
  return 0;
}

void WriterObject::close_file() {
  if (fd_ < 0) return;
  flush();
  if (!failed && ::fsync(fd_) != 0) fail(std::strerror(errno));
  keep_permissions(fd_, csv_file_);
  ::close(fd_);
  fd_ = -1;
}

bool WriterObject::write_sidecar(const std::string &meta, std::string &why) {
  int mfd = create_temporary(meta_file_, tmp_meta_);
  if (mfd < 0) {
    why = std::strerror(errno);
    return false;
  }
  bool ok = write_all(mfd, meta.data(), meta.size(), why);
  if (ok && ::fsync(mfd) != 0) {
    why = std::strerror(errno);
    ok = false;
  }
  ::close(mfd);
  return ok;
}

// Removes a temporary file of the run (none: empty) and forgets its name.
static void discard_file(std::string &file) {
  if (file.empty()) return;
  ::unlink(file.c_str());
  release_temporary(file);
  file.clear();
}

void WriterObject::remove_temporaries() {
  discard_file(tmp_csv_);
  discard_file(tmp_meta_);
}

bool WriterObject::stage(bool succeeded) {
  close_file();
  if (!finished || !succeeded || failed) return false;
  // The sidecar: every variable's type and length, and label, format and
  // special missing values when it has them; then the signature of the CSV.
  std::string meta = "{\n  \"variables\": [\n";
  for (size_t i = 0; i < vars.size(); ++i) {
    const OutVar &v = vars[i];
    meta += "    {\"name\": " + json_quote(v.name) + ", \"type\": \"" + (v.numeric ? "numeric" : "character") +
            "\", \"length\": " + std::to_string(v.length);
    if (!v.label.empty()) meta += ", \"label\": " + json_quote(v.label);
    if (v.format_attached) meta += ", \"format\": " + json_quote(format_text(v.format));
    if (i < specials_.size() && specials_[i]) meta += ", \"missing\": " + specials_json(specials_[i]);
    meta += i + 1 < vars.size() ? "},\n" : "}\n";
  }
  meta += "  ],\n  \"csv\": {\"bytes\": " + std::to_string(bytes_) + ", \"rows\": " + std::to_string(rows) + "}\n}\n";
  std::string why;
  if (!write_sidecar(meta, why)) {
    fail(why);
    return false;
  }
  return true;
}

void WriterObject::drop_previous(Previous &previous) {
  discard_file(previous.csv);
  discard_file(previous.meta);
}

// The data set and its sidecar, the data first and the sidecar last; the
// files that were there stay under second names (hard links) until the
// step's data sets are all in place, so that they can be put back.
bool WriterObject::commit_pair(Previous &previous, RenamePhase &phase, std::string &why) {
  if (!replaceable(csv_file_, why) || !replaceable(meta_file_, why)) return false;
  for (auto [file, kept, had] : {std::tuple{&csv_file_, &previous.csv, &previous.had_csv},
                                 std::tuple{&meta_file_, &previous.meta, &previous.had_meta}}) {
    *had = path_kind(*file) == PathKind::Regular;
    if (*had) link_temporary(*file, *kept);  // none made: the file cannot be put back (said if it must be)
  }
  if (::rename(tmp_csv_.c_str(), csv_file_.c_str()) != 0) {
    why = std::strerror(errno);
    drop_previous(previous);
    return false;
  }
  release_temporary(tmp_csv_);
  tmp_csv_.clear();
  previous.csv_moved = true;
  phase.renamed();
  if (::rename(tmp_meta_.c_str(), meta_file_.c_str()) == 0) {
    release_temporary(tmp_meta_);
    tmp_meta_.clear();
    previous.meta_moved = true;
    phase.renamed();
    return true;
  }
  why = std::strerror(errno);
  // The sidecar did not move: the earlier data back beside it.
  std::string ignored;
  put_back(previous, ignored);
  drop_previous(previous);
  return false;
}

bool WriterObject::put_back(Previous &previous, std::string &why) {
  bool ok = true;
  // The sidecar first, so that no sidecar is left beside a CSV it does not describe.
  for (auto [file, kept, had, moved] : {std::tuple{&meta_file_, &previous.meta, previous.had_meta, &previous.meta_moved},
                                        std::tuple{&csv_file_, &previous.csv, previous.had_csv, &previous.csv_moved}}) {
    if (!*moved) continue;
    if (!had) {
      // There was none: the new file goes.
      if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
        why = std::strerror(errno);
        ok = false;
      }
    } else if (kept->empty()) {
      why = catalogue_text(42, 113);  // no second name could be made for it
      ok = false;
    } else if (::rename(kept->c_str(), file->c_str()) == 0) {
      release_temporary(*kept);
      kept->clear();
    } else {
      why = std::strerror(errno);
      ok = false;
    }
    *moved = false;
  }
  return ok;
}

void end_writers_of_step(std::vector<WriterObject *> writers, const std::vector<std::string> &unmade, bool succeeded) {
  std::sort(writers.begin(), writers.end(),
            [](const WriterObject *a, const WriterObject *b) { return a->sequence < b->sequence; });
  // Every file of every data set written and checked before any is renamed.
  std::vector<WriterObject *> staged;
  bool all = true;
  for (WriterObject *w : writers) {
    if (w->stage(succeeded)) staged.push_back(w);
    else if (w->finished) all = false;
  }
  // The data sets not written (one that failed has its ERROR), then those
  // the step did not come to.
  auto abandon = [&](const std::vector<WriterObject *> &which) {
    for (WriterObject *w : which) {
      w->remove_temporaries();
      if (w->finished) message(kDataGroup, 23, w->name.c_str());
    }
    for (const std::string &name : unmade) message(kDataGroup, 23, name.c_str());
  };
  if (!all || !succeeded) {
    abandon(writers);
    return;
  }
  // The locks of their folders, taken in one order (by identity, each folder
  // once), so that runs writing into the same folders wait for each other.
  std::vector<std::pair<std::pair<dev_t, ino_t>, int>> folders;
  for (WriterObject *w : staged) {
    int fd = ::open(parent_of(w->csv_file_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      continue;  // written without a lock, as a folder without locks is
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::any_of(folders.begin(), folders.end(), [&](const auto &f) { return f.first == id; })) {
      ::close(fd);
      continue;
    }
    folders.emplace_back(id, fd);
  }
  std::sort(folders.begin(), folders.end());
  std::vector<std::unique_ptr<FolderLock>> locks;
  bool locked = true;
  for (auto &[id, fd] : folders) {
    if (!locked) {
      ::close(fd);
      continue;
    }
    locks.push_back(std::make_unique<FolderLock>(fd));
    locked = locks.back()->held();
  }
  if (!locked) {
    staged.front()->fail(catalogue_text(42, 103));
    abandon(writers);
    return;
  }
  // Every target still one that may be replaced, before any rename.
  for (WriterObject *w : staged) {
    std::string why;
    if (!replaceable(w->csv_file_, why) || !replaceable(w->meta_file_, why)) {
      w->fail(why);
      abandon(writers);
      return;
    }
  }
  std::vector<WriterObject::Previous> previous(staged.size());
  size_t done = 0;
  std::string why;
  std::vector<std::string> lost(staged.size());  // why an earlier file could not be put back
  std::vector<bool> restored(staged.size(), false);
  {
    // The renames are one outcome: a signal that ends the run waits for them
    // (or for the earlier files put back).
    RenamePhase phase;
    for (; done < staged.size(); ++done)
      if (!staged[done]->commit_pair(previous[done], phase, why)) break;
    // The data sets put in place before one that failed go back to their earlier files.
    if (done < staged.size())
      for (size_t k = done; k-- > 0;) restored[k] = staged[k]->put_back(previous[k], lost[k]);
  }
  if (done < staged.size()) {
    staged[done]->fail(why);
    for (size_t k = done; k-- > 0;) {
      if (restored[k]) message(kDataGroup, 23, staged[k]->name.c_str());
      else message(42, 112, staged[k]->name.c_str(), lost[k].c_str());
      staged[k]->drop_previous(previous[k]);
    }
    abandon(std::vector<WriterObject *>(staged.begin() + (std::ptrdiff_t)done, staged.end()));
    return;
  }
  locks.clear();
  for (size_t k = 0; k < staged.size(); ++k) {
    WriterObject *w = staged[k];
    w->drop_previous(previous[k]);
    w->committed = true;
    note_program_file(w->path);
    note_program_file(w->meta_path);
  }
  // Their NOTEs in the order the procedure completed the data sets (took
  // their last rows), as where each is noted when it is closed: not the
  // order it made their writers in (one made at the step's set-up may take
  // its rows last).
  std::stable_sort(staged.begin(), staged.end(),
                   [](const WriterObject *a, const WriterObject *b) { return a->completed < b->completed; });
  for (const WriterObject *w : staged) message(kDataGroup, 22, w->name.c_str(), w->rows, (int32_t)w->vars.size());
}

namespace {

int32_t s_create_writer(HostDataSet *spec, int32_t var_count, int32_t, DataSetWriter **writer) {
  Reader *r = Reader::from(spec);
  if (!r) return kStatusBadObject;
  if (!writer) return kStatusBadRequest;
  auto w = std::make_unique<WriterObject>();
  w->owner = current_task();
  w->name = r->name;
  w->path = r->path;
  w->meta_path = r->meta_path;
  w->vars.reserve((size_t)std::max(var_count, 0));
  DataSetWriter *head = &w->head;
  *writer = head;
  Registry::instance().add(head, std::move(w));
  return 0;
}

int32_t s_copy_var_defs(DataSetWriter *writer, HostReader *reader, const int32_t *numbers, int32_t count, int32_t) {
  WriterObject *w = WriterObject::from(writer);
  if (!w) return kStatusBadObject;
  Reader *r = Reader::from(reader);
  if (!r || r->output) return kStatusBadObject;
  std::vector<int32_t> all;
  if (!numbers) {
    for (int32_t k = 1; k <= r->nvars(); ++k) all.push_back(k);
  } else {
    if (count < 0) return kStatusBadRequest;
    all.assign(numbers, numbers + count);
  }
  for (int32_t n : all) {
    if (!r->valid_var(n)) return HOSTST_NO_VARIABLE;
    const Column &c = r->columns[(size_t)n - 1];
    WriterObject::OutVar v;
    v.name = std::string(r->var_name(n));
    v.label = std::string(r->var_label(n));
    v.numeric = c.numeric;
    v.length = c.numeric ? 8 : c.length;
    v.format = c.format;
    v.format_attached = c.format_attached;
    v.reader = reader;
    v.var = n;
    int32_t st = w->add(std::move(v));
    if (st) return st;
  }
  return 0;
}

int32_t s_add_output_var(DataSetWriter *writer, VarDescriptor *d, int32_t, void *value_buffer, int32_t, int32_t,
                         int32_t) {
  WriterObject *w = WriterObject::from(writer);
  if (!w) return kStatusBadObject;
  if (!d) return kStatusBadRequest;
  std::string shown(descriptor_name(*d));
  std::string n = make_valid_name(shown, current_name_rule());
  if (n.empty()) {
    message(kDataGroup, 24, w->name.c_str(), shown.c_str(), "it has no valid name");
    w->failed = true;
    return kStatusBadRequest;
  }
  if (!value_buffer) {
    message(kDataGroup, 24, w->name.c_str(), n.c_str(), "no place to take its values from was given");
    w->failed = true;
    return kStatusBadRequest;
  }
  WriterObject::OutVar v;
  v.name = n;
  v.numeric = d->var_type != VAR_TYPE_CHARACTER;
  v.length = v.numeric ? 8 : std::clamp(d->length, 1, kMaxCharWidth);
  if (d->label && d->label_length > 0) v.label.assign(d->label, (size_t)d->label_length);
  v.format_attached = d->format_ind1 != 0 || d->format_ind2 != 0;
  v.format = descriptor_format(*d);
  v.buffer = static_cast<const char *>(value_buffer);
  return w->add(std::move(v));
}

int32_t s_finish_writer(DataSetWriter *writer) {
  WriterObject *w = WriterObject::from(writer);
  if (!w) return kStatusBadObject;
  return w->finish();
}

int32_t s_write_row(DataSetWriter *writer, int32_t) {
  WriterObject *w = WriterObject::from(writer);
  if (!w) return kStatusBadObject;
  return w->write_row();
}

}  // namespace

void install_writer_services(HostServices &s) {
  s.host_create_writer = s_create_writer;
  s.host_copy_var_defs = s_copy_var_defs;
  s.host_add_output_var = s_add_output_var;
  s.host_finish_writer = s_finish_writer;
  s.host_write_row = s_write_row;
}

}  // namespace qum::data
