#include "qum/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "qum/catalogue.h"

namespace qum {

namespace {

std::atomic<uint64_t> g_counter{0};

struct ProgramFiles {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> reports;  // path, option
};

ProgramFiles &program_files() {
  static auto *f = new ProgramFiles();
  return *f;
}

}  // namespace

PathKind path_kind(const std::string &path, std::string *why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PathKind::Missing;
    if (why) *why = std::strerror(errno);
    return PathKind::Error;
  }
  return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

bool file_id(const std::string &path, FileId &out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  return true;
}

bool same_file(const std::string &a, const std::string &b) {
  FileId ia, ib;
  bool ha = file_id(a, ia), hb = file_id(b, ib);
  if (ha && hb) return ia == ib;
  if (ha != hb) return false;
  std::error_code ec1, ec2, ec3, ec4;
  std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec1), ec2);
  std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec3), ec4);
  if (ec1 || ec2 || ec3 || ec4) return a == b;
  return pa == pb;
}

std::string temporary_name(const std::string &target) {
  return target + ".tmp-" + std::to_string((long)::getpid()) + "-" + std::to_string(++g_counter);
}

bool replaceable(const std::string &target, std::string &why) {
  std::string reason;
  switch (path_kind(target, &reason)) {
    case PathKind::Missing:
    case PathKind::Regular:
      return true;
    case PathKind::Other:
      why = catalogue_text(42, 100, target.c_str());
      return false;
    case PathKind::Error:
      why = reason;
      return false;
  }
  return false;
}

void note_program_file(const std::string &path) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  if (std::find(f.paths.begin(), f.paths.end(), path) == f.paths.end()) f.paths.push_back(path);
}

bool is_program_file(const std::string &path) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  for (const std::string &p : f.paths)
    if (same_file(p, path)) return true;
  return false;
}

void forget_program_files() {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  f.paths.clear();
  f.reports.clear();
}

void note_report_file(const std::string &path, const std::string &option) {
  if (path.empty()) return;
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  f.reports.emplace_back(path, option);
}

std::string report_file_option(const std::string &path) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  for (const auto &[p, option] : f.reports)
    if (same_file(p, path)) return option;
  return {};
}

StagedFile::~StagedFile() { discard(); }

StagedFile &StagedFile::operator=(StagedFile &&other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    file_ = other.file_;
    other.file_ = nullptr;
    other.temporary_.clear();
    other.target_.clear();
  }
  return *this;
}

bool StagedFile::open(const std::string &target, std::string &why) {
  discard();
  if (!replaceable(target, why)) return false;
  std::string tmp = temporary_name(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    why = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  target_ = target;
  temporary_ = tmp;
  return true;
}

bool StagedFile::commit(std::string &why) {
  if (!file_) {
    why = std::strerror(EBADF);
    return false;
  }
  bool ok = std::fflush(file_) == 0;
  if (!ok) why = std::strerror(errno);
  if (ok && ::fsync(::fileno(file_)) != 0 && errno != EINVAL) {
    why = std::strerror(errno);
    ok = false;
  }
  if (std::fclose(file_) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  file_ = nullptr;
  // The target is checked again: something may have appeared there meanwhile.
  if (ok && !replaceable(target_, why)) ok = false;
  if (ok && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    why = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temporary_.c_str());
  temporary_.clear();
  return ok;
}

std::string StagedFile::keep() {
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  std::string kept = std::move(temporary_);
  temporary_.clear();
  return kept;
}

void StagedFile::discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace qum
