// Row views: the columns of a reader's current row copied into a buffer,
// raw (numbers as doubles, character values blank-padded) or formatted.
#include <algorithm>
#include <cstring>

#include "qum/data/install.h"
#include "qum/data/reader.h"
#include "qum/data/values.h"
#include "qum/data/writer.h"

namespace qum::data {

namespace {

// Copies a reader's current row into memory, column by column, by a layout that the caller builds
// first. A view is created for an input reader, gets its columns one at a time, and is then
// finished; filling is refused before that and adding columns after it. Each fill looks up the
// reader again and takes the values of whatever row is current. The caller holds only the public
// head, which leads back to the registered object that owns the layout.
struct ViewColumn {
  int32_t var = 0;
  int64_t offset = 0;
  char *destination = nullptr;
  int32_t width = 0;
  int32_t kind = 0;
  bool numeric = false;
  // The formatted text of the last numeric value (class variables repeat).
  bool has_last = false;
  // The bit pattern is compared instead of the number, because a NaN never equals itself and would
  // be formatted anew on each row.
  uint64_t last_bits = 0;
  std::string last_text;
};

class RowViewObject : public DataObject {
 public:
  static constexpr uint32_t kMagic = 0x51565752u;  // "QVWR"
  RowView head{};
  uint32_t magic = kMagic;
  HostReader *reader = nullptr;
  std::vector<ViewColumn> columns;
  bool finished = false;

  ~RowViewObject() override { magic = 0; }

  // Requiring the head's own address refuses a byte copy of a view, whose private pointer would
  // still lead to the original object.
  static RowViewObject *from(const RowView *v) {
    if (!v || v->kind != VIEW_KIND_ROW || !v->host_private) return nullptr;
    auto *o = static_cast<RowViewObject *>(v->host_private);
    return o->magic == kMagic && &o->head == v ? o : nullptr;
  }

  // Columns are written in the order they were defined. A column with nowhere to go stops the
  // fill, and those before it have already been written.
  int32_t fill(char *base) {
    if (!finished) return kStatusNotReady;
    Reader *r = Reader::from(reader);
    if (!r) return kStatusBadObject;
    if (!r->head.current_row) return kStatusNoRow;
    for (ViewColumn &c : columns) {
      // A column's own destination wins over the shared buffer, and its offset is then ignored.
      char *dst = c.destination ? c.destination : base ? base + c.offset : nullptr;
      if (!dst) return kStatusBadRequest;
      if (c.kind == VALUE_KIND_RAW) {
        if (c.numeric) {
          double v;
          r->number(c.var, v);
          std::memcpy(dst, &v, 8);
        } else {
          std::string_view s = r->chars(c.var);
          // s[n] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
          // back, so no character is split: "abé" (4 bytes) at width 3 gives "ab" and one blank.
          size_t n = std::min(s.size(), (size_t)c.width);
          while (n < s.size() && n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) --n;
          std::memcpy(dst, s.data(), n);
          std::memset(dst + n, ' ', (size_t)c.width - n);
        }
      } else if (c.numeric) {
        double v;
        r->number(c.var, v);
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        // The flag is needed beside the bits: the initial 0 is also the pattern of the number 0.0,
        // which would otherwise match before any text was made.
        if (!c.has_last || bits != c.last_bits) {
          c.last_text.resize((size_t)c.width);
          r->formatted(c.var, c.last_text.data(), c.width);
          c.last_bits = bits;
          c.has_last = true;
        }
        std::memcpy(dst, c.last_text.data(), (size_t)c.width);
      } else {
        r->formatted(c.var, dst, c.width);
      }
    }
    return 0;
  }
};

// The callback form of a fill, for callers that hold only the view: the base is the destination
// stored in its head.
void direct_fill(RowView *view) {
  if (RowViewObject *o = RowViewObject::from(view)) o->fill(static_cast<char *>(view->destination));
}

int32_t s_create_row_view(HostReader *reader, int32_t capacity, RowView **view) {
  Reader *r = Reader::from(reader);
  if (!r || r->output) return kStatusBadObject;
  if (!view || capacity < 0) return kStatusBadRequest;
  auto o = std::make_unique<RowViewObject>();
  o->owner = current_task();
  o->reader = reader;
  o->head.kind = VIEW_KIND_ROW;
  o->head.flags = VIEW_DIRECT_FILL;
  o->head.direct_fill = direct_fill;
  o->head.source = reader;
  o->head.host_private = o.get();
  // The capacity only reserves space; more columns than this may still be defined.
  o->columns.reserve((size_t)capacity);
  RowView *head = &o->head;
  *view = head;
  Registry::instance().add(head, std::move(o));
  return 0;
}

int32_t s_define_view_column(RowView *view, int32_t var, int64_t offset, void *destination, int32_t width,
                             int32_t kind, int32_t, int32_t) {
  RowViewObject *o = RowViewObject::from(view);
  if (!o) return kStatusBadObject;
  if (o->finished) return kStatusNotReady;
  Reader *r = Reader::from(o->reader);
  if (!r) return kStatusBadObject;
  if (!r->valid_var(var)) return HOSTST_NO_VARIABLE;
  if ((kind != VALUE_KIND_RAW && kind != VALUE_KIND_FORMATTED) || width < 1 || offset < 0) return kStatusBadRequest;
  bool numeric = r->is_numeric(var);
  // A raw number is always copied as 8 bytes whatever the width, so a narrower column would be
  // overrun.
  if (kind == VALUE_KIND_RAW && numeric && width < 8) return kStatusBadRequest;
  ViewColumn c;
  c.var = var;
  c.offset = offset;
  c.destination = static_cast<char *>(destination);
  c.width = width;
  c.kind = kind;
  c.numeric = numeric;
  o->columns.push_back(std::move(c));
  return 0;
}

int32_t s_finish_row_view(RowView *view) {
  RowViewObject *o = RowViewObject::from(view);
  if (!o) return kStatusBadObject;
  o->finished = true;
  return 0;
}

int32_t s_fill_row_view(RowView *view, void *buffer) {
  RowViewObject *o = RowViewObject::from(view);
  if (!o) return kStatusBadObject;
  return o->fill(static_cast<char *>(buffer ? buffer : view->destination));
}

// Serves both row views and writers, told apart by their dynamic type: a view leaves the registry,
// while a writer only has its file closed.
void s_release_row_view(void *object) {
  if (!object) return;
  DataObject *o = Registry::instance().find(object);
  if (!o) return;  // unknown or released already
  if (dynamic_cast<RowViewObject *>(o)) {
    Registry::instance().release(object);
  } else if (auto *w = dynamic_cast<WriterObject *>(o)) {
    w->close_file();  // finished and kept: committed when the step ends
  }
}

}  // namespace

void install_rowview_services(HostServices &s) {
  s.host_create_row_view = s_create_row_view;
  s.host_define_view_column = s_define_view_column;
  s.host_finish_row_view = s_finish_row_view;
  s.host_fill_row_view = s_fill_row_view;
  s.host_release_row_view = s_release_row_view;
}

}  // namespace qum::data
