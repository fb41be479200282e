// Files that the host writes for the user: what may be replaced, file
// identity, and a staged file that appears under its name only when it is
// complete.
//
// Everything the host writes (output data sets and their sidecars, the log,
// the HTML page, the JSON file) is first written to a temporary file beside
// its target and renamed over the target at the end.  Only a regular file
// (or nothing) is ever replaced: a folder, a FIFO or a device at the target
// is refused and left as it is.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>

namespace qum {

enum class PathKind {
  Missing,  // nothing is there
  Regular,  // a regular file (also through a symbolic link)
  Other,    // a folder, FIFO, socket or device
  Error,    // it cannot be examined (permissions, a component that is no folder)
};

// What is at the path; `why` gets the system's reason for Error.
PathKind path_kind(const std::string &path, std::string *why = nullptr);

// The identity of an existing file (device and inode): two spellings of one
// file have the same identity.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId &) const = default;
};
// False when the path names no existing file.
bool file_id(const std::string &path, FileId &out);

// Whether two paths name the same file: by identity when the first exists,
// else by their absolute, normalised spellings (a file that does not exist
// yet has no identity).
bool same_file(const std::string &a, const std::string &b);

// A temporary file beside `target` ("TARGET.tmp-PID-N"), opened for writing.
// commit() renames it over the target, which must be a regular file or
// absent; discard() (and the destructor, unless committed) removes it.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;
  StagedFile(StagedFile &&other) noexcept { *this = std::move(other); }
  StagedFile &operator=(StagedFile &&other) noexcept;

  // Creates the temporary file.  False with the reason (the target is no
  // regular file, or the folder cannot be written).
  bool open(const std::string &target, std::string &why);
  std::FILE *stream() const { return file_; }
  const std::string &target() const { return target_; }
  const std::string &temporary() const { return temporary_; }
  // Flushes, syncs and renames over the target.  False with the reason; the
  // temporary file is removed then and the target is untouched.
  bool commit(std::string &why);
  void discard();
  // Closes the temporary file and leaves it where it is (the target is not
  // touched); returns its name.
  std::string keep();

 private:
  std::string target_, temporary_;
  std::FILE *file_ = nullptr;
};

// The files a program reads or writes as its data (the program file, the
// data sets it opens and writes, their sidecars), by identity: an output of
// the run (--log, --html, --json) must not replace one of them.
void note_program_file(const std::string &path);
bool is_program_file(const std::string &path);
void forget_program_files();

// The run's own outputs (--log, --html, --json) with the option that names
// each: a graph file that --graphs writes must not replace one of them.
void note_report_file(const std::string &path, const std::string &option);
// The option whose file `path` is (by identity), or "" when it is none.
std::string report_file_option(const std::string &path);

// A fresh temporary name beside `target`.
std::string temporary_name(const std::string &target);

// Checks that `target` may be replaced: true when it is a regular file or
// absent, else false with the reason ("it is not a regular file").
bool replaceable(const std::string &target, std::string &why);

}  // namespace qum
