// The output manager ("pex", "manager") and the objects it makes: data
// tables and factoids ("pex" "data" / "factoid"), output groups, the handles
// of template bindings and the data references of tables that feed graphs.
//
// Every method checks its arguments and answers misuse with a negative
// status word of group 170; nothing is recorded by a call that fails.  The
// objects belong to their manager and live until it is released (or until
// the step that made it ends, when the procedure left it unreleased).
//
// What the methods take (texts: host strings or counted texts; integers:
// ARGTYPE_OPTION_INT, ARGTYPE_INT or ARGTYPE_SHORT; any other key is refused):
//
// manager  147 create table: PACKAGE "pex", CLASS "data" | "factoid",
//              NEW_OBJECT out, NAME (required), LABEL, ALT_LABEL, TITLE,
//              TEMPLATE, ROW_COUNT (>= 0, a hint), K148, K336 (a table that
//              feeds graphs).  Outputs are recorded in creation order, with
//              the BY group in hand, the open output group and the "DS" state.
//          300 create group: NEW_OBJECT out, NAME, LABEL, K286.  Later outputs
//              belong to it until it is released or another group is made.
//          358 footnote: NOTE_TEXT or TEXT, K371, optionally a positional
//              table; without one, the latest table or factoid gets the note.
//          422 bind template: positional handle out, positional table,
//              TEMPLATE; K2640 (feeds graphs), DATA_REF (ARGTYPE_DATA_REF_OUT:
//              a DataReference for manager_emit_graph), NOTE_TEXT (a note
//              under the table), K619.  A data table is bound once.
//          428 release handle: positional handle.
//          439 heading: TEXT, K440, K2558, K148.
//          451 destinations: none (end the window) or one text "DS",
//              positional or under DESTINATIONS.
//          2826 graph: NAME, ALT_LABEL (title), LABEL, TEMPLATE, GRAPH_DATA
//              (ARGTYPE_DATA_REFS of this manager's references), ATTR_NAME /
//              VALUE pairs, MORE_ARGS (ARGTYPE_ARG_LIST of further pairs, not
//              nested).
//          get options: GRAPHICS_ON (ARGTYPE_BOOL out).
// table    316 attributes: ATTR_NAME / VALUE pairs (double, integer, text, bool).
//          338 column: CELL_TYPE (1 control byte, 3 and 4 int32, 5 double,
//              6 characters; the variable's type when left out), NAME, LABEL
//              (else the VARIABLE's), TEMPLATE, VARIABLE (ARGTYPE_ADDRESS of a
//              VarDescriptor), WIDTH (0-1024), DECIMALS (0-99, 99 = best fit),
//              CHAR_LENGTH (negative: a NUL-ended text of at most that many
//              bytes; 0 needs no cell), CELL (ARGTYPE_BUFFER), ATTR_NAME /
//              VALUE pairs ("Printing" "OFF" hides it, "HeaderText" heads it).
//          298 end columns, 329 add row (copies every cell), 299 close.
// factoid  164 entry: LABEL, VALUE (text, integer or double), WIDTH, DECIMALS;
//          316 attributes; 299 close.
// Release (object_release) of a table, factoid, group or handle marks it
// released; releasing the manager frees every object it made.
#include "qum/output/manager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame/host_objects.h"
#include "qum/data/dataset.h"
#include "qum/data/formats.h"
#include "qum/output/output.h"
#include "qum/settings.h"

