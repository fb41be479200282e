// The summary engine as a host class: the numbered methods and their
// arguments.
//
// Arguments (positional ones first, in this order; keyed ones anywhere):
//   object options: ARGKEY_INPUT_DATA reader (address), ARGKEY_WEIGHT_VAR
//     variable number, ARGKEY_K1803, ARGKEY_K5006 int vector, ARGKEY_K5659 address,
//     ARGKEY_CELLS_LIMIT double (bytes)
//   1149 create_sum_set (out set)            1157 create_order_set (out set)
//   1171 create_value_set (out set; ARGKEY_MISSING_LEVEL, ARGKEY_K785)
//   1156 set_tolerance (set, double)
//   1150 add_sum_var (set, variable, out position; ARGKEY_SECOND_VAR, ARGKEY_RESIDUAL)
//   1162 add_order_var, 1173 add_value_var (set, variable, out position)
//   1193 request_statistic (set, code, position, destination): an integer
//     destination is a byte offset in the buffer of summary_read_cell, an
//     address (double reference) a bound double refreshed by every read
//   1163 request_set_statistic (set, 55)
//   1194 bind_statistic (set, 55, position, address of the root pointer)
//   1197 bind_value (set, position, 1, address of a double)
//   1164 create_crossing (out crossing; ARGKEY_CELLS_LIMITED)
//   1167 declare_class_var (variable, out index; ARGKEY_MISSING_LEVEL,
//     ARGKEY_K2314, ARGKEY_LEVEL_ORDER_DECL, ARGKEY_K3998, ARGKEY_K3999)
//   1175 add_class_var (crossing, index; ARGKEY_LEVEL_ORDER, out ARGKEY_KEY_POSITION)
//   1178/1180/1181 attach_sum/order/value_set (crossing, set)
//   1202 set_crossing_keys (crossing, flag vector)
//   1097 end_declarations ()        323 run ()
//   1198 level_count (index, out count)
//   1205 select_crossing (crossing, flag vector; out ARGKEY_CELL_COUNT)
//   1206 first_cell, 1208 next_cell (crossing, out end flag; out
//     ARGKEY_CELL_KEY int array, out ARGKEY_CELL_FREQ double)
//   1209 find_cell (crossing, int vector of key positions; out ARGKEY_CELL_FREQ):
//     0, or HOSTST_NO_CELL when the selection has no such cell
//   1211 read_cell (crossing, buffer or null)
//   1221 read_cells (crossing, first, count, buffer or null, stride, flag
//     vector of 100 statistic codes or null; out ARGKEY_CELL_KEY int array,
//     out ARGKEY_CELL_FREQ double array): cells [first, first + count) of the
//     current selection in listing order, each cell's buffer statistics (only
//     those of the flagged codes, when flags are given) at buffer + i *
//     stride, its key and frequency at place i; the bound statistics and the
//     walk are left alone.  The length of each array argument is its room
//     (bytes of the buffer, entries of the others).  With ARGKEY_CELL_POSITIONS
//     (an int vector) place i holds the cell at listing position
//     positions[first + i] instead.  Several threads may read one selection
//     at once.
//   1212 read_set_totals (set, buffer or null)
//   1214 level_text (index, level, text buffer of the formatted width)
//   1215 level_value (index, level, address: a double, or the raw bytes of a
//     character variable)
//   1216 find_level (index, out level; ARGKEY_LEVEL_TEXT text): 0 when no level has that text
//   1219 reset (ARGKEY_K2794)
//   1222 release_cells (crossing): frees the cells of a crossing declared
//     with ARGKEY_CELLS_LIMITED for the rest of the BY group
//   1223 cells_held (out double): the bytes the BY group holds of such cells
// An out integer is written into the value slot (types 2, 3, 4) or through
// the pointer of an address argument (types 7, 10); an out double into the
// value slot (type 5) or through the pointer (types 7, 11).
#include <new>

#include "frame/host_objects.h"
#include "qum/runtime.h"
#include "qum/summary/engine_impl.h"

