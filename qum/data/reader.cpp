// The streaming reader of an input data set: its rows in turn and the values
// of the row in hand.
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
#include "qum/data/dataset_internal.h"

namespace qum::data {

using detail::buffer_bytes;
using detail::compare_padded;
using detail::cut_utf8;

// Numbers sit at the right of the column: with a format width of 8 and a column of 12, four blanks
// come first and the number fills the last 8 bytes. A column narrower than the format has the
// number formatted at the column's width instead. Nothing is written when the width is zero or
// negative.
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
  // The text is limited by the smaller of the two widths, while the whole column width is still
  // passed on as the space to fill.
  format_chars(f, cut_utf8(value, (size_t)std::min(f.width, width)), out, width);
}

// ---------------------------------------------------------------------------
// The reader

Reader::Reader() {
  // Reader::from() gets back from a module's pointer to this object through host_private, and
  // accepts it only if the magic matches and the pointer is the address of this head.
  head.host_private = this;
  head.ops = reader_ops();
}


Reader::~Reader() {
  detail::forget_by_group_reader(this);
  magic = 0;
}


void Reader::end_of_step(bool) {
  cursor.close();
  kept_columns.reset();
}

// The order of the tests picks the reason when several hold. With first_row 10 and last_row 5,
// message 30 is chosen even if the file also has fewer than 10 rows. The flag is set before the
// tests, so a call that finds nothing to explain also uses up the single attempt.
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
  // The module gets the address of current_obs, so advance() changes the row it sees without
  // another call here; null means that no row is current.
  head.current_row = on ? static_cast<void *>(&current_obs) : nullptr;
  if (!on) current_obs = -1;
}

bool Reader::read_failure(const std::string &why, int64_t offset) {
  // Only the first failure is logged, but each one sets the status and clears the current row. The
  // constant false result lets callers return it directly.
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

// Only the member that matches the variable's type is set; the other may keep a value from an
// earlier use of the vector, so readers of a key must choose by is_numeric().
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
      // A descending variable reverses the sign, so a negative result means that a comes before b
      // in the BY order, not that its value is smaller.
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
      // Missing values are keyed by their code, not by the bits they happen to hold.
      if (is_missing(x)) bits = HOST_MISSING_BITS(missing_code(x));
      else {
        if (x == 0) x = 0.0;  // -0 is 0
        std::memcpy(&bits, &x, 8);
      }
      s.append(reinterpret_cast<const char *>(&bits), 8);
    } else {
      std::string_view t = trim_right(key[i].text);
      s.append(t.data(), t.size());
      // The NUL marks where a text ends, so that "A", "BC" and "AB", "C" give different keys.
      // Numbers need no mark, being 8 bytes each.
      s.push_back('\0');
    }
  }
  return s;
}

namespace detail {

bool open_cursor(Reader &r, CsvCursor &c) {
  std::string why;
  c.set_field_limit(r.field_limit());
  if (!c.open(r.path, why, buffer_bytes())) return r.read_failure(why);
  if (!c.seek(r.data_offset)) return r.read_failure(c.error());
  return true;
}


}  // namespace detail

using detail::open_cursor;

Reader::Step Reader::advance() {
  if (output) return Step::Error;
  // The first call starts the first group itself; later groups need a call of next_group(), since
  // a finished group keeps returning End.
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
  // Rows are still due here because next_obs is below nobs, so even a plain end of file is a
  // failure.
  if (st != CsvCursor::Status::Record) {
    read_failure(st == CsvCursor::Status::Error ? cursor.error() : "the file is shorter than when it was opened");
    return Step::Error;
  }
  // A blank record is accepted when the file has a single field, where it can stand for an empty
  // value.
  if (cursor.field_count() != (size_t)nfields && !(nfields == 1 && cursor.record_blank())) {
    read_failure(catalogue_text(212, 33, (int64_t)cursor.field_count(), (int64_t)nfields));
    return Step::Error;
  }
  // A new generation makes every cached number stale without touching the cache. When the 32-bit
  // counter wraps to 0, the stamps are cleared and counting resumes at 1, so old stamps cannot
  // match by chance.
  ++row_gen;
  if (row_gen == 0) {
    std::fill(num_gen.begin(), num_gen.end(), 0);
    row_gen = 1;
  }
  if (!by_vars.empty()) {
    static thread_local std::vector<KeyValue> key;
    record_key(cursor, key);
    if (compare_keys(key, group_key, nullptr) != 0) {
      // The record belongs to the next group, so the cursor goes back to its start; next_obs has
      // not moved and still numbers this record.
      cursor.seek(cursor.record_offset());
      phase = Phase::GroupEnded;
      return Step::End;
    }
  }
  current_obs = next_obs++;
  return Step::Row;
}


bool Reader::number(int32_t var, double &out) {
  // The caches are indexed by the 1-based variable number, columns by that number less one, so the
  // caches need one entry more than there are variables.
  if (num_gen[(size_t)var] == row_gen) {
    out = num_cache[(size_t)var];
    return true;
  }
  std::string_view s = cursor.field((size_t)columns[(size_t)var - 1].field);
  // Text that is no number becomes a missing value, which is cached like any other; the result is
  // therefore true in either case.
  if (parse_padded(s, out) == FieldValue::Invalid) out = missing_value();
  num_cache[(size_t)var] = out;
  num_gen[(size_t)var] = row_gen;
  return true;
}

// The result is a view and not a copy, so text needed after the cursor moves on must be copied
// first.
std::string_view Reader::chars(int32_t var) {
  std::string_view s = trim_right(cursor.field((size_t)columns[(size_t)var - 1].field));
  return cut_utf8(s, (size_t)var_length(var));
}

std::string_view Reader::chars_as_read(int32_t var) {
  const std::string_view s = cursor.field((size_t)columns[(size_t)var - 1].field);
  // The length test ignores trailing blanks: with a length of 3, "abc  " comes back whole, while
  // "abcd " goes through chars() and is cut.
  return trim_right(s).size() > (size_t)var_length(var) ? chars(var) : s;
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

}  // namespace qum::data