namespace qum::output {

namespace {

// Bounds of what a method accepts: anything beyond is a caller's fault.
constexpr int64_t kMaxArgs = 4096;
// 16,777,216 bytes. It holds for host strings and counted texts alike.
constexpr int64_t kMaxTextLength = 1 << 24;
// A character cell may be as long as a text argument: the levels of a class
// variable of 100,000 values are one cell of about a megabyte.
constexpr int32_t kMaxCharLength = 1 << 24;
constexpr int32_t kMaxWidth = 1024;
constexpr int64_t kMaxGraphData = 4096;

// ObjDeleter picks the type to delete by this value, and the self_ functions cast by it, so an
// object's kind must match its real type.
enum class Kind : uint32_t { Manager = 1, Table, Factoid, Group, Handle };
constexpr uint32_t kMagic = 0x4F555450u;  // "OUTP"

struct Manager;

// The common head of the objects handed to the procedure. A HostObject address and an Obj address
// are taken for the same (see as_obj), so nothing may come before `head`, and no virtual function
// may be added.
struct Obj {
  HostObject head{};  // first: the address the procedure holds
  uint32_t magic = kMagic;
  Kind kind;
  Manager *manager = nullptr;
  bool released = false;
  explicit Obj(Kind k) : kind(k) {}
};

// Serves tables and factoids alike. The output is shared with the step, so it outlives this
// object; t_release drops the share held here.
struct TableObj : Obj {
  std::shared_ptr<Output> out;
  explicit TableObj(Kind k) : Obj(k) {}
};

struct GroupObj : Obj {
  GroupInfo info;
  GroupObj() : Obj(Kind::Group) {}
};

// The table's address is only compared, in free_finished. A released table can be freed while its
// handle lives, so the pointer must not be followed.
struct HandleObj : Obj {
  TableObj *table = nullptr;
  HandleObj() : Obj(Kind::Handle) {}
};

// Objects are kept by their base (no virtual destructor: the host object
// must stay at offset 0), so deletion goes by kind.
struct ObjDeleter {
  void operator()(Obj *o) const;
};
using ObjPtr = std::unique_ptr<Obj, ObjDeleter>;

// What a data reference token stands for. The weak pointer does not keep the output in memory; the
// step is only compared, so that a token from another step is refused.
struct DataRef {
  std::weak_ptr<Output> output;
  const StepOutput *step = nullptr;
};

// `objects` owns what the manager made and `live` holds the same addresses for lookup; both change
// together in adopt and free_finished. `group` is the open group, owned by `objects`, or null.
struct Manager : Obj {
  Task *task = nullptr;
  int32_t message_group = 0;
  bool ds_only = false;
  GroupObj *group = nullptr;
  std::weak_ptr<Output> last_table;  // the latest table or factoid (footnotes)
  std::vector<ObjPtr> objects;
  // An address from the procedure is looked up here before anything is read through it. Released
  // objects stay listed until their memory is freed, so their `released` flag has to be tested as
  // well.
  std::unordered_set<const HostObject *> live;
  // Keyed by the token given out in m_bind_template. Entries stay for the life of the manager,
  // which output_reachable relies on.
  std::unordered_map<uintptr_t, DataRef> refs;
  Manager() : Obj(Kind::Manager) {}
};

// Defined after Manager because a delete needs the complete types. Deleting through Obj itself
// would be undefined, as it has no virtual destructor. A new kind needs a case here, or its
// objects would not be freed.
void ObjDeleter::operator()(Obj *o) const {
  switch (o->kind) {
    case Kind::Table:
    case Kind::Factoid: delete static_cast<TableObj *>(o); break;
    case Kind::Group: delete static_cast<GroupObj *>(o); break;
    case Kind::Handle: delete static_cast<HandleObj *>(o); break;
    case Kind::Manager: delete static_cast<Manager *>(o); break;
  }
}

// Starts at 1 because group id 0 means "no group" to the renderers.
std::atomic<int64_t> next_group_id{1};
std::atomic<uint64_t> next_ref_id{1};
constexpr uintptr_t kRefTag = (uintptr_t)0x5245460000000000ull;  // "REF" in the top bytes

std::mutex managers_mu;
// Guarded by managers_mu. The set is allocated once and not destroyed, so it can still be used
// while static objects are torn down at exit.
std::unordered_set<Manager *> &managers() {
  static auto *s = new std::unordered_set<Manager *>();
  return *s;
}

// Declared ahead because the methods below create objects of these classes, while the class
// definitions name those methods.
const HostClass *manager_class();
const HostClass *table_class();
const HostClass *factoid_class();
const HostClass *group_class();
const HostClass *handle_class();

// The magic is read through the pointer, so the address must be readable. For an address passed as
// an argument, find_live looks it up first.
Obj *as_obj(HostObject *o) {
  auto *b = reinterpret_cast<Obj *>(o);
  return b && b->magic == kMagic ? b : nullptr;
}

// ---------------------------------------------------------------------------
// Argument reading

bool args_ok(int64_t count, const MethodArg *args) {
  // With a count of 0 the argument array may be null; with more it may not.
  if (count < 0 || count > kMaxArgs) return false;
  return count == 0 || args != nullptr;
}

// A text: a host string (66) or a counted text (20).
int32_t read_text(const MethodArg &a, std::string &out) {
  if (a.type == ARGTYPE_HOST_STRING) {
    struct Rep {
      int32_t length;
      char chars[1];
    };
    // A host string is a 32-bit length followed directly by its bytes. No ending NUL is expected,
    // and blanks at the end are kept; callers trim where they need to.
    auto *r = reinterpret_cast<const Rep *>(a.value.p);
    if (!r || r->length < 0 || r->length > kMaxTextLength) return kStBadText;
    out.assign(r->chars, (size_t)r->length);
    return 0;
  }
  if (a.type == ARGTYPE_TEXT) {
    if (a.length > (uint64_t)kMaxTextLength) return kStBadText;
    // A counted text of length 0 may come with a null address.
    if (a.length > 0 && !a.address) return kStBadText;
    out.assign(static_cast<const char *>(a.address), (size_t)a.length);
    return 0;
  }
  return kStBadText;
}

// On an argument of another type `out` keeps its former value, so a caller's default survives a
// refusal.
int32_t read_int(const MethodArg &a, int64_t &out) {
  switch (a.type) {
    case ARGTYPE_SHORT: out = a.value.s; return 0;
    case ARGTYPE_OPTION_INT:
    case ARGTYPE_INT: out = a.value.i; return 0;
    default: return kStBadNumber;
  }
}

// Takes a flag from the second word of a BOOL argument, or from an integer, where any value but 0
// is true: 2 gives true.
int32_t read_bool(const MethodArg &a, bool &out) {
  if (a.type == ARGTYPE_BOOL) {
    out = a.value.w.second != 0;
    return 0;
  }
  int64_t v;
  if (read_int(a, v) == 0) {
    out = v != 0;
    return 0;
  }
  return kStBadNumber;
}

// The value of an attribute, factoid entry or graph variable.
int32_t read_value(const MethodArg &a, Value &out) {
  out = Value{};
  switch (a.type) {
    case ARGTYPE_HOST_STRING:
    case ARGTYPE_TEXT:
      out.kind = Value::Text;
      // A bad text is reported as a bad value here, since the caller asked for a value of whatever
      // type.
      return read_text(a, out.text) < 0 ? kStBadValue : 0;
    case ARGTYPE_SHORT:
    case ARGTYPE_OPTION_INT:
    case ARGTYPE_INT:
      out.kind = Value::Integer;
      read_int(a, out.integer);
      return 0;
    case ARGTYPE_DOUBLE:
      out.kind = Value::Number;
      out.number = a.value.d;
      return 0;
    case ARGTYPE_BOOL:
      out.kind = Value::Bool;
      out.integer = a.value.w.second != 0;
      return 0;
    default: return kStBadValue;
  }
}

// Some arguments carry their pointer in the value, others in the address field. The value wins
// when both are set, and the result is null when neither is.
void* arg_pointer(const MethodArg &a) { return a.value.p ? a.value.p : a.address; }

// Drops blanks and NUL bytes at the end, in any mixture. Those at the start or inside the text
// stay.
std::string rtrim(std::string s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  s.resize(n);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts to unsigned char matter: toupper is undefined for the negative values that a plain
  // char can hold.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

// A name already present gets the new value and keeps its place in the list; names are compared
// exactly, case included.
void set_attribute(std::vector<Attribute> &attrs, std::string name, Value v) {
  for (Attribute &a : attrs)
    if (a.name == name) {
      a.value = std::move(v);
      return;
    }
  attrs.push_back({std::move(name), std::move(v)});
}

// Reads {ATTR_NAME, VALUE} pairs starting at args[i] (i is moved past them).
int32_t read_pair(int64_t count, const MethodArg *args, int64_t &i, Attribute &out) {
  // Leaves `i` on the VALUE argument, and the caller's loop then steps past it: for a pair at 4
  // and 5, `i` becomes 5 and the loop goes on at 6. When the pair is refused `i` does not move.
  std::string name;
  if (read_text(args[i], name) < 0) return kStBadText;
  if (i + 1 >= count || args[i + 1].key != ARGKEY_VALUE) return kStNoValue;
  int32_t st = read_value(args[i + 1], out.value);
  if (st < 0) return st;
  out.name = rtrim(std::move(name));
  i += 1;
  return 0;
}

// The BY group in hand, as recorded with an output.
void record_by(Output &o) {
  std::vector<data::ByGroupValue> by;
  // Outside BY groups the output is left untouched, with has_by as it was.
  if (!data::current_by_group(by)) return;
  o.has_by = true;
  o.by = std::move(by);
}

// ---------------------------------------------------------------------------
// Objects of a manager

template <typename T>
T *adopt(Manager *m, std::unique_ptr<T> obj, const HostClass *cls) {
  // The manager takes ownership here: objects are only made usable by this call, which sets the
  // class the host sees and the way back to the manager.
  obj->head.cls = cls;
  obj->manager = m;
  T *raw = obj.get();
  // Ownership passes to the pointer that deletes by kind. If push_back fails, `owned` still frees
  // the object.
  ObjPtr owned(obj.release());
  m->objects.push_back(std::move(owned));
  m->live.insert(&raw->head);
  return raw;
}

// A live object of the manager, of one of the kinds, or null.
Obj *find_live(Manager *m, HostObject *o, std::initializer_list<Kind> kinds) {
  // The address is looked up before it is read, so a stale or foreign pointer from the procedure
  // gives null and is not followed.
  if (!o || !m->live.count(o)) return nullptr;
  Obj *b = as_obj(o);
  if (!b || b->released) return nullptr;
  for (Kind k : kinds)
    if (b->kind == k) return b;
  return nullptr;
}

// Records an output with the step at once, stamped with the state of this moment: hidden or not,
// open group, BY group. Callers must finish checking their arguments first, since nothing takes
// the output out again when a check fails afterwards.
std::shared_ptr<Output> new_output(Manager *m, Output::Kind kind) {
  StepOutput *step = current_step();
  auto o = std::make_shared<Output>();
  o->kind = kind;
  o->hidden = m->ds_only;
  // A copy, so the output keeps the group's name and label after the group object is gone.
  if (m->group) o->group = m->group->info;
  record_by(*o);
  o->sequence = Runtime::instance().next_sequence();
  // The index counts through the whole step, not through the outputs still held: with an
  // index_base of 5 and 3 outputs held, the new one gets 8. It must be computed before the
  // push_back below.
  o->index = step->index_base + (int64_t)step->outputs.size();
  step->outputs.push_back(o);
  return o;
}

// Frees the manager and all it made. It takes managers_mu itself, so the caller must not hold that
// lock.
void free_manager(Manager *m) {
  {
    // Taken out of the set first, so that output_reachable, which walks the set under the same
    // lock, cannot meet a manager that is being freed.
    std::lock_guard<std::mutex> g(managers_mu);
    managers().erase(m);
  }
  for (auto &o : m->objects) {
    o->released = true;
    o->magic = 0;
  }
  m->objects.clear();
  m->magic = 0;
  delete m;
}

// At the end of a BY group: frees the objects the procedure is done with,
// those it released and the closed tables that no live handle binds (a
// bound table is closed and its handle released, never the table: every
// later call on it would be refused), so that a step of many groups does
// not keep an object for each.  Their outputs stay with the step.
void free_finished(Manager *m) {
  // Collected before anything is freed: a closed table stays as long as one unreleased handle
  // points to it.
  std::unordered_set<const Obj *> bound;
  for (const ObjPtr &o : m->objects)
    if (o->kind == Kind::Handle && !o->released) bound.insert(static_cast<const HandleObj *>(o.get())->table);
  auto finished = [&](const Obj *b) {
    // Tested first, so a released table goes even when a live handle still binds it.
    if (b->released) return true;
    if (b->kind != Kind::Table && b->kind != Kind::Factoid) return false;
    const auto *t = static_cast<const TableObj *>(b);
    // A table still open is kept, since the procedure may go on adding rows to it in the next BY
    // group.
    return (!t->out || t->out->closed) && !bound.count(b);
  };
  size_t kept = 0;
  for (size_t i = 0; i < m->objects.size(); ++i) {
    ObjPtr &o = m->objects[i];
    if (finished(o.get()) && o.get() != m->group) {
      // Forgotten before it is freed, so that find_live does not accept the old address
      // afterwards.
      m->live.erase(&o->head);
      o->magic = 0;
      o.reset();
      continue;
    }
    // Closes the gaps and keeps the order: of five objects with the second and fourth finished,
    // the others move to places 0, 1 and 2, and the list is cut to 3.
    if (kept != i) m->objects[kept] = std::move(o);
    ++kept;
  }
  m->objects.resize(kept);
}

// Every method runs inside this guard: a failed allocation becomes a status.
template <typename F>
int64_t guarded(F &&f) {
  // No exception may pass into the calling procedure, so anything other than a failed allocation
  // becomes HOSTST_FAILED.
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return kStNoMemory;
  } catch (...) {
    return HOSTST_FAILED;
  }
}

// Gives null for an object of another kind, which the methods answer with kStNotMine.
Manager *self_manager(HostObject *self) {
  Obj *b = as_obj(self);
  if (!b || b->kind != Kind::Manager) return nullptr;
  return static_cast<Manager *>(b);
}

// Accepts both kinds because attributes, close and release are shared between tables and factoids.
TableObj *self_table(HostObject *self) {
  Obj *b = as_obj(self);
  if (!b || (b->kind != Kind::Table && b->kind != Kind::Factoid)) return nullptr;
  return static_cast<TableObj *>(b);
}

// ---------------------------------------------------------------------------
// Manager methods

int64_t m_create_table(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  // Reads all arguments into locals first and makes the output only after the last check, so a
  // refused call adds nothing to the step.
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    std::string package, cls, name, label, alt, title, tmpl;
    MethodArg *out = nullptr;
    bool phantom_hint = false;
    int64_t row_count = 0;
    for (int64_t i = 0; i < count; ++i) {
      const MethodArg &a = args[i];
      int32_t st = 0;
      int64_t v = 0;
      switch (a.key) {
        case ARGKEY_PACKAGE: st = read_text(a, package); break;
        case ARGKEY_CLASS: st = read_text(a, cls); break;
        case ARGKEY_NEW_OBJECT:
          // The caller must have marked this argument as an object place; the address of the new
          // table is written into it at the very end.
          if (a.type != ARGTYPE_OBJECT) return kStNoPlace;
          out = &args[i];
          break;
        // Read only so that a wrong type is refused; the number itself is not used.
        case ARGKEY_K148: st = read_int(a, v); break;
        case ARGKEY_ROW_COUNT:
          st = read_int(a, row_count);
          if (st == 0 && row_count < 0) st = kStBadNumber;
          break;
        case ARGKEY_K336:
          st = read_int(a, v);
          // The presence of the key sets the mark, whatever integer comes with it.
          phantom_hint = true;
          break;
        case ARGKEY_NAME: st = read_text(a, name); break;
        case ARGKEY_LABEL: st = read_text(a, label); break;
        case ARGKEY_ALT_LABEL: st = read_text(a, alt); break;
        case ARGKEY_TITLE: st = read_text(a, title); break;
        case ARGKEY_TEMPLATE: st = read_text(a, tmpl); break;
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    if (!out) return kStNoPlace;
    bool factoid = cls == "factoid";
    // Compared exactly, without trimming: other case or blanks at the end are refused.
    if (package != "pex" || (cls != "data" && !factoid)) return kStBadClass;
    name = rtrim(std::move(name));
    if (name.empty()) return kStNoName;

    auto o = new_output(m, factoid ? Output::Factoid : Output::Table);
    o->name = std::move(name);
    o->label = std::move(label);
    o->alt_label = std::move(alt);
    o->title = std::move(title);
    o->template_path = std::move(tmpl);
    // A factoid is not marked as feeding graphs, even when K336 is given.
    o->phantom = phantom_hint && !factoid;
    // A factoid has no columns to define, so they count as ended from the start.
    if (factoid) o->columns_ended = true;
    auto t = std::make_unique<TableObj>(factoid ? Kind::Factoid : Kind::Table);
    t->out = o;
    TableObj *raw = adopt(m, std::move(t), factoid ? factoid_class() : table_class());
    // Later footnotes without a table go to this output. The pointer is weak, so it does not hold
    // the output once the step has forgotten it.
    m->last_table = o;
    (void)row_count;  // a hint; columns grow as rows come
    out->value.obj = &raw->head;
    return 0;
  });
}

int64_t m_create_group(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    std::string name, label;
    MethodArg *out = nullptr;
    for (int64_t i = 0; i < count; ++i) {
      const MethodArg &a = args[i];
      int32_t st = 0;
      bool b;
      switch (a.key) {
        case ARGKEY_NEW_OBJECT:
          if (a.type != ARGTYPE_OBJECT) return kStNoPlace;
          out = &args[i];
          break;
        case ARGKEY_NAME: st = read_text(a, name); break;
        case ARGKEY_LABEL: st = read_text(a, label); break;
        case ARGKEY_K286: st = read_bool(a, b); break;
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    if (!out) return kStNoPlace;
    name = rtrim(std::move(name));
    if (name.empty()) return kStNoName;
    auto g = std::make_unique<GroupObj>();
    // The counter is shared by all managers, so groups of two managers in one step have different
    // ids and the listing tells them apart.
    g->info.id = next_group_id++;
    g->info.name = std::move(name);
    g->info.label = std::move(label);
    GroupObj *raw = adopt(m, std::move(g), group_class());
    // Replaces the group that was open. The earlier group object stays until it is released and
    // freed, or until its manager goes.
    m->group = raw;
    out->value.obj = &raw->head;
    return 0;
  });
}

int64_t m_add_footnote(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    std::string text;
    bool have_text = false;
    std::shared_ptr<Output> target;
    for (int64_t i = 0; i < count; ++i) {
      const MethodArg &a = args[i];
      int32_t st = 0;
      int64_t v;
      switch (a.key) {
        // Key 0 marks a positional argument, here the table that gets the note.
        case 0: {
          if (a.type != ARGTYPE_OBJECT) return kStBadFootnote;
          Obj *b = find_live(m, a.value.obj, {Kind::Table, Kind::Factoid});
          if (!b) return kStNotMine;
          target = static_cast<TableObj *>(b)->out;
          break;
        }
        case ARGKEY_K371: st = read_int(a, v); break;
        case ARGKEY_NOTE_TEXT:
        // Both keys fill the same text; when both are given the later one wins.
        case ARGKEY_TEXT:
          st = read_text(a, text);
          have_text = true;
          break;
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    // The lock gives null when no table was made yet or the latest one is gone, and the call is
    // then refused. Whether the table is closed does not matter: a note can be added after
    // t_close.
    if (!target) target = m->last_table.lock();
    if (!have_text || !target) return kStBadFootnote;
    target->notes.push_back(rtrim(std::move(text)));
    return 0;
  });
}

int64_t m_bind_template(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    MethodArg *handle_out = nullptr, *ref_out = nullptr;
    HostObject *table = nullptr;
    int positional = 0;
    bool have_template = false, feeds_graph = false;
    std::string tmpl, note;
    for (int64_t i = 0; i < count; ++i) {
      MethodArg &a = args[i];
      int32_t st = 0;
      int64_t v;
      switch (a.key) {
        case 0:
          // The first positional argument is the place for the handle and the second the table. A
          // third one is refused, since `positional` is then 2.
          if (a.type != ARGTYPE_OBJECT || positional > 1) return kStBadBinding;
          if (positional == 0) handle_out = &a;
          else table = a.value.obj;
          ++positional;
          break;
        case ARGKEY_TEMPLATE:
          st = read_text(a, tmpl);
          have_template = true;
          break;
        case ARGKEY_K2640: st = read_bool(a, feeds_graph); break;
        case ARGKEY_DATA_REF:
          if (a.type != ARGTYPE_DATA_REF_OUT) return kStBadDataRef;
          ref_out = &a;
          break;
        case ARGKEY_NOTE_TEXT: st = read_text(a, note); break;
        case ARGKEY_K619: st = read_int(a, v); break;
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    tmpl = rtrim(std::move(tmpl));
    // All three are needed: the place, the table and a template that is not just blanks.
    if (!handle_out || positional != 2 || !have_template || tmpl.empty()) return kStBadBinding;
    Obj *b = find_live(m, table, {Kind::Table, Kind::Factoid});
    if (!b) return kStNotMine;
    if (b->kind == Kind::Factoid) return kStBadBinding;
    auto *t = static_cast<TableObj *>(b);
    Output &o = *t->out;
    if (o.closed) return kStClosed;
    // A filled template path is the mark of a bound table, so a table given a TEMPLATE at its
    // creation counts as bound too.
    if (!o.template_path.empty()) return kStBound;

    auto h = std::make_unique<HandleObj>();
    h->table = t;
    o.template_path = std::move(tmpl);
    // Only ever switched on here: a table created with K336 keeps its mark when K2640 is false or
    // left out.
    if (feeds_graph) o.phantom = true;
    if (!note.empty()) o.notes.push_back(rtrim(std::move(note)));
    HandleObj *raw = adopt(m, std::move(h), handle_class());
    if (ref_out) {
      // The token is a key for `refs`, not an address, and must not be followed. The tag fills the
      // top three bytes and the counter the lower 40 bits: id 1 gives 0x5245460000000001.
      uintptr_t token = kRefTag | (uintptr_t)(next_ref_id++ & 0xFFFFFFFFFFull);
      // The step is stored so that m_emit_graph can refuse the token in any other step.
      m->refs[token] = DataRef{t->out, current_step()};
      ref_out->value.p = reinterpret_cast<void *>(token);
    }
    handle_out->value.obj = &raw->head;
    return 0;
  });
}

// Shared by manager method 428 and by releasing the handle object itself. It only marks the
// handle; the memory goes in free_finished or with the manager. A second release finds no live
// handle and gives kStBadHandle.
int32_t release_handle(Manager *m, HostObject *h) {
  Obj *b = find_live(m, h, {Kind::Handle});
  if (!b) return kStBadHandle;
  b->released = true;
  return 0;
}

int64_t m_release_handle(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    // No argument means the handle is missing; more than one means there is an argument this
    // method does not know.
    if (count != 1) return count == 0 ? kStBadHandle : kStBadKey;
    if (args[0].key != 0) return kStBadKey;
    if (args[0].type != ARGTYPE_OBJECT) return kStBadHandle;
    return release_handle(m, args[0].value.obj);
  });
}