namespace qum::summary {

namespace {

Engine *self(HostObject *o) { return reinterpret_cast<EngineObject *>(o)->engine; }

void *arg_pointer(const MethodArg &a) { return a.value.p ? a.value.p : a.address; }

int32_t arg_int(const MethodArg &a) {
  switch (a.type) {
    case ARGTYPE_SHORT: return a.value.s;
    case ARGTYPE_BOOL: return a.value.w.second != 0;
    case ARGTYPE_DOUBLE: return (int32_t)a.value.d;
    default: return a.value.i;
  }
}

bool arg_bool(const MethodArg &a) { return a.type == ARGTYPE_BOOL ? a.value.w.second != 0 : arg_int(a) != 0; }

void out_int(MethodArg &a, int32_t v) {
  if (a.type == ARGTYPE_ADDRESS || a.type == ARGTYPE_INT_ARRAY_OUT) {
    if (auto *p = static_cast<int32_t *>(arg_pointer(a))) *p = v;
    return;
  }
  if (a.type == ARGTYPE_SHORT)
    a.value.s = (int16_t)v;
  else
    a.value.i = v;
}

void out_double(MethodArg &a, double v) {
  if (a.type == ARGTYPE_ADDRESS || a.type == ARGTYPE_DOUBLE_REF) {
    if (auto *p = static_cast<double *>(arg_pointer(a))) *p = v;
    return;
  }
  a.value.d = v;
}

// Positional arguments (key 0) in order, and keyed ones by key.
struct Args {
  MethodArg *pos[8] = {};
  int npos = 0;
  MethodArg *args;
  int64_t count;
  Args(MethodArg *a, int64_t n) : args(a), count(a ? n : 0) {
    for (int64_t i = 0; i < count; ++i)
      if (args[i].key == 0 && npos < 8) pos[npos++] = &args[i];
  }
  MethodArg *operator[](int i) const { return i < npos ? pos[i] : nullptr; }
  MethodArg *key(int k) const {
    for (int64_t i = 0; i < count; ++i)
      if (args[i].key == k) return &args[i];
    return nullptr;
  }
};

#define NEED(n)                                           \
  do {                                                    \
    if (a.npos < (n)) return status(ST_MISSING_ARG);      \
  } while (0)

// Guards a method: the host's own failures never cross into the caller.
template <class F>
int64_t guarded(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return status(ST_NO_MEMORY);
  } catch (const CellsPastLimit &) {
    return status(ST_CELLS_PAST_LIMIT);
  } catch (...) {
    return status(ST_READ_FAILED);
  }
}

#define METHOD(name) int64_t name(HostObject *o, void *, int32_t, int64_t count, MethodArg *argv)

METHOD(m_set_options) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    Engine *e = self(o);
    if (MethodArg *x = a.key(ARGKEY_INPUT_DATA)) e->set_reader(static_cast<HostReader *>(arg_pointer(*x)));
    if (MethodArg *x = a.key(ARGKEY_WEIGHT_VAR)) e->set_weight(arg_int(*x));
    if (MethodArg *x = a.key(ARGKEY_K5006)) {
      const int32_t *p = static_cast<const int32_t *>(x->address);
      e->set_repweights(p ? std::vector<int32_t>(p, p + x->length) : std::vector<int32_t>());
    }
    if (MethodArg *x = a.key(ARGKEY_K5659)) e->set_repweight_count(static_cast<double *>(arg_pointer(*x)));
    if (MethodArg *x = a.key(ARGKEY_CELLS_LIMIT)) e->set_cells_limit((int64_t)x->value.d);
    return 0;
  });
}

int64_t create_set(HostObject *o, int64_t count, MethodArg *argv, SetKind kind) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(1);
    int32_t id = 0;
    int32_t st = self(o)->create_set(kind, &id);
    if (st < 0) return st;
    out_int(*a[0], id);
    if (kind == SetKind::Value)
      if (MethodArg *x = a.key(ARGKEY_MISSING_LEVEL)) self(o)->set_value_missing(id, arg_bool(*x));
    return 0;
  });
}
METHOD(m_create_sum_set) { return create_set(o, count, argv, SetKind::Sum); }
METHOD(m_create_order_set) { return create_set(o, count, argv, SetKind::Order); }
METHOD(m_create_value_set) { return create_set(o, count, argv, SetKind::Value); }

METHOD(m_set_tolerance) {
  Args a(argv, count);
  NEED(2);
  return self(o)->set_tolerance(arg_int(*a[0]), a[1]->value.d);
}

int64_t add_var(HostObject *o, int64_t count, MethodArg *argv, SetKind kind) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(3);
    int32_t second = -1, residual = 0;
    if (MethodArg *x = a.key(ARGKEY_SECOND_VAR)) second = arg_int(*x);
    if (MethodArg *x = a.key(ARGKEY_RESIDUAL)) residual = arg_int(*x);
    int32_t pos = 0;
    int32_t st = self(o)->add_set_var(arg_int(*a[0]), kind, arg_int(*a[1]), second, &pos, residual);
    if (st < 0) return st;
    out_int(*a[2], pos);
    return 0;
  });
}
METHOD(m_add_sum_var) { return add_var(o, count, argv, SetKind::Sum); }
METHOD(m_add_order_var) { return add_var(o, count, argv, SetKind::Order); }
METHOD(m_add_value_var) { return add_var(o, count, argv, SetKind::Value); }

