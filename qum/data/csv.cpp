#include "qum/data/csv.h"

#include "qum/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qum::data {

namespace {

constexpr size_t kMaxBuffer = size_t(1) << 30;

bool is_trailing_space(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Carriage returns that no line feed follows, 16 bytes at a time: each
// byte beside the one after it, in the registers, so that a record's
// reading pays next to nothing for it (no mask taken until its end).
// Reads the byte after the 16 too.
#if defined(__SSE2__)
struct LoneCrs {
  __m128i seen = _mm_setzero_si128();
  void add(const char *at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1));
    seen = _mm_or_si128(seen, _mm_andnot_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8('\n')),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  }
  bool any() const { return _mm_movemask_epi8(seen) != 0; }
};
#else
struct LoneCrs {
  bool seen = false;
  void add(const char *at) {
    for (unsigned j = 0; j < 16; ++j) seen |= at[j] == '\r' && at[j + 1] != '\n';
  }
  bool any() const { return seen; }
};
#endif

}  // namespace

const char *wide_text_encoding(const unsigned char *h, size_t n) {
  // The marks first (UTF-32LE's begins with UTF-16LE's).
  if (n >= 4 && h[0] == 0xFF && h[1] == 0xFE && h[2] == 0 && h[3] == 0) return "UTF-32LE (with a byte-order mark)";
  if (n >= 4 && h[0] == 0 && h[1] == 0 && h[2] == 0xFE && h[3] == 0xFF) return "UTF-32BE (with a byte-order mark)";
  if (n >= 2 && h[0] == 0xFF && h[1] == 0xFE) return "UTF-16LE (with a byte-order mark)";
  if (n >= 2 && h[0] == 0xFE && h[1] == 0xFF) return "UTF-16BE (with a byte-order mark)";
  if (n < 4) return nullptr;
  const bool z0 = h[0] == 0, z1 = h[1] == 0, z2 = h[2] == 0, z3 = h[3] == 0;
  if (!z0 && z1 && z2 && z3) return "UTF-32LE (without a byte-order mark)";
  if (z0 && z1 && z2 && !z3) return "UTF-32BE (without a byte-order mark)";
  if (!z0 && z1 && !z2 && z3) return "UTF-16LE (without a byte-order mark)";
  if (z0 && !z1 && z2 && !z3) return "UTF-16BE (without a byte-order mark)";
  // A first character past U+00FF (a name in CJK) has no NUL byte: the text
  // is then known by the NUL bytes of the ASCII characters that follow (its
  // commas and line ends, a JSON file's quotes).  In UTF-32 every character
  // is a code point with the high byte 0; in UTF-16 a good share of the
  // characters are ASCII (or Latin-1) with one NUL byte, on the same side,
  // a separator or a line end among them, and none is NUL.  A UTF-8 text
  // may hold stray NUL bytes in its values, but not so.
  n = std::min(n, kWideLook) / 4 * 4;
  bool le32 = true, be32 = true;
  for (size_t k = 0; k < n; k += 4) {
    const unsigned char *u = h + k;
    le32 = le32 && u[3] == 0 && u[2] <= 0x10 && (u[0] | u[1] | u[2]) != 0;
    be32 = be32 && u[0] == 0 && u[1] <= 0x10 && (u[1] | u[2] | u[3]) != 0;
  }
  if (le32) return "UTF-32LE (without a byte-order mark)";
  if (be32) return "UTF-32BE (without a byte-order mark)";
  auto separator = [](unsigned char c) { return std::strchr("\t\n\r \",:;{}", c) != nullptr && c != 0; };
  size_t low_le = 0, low_be = 0, units = n / 2;
  bool separated_le = false, separated_be = false;
  for (size_t k = 0; k < n; k += 2) {
    if (h[k] == 0 && h[k + 1] == 0) return nullptr;  // a NUL character: no UTF-16 text
    if (h[k + 1] == 0) {
      ++low_le;
      separated_le = separated_le || separator(h[k]);
    } else if (h[k] == 0) {
      ++low_be;
      separated_be = separated_be || separator(h[k + 1]);
    }
  }
  auto many = [&](size_t low, size_t other, bool separated) {
    return separated && low >= 2 && low > other && low * 16 >= units;
  };
  if (many(low_le, low_be, separated_le)) return "UTF-16LE (without a byte-order mark)";
  if (many(low_be, low_le, separated_be)) return "UTF-16BE (without a byte-order mark)";
  return nullptr;
}