int64_t m_set_heading(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    std::string text;
    bool have_text = false;
    for (int64_t i = 0; i < count; ++i) {
      const MethodArg &a = args[i];
      int32_t st = 0;
      int64_t v;
      bool b;
      switch (a.key) {
        case ARGKEY_K440:
        case ARGKEY_K148: st = read_int(a, v); break;
        case ARGKEY_K2558: st = read_bool(a, b); break;
        case ARGKEY_TEXT:
          st = read_text(a, text);
          have_text = true;
          break;
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    if (!have_text) return kStBadText;
    // The heading belongs to the step, not to the manager, so the last call in a step wins.
    current_step()->heading = rtrim(std::move(text));
    return 0;
  });
}

int64_t m_select_destinations(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    // Ends the "DS" window. Outputs made inside it stay hidden, because new_output copied the
    // state into them.
    if (count == 0) {
      m->ds_only = false;
      return 0;
    }
    if (count != 1) return kStBadDestination;
    if (args[0].key != 0 && args[0].key != ARGKEY_DESTINATIONS) return kStBadKey;
    std::string d;
    if (read_text(args[0], d) < 0) return kStBadText;
    // Case and blanks at the end do not matter: "ds  " is accepted.
    if (!iequals(rtrim(d), "DS")) return kStBadDestination;
    m->ds_only = true;
    return 0;
  });
}

