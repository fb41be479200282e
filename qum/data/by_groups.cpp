// BY groups of an input data set: the BY variables, the order check and the
// group index, stepping from group to group, and the group in hand.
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
using detail::open_cursor;

// ---------------------------------------------------------------------------
// BY variables

bool set_by(HostDataSet *data, std::span<const int32_t> numbers, std::span<const bool> descending, bool notsorted) {
  // All numbers are checked before anything changes, so a false return leaves the former BY
  // variables in force. On success the order check, the index and the position are dropped, as
  // they belong to the old key.
  Reader *r = Reader::from(data);
  if (!r || r->output) return false;
  for (int32_t n : numbers)
    if (!r->valid_var(n)) return false;
  r->by_vars.assign(numbers.begin(), numbers.end());
  r->by_desc.assign(numbers.size(), false);
  // The list of directions may be shorter than that of the variables; those without an entry are
  // ascending.
  for (size_t i = 0; i < descending.size() && i < numbers.size(); ++i) r->by_desc[i] = descending[i];
  r->by_notsorted = notsorted;
  r->by_checked = false;
  r->by_bad = false;
  r->indexed = false;
  r->group_index.clear();
  r->phase = Reader::Phase::NotStarted;
  r->set_current_row(false);
  return true;
}


namespace {
// The reader whose BY group is in hand (see current_by_group).
std::mutex by_group_mu;
// One pointer for the whole process, guarded by by_group_mu; it does not own the reader.
Reader *by_group_reader = nullptr;
}  // namespace

// A reader that enters a BY group takes the place of the one before. A reader without a group
// clears the place only if it holds it, so one that ends does not wipe out the group of another.
void note_next_by_group(Reader *reader, int32_t result) {
  {
    // The inner block releases the lock before current_by_group is called, which takes the same
    // non-recursive mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> g(by_group_mu);
    if (result > 0 && reader && !reader->by_vars.empty()) by_group_reader = reader;
    else if (by_group_reader == reader) by_group_reader = nullptr;
    else return;
  }
  // Messages issued from now on name the group.
  std::string text;
  std::vector<ByGroupValue> by;
  ByGroup values;
  if (current_by_group(by)) {
    for (const ByGroupValue &b : by) text += (text.empty() ? "" : " ") + b.name + "=" + shown_text(b.formatted);
    values = std::make_shared<const std::vector<ByGroupValue>>(std::move(by));
  }
  // If no group is in hand, both are still empty here, and assigning them clears what the last
  // group left.
  Task &task = Runtime::instance().task();
  task.by_group = std::move(text);
  task.by_values = std::move(values);
}

// Fills out from the key of the group in hand, not from the current row, so it works before any
// row of the group is read. False means that there is nothing to name.
bool current_by_group(std::vector<ByGroupValue> &out) {
  out.clear();
  std::lock_guard<std::mutex> g(by_group_mu);
  Reader *r = by_group_reader;
  if (!r || r->magic != Reader::kMagic || r->by_vars.empty()) return false;
  // Bounded by both sizes, because set_by replaces by_vars but leaves the old group_key.
  for (size_t i = 0; i < r->by_vars.size() && i < r->group_key.size(); ++i) {
    int32_t v = r->by_vars[i];
    if (!r->valid_var(v)) continue;
    const VarDescriptor &d = r->desc(v);
    const KeyValue &k = r->group_key[i];
    ByGroupValue bv;
    bv.name = std::string(r->var_name(v));
    bv.label = std::string(r->var_label(v));
    bv.numeric = r->is_numeric(v);
    // At least one character, so that the formatter gets a buffer that is not empty.
    int32_t width = std::max<int32_t>(d.formatted_width, 1);
    std::string buf((size_t)width, ' ');
    if (bv.numeric) {
      bv.number = k.number;
      format_value(d, k.number, buf.data(), width);
    } else {
      bv.text = k.text;
      format_value(d, std::string_view(k.text), buf.data(), width);
    }
    size_t a = buf.find_first_not_of(' ');
    size_t b = buf.find_last_not_of(' ');
    bv.formatted = a == std::string::npos ? std::string() : buf.substr(a, b - a + 1);
    out.push_back(std::move(bv));
  }
  return !out.empty();
}

namespace detail {

// Must run while the reader still exists, as the pointer would dangle afterwards. Resetting
// by_values drops only the task's share; outputs that hold the group's values keep them.
void forget_by_group_reader(Reader *reader) {
  std::lock_guard<std::mutex> g(by_group_mu);
  if (by_group_reader == reader) {
    by_group_reader = nullptr;
    Runtime::instance().task().by_group.clear();
    Runtime::instance().task().by_values.reset();
  }
}

}  // namespace detail