CsvCursor::~CsvCursor() { close(); }

void CsvCursor::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CsvCursor::open(const std::string &path, std::string &error, size_t buffer_bytes) {
  close();
  path_ = path;
  wide_encoding_ = nullptr;
  // Opened non-blocking first, so that a FIFO put in place of the file
  // cannot hold the open; anything but a regular file is refused.  The file
  // is then read through a second, ordinary open of the same file (through
  // /proc, so that nothing can come between): reads of a descriptor opened
  // non-blocking were measured 5 to 10 per cent slower.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error = std::strerror(errno);
    close();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = catalogue_text(42, 100, path.c_str());
    close();
    return false;
  }
  int plain = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
  if (plain >= 0) {
    ::close(fd_);
    fd_ = plain;
  } else {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  int64_t size = (int64_t)st.st_size;
  // Trailing blank lines are not records: the data ends at the last byte
  // that is not a line break or a blank.
  int64_t end = size;
  char tail[4096];
  while (end > 0) {
    int64_t chunk = std::min<int64_t>(end, (int64_t)sizeof tail);
    ssize_t got = pread(fd_, tail, (size_t)chunk, end - chunk);
    if (got != (ssize_t)chunk) {
      error = got < 0 ? std::strerror(errno) : "the file changed while it was read";
      close();
      return false;
    }
    int64_t k = chunk;
    while (k > 0 && is_trailing_space(tail[k - 1])) --k;
    end -= chunk - k;
    if (k > 0) break;
  }
  file_size_ = end;
  data_start_ = 0;
  unsigned char head[kWideLook];
  const ssize_t got = size > 0 ? pread(fd_, head, (size_t)std::min<int64_t>(size, (int64_t)sizeof head), 0) : 0;
  wide_encoding_ = got > 0 ? wide_text_encoding(head, (size_t)got) : nullptr;
  if (file_size_ >= 3 && got >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) data_start_ = 3;
  buf_.assign(std::max<size_t>(buffer_bytes, 64) + kFieldReadPad, 0);
  spans_.assign(16, Span{});
  span_cap_ = spans_.size();
  if (!seek(data_start_)) {
    error = error_;
    close();
    return false;
  }
  return true;
}

void CsvCursor::set_field_limit(size_t n) {
  field_limit_ = std::max<size_t>(n, 1);
  // The record in hand keeps its count; its fields past the limit are gone.
  if (spans_.size() > std::max<size_t>(field_limit_, 16)) {
    spans_.resize(std::max<size_t>(field_limit_, 16));
    spans_.shrink_to_fit();
    span_cap_ = spans_.size();
  }
}

bool CsvCursor::seek(int64_t offset) {
  error_.clear();
  if (offset < 0 || offset > file_size_) {
    error_ = "a position outside the file was asked for";
    return false;
  }
  if (offset >= buf_off_ && offset <= buf_off_ + (int64_t)len_ && len_ > 0) {
    pos_ = (size_t)(offset - buf_off_);
    return true;
  }
  buf_off_ = offset;
  len_ = 0;
  pos_ = 0;
  eof_ = offset >= file_size_;
  return eof_ || fill();
}

int64_t CsvCursor::line_start_after(int64_t from) {
  char window[1 << 16];
  int64_t at = std::max<int64_t>(from, 0);
  while (at < file_size_) {
    size_t want = (size_t)std::min<int64_t>((int64_t)sizeof window, file_size_ - at);
    ssize_t got = pread(fd_, window, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = got < 0 ? std::string("the file could not be read: ") + std::strerror(errno)
                       : "the file became shorter while it was read";
      return -1;
    }
    if (const void *lf = std::memchr(window, '\n', (size_t)got))
      return at + (static_cast<const char *>(lf) - window) + 1;
    at += got;
  }
  return file_size_;
}