// Reads the pairs of a MORE_ARGS list into the same variables as the pairs given directly, so a
// name that comes again replaces the earlier value.
int32_t graph_pairs(int64_t count, const MethodArg *args, std::vector<Attribute> &vars) {
  for (int64_t i = 0; i < count; ++i) {
    // A list inside a list gets a status of its own, apart from the one for unknown keys.
    if (args[i].key != ARGKEY_ATTR_NAME) return args[i].key == ARGKEY_MORE_ARGS ? kStBadArgList : kStBadKey;
    Attribute a;
    int32_t st = read_pair(count, args, i, a);
    if (st < 0) return st;
    set_attribute(vars, std::move(a.name), std::move(a.value));
  }
  return 0;
}

int64_t m_emit_graph(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    std::string name, title, label, tmpl;
    std::vector<int64_t> data;
    std::vector<Attribute> vars;
    for (int64_t i = 0; i < count; ++i) {
      const MethodArg &a = args[i];
      int32_t st = 0;
      switch (a.key) {
        case ARGKEY_NAME: st = read_text(a, name); break;
        case ARGKEY_ALT_LABEL: st = read_text(a, title); break;
        case ARGKEY_LABEL: st = read_text(a, label); break;
        case ARGKEY_TEMPLATE: st = read_text(a, tmpl); break;
        case ARGKEY_GRAPH_DATA: {
          if (a.type != ARGTYPE_DATA_REFS || a.length > (uint64_t)kMaxGraphData || (a.length > 0 && !a.address))
            return kStBadDataRef;
          // An array of the tokens given out by m_bind_template, stored as pointers. They are
          // looked up and never followed.
          auto *refs = static_cast<void *const *>(a.address);
          StepOutput *step = current_step();
          for (uint64_t k = 0; k < a.length; ++k) {
            auto it = m->refs.find(reinterpret_cast<uintptr_t>(refs[k]));
            // Refuses a token this manager did not give out, and one from another step, whose
            // output indexes would mean nothing here.
            if (it == m->refs.end() || it->second.step != step) return kStBadDataRef;
            auto o = it->second.output.lock();
            if (!o) return kStBadDataRef;
            // The step-wide index is kept and not a pointer, so a graph does not hold its tables
            // in memory. Renderers subtract the step's index_base to find the table's place among
            // the outputs still held.
            data.push_back(o->index);
          }
          break;
        }
        case ARGKEY_ATTR_NAME: {
          Attribute at;
          st = read_pair(count, args, i, at);
          if (st == 0) set_attribute(vars, std::move(at.name), std::move(at.value));
          break;
        }
        case ARGKEY_MORE_ARGS:
          if (a.type != ARGTYPE_ARG_LIST || a.length > (uint64_t)kMaxArgs || (a.length > 0 && !a.address))
            return kStBadArgList;
          st = graph_pairs((int64_t)a.length, static_cast<const MethodArg *>(a.address), vars);
          break;
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    name = rtrim(std::move(name));
    if (name.empty()) return kStNoName;
    // Reached only when all references and pairs were accepted, so a refused graph leaves no
    // output behind.
    auto o = new_output(m, Output::Graph);
    o->name = std::move(name);
    o->title = std::move(title);
    o->label = std::move(label);
    o->template_path = rtrim(std::move(tmpl));
    o->data = std::move(data);
    o->variables = std::move(vars);
    // Text variables whose names begin with "VariableName" give the name of an input variable.
    // Where input_variable_format finds a format for it, the pair of name and format is kept with
    // the graph.
    for (const Attribute &a : o->variables) {
      data::FormatSpec f;
      if (a.name.rfind("VariableName", 0) == 0 && a.value.kind == Value::Text &&
          data::input_variable_format(rtrim(a.value.text), f))
        o->formats.emplace_back(rtrim(a.value.text), f);
    }
    // A graph is complete as soon as it is made. Without this the JSON would mark it "incomplete".
    o->closed = true;
    return 0;
  });
}

