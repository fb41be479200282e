#include "qum/data/scan.h"

#include <algorithm>
#include <memory>
#include <new>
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
// The tallies of the pieces together stay within this (but for two pieces).
constexpr int64_t kTallyBytes = int64_t(32) << 20;
// The buffer of the cursors that find the chunk starts (it grows for a
// longer record).
constexpr size_t kSkipBuffer = size_t(16) << 10;

// What the scan learns of the active fields (see RowScanResult).
struct Tally {
  std::vector<FieldTally> fields;
  std::vector<FieldNote> texts, overflows;  // in file order
  void init(size_t nactive) {
    fields.assign(nactive, FieldTally{});
    texts.clear();
    overflows.clear();
  }
  // Adds the tally of the records after these.
  void merge(const Tally &o) {
    for (size_t k = 0; k < fields.size(); ++k) {
      FieldTally &t = fields[k];
      const FieldTally &u = o.fields[k];
      // Numbers all along while both are; a number somewhere when either had one.
      t.flags = (uint8_t)((t.flags & u.flags & FieldTally::kNumericOk) |
                          ((t.flags | u.flags) & FieldTally::kHadNumber) |
                          (t.flags & (FieldTally::kNotedText | FieldTally::kNotedOverflow)));
      t.exact_width = std::max(t.exact_width, u.exact_width);
      t.maxlen = std::max(t.maxlen, u.maxlen);
    }
    for (const FieldNote &n : o.texts) note(texts, n, FieldTally::kNotedText);
    for (const FieldNote &n : o.overflows) note(overflows, n, FieldTally::kNotedOverflow);
  }
  // Notes a field's first value of a kind (later ones are not noted).
  void note(std::vector<FieldNote> &notes, const FieldNote &n, uint8_t bit) {
    uint8_t &flags = fields[(size_t)n.index].flags;
    if (flags & bit) return;
    flags |= bit;
    notes.push_back(n);
  }
  void move_to(RowScanResult &out) {
    auto by_index = [](const FieldNote &a, const FieldNote &b) { return a.index < b.index; };
    std::sort(texts.begin(), texts.end(), by_index);
    std::sort(overflows.begin(), overflows.end(), by_index);
    out.fields = std::move(fields);
    out.texts = std::move(texts);
    out.overflows = std::move(overflows);
  }
};

bool may_start_number(char c) {
  return (unsigned char)(c - '0') < 10 || c == '.' || c == '-' || c == '+' || c == ' ' || c == '\t';
}

// Whether the record in the cursor holds a lone CR (the problem then): lines
// that end with one read as one record of several lines, refused wherever
// they stand, whatever its field count.
bool lone_cr(const CsvCursor &c, RowProblem &p) {
  if (!c.record_has_lone_cr()) [[likely]] return false;
  p = RowProblem{RowProblem::LoneCr, c.lone_cr_at(), {}, 0, 0};
  return true;
}

// Checks the record in the cursor, which starts at offset `at`; false with
// the problem.
bool check_record(const CsvCursor &c, const RowScanSpec &s, Tally &t, int64_t at, RowProblem &p) {
  if (lone_cr(c, p)) return false;
  size_t n = c.field_count();
  if (n != s.nfields) {
    if (s.nfields == 1 && c.record_blank()) return true;
    p = RowProblem{RowProblem::Ragged, at, {}, n, 0};
    return false;
  }
  // The tallies through local pointers: their stores cannot then be taken
  // to change the vectors themselves.
  const int8_t *declared = s.declared.data();
  const int32_t *active = s.active.data();
  FieldTally *tally = t.fields.data();
  const size_t nactive = s.active.size();
  for (size_t k = 0; k < nactive; ++k) {
    const size_t f = (size_t)active[k];
    std::string_view v = c.field(f);
    const int8_t d = declared[k];
    FieldTally &ft = tally[k];
    if (d < 0 && v.size() <= 12) {
      // The common case: a short number ("-12.5") of a column not declared.
      detail::PlainDecimal pd;
      if (detail::plain_decimal(v.data(), v.data() + v.size(), pd)) {
        ft.longer(v.size());
        ft.flags |= FieldTally::kHadNumber;
        continue;
      }
    }
    if (d == 1) {
      if (classify_padded(v) == FieldValue::Invalid) {
        p = RowProblem{number_syntax(v) ? RowProblem::BeyondRange : RowProblem::NotANumber, at, std::string(v), 0, f};
        return false;
      }
      if (v.size() > 12) ft.exact_width = std::max(ft.exact_width, (uint8_t)exact_best_width(v));
      continue;
    }
    // Every value counts for the length: a column that turns out to be
    // character keeps its long values that read as numbers whole.
    ft.longer(trim_right(v).size());
    if (d == 0) continue;
    // A column already shown to be character only asks whether a value is a
    // number; none starts with a letter or a quote.
    if (!ft.numeric_ok() && !v.empty() && !may_start_number(v[0])) continue;
    const FieldValue kind = classify_padded(v);
    if (kind == FieldValue::Number) {
      ft.flags |= FieldTally::kHadNumber;
      if (v.size() > 12) ft.exact_width = std::max(ft.exact_width, (uint8_t)exact_best_width(v));
    } else if (kind == FieldValue::Invalid) {
      if (number_syntax(v)) {
        // Too large for a double: an error if the column stays numeric.
        t.note(t.overflows, FieldNote{(int32_t)k, at}, FieldTally::kNotedOverflow);
      } else if (ft.numeric_ok()) {
        ft.flags &= (uint8_t)~FieldTally::kNumericOk;
        t.note(t.texts, FieldNote{(int32_t)k, at}, FieldTally::kNotedText);
      }
    }
  }
  return true;
}