METHOD(m_request_statistic) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(4);
    MethodArg &d = *a[3];
    bool to_buffer = d.type == ARGTYPE_INT || d.type == ARGTYPE_OPTION_INT || d.type == ARGTYPE_SHORT;
    return self(o)->request(arg_int(*a[0]), arg_int(*a[1]), arg_int(*a[2]), to_buffer, to_buffer ? arg_int(d) : 0,
                            to_buffer ? nullptr : static_cast<double *>(arg_pointer(d)));
  });
}

METHOD(m_request_set_statistic) {
  Args a(argv, count);
  NEED(2);
  return self(o)->request_set_statistic(arg_int(*a[0]), arg_int(*a[1]));
}

METHOD(m_bind_statistic) {
  Args a(argv, count);
  NEED(4);
  return self(o)->bind_tree(arg_int(*a[0]), arg_int(*a[1]), arg_int(*a[2]), static_cast<void **>(arg_pointer(*a[3])));
}

METHOD(m_bind_value) {
  Args a(argv, count);
  NEED(4);
  return self(o)->bind_value(arg_int(*a[0]), arg_int(*a[1]), static_cast<double *>(arg_pointer(*a[3])));
}

METHOD(m_create_crossing) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(1);
    int32_t id = 0;
    int32_t st = self(o)->create_crossing(&id);
    if (st < 0) return st;
    if (MethodArg *x = a.key(ARGKEY_CELLS_LIMITED); x && arg_bool(*x) && (st = self(o)->set_cells_limited(id)) < 0)
      return st;
    out_int(*a[0], id);
    return 0;
  });
}

METHOD(m_declare_class_var) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(2);
    auto flag = [&](int key) {
      MethodArg *x = a.key(key);
      return x ? arg_bool(*x) : false;
    };
    MethodArg *ord = a.key(ARGKEY_LEVEL_ORDER_DECL);
    int32_t index = 0;
    int32_t st = self(o)->declare_class_var(arg_int(*a[0]), flag(ARGKEY_MISSING_LEVEL), flag(ARGKEY_K2314),
                                            flag(ARGKEY_K3998), flag(ARGKEY_K3999), ord ? arg_int(*ord) : 0, &index);
    if (st < 0) return st;
    out_int(*a[1], index);
    return 0;
  });
}

METHOD(m_add_class_var) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(2);
    MethodArg *ord = a.key(ARGKEY_LEVEL_ORDER);
    int32_t position = 0;
    int32_t st = self(o)->add_class_var(arg_int(*a[0]), arg_int(*a[1]), ord ? arg_int(*ord) : 0, &position);
    if (st < 0) return st;
    if (MethodArg *x = a.key(ARGKEY_KEY_POSITION)) out_int(*x, position);
    return 0;
  });
}

int64_t attach(HostObject *o, int64_t count, MethodArg *argv, SetKind kind) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(2);
    return self(o)->attach(arg_int(*a[0]), arg_int(*a[1]), kind);
  });
}
METHOD(m_attach_sum_set) { return attach(o, count, argv, SetKind::Sum); }
METHOD(m_attach_order_set) { return attach(o, count, argv, SetKind::Order); }
METHOD(m_attach_value_set) { return attach(o, count, argv, SetKind::Value); }

METHOD(m_set_crossing_keys) {
  Args a(argv, count);
  NEED(2);
  return self(o)->set_keys(arg_int(*a[0]), static_cast<const uint8_t *>(arg_pointer(*a[1])));
}

METHOD(m_end_declarations) {
  return guarded([&]() -> int64_t { return self(o)->end_declarations(); });
}

METHOD(m_run) {
  return guarded([&]() -> int64_t { return self(o)->run(); });
}

METHOD(m_reset) {
  return guarded([&]() -> int64_t { return self(o)->reset(); });
}

METHOD(m_release_cells) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(1);
    return self(o)->release_cells(arg_int(*a[0]));
  });
}

METHOD(m_cells_held) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(1);
    out_double(*a[0], (double)self(o)->cells_held());
    return 0;
  });
}

METHOD(m_release_order_values) {
  return guarded([&]() -> int64_t { return self(o)->release_order_values(); });
}

METHOD(m_level_count) {
  Args a(argv, count);
  NEED(2);
  int32_t n = 0;
  int32_t st = self(o)->level_count(arg_int(*a[0]), &n);
  if (st < 0) return st;
  out_int(*a[1], n);
  return 0;
}