// OPTIONS GRAPHICS | NOGRAPHICS, else the host setting GRAPHICS, else
// whether the run's report shows graphs.
bool graphics_on() {
  Runtime &rt = Runtime::instance();
  {
    std::lock_guard<std::mutex> g(rt.settings_mutex());
    bool on = false;
    auto &options = rt.settings().options;
    // An option whose text is not a switch value does not decide: the search goes on with the host
    // setting, and then with graphics_wanted.
    if (auto it = options.find("GRAPHICS"); it != options.end() && switch_value(it->second, on)) return on;
    auto &settings = rt.settings().settings;
    if (auto it = settings.find("GRAPHICS"); it != settings.end() && switch_value(it->second, on)) return on;
  }
  return graphics_wanted();
}

int64_t m_get_options(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    if (!args_ok(count, args)) return kStBadArgs;
    for (int64_t i = 0; i < count; ++i) {
      MethodArg &a = args[i];
      if (a.key != ARGKEY_GRAPHICS_ON) return kStBadKey;
      if (a.type != ARGTYPE_BOOL) return kStBadNumber;
      bool on = graphics_on();
      // Both words of the argument are set; read_bool takes its answer from the second.
      a.value.w.first = on ? 1 : 0;
      a.value.w.second = on ? 1 : 0;
    }
    return 0;
  });
}