bool scan_one_thread(CsvCursor &c, const RowScanSpec &s, RowScanResult &out) {
  Tally t;
  t.init(s.active.size());
  int64_t row = 0, obs = 0;
  int64_t data_offset = c.tell();
  bool first = true;
  while (true) {
    int64_t at = c.tell();
    CsvCursor::Status st = c.next();
    if (st == CsvCursor::Status::End) break;
    ++row;
    if (st == CsvCursor::Status::Error) {
      out.problem = RowProblem{RowProblem::Unreadable, at, c.error()};
      return false;
    }
    // A row before FIRSTOBS= is not checked, but for a lone CR, which
    // would make the rows read others than the file's lines.
    if (row < s.firstobs) {
      if (lone_cr(c, out.problem)) return false;
      continue;
    }
    if (s.obs >= 0 && row > s.obs) break;
    if (first) {
      data_offset = at;
      first = false;
    }
    if (obs % s.chunk_rows == 0) out.chunk_offsets.push_back(at);
    ++obs;
    if (!check_record(c, s, t, at, out.problem)) return false;
  }
  if (first) data_offset = c.tell();
  out.obs = obs;
  out.rows_seen = row;
  out.data_offset = data_offset;
  t.move_to(out);
  return true;
}

// A stretch of the file scanned by one thread: from `begin` (a guessed
// record start) up to the first record that starts at or after `end_guess`.
struct Piece {
  int64_t begin = 0, end_guess = 0;
  int64_t stop = -1;  // where the scan stopped: the next record's start
  int64_t rows = 0;
  Tally tally;
  RowProblem problem;                // kind None: none; else the scan stopped at it
  std::vector<int64_t> checkpoints;  // start of record k * kCheckpointRows of the piece
  bool ran = false;
};

void scan_piece(CsvCursor &c, const RowScanSpec &s, Piece &p) {
  p.rows = 0;
  p.tally.init(s.active.size());
  p.problem = RowProblem{};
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
      p.problem = RowProblem{RowProblem::Unreadable, at, c.error()};
      break;
    }
    if (!check_record(c, s, p.tally, at, p.problem)) break;
  }
  p.stop = c.tell();
  p.ran = true;
}

}  // namespace

int64_t RowScanResult::find(const std::vector<FieldNote> &notes, size_t k) {
  auto it = std::lower_bound(notes.begin(), notes.end(), k,
                             [](const FieldNote &n, size_t key) { return (size_t)n.index < key; });
  return it != notes.end() && (size_t)it->index == k ? it->at : -1;
}

std::string field_text_at(const std::string &path, int64_t at, size_t field) {
  CsvCursor c;
  std::string why;
  if (!c.open(path, why, kSkipBuffer) || !c.seek(at) || c.next() != CsvCursor::Status::Record ||
      field >= c.field_count())
    return {};
  return std::string(c.field(field));
}

