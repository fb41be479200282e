// Opening a data set for input: the scan of the whole file that checks every
// row and learns its columns.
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

namespace {

// The errors of the opening scan, apart from its loop: they name the
// file's line of the record at `at`.
[[gnu::cold]] [[gnu::noinline]] bool not_a_number(const Reader &r, int64_t at, const std::string &name,
                                                  std::string_view value) {
  message(kDataGroup, 5, r.path.c_str(), line_number_at(r.path, at), name.c_str(), (int32_t)value.size(),
          value.data());
  return false;
}
// A number too large for a double is an error, not a text.
[[gnu::cold]] [[gnu::noinline]] bool beyond_range(const Reader &r, int64_t at, const std::string &name,
                                                  std::string_view value) {
  const std::string_view shown = trim(value);
  message(kDataGroup, 41, r.path.c_str(), line_number_at(r.path, at), name.c_str(), (int32_t)shown.size(),
          shown.data());
  return false;
}
// A row of other fields than the header has names.
[[gnu::cold]] [[gnu::noinline]] bool ragged_row(const Reader &r, int64_t at, size_t fields, size_t names) {
  message(kDataGroup, 4, r.path.c_str(), line_number_at(r.path, at), (int32_t)fields, (int32_t)names);
  return false;
}
// Lines that end with a lone CR: the line ends are what is wrong, named
// with the line of the first (at offset `at`).
[[gnu::cold]] [[gnu::noinline]] bool lone_cr_lines(const Reader &r, int64_t at) {
  message(kDataGroup, 53, r.path.c_str(), line_number_at(r.path, at));
  return false;
}
[[gnu::cold]] [[gnu::noinline]] bool unreadable_row(const Reader &r, int64_t at, const std::string &why) {
  message(kDataGroup, 6, r.path.c_str(), line_number_at(r.path, at), why.c_str());
  return false;
}

}  // namespace