// After this call the manager's address and those of all its objects are invalid; the outputs stay
// with the step.
int64_t m_release(HostObject *self, void *, int32_t, int64_t, MethodArg *) {
  return guarded([&]() -> int64_t {
    Manager *m = self_manager(self);
    if (!m) return kStNotMine;
    free_manager(m);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Table and factoid methods

// Checks common to the methods of a table or factoid.
int32_t table_ready(TableObj *t) {
  if (!t || !t->manager) return kStNotMine;
  // Must come before the next test: t_release drops the output, so `t->out` is null in a released
  // table.
  if (t->released) return kStNotMine;
  if (t->out->closed) return kStClosed;
  return 0;
}

int64_t t_set_attribute(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    TableObj *t = self_table(self);
    if (int32_t st = table_ready(t); st < 0) return st;
    if (!args_ok(count, args)) return kStBadArgs;
    if (count == 0) return kStNoValue;
    // The pairs are gathered first and stored only when all were read, so a bad pair at the end
    // leaves the table's attributes as they were.
    std::vector<Attribute> attrs;
    for (int64_t i = 0; i < count; ++i) {
      if (args[i].key != ARGKEY_ATTR_NAME) return args[i].key == ARGKEY_VALUE ? kStNoValue : kStBadKey;
      Attribute a;
      if (int32_t st = read_pair(count, args, i, a); st < 0) return st;
      attrs.push_back(std::move(a));
    }
    for (Attribute &a : attrs) set_attribute(t->out->attributes, std::move(a.name), std::move(a.value));
    return 0;
  });
}

int32_t check_variable(const VarDescriptor *v) {
  if (!v) return kStBadVariable;
  if (v->var_type != VAR_TYPE_NUMERIC && v->var_type != VAR_TYPE_CHARACTER) return kStBadVariable;
  if (v->name_length < 1 || v->name_length > VAR_NAME_MAX) return kStBadVariable;
  // A variable without a label may have a null label pointer, as long as the length is 0.
  if (v->label_length < 0 || (v->label_length > 0 && !v->label)) return kStBadVariable;
  // The storage length is checked for character variables only, since it can become the number of
  // bytes read from the cell for each row.
  if (v->var_type == VAR_TYPE_CHARACTER && (v->length < 0 || v->length > kMaxCharLength)) return kStBadVariable;
  return 0;
}

int64_t t_define_column(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    TableObj *t = self_table(self);
    if (int32_t st = table_ready(t); st < 0) return st;
    if (t->out->columns_ended) return kStColumnsEnded;
    if (!args_ok(count, args)) return kStBadArgs;
    Column c;
    // -1 stands for "not given" in width and decimals, whose accepted values start at 0.
    int64_t cell_type = 0, width = -1, decimals = -1, char_length = 0;
    bool have_type = false, have_name = false, have_label = false, have_length = false;
    const VarDescriptor *var = nullptr;
    std::string name, label;
    for (int64_t i = 0; i < count; ++i) {
      const MethodArg &a = args[i];
      int32_t st = 0;
      switch (a.key) {
        case ARGKEY_CELL_TYPE:
          st = read_int(a, cell_type);
          have_type = true;
          break;
        case ARGKEY_NAME:
          st = read_text(a, name);
          have_name = true;
          break;
        case ARGKEY_LABEL:
          st = read_text(a, label);
          have_label = true;
          break;
        case ARGKEY_TEMPLATE: st = read_text(a, c.template_column); break;
        case ARGKEY_VARIABLE:
          if (a.type != ARGTYPE_ADDRESS) return kStBadVariable;
          var = static_cast<const VarDescriptor *>(arg_pointer(a));
          st = check_variable(var);
          break;
        case ARGKEY_WIDTH:
          st = read_int(a, width);
          if (st == 0 && (width < 0 || width > kMaxWidth)) st = kStBadNumber;
          break;
        case ARGKEY_DECIMALS:
          st = read_int(a, decimals);
          if (st == 0 && (decimals < 0 || decimals > 99)) st = kStBadNumber;
          break;
        case ARGKEY_CHAR_LENGTH:
          st = read_int(a, char_length);
          if (st == 0 && (char_length < -kMaxCharLength || char_length > kMaxCharLength)) st = kStBadNumber;
          have_length = true;
          break;
        case ARGKEY_CELL:
          if (a.type != ARGTYPE_BUFFER && a.type != ARGTYPE_ADDRESS) return kStNoCell;
          // Only the address is kept. t_add_row reads the cell through it for each row, so the
          // procedure's buffer must stay in place until the last row is added.
          c.cell = arg_pointer(a);
          break;
        case ARGKEY_ATTR_NAME: {
          Attribute at;
          st = read_pair(count, args, i, at);
          if (st == 0) {
            // Any text other than "OFF" turns printing on, and the last such pair wins. The pair
            // is also stored among the column's attributes below.
            if (at.name == "Printing" && at.value.kind == Value::Text) c.printing = !iequals(rtrim(at.value.text), "OFF");
            if (at.name == "HeaderText" && at.value.kind == Value::Text) c.header_text = rtrim(at.value.text);
            set_attribute(c.attributes, std::move(at.name), std::move(at.value));
          }
          break;
        }
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    // The cell type: given, or the variable's.
    if (!have_type) {
      if (!var) return kStBadCellType;
      cell_type = var->var_type == VAR_TYPE_NUMERIC ? 5 : 6;
    }
    // Checked before the cast, so that no number outside CellType gets into the column; 2, for
    // example, is refused.
    if (cell_type != 1 && cell_type != 3 && cell_type != 4 && cell_type != 5 && cell_type != 6) return kStBadCellType;
    c.type = (CellType)cell_type;
    // Name and label: given, or the variable's.
    if (have_name) c.name = rtrim(std::move(name));
    else if (var) c.name.assign(var->name, strnlen(var->name, (size_t)var->name_length));
    if (c.name.empty()) return kStNoName;
    // A label that is given wins over the variable's even when it is blank.
    if (have_label) c.label = rtrim(std::move(label));
    else if (var && var->label_length > 0) c.label.assign(var->label, (size_t)var->label_length);
    c.template_column = rtrim(std::move(c.template_column));
    c.width = (int32_t)width;
    c.decimals = (int32_t)decimals;
    if (c.type == CellType::Chars) {
      if (!have_length) {
        // Without CHAR_LENGTH the length can only come from a character variable; a numeric one
        // cannot tell how many bytes a character cell has.
        if (!var || var->var_type != VAR_TYPE_CHARACTER) return kStNoLength;
        char_length = var->length;
      }
      c.char_length = (int32_t)char_length;
      // With length 0 nothing is read from the cell, so its address may be null.
      if (char_length != 0 && !c.cell) return kStNoCell;
    } else {
      c.char_length = c.type == CellType::Control ? 1 : 0;
      if (!c.cell) return kStNoCell;
      // Marks the levels of a numeric variable, which the JSON writes as text. An integer cell
      // tied to the same variable is not a level.
      c.level = var && var->var_type == VAR_TYPE_NUMERIC && c.type == CellType::Double;
      // The variable's own format applies only when neither a width nor a number of decimals was
      // given; either one alone switches it off.
      if (var && var->var_type == VAR_TYPE_NUMERIC && width < 0 && decimals < 0) {
        c.has_format = true;
        c.format = data::descriptor_format(*var);
      }
    }
    // The last step, after all checks, so a refused call leaves the table without a half-defined
    // column.
    t->out->columns.push_back(std::move(c));
    return 0;
  });
}

int64_t t_end_columns(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    TableObj *t = self_table(self);
    if (int32_t st = table_ready(t); st < 0) return st;
    if (!args_ok(count, args)) return kStBadArgs;
    if (count != 0) return kStBadKey;
    // A second call is refused: once ended, columns cannot be opened again, because rows already
    // added would lack cells for a new one.
    if (t->out->columns_ended) return kStColumnsEnded;
    t->out->columns_ended = true;
    return 0;
  });
}