bool scan_rows(CsvCursor &c, const RowScanSpec &s, RowScanResult &out) {
  out = RowScanResult{};
  // Of a record only the fields up to the last active one are kept.
  const size_t field_limit = s.active.empty() ? 1 : (size_t)s.active.back() + 1;
  c.set_field_limit(field_limit);
  const int64_t start = c.tell(), end = c.file_size();
  if (s.threads <= 1 || s.firstobs != 1 || s.obs >= 0 || end - start < kParallelBytes)
    return scan_one_thread(c, s, out);

  // Pieces of about equal size, several per thread (a short piece of slow
  // rows then delays nobody long).
  // Each piece tallies every active field: with very many of them, fewer pieces.
  const int64_t tally_pieces = kTallyBytes / (int64_t)(s.active.size() * sizeof(FieldTally) + 1);
  const int64_t most = std::max<int64_t>(2, std::min<int64_t>((int64_t)s.threads * 8, tally_pieces));
  const int64_t npieces = std::clamp<int64_t>((end - start) / (int64_t(1) << 20), 2, most);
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
        fresh->set_field_limit(field_limit);
        if (!fresh->open(s.path, why, std::min(s.buffer_bytes, kThreadBuffer))) return;
        cur = std::move(fresh);
      }
      scan_piece(*cur, s, pieces[(size_t)k]);
    } catch (...) {
      pieces[(size_t)k].ran = false;  // scanned again below
    }
  });

  // In file order: a piece whose guessed start is no record start (or that
  // did not run) is scanned again from where the one before it stopped.
  Tally total;
  total.init(s.active.size());
  std::vector<int64_t> first_row((size_t)npieces, 0);
  int64_t rows = 0, expected = start;
  for (size_t k = 0; k < pieces.size(); ++k) {
    Piece &p = pieces[k];
    if (!p.ran || p.begin != expected) {
      p.begin = expected;
      p.end_guess = std::max(p.end_guess, expected);
      scan_piece(c, s, p);
      if (!p.ran) {
        out.problem = RowProblem{RowProblem::Unreadable, expected, c.error()};
        return false;
      }
    }
    if (p.problem.kind != RowProblem::None) {
      out.problem = p.problem;
      return false;
    }
    total.merge(p.tally);
    p.tally = Tally{};
    first_row[k] = rows;
    rows += p.rows;
    expected = p.stop;
  }

  // The chunk starts: from the nearest checkpoint, skip the records before.
  // On the threads, each with a small cursor: a chunk's skip reads a few
  // kilobytes, and one cursor's buffer refilled per chunk would read far more.
  const int64_t nchunks = (rows + s.chunk_rows - 1) / s.chunk_rows;
  out.chunk_offsets.assign((size_t)nchunks, -1);
  std::vector<RowProblem> chunk_problem((size_t)nchunks);
  parallel_for(s.threads, nchunks, [&](int64_t chunk, int worker) {
    const int64_t g = chunk * s.chunk_rows;
    // The last piece that starts at or before row g holds it.
    const size_t k = (size_t)(std::upper_bound(first_row.begin(), first_row.end(), g) - first_row.begin()) - 1;
    const Piece &p = pieces[k];
    const int64_t local = g - first_row[k];
    const int64_t cp = local / kCheckpointRows;
    const int64_t from = p.checkpoints[(size_t)cp];
    RowProblem &problem = chunk_problem[(size_t)chunk];
    try {
      auto &cur = cursors[(size_t)worker];
      if (!cur) {
        auto fresh = std::make_unique<CsvCursor>();
        std::string why;
        fresh->set_field_limit(1);
        if (!fresh->open(s.path, why, kSkipBuffer)) {
          problem = RowProblem{RowProblem::Unreadable, from, why};
          return;
        }
        cur = std::move(fresh);
      }
      if (!cur->seek(from)) {
        problem = RowProblem{RowProblem::Unreadable, from, cur->error()};
        return;
      }
      for (int64_t skip = local - cp * kCheckpointRows; skip > 0; --skip)
        if (cur->next() != CsvCursor::Status::Record) {
          problem = RowProblem{RowProblem::Unreadable, cur->record_offset(),
                               cur->error().empty() ? "the file changed while it was read" : cur->error()};
          return;
        }
      out.chunk_offsets[(size_t)chunk] = cur->tell();
    } catch (const std::bad_alloc &) {
      problem = RowProblem{RowProblem::Unreadable, from, "there was not enough memory"};
    }
  });
  cursors.clear();
  for (const RowProblem &problem : chunk_problem)
    if (problem.kind != RowProblem::None) {
      out.problem = problem;
      return false;
    }
  out.obs = out.rows_seen = rows;
  out.data_offset = rows > 0 ? start : expected;
  total.move_to(out);
  return true;
}

}  // namespace qum::data