METHOD(m_select_crossing) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(2);
    int32_t n = 0;
    int32_t st = self(o)->select(arg_int(*a[0]), static_cast<const uint8_t *>(arg_pointer(*a[1])), &n);
    if (st < 0) return st;
    if (MethodArg *x = a.key(ARGKEY_CELL_COUNT)) out_int(*x, n);
    return 0;
  });
}

int64_t walk(HostObject *o, int64_t count, MethodArg *argv, bool first) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(1);
    int32_t end = 0;
    double freq = 0;
    MethodArg *k = a.key(ARGKEY_CELL_KEY);
    int32_t *key = k ? static_cast<int32_t *>(arg_pointer(*k)) : nullptr;
    int32_t st = first ? self(o)->first_cell(arg_int(*a[0]), &end, key, &freq)
                       : self(o)->next_cell(arg_int(*a[0]), &end, key, &freq);
    if (st < 0) return st;
    if (a[1]) out_int(*a[1], end);
    if (MethodArg *x = a.key(ARGKEY_CELL_FREQ)) out_double(*x, freq);
    return 0;
  });
}
METHOD(m_first_cell) { return walk(o, count, argv, true); }
METHOD(m_next_cell) { return walk(o, count, argv, false); }

METHOD(m_find_cell) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(2);
    MethodArg &k = *a[1];
    const int32_t *key;
    int64_t n;
    if (k.type == ARGTYPE_INT_VECTOR || k.type == ARGTYPE_INT_LIST) {
      key = static_cast<const int32_t *>(k.address);
      n = (int64_t)k.length;
    } else {
      key = static_cast<const int32_t *>(arg_pointer(k));
      n = self(o)->key_width();
    }
    double freq = 0;
    int32_t st = self(o)->find_cell(arg_int(*a[0]), key, n, &freq);
    if (st == 0)
      if (MethodArg *x = a.key(ARGKEY_CELL_FREQ)) out_double(*x, freq);
    return st;
  });
}

METHOD(m_read_cell) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(1);
    return self(o)->read_cell(arg_int(*a[0]), a[1] ? arg_pointer(*a[1]) : nullptr);
  });
}

METHOD(m_read_cells) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(3);
    void *buffer = a[3] ? arg_pointer(*a[3]) : nullptr;
    const int64_t bytes = buffer ? (int64_t)a[3]->length : 0, stride = a[4] ? arg_int(*a[4]) : 0;
    if (buffer && !a[4]) return status(ST_MISSING_ARG);
    int32_t *keys = nullptr;
    double *freqs = nullptr;
    int64_t key_room = 0, freq_room = 0;
    if (MethodArg *x = a.key(ARGKEY_CELL_KEY)) {
      keys = static_cast<int32_t *>(arg_pointer(*x));
      key_room = (int64_t)x->length;
    }
    if (MethodArg *x = a.key(ARGKEY_CELL_FREQ)) {
      freqs = static_cast<double *>(arg_pointer(*x));
      freq_room = (int64_t)x->length;
    }
    const uint8_t *codes = a[5] ? static_cast<const uint8_t *>(arg_pointer(*a[5])) : nullptr;
    if (codes && a[5]->length < 100) return status(ST_MISSING_ARG);
    const int32_t *positions = nullptr;
    int64_t position_room = 0;
    if (MethodArg *x = a.key(ARGKEY_CELL_POSITIONS)) {
      positions = static_cast<const int32_t *>(arg_pointer(*x));
      position_room = (int64_t)x->length;
      if (!positions) return status(ST_MISSING_ARG);
    }
    return self(o)->read_cells(arg_int(*a[0]), arg_int(*a[1]), arg_int(*a[2]), buffer, bytes, stride, keys, key_room,
                               freqs, freq_room, codes, positions, position_room);
  });
}

METHOD(m_read_set_totals) {
  return guarded([&]() -> int64_t {
    Args a(argv, count);
    NEED(1);
    return self(o)->read_set_totals(arg_int(*a[0]), a[1] ? arg_pointer(*a[1]) : nullptr);
  });
}

METHOD(m_level_text) {
  Args a(argv, count);
  NEED(3);
  MethodArg &t = *a[2];
  if (t.type == ARGTYPE_TEXT) return self(o)->level_text(arg_int(*a[0]), arg_int(*a[1]), static_cast<char *>(t.address), (int64_t)t.length);
  return status(ST_MISSING_ARG);
}

METHOD(m_level_value) {
  Args a(argv, count);
  NEED(3);
  MethodArg &t = *a[2];
  if (t.type == ARGTYPE_TEXT || (t.type == ARGTYPE_BUFFER && t.length > 0))
    return self(o)->level_value(arg_int(*a[0]), arg_int(*a[1]), t.address ? t.address : t.value.p, (int64_t)t.length,
                                true);
  return self(o)->level_value(arg_int(*a[0]), arg_int(*a[1]), arg_pointer(t), 0, false);
}