// Copies the current contents of each cell into its column, so the procedure can refill the same
// buffers for the next row. Either all columns gain a value or none does.
int64_t t_add_row(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    TableObj *t = self_table(self);
    if (int32_t st = table_ready(t); st < 0) return st;
    if (!args_ok(count, args)) return kStBadArgs;
    if (count != 0) return kStBadKey;
    Output &o = *t->out;
    if (!o.columns_ended) return kStColumnsOpen;
    // Room for the row (growing geometrically).
    auto room = [](auto &v) {
      // Reserving up front means the appends below do not need to grow a vector; only copying a
      // text can still fail. Capacity goes 16, 32, 64 and so on, so that adding many rows does not
      // copy the columns each time.
      if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.capacity() * 2));
    };
    for (Column &c : o.columns) {
      if (c.numeric()) room(c.numbers);
      else room(c.texts);
    }
    try {
      for (Column &c : o.columns) {
        const char *cell = static_cast<const char *>(c.cell);
        switch (c.type) {
          // A control cell is one byte; a zero byte gives an empty text.
          case CellType::Control: c.texts.emplace_back(cell[0] ? std::string(1, cell[0]) : std::string()); break;
          case CellType::Flag:
          case CellType::Integer: {
            int32_t v;
            // Copied with memcpy because the procedure's buffer need not be aligned for the type.
            // Each 32-bit integer fits a double exactly.
            std::memcpy(&v, cell, sizeof v);
            c.numbers.push_back((double)v);
            break;
          }
          case CellType::Double: {
            double v;
            std::memcpy(&v, cell, sizeof v);
            c.numbers.push_back(v);
            break;
          }
          case CellType::Chars: {
            size_t n = 0;
            // A positive length reads that many bytes. A negative one is a limit: with -8, a cell
            // holding "abc" and a NUL gives 3 bytes, and one without a NUL gives 8.
            if (c.char_length > 0) n = (size_t)c.char_length;
            else if (c.char_length < 0) n = strnlen(cell, (size_t)-(int64_t)c.char_length);
            c.texts.push_back(n ? rtrim(std::string(cell, n)) : std::string());
            break;
          }
        }
      }
    } catch (...) {
      // A text that could not be copied: the row is not added at all.
      for (Column &c : o.columns) {
        // `rows` has not been raised yet, so it is the old length: columns already filled lose
        // their new value and the others stay as they are.
        if (c.numeric()) c.numbers.resize((size_t)o.rows);
        else c.texts.resize((size_t)o.rows);
      }
      throw;
    }
    // Raised only after each column has its value, so `rows` always matches the column lengths
    // between calls.
    ++o.rows;
    return 0;
  });
}

int64_t t_close(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    TableObj *t = self_table(self);
    if (int32_t st = table_ready(t); st < 0) return st;
    if (!args_ok(count, args)) return kStBadArgs;
    if (count != 0) return kStBadKey;
    // From here on table_ready refuses all further calls but release. A table whose procedure does
    // not get this far is written as "incomplete" in the JSON.
    t->out->closed = true;
    return 0;
  });
}

int64_t f_add_entry(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  return guarded([&]() -> int64_t {
    TableObj *t = self_table(self);
    if (int32_t st = table_ready(t); st < 0) return st;
    if (!args_ok(count, args)) return kStBadArgs;
    FactoidEntry e;
    bool have_label = false, have_value = false;
    int64_t width = -1, decimals = -1;
    for (int64_t i = 0; i < count; ++i) {
      const MethodArg &a = args[i];
      int32_t st = 0;
      switch (a.key) {
        case ARGKEY_LABEL:
          st = read_text(a, e.label);
          have_label = true;
          break;
        case ARGKEY_VALUE:
          st = read_value(a, e.value);
          // read_value accepts flags for attributes and graph variables, but an entry takes only
          // text, integer or double.
          if (st == 0 && e.value.kind == Value::Bool) st = kStBadValue;
          have_value = true;
          break;
        case ARGKEY_WIDTH:
          st = read_int(a, width);
          if (st == 0 && (width < 0 || width > kMaxWidth)) st = kStBadNumber;
          break;
        case ARGKEY_DECIMALS:
          st = read_int(a, decimals);
          if (st == 0 && (decimals < 0 || decimals > 99)) st = kStBadNumber;
          break;
        default: return kStBadKey;
      }
      if (st < 0) return st;
    }
    if (!have_label || !have_value) return kStBadEntry;
    e.label = rtrim(std::move(e.label));
    if (e.value.kind == Value::Text) e.value.text = rtrim(std::move(e.value.text));
    // -1 is kept when no width or number of decimals was given, which tells the renderer apart
    // from a given 0.
    e.width = (int32_t)width;
    e.decimals = (int32_t)decimals;
    t->out->entries.push_back(std::move(e));
    return 0;
  });
}