bool CsvCursor::fill() {
  int64_t at = buf_off_ + (int64_t)len_;
  size_t want = (size_t)std::min<int64_t>((int64_t)(capacity() - len_), file_size_ - at);
  while (want > 0) {
    ssize_t got = pread(fd_, buf_.data() + len_, want, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("the file could not be read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      error_ = "the file became shorter while it was read";
      return false;
    }
    len_ += (size_t)got;
    at += got;
    want -= (size_t)got;
  }
  // The byte after the data (in the pad) is no line feed of bytes read
  // before: plain_record looks at each byte beside the next.
  buf_[len_] = '\0';
  eof_ = at >= file_size_;
  return true;
}

bool CsvCursor::make_room() {
  if (eof_) return true;
  if (pos_ == 0 && len_ == capacity()) {
    // One record does not fit: grow the buffer.
    if (capacity() >= kMaxBuffer) {
      error_ = "a record is longer than 1 GiB";
      return false;
    }
    buf_.resize(std::min(capacity() * 2, kMaxBuffer) + kFieldReadPad);
  } else if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    buf_off_ += (int64_t)pos_;
    len_ -= pos_;
    pos_ = 0;
  }
  return fill();
}

CsvCursor::Status CsvCursor::next() {
  if (fd_ < 0) {
    error_ = "the file is not open";
    return Status::Error;
  }
  while (true) {
    if (pos_ >= len_) {
      if (eof_) return Status::End;
      if (!make_room()) return Status::Error;
      if (pos_ >= len_) return Status::End;
    }
    rec_off_ = buf_off_ + (int64_t)pos_;
    Step step = plain_record();
    if (step == Step::Quoted) {
      step = quoted_record();
      // Its carriage returns inside quotes are data: those that count are
      // told apart when the record is looked at again.
      if (step == Step::Done) {
        LoneCrs lone_crs;
        for (size_t at = (size_t)(rec_off_ - buf_off_); at < pos_; at += 16) lone_crs.add(buf_.data() + at);
        may_have_lone_cr_ = lone_crs.any();
      }
    }
    if (step == Step::Done) return Status::Record;
    if (step == Step::Failed) return Status::Error;
    // The record runs past the buffer: move it to the front, read more, start again.
    if (!make_room()) return Status::Error;
  }
}

void CsvCursor::end_record(size_t field_start, size_t lf) {
  size_t end = lf;
  if (end > field_start && buf_[end - 1] == '\r') --end;
  add_field((uint32_t)field_start, (uint32_t)end, false);
  pos_ = lf < len_ ? lf + 1 : len_;
}

// A record without quotes, the common kind: its commas and line feed found
// 16 bytes at a time.  Quoted when a quote turns up (the record is then read
// again by quoted_record); NeedMore when the buffer ends first.
CsvCursor::Step CsvCursor::plain_record() {
  nfields_ = 0;
  first_quoted_ = false;
  const char *b = buf_.data();
  size_t p = pos_;
  // Carriage returns that no line feed follows, among the bytes looked at
  // (some may be the next record's or, past len_, none of the file's): a
  // record with one is looked at again (record_has_lone_cr).
  LoneCrs lone_crs;
  for (size_t off = pos_; off < len_; off += 16) {
    unsigned comma, quote, lf;
#if defined(__SSE2__)
    // Reads up to 15 bytes past len_, into the buffer's pad; they are masked off.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + off));
    comma = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
    quote = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    lf = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
#else
    comma = quote = lf = 0;
    for (unsigned j = 0; j < 16; ++j) {
      comma |= (unsigned)(b[off + j] == ',') << j;
      quote |= (unsigned)(b[off + j] == '"') << j;
      lf |= (unsigned)(b[off + j] == '\n') << j;
    }
#endif
    lone_crs.add(b + off);
    unsigned m = comma | quote | lf;
    if (len_ - off < 16) m &= (1u << (len_ - off)) - 1;
    for (; m != 0; m &= m - 1) {
      const unsigned j = (unsigned)__builtin_ctz(m);
      const unsigned bit = 1u << j;
      if (quote & bit) return Step::Quoted;
      if (lf & bit) {
        end_record(p, off + j);
        may_have_lone_cr_ = lone_crs.any();
        return Step::Done;
      }
      add_field((uint32_t)p, (uint32_t)(off + j), false);
      p = off + j + 1;
    }
  }
  if (!eof_) return Step::NeedMore;
  end_record(p, len_);  // the record ends with the file
  may_have_lone_cr_ = lone_crs.any();
  return Step::Done;
}

