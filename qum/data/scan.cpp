#include "qum/data/scan.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "qum/data/common.h"
#include "qum/data/names.h"
#include "qum/data/values.h"
#include "qum/parallel.h"

namespace qum::data {

namespace {

// Every this many records of a piece its scan notes where one starts, so
// that a chunk start is found later by skipping fewer records than this.
constexpr int64_t kCheckpointRows = 256;
// Files with less data than this are scanned by one thread.
constexpr int64_t kParallelBytes = int64_t(4) << 20;

// What the scan learns of the fields.
struct Tally {
  std::vector<uint8_t> numeric_ok;
  std::vector<size_t> maxlen;
  void init(size_t nf) {
    numeric_ok.assign(nf, 1);
    maxlen.assign(nf, 0);
  }
  void merge(const Tally &o) {
    for (size_t f = 0; f < numeric_ok.size(); ++f) {
      numeric_ok[f] &= o.numeric_ok[f];
      maxlen[f] = std::max(maxlen[f], o.maxlen[f]);
    }
  }
};

// The first bad record: its message (6 broken, 4 ragged, 5 not a number)
// and row (1-based, counted from where the scan started).
struct Problem {
  int kind = 0;
  int64_t row = 0;
  std::string text;
  int32_t count = 0;
  size_t field = 0;
};

void report(const RowScanSpec &s, const Problem &p, int64_t row) {
  switch (p.kind) {
    case 6: message(kDataGroup, 6, s.path.c_str(), row, p.text.c_str()); break;
    case 4: message(kDataGroup, 4, s.path.c_str(), row, p.count, (int32_t)s.nfields); break;
    case 5: message(kDataGroup, 5, s.path.c_str(), row, s.names[p.field].c_str(), p.text.c_str()); break;
  }
}

// Checks the record in the cursor; false with the problem.
bool check_record(const CsvCursor &c, const RowScanSpec &s, Tally &t, int64_t row, Problem &p) {
  size_t n = c.field_count();
  if (n != s.nfields) {
    if (s.nfields == 1 && c.record_blank()) return true;
    p = Problem{4, row, {}, (int32_t)n, 0};
    return false;
  }
  for (int32_t fi : s.active) {
    const size_t f = (size_t)fi;
    std::string_view v = c.field(f);
    const int8_t d = s.declared[f];
    if (d == 1) {
      if (classify_field(v) == FieldValue::Invalid) {
        p = Problem{5, row, std::string(v), 0, f};
        return false;
      }
      continue;
    }
    // Every value counts for the length: a column that turns out to be
    // character keeps its long values that read as numbers whole.
    if (d < 0 && t.numeric_ok[f] && classify_field(v) == FieldValue::Invalid) t.numeric_ok[f] = 0;
    t.maxlen[f] = std::max(t.maxlen[f], trim_right(v).size());
  }
  return true;
}

bool scan_one_thread(CsvCursor &c, const RowScanSpec &s, RowScanResult &out) {
  Tally t;
  t.init(s.nfields);
  int64_t row = 0, obs = 0;
  int64_t data_offset = c.tell();
  bool first = true;
  Problem p;
  while (true) {
    int64_t at = c.tell();
    CsvCursor::Status st = c.next();
    if (st == CsvCursor::Status::End) break;
    ++row;
    if (st == CsvCursor::Status::Error) {
      report(s, Problem{6, row, c.error()}, row);
      return false;
    }
    if (row < s.firstobs) continue;
    if (s.obs >= 0 && row > s.obs) break;
    if (first) {
      data_offset = at;
      first = false;
    }
    if (obs % s.chunk_rows == 0) out.chunk_offsets.push_back(at);
    ++obs;
    if (!check_record(c, s, t, row, p)) {
      report(s, p, row);
      return false;
    }
  }
  if (first) data_offset = c.tell();
  out.obs = obs;
  out.data_offset = data_offset;
  out.numeric_ok = std::move(t.numeric_ok);
  out.maxlen = std::move(t.maxlen);
  return true;
}

// A stretch of the file scanned by one thread: from `begin` (a guessed
// record start) up to the first record that starts at or after `end_guess`.
struct Piece {
  int64_t begin = 0, end_guess = 0;
  int64_t stop = -1;  // where the scan stopped: the next record's start
  int64_t rows = 0;
  Tally tally;
  Problem problem;                   // kind 0: none; else the scan stopped at it
  std::vector<int64_t> checkpoints;  // start of record k * kCheckpointRows of the piece
  bool ran = false;
};

void scan_piece(CsvCursor &c, const RowScanSpec &s, Piece &p) {
  p.rows = 0;
  p.tally.init(s.nfields);
  p.problem = Problem{};
  p.checkpoints.clear();
  p.ran = false;
  if (!c.seek(p.begin)) return;
  while (c.tell() < p.end_guess) {
    int64_t at = c.tell();
    CsvCursor::Status st = c.next();
    if (st == CsvCursor::Status::End) break;
    if (p.rows % kCheckpointRows == 0) p.checkpoints.push_back(at);
    ++p.rows;
    if (st == CsvCursor::Status::Error) {
      p.problem = Problem{6, p.rows, c.error()};
      break;
    }
    if (!check_record(c, s, p.tally, p.rows, p.problem)) break;
  }
  p.stop = c.tell();
  p.ran = true;
}

}  // namespace

bool scan_rows(CsvCursor &c, const RowScanSpec &s, RowScanResult &out) {
  out = RowScanResult{};
  const int64_t start = c.tell(), end = c.file_size();
  if (s.threads <= 1 || s.firstobs != 1 || s.obs >= 0 || end - start < kParallelBytes)
    return scan_one_thread(c, s, out);

  // Pieces of about equal size, several per thread (a short piece of slow
  // rows then delays nobody long).
  const int64_t npieces = std::clamp<int64_t>((end - start) / (int64_t(1) << 20), 2, (int64_t)s.threads * 8);
  std::vector<Piece> pieces((size_t)npieces);
  int64_t prev = start;
  for (int64_t k = 0; k < npieces; ++k) {
    Piece &p = pieces[(size_t)k];
    p.begin = prev;
    if (k + 1 == npieces) {
      p.end_guess = end;
    } else {
      int64_t nominal = start + (end - start) / npieces * (k + 1);
      int64_t g = c.line_start_after(std::max(nominal - 1, prev));
      if (g < 0) return scan_one_thread(c, s, out);
      p.end_guess = g;
    }
    prev = p.end_guess;
  }
  std::vector<std::unique_ptr<CsvCursor>> cursors((size_t)s.threads);
  parallel_for(s.threads, npieces, [&](int64_t k, int worker) {
    try {
      auto &cur = cursors[(size_t)worker];
      if (!cur) {
        auto fresh = std::make_unique<CsvCursor>();
        std::string why;
        if (!fresh->open(s.path, why, std::min(s.buffer_bytes, kThreadBuffer))) return;
        cur = std::move(fresh);
      }
      scan_piece(*cur, s, pieces[(size_t)k]);
    } catch (...) {
      pieces[(size_t)k].ran = false;  // scanned again below
    }
  });
  cursors.clear();

  // In file order: a piece whose guessed start is no record start (or that
  // did not run) is scanned again from where the one before it stopped.
  Tally total;
  total.init(s.nfields);
  std::vector<int64_t> first_row((size_t)npieces, 0);
  int64_t rows = 0, expected = start;
  for (size_t k = 0; k < pieces.size(); ++k) {
    Piece &p = pieces[k];
    if (!p.ran || p.begin != expected) {
      p.begin = expected;
      p.end_guess = std::max(p.end_guess, expected);
      scan_piece(c, s, p);
      if (!p.ran) {
        report(s, Problem{6, 1, c.error()}, rows + 1);
        return false;
      }
    }
    if (p.problem.kind) {
      report(s, p.problem, rows + p.problem.row);
      return false;
    }
    total.merge(p.tally);
    first_row[k] = rows;
    rows += p.rows;
    expected = p.stop;
  }

  // The chunk starts: from the nearest checkpoint, skip the records before.
  for (int64_t g = 0; g < rows; g += s.chunk_rows) {
    // The last piece that starts at or before row g holds it.
    size_t k = (size_t)(std::upper_bound(first_row.begin(), first_row.end(), g) - first_row.begin()) - 1;
    const Piece &p = pieces[k];
    int64_t local = g - first_row[k];
    int64_t cp = local / kCheckpointRows;
    if (!c.seek(p.checkpoints[(size_t)cp])) {
      report(s, Problem{6, 0, c.error()}, g + 1);
      return false;
    }
    for (int64_t skip = local - cp * kCheckpointRows; skip > 0; --skip)
      if (c.next() != CsvCursor::Status::Record) {
        report(s, Problem{6, 0, c.error().empty() ? "the file changed while it was read" : c.error()}, g + 1);
        return false;
      }
    out.chunk_offsets.push_back(c.tell());
  }
  out.obs = rows;
  out.data_offset = rows > 0 ? start : expected;
  out.numeric_ok = std::move(total.numeric_ok);
  out.maxlen = std::move(total.maxlen);
  return true;
}

}  // namespace qum::data