// One scan of the BY variables of the whole file: the order check, and
// (with `index`) the group index.
static bool scan_groups(Reader &r, bool index) {
  // The scan has a cursor of its own, so the position of r.cursor is not disturbed.
  CsvCursor c;
  if (!open_cursor(r, c)) return false;
  bool ok = true;
  std::vector<KeyValue> prev, cur;
  bool have_prev = false;
  int64_t obs = 0;
  while (obs < r.nobs) {
    int64_t at = c.tell();
    CsvCursor::Status st = c.next();
    if (st != CsvCursor::Status::Record ||
        (c.field_count() != (size_t)r.nfields && !(r.nfields == 1 && c.record_blank()))) {
      std::string why = st == CsvCursor::Status::Error ? c.error() : "the file changed since it was opened";
      r.next_obs = obs;
      r.read_failure(why, at);
      return false;
    }
    r.record_key(c, cur);
    size_t which = 0;
    // The first row has no predecessor and counts as a change. Rows that repeat the key are passed
    // over, so the order test and the index see only the first row of each run.
    int cmp = have_prev ? r.compare_keys(prev, cur, &which) : 1;
    if (!have_prev || cmp != 0) {
      if (have_prev && cmp > 0 && !r.by_notsorted) {
        int32_t v = r.by_vars[which];
        const std::string vn(r.var_name(v));
        message(kDataGroup, 14, r.name.c_str(), r.by_desc[which] ? "descending" : "ascending", vn.c_str(),
                line_number_at(r.path, at), r.key_text(cur[which], v).c_str(), r.key_text(prev[which], v).c_str());
        data_fault_explained(kStatusUnsorted);
        r.by_bad = true;
        ok = false;
        break;
      }
      // emplace keeps the first entry of a key. With unsorted groups A, A, B, A the index holds A
      // at row 0 and B at row 2, and the later run of A is not entered.
      if (index) r.group_index.emplace(r.serialize_key(cur), Reader::GroupEntry{at, obs});
      prev.swap(cur);
      have_prev = true;
    }
    ++obs;
  }
  // Building the index includes the order check, so next_group will not scan the file again for
  // it. After a plain check, indexed stays false.
  if (ok) {
    r.by_checked = true;
    if (index) r.indexed = true;
  }
  return ok;
}

bool Reader::check_order() { return scan_groups(*this, false); }
bool Reader::build_index() { return scan_groups(*this, true); }


// Returns 1 with a group in hand, 0 when there are no more, or a status code on failure. Rows left
// unread in the current group are skipped first.
int32_t Reader::next_group() {
  if (output) return kStatusBadRequest;
  if (!cursor_ok) {
    if (!open_cursor(*this, cursor)) return kStatusReadFailed;
    cursor_ok = true;
  }
  // The check reads the whole file, so it waits until the first group is asked for and is not
  // repeated once it has passed or found a fault in the order.
  if (!by_vars.empty() && !by_notsorted && !by_checked && !by_bad) check_order();
  if (by_bad) {
    head.last_status = kStatusUnsorted;
    set_current_row(false);
    return kStatusUnsorted;
  }
  set_current_row(false);
  Phase was = phase;
  if (was == Phase::AtEnd) return 0;
  if (was == Phase::NotStarted) {
    if (!cursor.seek(data_offset)) {
      read_failure(cursor.error());
      return kStatusReadFailed;
    }
    next_obs = 0;
    have_prev_key = false;
  } else if (was == Phase::InGroup) {
    // Without BY variables the whole file is the only group, so leaving it ends the data set
    // without reading the remaining rows.
    if (by_vars.empty()) {
      phase = Phase::AtEnd;
      return 0;
    }
    Step s;
    // Runs through the rest of the group so that the cursor stands at the first row of the next
    // one. After GroupEnded this is not needed.
    while ((s = advance()) == Step::Row) {
    }
    if (s == Step::Error) return kStatusReadFailed;
  }
  set_current_row(false);
  if (by_vars.empty()) {
    // A file without rows has no group at all, not an empty one.
    if (was != Phase::NotStarted || nobs == 0) {
      phase = Phase::AtEnd;
      return 0;
    }
    phase = Phase::InGroup;
    group_offset = data_offset;
    group_obs = 0;
    return 1;
  }
  if (next_obs >= nobs) {
    phase = Phase::AtEnd;
    return 0;
  }
  // The first record is read only for its key. The seek back to its start lets advance deliver it
  // as the group's first row.
  int64_t at = cursor.tell();
  CsvCursor::Status st = cursor.next();
  if (st != CsvCursor::Status::Record) {
    read_failure(st == CsvCursor::Status::Error ? cursor.error() : "the file is shorter than when it was opened");
    return kStatusReadFailed;
  }
  record_key(cursor, group_key);
  cursor.seek(at);
  size_t which = 0;
  if (have_prev_key && !by_notsorted && compare_keys(prev_key, group_key, &which) > 0) {
    // The file changed after the order check.
    read_failure("the rows are no longer in BY-group order");
    return kStatusUnsorted;
  }
  prev_key = group_key;
  have_prev_key = true;
  // Offset and row number are kept as a pair, because reposition needs both to return to the start
  // of the group.
  group_offset = at;
  group_obs = next_obs;
  phase = Phase::InGroup;
  return 1;
}

