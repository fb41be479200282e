#include "qum/data/utilfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "qum/data/install.h"

namespace qum::data {

std::string utility_dir() {
  for (const char *v : {"QUM_WORK_DIR", "TMPDIR"}) {
    const char *d = std::getenv(v);
    if (d && *d) return d;
  }
  return "/tmp";
}

UtilFile::UtilFile() {
  head.magic = kMagic;
  head.object = this;
}

UtilFile::~UtilFile() {
  head.magic = 0;
  if (fd_ >= 0) ::close(fd_);
}

UtilFile *UtilFile::from(const UtilityFile *f) {
  if (!f || f->magic != kMagic || !f->object) return nullptr;
  auto *u = static_cast<UtilFile *>(f->object);
  return &u->head == f ? u : nullptr;
}

bool UtilFile::open_temp() {
  std::string dir = utility_dir();
#ifdef O_TMPFILE
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
#endif
  std::string templ = dir + "/qum-util-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) {
    message(kUtilGroup, 1, (dir + ": " + std::strerror(errno)).c_str());
    // The module's report of the failed call adds nothing to the ERROR.
    status_explained(kStatusUtilFailed);
    return false;
  }
  ::unlink(name.data());  // gone as soon as it is closed
  return true;
}

UtilFile *UtilFile::create() {
  auto f = std::make_unique<UtilFile>();
  f->owner = current_task();
  UtilFile *raw = f.get();
  Registry::instance().add(&raw->head, std::move(f));
  return raw;
}

bool UtilFile::flush() {
  if (wbuf_.empty()) return !failed_;
  // The file is made when its first bytes leave memory: a file that a step
  // keeps within its buffer never needs the folder.
  if (fd_ < 0) {
    if (failed_) return false;
    if (!open_temp()) {
      failed_ = true;
      raise_step_code(kRcHostError);
      wbuf_.clear();
      return false;
    }
  }
  const char *p = wbuf_.data();
  size_t n = wbuf_.size();
  int64_t at = flushed_;
  while (n > 0) {
    ssize_t k = ::pwrite(fd_, p, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      fail(2, std::strerror(errno));
      wbuf_.clear();
      return false;
    }
    p += k;
    n -= (size_t)k;
    at += k;
  }
  flushed_ = at;
  wbuf_.clear();
  return true;
}

bool UtilFile::append(const void *src, int64_t bytes) {
  if (failed_) return false;
  if (bytes < 0 || (bytes > 0 && !src)) return false;
  const char *p = static_cast<const char *>(src);
  // The buffer grows with the file, twice as large each time, up to its
  // size: a file of a few values (one per variable of a wide step) takes
  // memory of its own size, not 64 KiB.
  if (wbuf_.capacity() < kWriteBuffer && wbuf_.size() + (uint64_t)bytes > wbuf_.capacity())
    wbuf_.reserve(std::min(kWriteBuffer, std::max(2 * wbuf_.capacity(), wbuf_.size() + (size_t)bytes)));
  while (bytes > 0) {
    size_t room = kWriteBuffer - wbuf_.size();
    size_t n = (size_t)std::min<int64_t>(bytes, (int64_t)room);
    wbuf_.insert(wbuf_.end(), p, p + n);
    p += n;
    bytes -= (int64_t)n;
    size_ += (int64_t)n;
    if (wbuf_.size() >= kWriteBuffer && !flush()) return false;
  }
  return true;
}

int64_t UtilFile::read_some(int64_t offset, void *dst, int64_t bytes) {
  if (failed_ || offset < 0 || bytes < 0) return -1;
  int64_t want = std::min(bytes, size_ - offset);
  if (want <= 0) return 0;
  char *out = static_cast<char *>(dst);
  // A file still held whole in its buffer is read from there.
  if (fd_ < 0) {
    std::memcpy(out, wbuf_.data() + offset, (size_t)want);
    return want;
  }
  if (offset + want > flushed_ && !wbuf_.empty() && !flush()) return -1;
  int64_t done = 0;
  while (done < want) {
    int64_t at = offset + done;
    // From the read buffer when it holds the bytes.
    if (at >= rbuf_off_ && at < rbuf_off_ + (int64_t)rbuf_len_) {
      size_t k = (size_t)std::min<int64_t>(want - done, rbuf_off_ + (int64_t)rbuf_len_ - at);
      std::memcpy(out + done, rbuf_.data() + (at - rbuf_off_), k);
      done += (int64_t)k;
      continue;
    }
    int64_t left = want - done;
    if (left >= (int64_t)kReadBuffer) {
      // Large reads go straight to the destination.
      ssize_t k = ::pread(fd_, out + done, (size_t)left, at);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        fail(5, k < 0 ? std::strerror(errno) : "the file ended early");
        return -1;
      }
      done += k;
      continue;
    }
    rbuf_.resize(kReadBuffer);
    ssize_t k = ::pread(fd_, rbuf_.data(), kReadBuffer, at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      fail(5, k < 0 ? std::strerror(errno) : "the file ended early");
      return -1;
    }
    rbuf_off_ = at;
    rbuf_len_ = (size_t)k;
  }
  return done;
}