METHOD(m_find_level) {
  Args a(argv, count);
  NEED(2);
  MethodArg *t = a.key(ARGKEY_LEVEL_TEXT);
  if (!t) return status(ST_MISSING_ARG);
  const char *text;
  int64_t len;
  if (t->type == ARGTYPE_TEXT) {
    text = static_cast<const char *>(t->address);
    len = (int64_t)t->length;
  } else {
    text = static_cast<const char *>(arg_pointer(*t));
    len = -1;
  }
  int32_t level = 0;
  int32_t st = len >= 0 ? self(o)->find_level(arg_int(*a[0]), text, len, &level)
                        : self(o)->find_level_formatted(arg_int(*a[0]), text, &level);
  if (st < 0) return st;
  out_int(*a[1], level);
  return 0;
}

METHOD(m_release) {
  if (!o) return 0;
  auto *eo = reinterpret_cast<EngineObject *>(o);
  delete eo->engine;
  delete eo;
  return 0;
}

#undef METHOD

}  // namespace

const HostClass *summary_class() {
  static const HostClass *c = ClassBuilder("vorn.summary")
                                  .set_options(m_set_options)
                                  .release(m_release)
                                  .method(summary_create_sum_set, m_create_sum_set)
                                  .method(summary_create_order_set, m_create_order_set)
                                  .method(summary_create_value_set, m_create_value_set)
                                  .method(summary_set_tolerance, m_set_tolerance)
                                  .method(summary_add_sum_var, m_add_sum_var)
                                  .method(summary_add_order_var, m_add_order_var)
                                  .method(summary_add_value_var, m_add_value_var)
                                  .method(summary_request_statistic, m_request_statistic)
                                  .method(summary_request_set_statistic, m_request_set_statistic)
                                  .method(summary_bind_statistic, m_bind_statistic)
                                  .method(summary_bind_value, m_bind_value)
                                  .method(summary_create_crossing, m_create_crossing)
                                  .method(summary_declare_class_var, m_declare_class_var)
                                  .method(summary_add_class_var, m_add_class_var)
                                  .method(summary_attach_sum_set, m_attach_sum_set)
                                  .method(summary_attach_order_set, m_attach_order_set)
                                  .method(summary_attach_value_set, m_attach_value_set)
                                  .method(summary_set_crossing_keys, m_set_crossing_keys)
                                  .method(summary_end_declarations, m_end_declarations)
                                  .method(summary_run, m_run)
                                  .method(summary_reset, m_reset)
                                  .method(summary_release_order_values, m_release_order_values)
                                  .method(summary_release_cells, m_release_cells)
                                  .method(summary_cells_held, m_cells_held)
                                  .method(summary_level_count, m_level_count)
                                  .method(summary_select_crossing, m_select_crossing)
                                  .method(summary_first_cell, m_first_cell)
                                  .method(summary_next_cell, m_next_cell)
                                  .method(summary_find_cell, m_find_cell)
                                  .method(summary_read_cell, m_read_cell)
                                  .method(summary_read_cells, m_read_cells)
                                  .method(summary_read_set_totals, m_read_set_totals)
                                  .method(summary_level_text, m_level_text)
                                  .method(summary_level_value, m_level_value)
                                  .method(summary_find_level, m_find_level)
                                  .build();
  return c;
}

HostObject *create_summary_engine(MethodArg *args, int64_t count, int32_t *st) {
  HostPool *pool = nullptr;
  for (int64_t i = 0; args && i < count; ++i)
    if (args[i].key == ARGKEY_POOL) pool = static_cast<HostPool *>(arg_pointer(args[i]));
  auto *eo = new (std::nothrow) EngineObject{};
  if (!eo) {
    *st = status(ST_NO_MEMORY);
    return nullptr;
  }
  eo->engine = new (std::nothrow) Engine(pool);
  if (!eo->engine) {
    delete eo;
    *st = status(ST_NO_MEMORY);
    return nullptr;
  }
  eo->head.cls = summary_class();
  *st = 0;
  return &eo->head;
}

Engine *engine_of(HostObject *object) {
  if (!object || object->cls != summary_class()) return nullptr;
  return reinterpret_cast<EngineObject *>(object)->engine;
}

void set_row_source(HostObject *engine, std::unique_ptr<RowSource> source) {
  if (Engine *e = engine_of(engine)) e->set_source(std::move(source));
}

}  // namespace qum::summary