namespace detail {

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
  // A file in UTF-16 or UTF-32 would read as bytes of NULs and texts.
  if (const char *encoding = c.wide_encoding()) {
    message(kDataGroup, 54, r.path.c_str(), encoding);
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
  // Lines that end with a lone CR make the whole file (or much of it) one
  // header record: named as such, not as the variables it lacks.
  if (c.record_has_lone_cr()) return lone_cr_lines(r, c.lone_cr_at());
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
        // A name that holds a control character (a \u0000 of the file) is
        // named as it is, with what is wrong with it.
        const std::string_view name = sidecar.name(k);
        if (std::any_of(name.begin(), name.end(), [](char ch) { return (unsigned char)ch < 0x20 || ch == 0x7F; }))
          message(kDataGroup, 52, r.meta_path.c_str(), (int32_t)name.size(), name.data(), r.name.c_str());
        else
          message(kDataGroup, 8, r.meta_path.c_str(), std::string(name).c_str(), r.name.c_str());
        return false;
      }
    sidecar.drop_names();
  }
  // KEEP= and DROP= decide which fields become variables.
  std::vector<bool> kept(nf, opt.keep.empty());
  // The first field whose valid or header name is the name (the names of
  // the options looked up, rather than the many of the header; RENAME='s
  // old names too).
  NameTable option_names;
  for (const std::string &k : opt.keep) option_names.add(k);
  for (const std::string &k : opt.drop) option_names.add(k);
  for (const auto &rn : opt.rename) option_names.add(rn.first);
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
  // RENAME= pairs apply at once: every old name is one of the data set's own
  // (valid or as written, as KEEP= and DROP= name them), never a name that
  // another pair gives, so that (y=z z=y) and (z=y y=z) both swap y and z.
  std::unordered_map<size_t, std::string> renamed_to;  // by field
  if (!opt.rename.empty()) {
    NameTable new_names;
    for (const auto &rn : opt.rename) {
      const int64_t f = field_of(rn.first);
      if (f < 0) {
        message(kDataGroup, 18, "RENAME=", rn.first.c_str(), r.name.c_str());
        return false;
      }
      if (!kept[(size_t)f]) {
        message(kDataGroup, 25, "RENAME=",
                ("it renames " + shown_text(rn.first) + ", which KEEP= or DROP= leaves out").c_str());
        return false;
      }
      if (renamed_to.contains((size_t)f)) {
        message(kDataGroup, 25, "RENAME=", ("it renames " + shown_text(rn.first) + " twice").c_str());
        return false;
      }
      std::string nn = make_valid_name(rn.second, rule);
      if (nn.empty()) {
        message(kDataGroup, 25, "RENAME=", (quote_text(rn.second) + " is not a valid variable name").c_str());
        return false;
      }
      renamed_to[(size_t)f] = std::move(nn);
    }
    // A new name may not be another pair's, nor that of a variable that stays.
    for (const auto &rn : opt.rename) {
      const size_t f = (size_t)field_of(rn.first);
      const std::string &nn = renamed_to.at(f);
      const int64_t g = names.find(nn);
      const bool stays = g >= 0 && (size_t)g != f && kept[(size_t)g] && !renamed_to.contains((size_t)g);
      if (stays || new_names.find(nn) >= 0) {
        message(kDataGroup, 19, r.name.c_str(), nn.c_str());
        return false;
      }
      new_names.add(nn);
    }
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
    const std::string_view as_written = c.field(renamed[0]);
    message(kDataGroup, 16, r.name.c_str(), (int32_t)as_written.size(), as_written.data(),
            std::string(names.name(renamed[0])).c_str());
  } else if (!renamed.empty()) {
    // The first names, then how many more: a header of thousands of names
    // would make one line of their size.
    std::string list;
    for (size_t k = 0; k < renamed.size() && k < (size_t)kRepeatsWritten; ++k)
      list += (list.empty() ? "" : ", ") + quote_text(c.field(renamed[k])) + " as " +
              std::string(names.name(renamed[k]));
    if (renamed.size() > (size_t)kRepeatsWritten)
      list += catalogue_text(42, 116, (int64_t)(renamed.size() - (size_t)kRepeatsWritten));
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

  raw.clear();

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
      case RowProblem::LoneCr: return lone_cr_lines(r, p.at);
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
  auto name_of = [&](size_t i) -> std::string_view {
    const size_t f = (size_t)r.columns[i].field;
    auto it = renamed_to.find(f);
    return it != renamed_to.end() ? std::string_view(it->second) : names.name(f);
  };
  // Every field kept as it was named: the table is the header's own.
  bool as_named = renamed_to.empty() && r.columns.size() == nf;
  for (size_t i = 0; i < r.columns.size() && as_named; ++i) as_named = r.columns[i].field == (int64_t)i;
  if (as_named) {
    r.names = std::move(names);
  } else {
    r.names.reserve(r.columns.size());
    for (size_t i = 0; i < r.columns.size(); ++i) r.names.add(name_of(i));
  }
  for (size_t i = 0; i < r.columns.size(); ++i)
    if (r.variable_number(r.var_name((int32_t)i + 1)) != (int32_t)i + 1) {
      message(kDataGroup, 19, r.name.c_str(), std::string(r.var_name((int32_t)i + 1)).c_str());
      return false;
    }

  // The NOTEs of columns read as character and the WARNINGs of values cut
  // name kRepeatsWritten columns each and count the rest.  A NOTE is given
  // once in a program (a step that reads the data set again would repeat
  // it); a WARNING, which gives each step that reads the data its return
  // code 4, is given again as one WARNING that counts the columns.
  int64_t noted = 0, unnoted = 0, warned = 0, unwarned = 0, warned_before = 0;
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
      if (!Runtime::instance().first_in_program("character|" + r.path + "|" + std::string(col_name) + "|" +
                                                std::to_string(at))) {
      } else if (++noted > kRepeatsWritten) {
        ++unnoted;
      } else {
        const std::string text = field_text_at(r.path, at, f);
        const std::string_view shown = trim(text);
        message(kDataGroup, 40, r.path.c_str(), line_number_at(r.path, at), std::string(col_name).c_str(),
                (int32_t)shown.size(), shown.data());
      }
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
      if (!cut) {
      } else if (!Runtime::instance().first_in_program("cut|" + r.path + "|" + std::string(col_name) + "|" +
                                                       std::to_string(length))) {
        ++warned_before;
      } else if (++warned > kRepeatsWritten) {
        ++unwarned;
      } else {
        message(kDataGroup, 12, std::string(col_name).c_str(), length, r.name.c_str());
      }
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
  if (unnoted > 0) message(kDataGroup, 55, r.path.c_str(), unnoted, kRepeatsWritten);
  if (unwarned > 0) message(kDataGroup, 56, r.name.c_str(), unwarned, kRepeatsWritten);
  if (warned_before > 0) message(kDataGroup, 57, r.name.c_str(), warned_before);
  r.prepare_descriptors();
  r.num_cache.assign(r.columns.size() + 1, 0.0);
  r.num_gen.assign(r.columns.size() + 1, 0);
  return true;
}

}  // namespace detail

}  // namespace qum::data