// Any record, quote by quote: a field that starts with a quote runs to the
// closing quote (a doubled quote is data); in other fields quotes are data.
CsvCursor::Step CsvCursor::quoted_record() {
  nfields_ = 0;
  first_quoted_ = false;
  scratch_.clear();
  const char *b = buf_.data();
  size_t p = pos_;
  while (true) {
    if (p < len_ && b[p] == '"') {
      size_t q = p + 1, close = 0;
      bool escaped = false;
      while (true) {
        const void *found = q < len_ ? std::memchr(b + q, '"', len_ - q) : nullptr;
        if (!found) {
          if (eof_) {
            error_ = "a quoted field is not closed";
            return Step::Failed;
          }
          return Step::NeedMore;
        }
        const size_t at = (size_t)(static_cast<const char *>(found) - b);
        if (at + 1 < len_ && b[at + 1] == '"') {
          escaped = true;
          q = at + 2;
          continue;
        }
        if (at + 1 >= len_ && !eof_) return Step::NeedMore;
        close = at;
        break;
      }
      if (escaped) {
        uint32_t start = (uint32_t)scratch_.size();
        for (size_t i = p + 1; i < close; ++i) {
          scratch_.push_back(b[i]);
          if (b[i] == '"') ++i;  // the second quote of a pair
        }
        if (nfields_ == 0) first_quoted_ = true;
        add_field(start, (uint32_t)scratch_.size(), true);
        scratch_.append(kFieldReadPad, '\0');  // readable past the field, as in the buffer
      } else {
        if (nfields_ == 0) first_quoted_ = true;
        add_field((uint32_t)(p + 1), (uint32_t)close, false);
      }
      const size_t after = close + 1;
      if (after >= len_) {  // the record ends with the file
        pos_ = len_;
        return Step::Done;
      }
      const char c = b[after];
      if (c == ',') {
        p = after + 1;
        continue;
      }
      if (c == '\n') {
        pos_ = after + 1;
        return Step::Done;
      }
      if (c == '\r' && after + 1 < len_ && b[after + 1] == '\n') {
        pos_ = after + 2;
        return Step::Done;
      }
      if (c == '\r' && after + 1 >= len_) {
        if (!eof_) return Step::NeedMore;
        pos_ = len_;
        return Step::Done;
      }
      error_ = c == '\r' ? "a line ends with a lone carriage return (CR), which is not read as a line end: the "
                           "file's lines must end with LF or CR LF"
                         : "there is text after the closing quote of a field";
      return Step::Failed;
    }
    // Unquoted field: up to the next comma or line feed.
    size_t e = p;
    while (e < len_ && b[e] != ',' && b[e] != '\n') ++e;
    if (e >= len_) {
      if (!eof_) return Step::NeedMore;
      end_record(p, len_);
      return Step::Done;
    }
    if (b[e] == ',') {
      add_field((uint32_t)p, (uint32_t)e, false);
      p = e + 1;
      continue;
    }
    end_record(p, e);
    return Step::Done;
  }
}

int64_t CsvCursor::lone_cr_at() const {
  const char *b = buf_.data();
  const size_t begin = (size_t)(rec_off_ - buf_off_), end = pos_;
  bool quoted = false, field_start = true;
  for (size_t i = begin; i < end; ++i) {
    const char c = b[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < end && b[i + 1] == '"') ++i;  // a doubled quote is data
        else quoted = false;
      }
      continue;
    }
    if (field_start && c == '"') {
      quoted = true;
      field_start = false;
      continue;
    }
    field_start = c == ',';
    // A CR at the very end of the file ends its last line.
    if (c == '\r' && i + 1 < end && b[i + 1] != '\n') return buf_off_ + (int64_t)i;
  }
  return -1;
}

int64_t line_number_at(const std::string &path, int64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  int64_t line = 1, at = 0;
  char buf[1 << 16];
  while (at < offset) {
    ssize_t got = ::pread(fd, buf, (size_t)std::min<int64_t>((int64_t)sizeof buf, offset - at), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line += std::count(buf, buf + got, '\n');
    at += got;
  }
  ::close(fd);
  return line;
}

}  // namespace qum::data
