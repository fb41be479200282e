// Utility (scratch) files of the host: temporary files that vanish when
// closed or when the process ends.  Writes append; reads start at the read
// position that host_utilfile_seek sets and must find every byte they ask
// for (a short read is an error, never silent zeros).  A file whose write,
// read or seek failed has said so in one ERROR (the step's code raised to
// 1020): every later call on it fails at once, without another.  A file is
// held in its write buffer (which grows with it up to 64 KiB) until it grows
// past 64 KiB: only then is the file made in the folder of utility files, so
// that small work needs no folder (a folder that takes no file then fails the
// write that needed it, with the ERROR that it could not be created and the
// code of a failed host call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qum/data/common.h"

// The host's utility file (the module sees an opaque handle).
struct UtilityFile {
  uint32_t magic;
  void *object;  // the UtilFile
};

namespace qum::data {

class UtilFile : public DataObject {
 public:
  static constexpr uint32_t kMagic = 0x51555446u;  // "QUTF"
  UtilFile();
  ~UtilFile() override;
  static UtilFile *from(const UtilityFile *f);
  static UtilFile *create();  // made on disk at its first flush: this call does not fail
  // The most its buffers hold: a write buffer and a read buffer of 64 KiB
  // each (a file of fewer bytes is held in a write buffer of its size).
  static constexpr size_t kWriteBuffer = 64 * 1024;
  static constexpr size_t kReadBuffer = 64 * 1024;
  static constexpr size_t kBufferBytes = kWriteBuffer + kReadBuffer;

  UtilityFile head{};
  // Appends bytes; false after an ERROR.
  bool append(const void *src, int64_t bytes);
  // Reads exactly `bytes` at `offset`; false after an ERROR (short read, I/O).
  bool read_at(int64_t offset, void *dst, int64_t bytes);
  // Reads up to `bytes` at `offset` into dst; the count read, -1 after an ERROR.
  int64_t read_some(int64_t offset, void *dst, int64_t bytes);
  int64_t size() const { return size_; }
  // The memory its buffers take.
  size_t buffer_bytes() const { return wbuf_.capacity() + rbuf_.capacity(); }
  bool failed() const { return failed_; }
  // The failure of the file: the ERROR (kUtilGroup, number) with its
  // arguments the first time, the step's code 1020, and the module's report
  // of the failed call's status left out.
  void fail(int32_t number, ...);
  int64_t read_pos = 0;

 private:
  bool flush();
  bool open_temp();
  int fd_ = -1;  // -1 while the bytes are all in wbuf_
  int64_t size_ = 0;     // bytes written (the file's and the buffer's)
  int64_t flushed_ = 0;  // bytes in the file
  std::vector<char> wbuf_;
  std::vector<char> rbuf_;
  int64_t rbuf_off_ = 0;
  size_t rbuf_len_ = 0;
  bool failed_ = false;
};

// The folder of utility files: $QUM_WORK_DIR, else $TMPDIR, else /tmp.
std::string utility_dir();

}  // namespace qum::data