bool UtilFile::read_at(int64_t offset, void *dst, int64_t bytes) {
  if (bytes < 0 || offset < 0 || failed_) return false;
  if (offset + bytes > size_) {
    fail(3, bytes, offset, size_);
    return false;
  }
  return read_some(offset, dst, bytes) == bytes;
}

void UtilFile::fail(int32_t number, ...) {
  if (!failed_) {
    va_list ap;
    va_start(ap, number);
    Runtime::instance().issue(kUtilGroup, number, ap);
    va_end(ap);
  }
  failed_ = true;
  raise_step_code(kRcUtilityError);
  // The module's report of the failed call adds nothing to the ERROR.
  status_explained(kStatusUtilFailed);
  status_explained(kStatusShortRead);
}

namespace {

int32_t s_utilfile_create(UtilityFile **file, const UtilityFileAttrs *) {
  if (!file) return kStatusBadRequest;
  *file = nullptr;  // should the allocation throw
  *file = &UtilFile::create()->head;
  return 0;
}

// A file that failed once (said then) fails every later call, silently.
int32_t s_utilfile_seek(UtilityFile *file, int64_t offset) {
  UtilFile *f = UtilFile::from(file);
  if (!f) return kStatusBadObject;
  if (f->failed()) return kStatusUtilFailed;
  if (offset == UTILFILE_SEEK_START_WRITE) return 0;  // writes always append
  if (offset < 0) return kStatusBadRequest;
  if (offset > f->size()) {
    f->fail(4, offset, f->size());
    return kStatusUtilFailed;
  }
  f->read_pos = offset;
  return 0;
}

int32_t s_utilfile_read(UtilityFile *file, void *dst, int64_t bytes) {
  UtilFile *f = UtilFile::from(file);
  if (!f) return kStatusBadObject;
  if (bytes < 0 || (bytes > 0 && !dst)) return kStatusBadRequest;
  if (f->failed()) return kStatusUtilFailed;
  if (f->read_pos + bytes > f->size()) {
    f->fail(3, bytes, f->read_pos, f->size());
    return kStatusShortRead;
  }
  if (!f->read_at(f->read_pos, dst, bytes)) return kStatusUtilFailed;
  f->read_pos += bytes;
  return 0;
}

int32_t s_utilfile_write(UtilityFile *file, const void *src, int64_t bytes) {
  UtilFile *f = UtilFile::from(file);
  if (!f) return kStatusBadObject;
  if (bytes < 0 || (bytes > 0 && !src)) return kStatusBadRequest;
  return f->append(src, bytes) ? 0 : kStatusUtilFailed;
}

int32_t s_utilfile_close(UtilityFile *file, int32_t) {
  if (!file) return 0;
  // Looked up rather than trusted: a file closed twice is gone.
  if (!dynamic_cast<UtilFile *>(Registry::instance().find(file))) return kStatusBadObject;
  // A utility file has no name to come back to: closing always discards it.
  return Registry::instance().release(file) ? 0 : kStatusBadObject;
}

int64_t s_utilfile_size(UtilityFile *file) {
  UtilFile *f = UtilFile::from(file);
  return f ? f->size() : -1;
}

}  // namespace

void install_utilfile_services(HostServices &s) {
  s.host_utilfile_create = s_utilfile_create;
  s.host_utilfile_seek = s_utilfile_seek;
  s.host_utilfile_read = s_utilfile_read;
  s.host_utilfile_write = s_utilfile_write;
  s.host_utilfile_close = s_utilfile_close;
  s.host_utilfile_size = s_utilfile_size;
}

}  // namespace qum::data