int32_t Reader::reposition(int32_t code) {
  if (output) return kStatusBadRequest;
  switch (code) {
    case REPOS_GROUP_START:
    case REPOS_GROUP_RESTART: {
      // No group was entered yet, so the first one is. The result is turned round on the way:
      // next_group's 1 becomes 0 for success, and its 0 becomes kStatusNoGroup.
      if (phase == Phase::NotStarted) {
        int32_t g = next_group();
        head.last_status = g > 0 ? 0 : g == 0 ? kStatusNoGroup : g;
        return head.last_status;
      }
      if (phase == Phase::AtEnd) {
        head.last_status = kStatusNoGroup;
        return kStatusNoGroup;
      }
      set_current_row(false);
      if (!cursor.seek(group_offset)) {
        read_failure(cursor.error());
        return kStatusReadFailed;
      }
      // Row count and phase go back together with the cursor, so a group that was read to its end
      // can be read again.
      next_obs = group_obs;
      phase = Phase::InGroup;
      head.last_status = 0;
      return 0;
    }
    case REPOS_FIRST_GROUP:
    case REPOS_FIRST_GROUP_RESTART:
      // Nothing is sought here: NotStarted makes the following next_group go to data_offset.
      set_current_row(false);
      phase = Phase::NotStarted;
      have_prev_key = false;
      head.last_status = 0;
      return 0;
  }
  return kStatusBadRequest;
}

// Puts this data set on the group that has the same key as main's, found through the index and not
// by stepping, so main's groups may come in any order and some may have no match here.
int32_t Reader::match_group(Reader &main) {
  if (output || main.output) return kStatusBadRequest;
  set_current_row(false);
  // With BY variables on one side only, or on neither, there is no key to match, and this data set
  // starts over at its first group; without BY variables of its own that is the whole file.
  if (main.by_vars.empty() || by_vars.empty()) {
    phase = Phase::NotStarted;
    int32_t g = next_group();
    return g > 0 ? 0 : g == 0 ? kStatusNoGroup : g;
  }
  // Main's key is still good after its last row was read, so GroupEnded is accepted as well.
  if (main.phase != Phase::InGroup && main.phase != Phase::GroupEnded) return kStatusNoGroup;
  if (!indexed && !build_index()) return by_bad ? kStatusUnsorted : kStatusReadFailed;
  if (!cursor_ok) {
    if (!open_cursor(*this, cursor)) return kStatusReadFailed;
    cursor_ok = true;
  }
  // The variables are paired by position, not by name. A text of main is brought to this data
  // set's length before the lookup: "Boston" is looked up as "Bost" where the length is 4.
  std::vector<KeyValue> key(by_vars.size());
  for (size_t i = 0; i < by_vars.size() && i < main.group_key.size(); ++i) {
    key[i] = main.group_key[i];
    // In this data set's own form: trailing blanks gone, cut to its length.
    if (!is_numeric(by_vars[i]))
      key[i].text = std::string(cut_utf8(trim_right(key[i].text), (size_t)var_length(by_vars[i])));
  }
  auto it = group_index.find(serialize_key(key));
  if (it == group_index.end()) {
    // next_group will report the end from here, but a later match_group can still succeed, as it
    // does not depend on the phase.
    phase = Phase::AtEnd;
    return kStatusNoGroup;
  }
  if (!cursor.seek(it->second.offset)) {
    read_failure(cursor.error());
    return kStatusReadFailed;
  }
  next_obs = it->second.obs;
  group_offset = it->second.offset;
  group_obs = it->second.obs;
  group_key = std::move(key);
  // The index may have jumped backwards. An older, higher key left in place would make the
  // following next_group report rows out of order.
  have_prev_key = false;
  phase = Phase::InGroup;
  return 0;
}


}  // namespace qum::data
