// The host services of data sets, readers and BY groups (family 212), the
// variable descriptors (family 48), format bindings and name rules.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "qum/data/install.h"
#include "qum/data/names.h"
#include "qum/data/reader.h"
#include "qum/data/values.h"
#include "qum/runtime.h"

namespace qum::data {

namespace {

// Implements the calls through which a procedure reads data sets: attributes, variable lookup, BY
// groups, row requests, single values, descriptors and bound formats. Most calls turn the handle
// into a Reader, check their arguments and let the Reader do the work, returning 0 or a status.
// Rows come from requests that advance the reader, and the value calls then read the row that is
// current. Bound formats are owned by their reader but are also listed in a global map under this
// mutex, so that they can be released by number.
std::mutex g_bind_mu;
// The pointers do not own: a holder enters itself when constructed and leaves when destroyed,
// while the reader's bindings list keeps it alive.
std::map<int32_t, BoundFormatHolder *> g_bindings;
std::atomic<int32_t> g_next_binding{1};

// The cast from the object back to its Attached relies on the object standing at the very start of
// that struct.
int64_t attached_release(HostObject *obj, void *, int32_t, int64_t, MethodArg *) {
  auto *a = reinterpret_cast<BoundFormatHolder::Attached *>(obj);
  if (a && a->owner) a->owner->released = true;  // the memory goes with its data set at the end of the step
  return 0;
}

// Built on the first call and shared by all bindings; a function-local static is initialised once
// even when threads race to it.
const HostClass *attached_class() {
  static const HostClass *c = ClassBuilder("qum.format_binding").release(attached_release).build();
  return c;
}

// Formats one value for a caller that holds only the BoundFormat; the private pointer leads to the
// holder with the full format. Width and decimals come from the BoundFormat itself, so changes
// made there after binding take effect.
int32_t bound_format_routine(BoundFormat *f, int32_t) {
  if (!f || !f->host_private) return kStatusBadObject;
  auto *h = static_cast<BoundFormatHolder *>(f->host_private);
  // The narrower of the two limits counts: width 12 with a capacity of 8 writes 8 characters.
  int32_t w = std::min(f->width, f->output_capacity);
  // Cleared before the remaining checks, so a refused call reports no output.
  f->output_length = 0;
  if (w < 1 || !f->output || !f->input) return kStatusBadRequest;
  FormatSpec spec = h->spec;
  // Changes the local copy of the format only. Decimals are held within 0 to 30: -1 becomes 0 and
  // 35 becomes 30.
  spec.decimals = std::max(0, std::min(f->decimals, 30));
  char *out = static_cast<char *>(f->output);
  if (f->var_type == VAR_TYPE_NUMERIC) {
    if (f->input_length < 8) return kStatusBadRequest;
    double v;
    // Copied bytewise because the input pointer need not be aligned for a double.
    std::memcpy(&v, f->input, 8);
    format_number(spec, v, out, w);
  } else {
    // A negative length counts as an empty value instead of turning into a huge size_t.
    std::string_view s(static_cast<const char *>(f->input), (size_t)std::max(f->input_length, 0));
    format_chars(spec, trim_right(s), out, w);
  }
  f->output_length = w;
  return 0;
}

Reader *reader_of(const void *p) { return Reader::from(p); }

// Like reader_of, but a reader that stands for an output data set is refused too, since it has no
// rows to read.
Reader *input_reader(const void *p) {
  Reader *r = Reader::from(p);
  return r && !r->output ? r : nullptr;
}

// Limits only the upper end: 3,000,000,000 rows are reported as 2,147,483,647 instead of wrapping
// to a negative number.
int32_t int32_clamp(int64_t v) { return (int32_t)std::min<int64_t>(v, INT32_MAX); }

// --- family 212 ----------------------------------------------------------

int32_t s_dataset_attr(void *object, int32_t code, void *out) {
  // What out must point to depends on the code: an int32, an int64, a DsNameAttr or a name buffer.
  // What the object is depends on it too, so the variable name is handled before the object is
  // looked up as a reader.
  if (!out) return kStatusBadRequest;
  if (code == DSATTR_VAR_NAME) {
    // The object is a variable's descriptor.
    auto *d = static_cast<const VarDescriptor *>(object);
    if (!d) return kStatusBadRequest;
    std::string_view n = descriptor_name(*d);
    // The name is written as a 2-byte length followed by its bytes, without a terminator: a name
    // of 3 bytes takes 5 bytes of the caller's buffer.
    int16_t len = (int16_t)n.size();
    std::memcpy(out, &len, 2);
    std::memcpy(static_cast<char *>(out) + 2, n.data(), n.size());
    return 0;
  }
  Reader *r = reader_of(object);
  if (!r) return kStatusBadObject;
  // An output data set counts as having no rows here; only the 64-bit count tells it apart, with
  // -1.
  int64_t nobs = r->output ? 0 : r->nobs;
  switch (code) {
    case DSATTR_ROWS_INT32:
      // The procedure refuses a data set without rows with a message of its
      // own that does not name it: this note does.
      if (nobs < 1) r->explain_emptiness();
      *static_cast<int32_t *>(out) = int32_clamp(nobs);
      return 0;
    case DSATTR_NOBS:
      *static_cast<int32_t *>(out) = int32_clamp(nobs);
      return 0;
    case DSATTR_NOBS_INT64:
      *static_cast<int64_t *>(out) = r->output ? -1 : nobs;
      return 0;
    case DSATTR_USABLE:
      *static_cast<int32_t *>(out) = r->nvars() > 0 ? int32_clamp(nobs) : 0;
      if (*static_cast<int32_t *>(out) < 1) r->explain_emptiness();
      return 0;
    case DSATTR_NVARS:
      *static_cast<int32_t *>(out) = r->nvars();
      return 0;
    case DSATTR_NAME: {
      auto *a = static_cast<DsNameAttr *>(out);
      a->length = (int16_t)std::min<size_t>(r->name.size(), INT16_MAX);
      // Points into the reader's own string, so it is good only while the reader lives and its
      // name is unchanged.
      a->text = r->name.c_str();
      return 0;
    }
    case 35:   // replicate-weight information of the data set: none
    case 40:
    case 159:  // the data set can be read again in its own order: no restriction
      *static_cast<int32_t *>(out) = 0;
      return 0;
  }
  return kStatusBadRequest;
}

int32_t s_open_dataset(HostDataSet *data, int32_t *count) {
  Reader *r = input_reader(data);
  if (!r) return kStatusBadObject;
  if (count) *count = r->nvars();
  return 0;
}

int32_t s_prepare_dataset(HostDataSet *data) { return input_reader(data) ? 0 : kStatusBadObject; }

int32_t s_ignore_output_dataset(HostDataSet *data) {
  Reader *r = reader_of(data);
  if (!r || !r->output) return kStatusBadObject;
  r->output_ignored = true;
  return 0;
}

int32_t s_find_variable(HostReader *reader, const char *name, int32_t name_length, int32_t *var_number, int32_t) {
  // Set before any check, so that a failed lookup leaves 0, which is no variable's number.
  if (var_number) *var_number = 0;
  Reader *r = reader_of(reader);
  if (!r) return kStatusBadObject;
  if (!name || name_length < 0 || !var_number) return kStatusBadRequest;
  // The name ends at the first NUL or at the given length, whichever comes first, so it needs no
  // terminator.
  int32_t n = find_variable(reader, std::string_view(name, strnlen(name, (size_t)name_length)));
  *var_number = n;
  return n > 0 ? 0 : HOSTST_NO_VARIABLE;
}

// Only checks that the numbers are valid; nothing is recorded, and any variable can be read
// afterwards.
int32_t s_register_read_vars(HostReader *reader, int32_t, const int32_t *numbers, int32_t count) {
  Reader *r = reader_of(reader);
  if (!r) return kStatusBadObject;
  if (count < 0 || (count > 0 && !numbers)) return kStatusBadRequest;
  for (int32_t i = 0; i < count; ++i)
    if (!r->valid_var(numbers[i])) return HOSTST_NO_VARIABLE;
  return 0;
}

// Answers 0 when the BY variables agree and 1 when they do not, also for a bad reader. It can
// change the second reader, which takes over the BY variables of the first when it has none.
int32_t s_compare_by_vars(HostReader *a, HostReader *b) {
  Reader *ra = input_reader(a), *rb = input_reader(b);
  if (!ra || !rb) return 1;
  if (rb->by_vars.empty() && !ra->by_vars.empty()) {
    // The other data set takes the BY variables of the first by name.
    std::vector<int32_t> nums;
    for (int32_t v : ra->by_vars) {
      // Matched by name because the same variable may have different numbers in the two data sets,
      // say 2 in one and 5 in the other. The second reader is changed only once all the variables
      // have been found with the same type.
      int32_t n = find_variable(b, ra->var_name(v));
      if (n == 0 || rb->is_numeric(n) != ra->is_numeric(v)) return 1;
      nums.push_back(n);
    }
    std::vector<bool> desc(ra->by_desc.begin(), ra->by_desc.end());
    // A vector<bool> may pack its elements into bits and has no bool array to point at, so the
    // flags are copied into a real one for the span.
    std::unique_ptr<bool[]> d(new bool[desc.size() + 1]);
    for (size_t i = 0; i < desc.size(); ++i) d[i] = desc[i];
    set_by(b, nums, std::span<const bool>(d.get(), desc.size()), ra->by_notsorted);
    return 0;
  }
  // Both lists are compared place by place, so the same variables in another order do not agree.
  // Two empty lists do.
  if (ra->by_vars.size() != rb->by_vars.size()) return 1;
  for (size_t i = 0; i < ra->by_vars.size(); ++i) {
    int32_t va = ra->by_vars[i], vb = rb->by_vars[i];
    if (!names_equal(ra->var_name(va), rb->var_name(vb))) return 1;
    if (ra->is_numeric(va) != rb->is_numeric(vb)) return 1;
    if (ra->by_desc[i] != rb->by_desc[i]) return 1;
  }
  return 0;
}

int32_t s_match_by_group(HostReader *main, HostReader *aux) {
  Reader *rm = input_reader(main), *ra = input_reader(aux);
  if (!rm || !ra) return kStatusBadObject;
  // The auxiliary reader does the moving; the main one only supplies the group to look for.
  return ra->match_group(*rm);
}

int32_t s_next_by_group(HostReader *reader) {
  Reader *r = input_reader(reader);
  if (!r) return kStatusBadObject;
  // The group in hand has ended: what it made can be written.
  Runtime::instance().group_ends();
  // Must follow group_ends, which deals with the output of the group still in hand; the new
  // group's result is noted afterwards.
  int32_t g = r->next_group();
  note_next_by_group(r, g);
  return g;
}

int32_t s_by_var_count(HostReader *reader) {
  Reader *r = reader_of(reader);
  return r ? (int32_t)r->by_vars.size() : 0;
}

int32_t s_reader_reposition(HostReader *reader, int32_t code) {
  Reader *r = input_reader(reader);
  if (!r) return kStatusBadObject;
  return r->reposition(code);
}

// The checks shared by the single-value calls: an input reader, then a valid variable, then a
// current row. The status is set on every path, so callers may pass it uninitialised; a bad
// variable is reported even when there is no row.
Reader *row_reader(HostReader *reader, int32_t var, int32_t &status) {
  Reader *r = input_reader(reader);
  if (!r) {
    status = kStatusBadObject;
    return nullptr;
  }
  if (!r->valid_var(var)) {
    status = HOSTST_NO_VARIABLE;
    return nullptr;
  }
  if (!r->head.current_row) {
    status = kStatusNoRow;
    return nullptr;
  }
  status = 0;
  return r;
}

int32_t s_get_num_value(HostReader *reader, int32_t var, double *value) {
  int32_t st;
  Reader *r = row_reader(reader, var, st);
  if (!r) return st;
  if (!value) return kStatusBadRequest;
  // Character values are refused here, not converted; the formatted call takes both types.
  if (!r->is_numeric(var)) return kStatusWrongType;
  r->number(var, *value);
  return 0;
}

int32_t s_get_formatted_value(HostReader *reader, int32_t var, int32_t width, char *buffer) {
  int32_t st;
  Reader *r = row_reader(reader, var, st);
  if (!r) return st;
  if (!buffer || width < 1) return kStatusBadRequest;
  r->formatted(var, buffer, width);
  return 0;
}

int32_t s_get_char_value(HostReader *reader, int32_t var, int32_t length, char *buffer) {
  int32_t st;
  Reader *r = row_reader(reader, var, st);
  if (!r) return st;
  if (!buffer || length < 0) return kStatusBadRequest;
  if (r->is_numeric(var)) return kStatusWrongType;
  std::string_view s = r->chars(var);
  // Cut at a whole UTF-8 character: "café" is 5 bytes, and with length 4 the first byte left out
  // is the second half of "é", so "caf" and one blank are stored. A length of 0 stores nothing.
  size_t n = std::min(s.size(), (size_t)length);
  while (n < s.size() && n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) --n;
  std::memcpy(buffer, s.data(), n);
  std::memset(buffer + n, ' ', (size_t)length - n);
  return 0;
}

// The request protocol: the reader's own routine performs a request.
int32_t next_row(Reader *r, HostRequest *q) {
  // The outcome is recorded twice, in the request and in the reader's head, so that either can be
  // asked later.
  Reader::Step s = r->advance();
  if (s == Reader::Step::Row) {
    // Has to come before the result is taken, since the request hands out the head's current_row
    // pointer.
    r->set_current_row(true);
    r->head.last_status = 0;
    q->result = r->head.current_row;
    q->status = 0;
    return 0;
  }
  r->set_current_row(false);
  q->result = nullptr;
  // The end is an expected status of its own. For a failure, a status already in the head is more
  // exact and is kept; the general one is used only when the head has 0.
  int32_t st = s == Reader::Step::End ? kStatusEndOfGroup : (r->head.last_status ? r->head.last_status : kStatusReadFailed);
  r->head.last_status = st;
  q->status = st;
  return st;
}

// The routine behind the reader's operations table, also used by s_call_proxied. The request's
// status always matches the return value once its reader has been accepted.
int32_t perform_request(HostRequest *q) {
  if (!q) return kStatusBadRequest;
  Reader *r = input_reader(q->reader);
  if (!r) return kStatusBadObject;
  switch (q->code) {
    case REQ_NEXT_ROW: return next_row(r, q);
    case REQ_REWIND_STORE: return q->status = r->reposition(REPOS_GROUP_START);
  }
  return q->status = kStatusBadRequest;
}

int32_t s_call_proxied(HostRequest *q) {
  if (!q) return kStatusBadRequest;
  Reader *r = input_reader(q->reader);
  if (!r) return kStatusBadObject;
  int32_t st = perform_request(q);
  // A failed request clears the proxied result, so no row of an earlier request is left in it.
  r->head.proxied_result = st == 0 ? q->result : nullptr;
  // Counts rows only; a successful rewind does not add to it.
  if (st == 0 && q->code == REQ_NEXT_ROW) ++r->head.success_count;
  return st;
}

// Puts a request and its reader into the failed state, as if the read itself had failed: no
// current row, no result, and the status in both. The request is marked even when its reader is
// not recognised.
int32_t s_record_request_error(HostRequest *q, int32_t status, int32_t) {
  if (!q) return kStatusBadRequest;
  // An error must not read as success, so 0 is turned into the end of the group.
  if (status == 0) status = kStatusEndOfGroup;
  if (Reader *r = reader_of(q->reader)) {
    r->set_current_row(false);
    r->head.last_status = status;
  }
  q->result = nullptr;
  q->status = status;
  return status;
}

// Does what REQ_REWIND_STORE does, but without looking at the request's code.
int32_t s_rowstore_rewind(HostRequest *q) {
  if (!q) return kStatusBadRequest;
  Reader *r = input_reader(q->reader);
  if (!r) return kStatusBadObject;
  return q->status = r->reposition(REPOS_GROUP_START);
}

// Fetches the next row whatever the request's code says, and counts it as s_call_proxied does, but
// leaves the proxied result alone.
int32_t s_rowstore_fetch(HostRequest *q) {
  if (!q) return kStatusBadRequest;
  Reader *r = input_reader(q->reader);
  if (!r) return kStatusBadObject;
  int32_t st = next_row(r, q);
  if (st == 0) ++r->head.success_count;
  return st;
}

// --- family 48: descriptors ----------------------------------------------

void s_init_var_descriptor(VarDescriptor *d) {
  // Everything not named below starts as zero or null, including the binding fields that
  // s_bind_formats fills in later.
  if (!d) return;
  std::memset(d, 0, sizeof *d);
  d->var_type = VAR_TYPE_NUMERIC;
  d->length = 8;
  d->raw_length = 8;
  d->formatted_width = 12;
}

int32_t s_get_var_descriptor(HostReader *reader, int32_t var, VarDescriptor **out) {
  Reader *r = reader_of(reader);
  if (!r) return kStatusBadObject;
  // The caller gets the address of the reader's own descriptor, not a copy, so a format bound
  // later shows up in it.
  if (!out) return kStatusBadRequest;
  if (!r->valid_var(var)) return HOSTST_NO_VARIABLE;
  *out = &r->desc(var);
  return 0;
}

// --- formats and names ---------------------------------------------------

int32_t s_bind_formats(HostTask *, int32_t, HostReader *reader, int32_t, int32_t var, int32_t, int32_t, HostObject *) {
  Reader *r = reader_of(reader);
  if (!r) return kStatusBadObject;
  if (!r->valid_var(var)) return HOSTST_NO_VARIABLE;
  VarDescriptor &d = r->desc(var);
  auto h = std::make_unique<BoundFormatHolder>();
  // Variable numbers start at 1 and the columns at 0: variable 1 is columns[0].
  h->spec = r->columns[(size_t)var - 1].format;
  BoundFormat &b = h->bound;
  b.width = h->spec.width;
  b.decimals = h->spec.decimals;
  b.input_kind = FORMAT_TEXT_8BIT;
  b.output_kind = FORMAT_TEXT_8BIT;
  b.var_type = d.var_type;
  b.format = bound_format_routine;
  h->attached.object.cls = attached_class();
  // These pointers lead into the holder itself. They stay good when the unique_ptr is moved below,
  // since only the pointer moves and not the holder.
  h->attached.owner = h.get();
  b.attached = &h->attached.object;
  b.host_private = h.get();
  d.binding_id = h->id;
  // Binding a variable again points its descriptor at the new holder; the earlier one stays in the
  // reader's list, so pointers to it remain usable.
  d.bound_format = &b;
  r->bindings.push_back(std::move(h));
  return 0;
}

int32_t s_release_format(HostTask *, int32_t binding_id, HostTask *, VarDescriptor *) {
  // Held across the lookup and the write: a holder's destructor needs the same lock to leave the
  // map, so it cannot go away in between.
  std::lock_guard<std::mutex> g(g_bind_mu);
  auto it = g_bindings.find(binding_id);
  if (it == g_bindings.end()) return kStatusBadRequest;
  // Only a mark; the holder stays in the map, so a second release of the same number also
  // succeeds.
  it->second->released = true;
  return 0;
}

int32_t s_normalize_name(HostTask *, char *text, int32_t length) {
  if (!text || length <= 0) return 0;
  std::string_view in(text, strnlen(text, (size_t)length));
  // Built in a separate string because the input is a view of the very buffer that is overwritten
  // next.
  std::string out = make_valid_name(in, current_name_rule(), (size_t)length);
  std::memcpy(text, out.data(), out.size());
  // The rest is filled with blanks and no terminator is added: a 3-byte name in an 8-byte field
  // gets 5 blanks, and 3 is returned.
  if ((int32_t)out.size() < length) std::memset(text + out.size(), ' ', (size_t)length - out.size());
  return (int32_t)out.size();
}

}  // namespace

// The map keeps this object's address, so a holder has to stay where it was constructed.
BoundFormatHolder::BoundFormatHolder() {
  id = g_next_binding.fetch_add(1);
  std::lock_guard<std::mutex> g(g_bind_mu);
  g_bindings[id] = this;
}

BoundFormatHolder::~BoundFormatHolder() {
  std::lock_guard<std::mutex> g(g_bind_mu);
  g_bindings.erase(id);
}

// One constant table serves every caller and lives as long as the program, so the pointer can be
// kept.
const HostReaderOps *reader_ops() {
  static const HostReaderOps ops = {perform_request};
  return &ops;
}

void install_reader_services(HostServices &s) {
  s.host_dataset_attr = s_dataset_attr;
  s.host_open_dataset = s_open_dataset;
  s.host_prepare_dataset = s_prepare_dataset;
  s.host_ignore_output_dataset = s_ignore_output_dataset;
  s.host_find_variable = s_find_variable;
  s.host_register_read_vars = s_register_read_vars;
  s.host_compare_by_vars = s_compare_by_vars;
  s.host_match_by_group = s_match_by_group;
  s.host_next_by_group = s_next_by_group;
  s.host_by_var_count = s_by_var_count;
  s.host_reader_reposition = s_reader_reposition;
  s.host_get_num_value = s_get_num_value;
  s.host_get_formatted_value = s_get_formatted_value;
  s.host_get_char_value = s_get_char_value;
  s.host_call_proxied = s_call_proxied;
  s.host_record_request_error = s_record_request_error;
  s.host_rowstore_rewind = s_rowstore_rewind;
  s.host_rowstore_fetch = s_rowstore_fetch;
  s.host_init_var_descriptor = s_init_var_descriptor;
  s.host_get_var_descriptor = s_get_var_descriptor;
  s.host_bind_formats = s_bind_formats;
  s.host_release_format = s_release_format;
  s.host_normalize_name = s_normalize_name;
}

}  // namespace qum::data