int64_t t_release(HostObject *self, void *, int32_t, int64_t, MethodArg *) {
  return guarded([&]() -> int64_t {
    TableObj *t = self_table(self);
    if (!t || !t->manager || t->released) return kStNotMine;
    // Only marked: the object itself is freed at the end of the BY group or with the manager. A
    // second release is refused.
    t->released = true;
    // Nothing reads a released table's output through it: the step keeps
    // the output while it has to (and forgets one the listing has written).
    t->out.reset();
    return 0;
  });
}

int64_t g_release(HostObject *self, void *, int32_t, int64_t, MethodArg *) {
  return guarded([&]() -> int64_t {
    Obj *b = as_obj(self);
    if (!b || b->kind != Kind::Group || b->released || !b->manager) return kStNotMine;
    b->released = true;
    // Only the open group is closed. Releasing an older group, after another was made, leaves the
    // newer one open.
    if (b->manager->group == b) b->manager->group = nullptr;
    return 0;
  });
}

int64_t h_release(HostObject *self, void *, int32_t, int64_t, MethodArg *) {
  return guarded([&]() -> int64_t {
    Obj *b = as_obj(self);
    if (!b || b->kind != Kind::Handle || !b->manager) return kStNotMine;
    return release_handle(b->manager, self);
  });
}

// ---------------------------------------------------------------------------
// Classes

const HostClass *manager_class() {
  // Built once, at the first use, and kept for the life of the program, because each object's head
  // points to it.
  static const HostClass *c = ClassBuilder("pex.manager")
                                  .method(manager_create_table, m_create_table)
                                  .method(manager_create_group, m_create_group)
                                  .method(manager_add_footnote, m_add_footnote)
                                  .method(manager_bind_template, m_bind_template)
                                  .method(manager_release_handle, m_release_handle)
                                  .method(manager_set_heading, m_set_heading)
                                  .method(manager_select_destinations, m_select_destinations)
                                  .method(manager_emit_graph, m_emit_graph)
                                  .get_options(m_get_options)
                                  .release(m_release)
                                  .build();
  return c;
}

const HostClass *table_class() {
  static const HostClass *c = ClassBuilder("pex.data")
                                  .method(table_set_attribute, t_set_attribute)
                                  .method(table_define_column, t_define_column)
                                  .method(table_end_columns, t_end_columns)
                                  .method(table_add_row, t_add_row)
                                  .method(table_close, t_close)
                                  .release(t_release)
                                  .build();
  return c;
}

const HostClass *factoid_class() {
  // Shares its attribute, close and release functions with tables, which is why those accept both
  // kinds. It offers no methods for columns or rows.
  static const HostClass *c = ClassBuilder("pex.factoid")
                                  .method(factoid_add_entry, f_add_entry)
                                  .method(table_set_attribute, t_set_attribute)
                                  .method(table_close, t_close)
                                  .release(t_release)
                                  .build();
  return c;
}

const HostClass *group_class() {
  static const HostClass *c = ClassBuilder("pex.group").release(g_release).build();
  return c;
}

const HostClass *handle_class() {
  static const HostClass *c = ClassBuilder("pex.handle").release(h_release).build();
  return c;
}

HostObject *construct_manager(MethodArg *args, int64_t count, int32_t *status) {
  int32_t group = 0;
  // A null argument array counts as no arguments.
  for (int64_t i = 0; args && i < count && i < kMaxArgs; ++i) {
    switch (args[i].key) {
      case ARGKEY_PACKAGE:
      case ARGKEY_CLASS:
      case ARGKEY_NEW_OBJECT: break;
      case ARGKEY_MESSAGE_GROUP: {
        int64_t v;
        if (read_int(args[i], v) < 0) {
          *status = kStBadNumber;
          return nullptr;
        }
        group = (int32_t)v;
        break;
      }
      default: *status = kStBadKey; return nullptr;
    }
  }
  // This runs outside the guard of the methods, so a failed allocation is asked for as null and
  // turned into a status here.
  auto *m = new (std::nothrow) Manager();
  if (!m) {
    *status = kStNoMemory;
    return nullptr;
  }
  m->head.cls = manager_class();
  // The manager is its own manager, so code that goes from any object to its manager needs no
  // special case.
  m->manager = m;
  // The hooks at the end of a step or BY group, and output_reachable, pick out their managers by
  // this task.
  m->task = &Runtime::instance().task();
  m->message_group = group;
  {
    std::lock_guard<std::mutex> g(managers_mu);
    managers().insert(m);
  }
  // `head` is at offset 0, so this is also the address of the manager itself, as as_obj expects.
  return &m->head;
}

}  // namespace

// Names match exactly, case included; null when there is none. The pointer holds only until the
// attributes are next changed.
const Attribute *Output::attribute(const std::string &n) const {
  for (const Attribute &a : attributes)
    if (a.name == n) return &a;
  return nullptr;
}

bool output_reachable(const Output &o) {
  const Task *task = &Runtime::instance().task();
  std::lock_guard<std::mutex> g(managers_mu);
  // Deliberately coarse: a single data reference in a manager of this task makes each output count
  // as reachable, whether or not it is the one referred to. Otherwise only the latest table
  // counts, as a footnote may still come for it.
  for (const Manager *m : managers())
    if (m->task == task && (!m->refs.empty() || m->last_table.lock().get() == &o)) return true;
  return false;
}

// Counts the managers of all tasks, not just the current one.
size_t live_manager_count() {
  std::lock_guard<std::mutex> g(managers_mu);
  return managers().size();
}

void register_manager_class(Runtime &rt) {
  rt.register_class("pex", "manager", construct_manager);
  // Managers that a step left unreleased are freed when it ends.
  rt.add_step_end_hook([](Task &task, bool) {
    // Gathered first and freed after the lock is let go: free_manager takes the same mutex and
    // erases from the set, so calling it inside the loop would deadlock and break the iteration.
    std::vector<Manager *> left;
    {
      std::lock_guard<std::mutex> g(managers_mu);
      for (Manager *m : managers())
        if (m->task == &task) left.push_back(m);
    }
    for (Manager *m : left) free_manager(m);
    // Comes after the managers are freed, so none of this task's managers remains when the step is
    // wound up.
    end_of_host_step();
  });
  rt.add_group_end_hook([] {
    Task *task = &Runtime::instance().task();
    // Copied out so that the lock is held only for the walk through the set and not while objects
    // are freed.
    std::vector<Manager *> mine;
    {
      std::lock_guard<std::mutex> g(managers_mu);
      for (Manager *m : managers())
        if (m->task == task) mine.push_back(m);
    }
    for (Manager *m : mine) free_finished(m);
    group_ended();
  });
}

}  // namespace qum::output
