// The "zqlev" extension: the levelizer of the in-memory observation store.
// It reads a BY group's observation records through the caller's reader,
// numbers the levels of the classification variables and of the effects of
// its named designs, and replays the observations one at a time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/host_extensions.h"
#include "qum/areas.h"

namespace qum {

namespace {

struct Var {
  LevVariable rec{};              // handed out; its address stays put
  LevVarSpec spec{};
  bool classification = false;
  std::vector<int32_t> row_level;  // per observation
  int32_t level_count = 0;
};

struct Effect {
  LevEffect pub{};
  LevLevelInfo info{};
  std::u16string name;
  std::vector<Var *> vars;
  std::vector<int32_t> row_level;
};

struct Design {
  LevDesign pub{};
  std::u16string name;
  Var *weight = nullptr, *freq = nullptr;
  std::vector<std::unique_ptr<Effect>> effects;
};

struct Lev {
  LevelizerObject object{};
  LevReaderRecord reader{};
  LevelizerParams params{};
  std::vector<std::unique_ptr<Var>> vars;
  std::vector<std::unique_ptr<Design>> designs;
  std::vector<unsigned char> records;
  int64_t rows = 0;
  int64_t current = -1;
  bool replaying = false;
};

Lev *self(void *p) { return static_cast<Lev *>(static_cast<LevelizerObject *>(p)->host); }

bool value_missing(const Var &v, const unsigned char *rec) {
  if (v.spec.var_type == 1) {
    double x;
    std::memcpy(&x, rec + v.spec.record_offset, 8);
    return std::isnan(x);
  }
  for (int32_t i = 0; i < v.spec.value_width; ++i)
    if (rec[v.spec.record_offset + i] != ' ' && rec[v.spec.record_offset + i] != 0) return false;
  return true;
}

// Numbers the levels of a classification variable over the group's records.
void level_variable(Lev &L, Var &v) {
  const int64_t n = L.rows;
  const int32_t off = v.spec.record_offset, w = v.spec.value_width;
  v.row_level.assign((size_t)n, -1);
  const bool numeric = v.spec.var_type == 1;
  struct Key {
    double x;
    std::string s;
    int64_t first;
  };
  std::map<std::string, size_t> index;
  std::vector<Key> keys;
  std::vector<int32_t> raw((size_t)n, -1);
  for (int64_t r = 0; r < n; ++r) {
    const unsigned char *rec = L.records.data() + r * L.params.record_bytes;
    if (value_missing(v, rec) && !v.spec.missing_levels) continue;
    std::string k(reinterpret_cast<const char *>(rec + off), (size_t)w);
    auto it = index.find(k);
    if (it == index.end()) {
      Key key{0, k, r};
      if (numeric) std::memcpy(&key.x, rec + off, 8);
      it = index.emplace(k, keys.size()).first;
      keys.push_back(key);
    }
    raw[(size_t)r] = (int32_t)it->second;
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const int letter = v.spec.order_letter;
  auto trimmed = [](const std::string &s) {
    size_t e = s.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Key &x = keys[a], &y = keys[b];
    if (letter == 'D') return x.first < y.first;
    if (numeric) {
      bool mx = std::isnan(x.x), my = std::isnan(y.x);
      if (mx != my) return mx;
      if (mx) return std::memcmp(&x.x, &y.x, 8) < 0;
      return x.x < y.x;
    }
    return letter == 'M' ? trimmed(x.s) < trimmed(y.s) : x.s < y.s;
  });
  std::vector<int32_t> rank(keys.size());
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = (int32_t)i;
  for (int64_t r = 0; r < n; ++r) v.row_level[(size_t)r] = raw[(size_t)r] < 0 ? -1 : rank[(size_t)raw[(size_t)r]];
  v.level_count = (int32_t)keys.size();
}

// Numbers an effect's observed level combinations in lexicographic order.
void level_effect(Lev &L, Effect &e) {
  const size_t n = (size_t)L.rows;
  e.row_level.assign(n, -1);
  std::map<std::vector<int32_t>, int32_t> combos;
  std::vector<int32_t> key(e.vars.size());
  for (size_t r = 0; r < n; ++r) {
    bool ok = true;
    for (size_t k = 0; k < e.vars.size() && ok; ++k) ok = (key[k] = e.vars[k]->row_level[r]) >= 0;
    if (ok) combos.emplace(key, 0);
  }
  int32_t next = 0;
  for (auto &[k, level] : combos) level = next++;
  for (size_t r = 0; r < n; ++r) {
    bool ok = true;
    for (size_t k = 0; k < e.vars.size() && ok; ++k) ok = (key[k] = e.vars[k]->row_level[r]) >= 0;
    if (ok) e.row_level[r] = combos[key];
  }
  e.info.level_count = next;
  e.info.current_level = -1;
}

Var *find_var(Lev &L, int32_t number) {
  for (auto &v : L.vars)
    if (v->spec.var_number == number) return v.get();
  return nullptr;
}

int32_t op_query(void *lev, int32_t code, void **out, int32_t) {
  if (!out) return -1;
  *out = code == 3 ? self(lev)->params.format_pool : nullptr;
  return 0;
}

void op_release(void **lev) {
  if (!lev || !*lev) return;
  delete self(*lev);
  *lev = nullptr;
}

void op_reset_group(void *lev) {
  Lev &L = *self(lev);
  L.records.clear();
  L.rows = 0;
  L.current = -1;
}

int32_t op_add_variable(void *lev, const LevVarSpec *spec) {
  Lev &L = *self(lev);
  if (!spec || spec->record_offset < 0 || spec->value_width <= 0 ||
      spec->record_offset + (int64_t)spec->value_width > L.params.record_bytes)
    return -1;
  auto v = std::make_unique<Var>();
  v->spec = *spec;
  v->spec.format_text = nullptr;
  v->classification = spec->classification != 0;
  v->rec.level = -1;
  L.vars.push_back(std::move(v));
  return 0;
}

int32_t op_end_variables(void *) { return 0; }

LevVariable *op_variable(void *lev, int32_t, int32_t, int32_t number) {
  Var *v = find_var(*self(lev), number);
  return v ? &v->rec : nullptr;
}

Var *var_of(Lev &L, const void *rec) {
  for (auto &v : L.vars)
    if (&v->rec == rec) return v.get();
  return nullptr;
}

LevDesign *op_create_design(void *lev, const LevDesignRecord *r) {
  Lev &L = *self(lev);
  if (!r || !r->name || r->name_length <= 0) return nullptr;
  auto d = std::make_unique<Design>();
  d->name.assign(r->name, (size_t)r->name_length);
  d->weight = r->weight_var ? var_of(L, r->weight_var) : nullptr;
  d->freq = r->freq_var ? var_of(L, r->freq_var) : nullptr;
  LevDesign *out = &d->pub;
  L.designs.push_back(std::move(d));
  return out;
}

Design *design_of(Lev &L, const LevDesign *h) {
  for (auto &d : L.designs)
    if (&d->pub == h) return d.get();
  return nullptr;
}

// The record handed in: name, name length at 16, variable count at 20, records from 32.
int32_t op_add_effect(void *lev, LevDesign *h, const void *record) {
  Lev &L = *self(lev);
  Design *d = design_of(L, h);
  if (!d || !record) return -1;
  const unsigned char *p = static_cast<const unsigned char *>(record);
  const char16_t *name;
  int32_t length, count;
  std::memcpy(&name, p, sizeof name);
  std::memcpy(&length, p + 16, 4);
  std::memcpy(&count, p + 20, 4);
  if (!name || length <= 0 || count < 0) return -1;
  auto e = std::make_unique<Effect>();
  e->name.assign(name, (size_t)length);
  for (int32_t k = 0; k < count; ++k) {
    void *rec;
    std::memcpy(&rec, p + 32 + 8 * (size_t)k, sizeof rec);
    Var *v = var_of(L, rec);
    if (!v || !v->classification) return -1;
    e->vars.push_back(v);
  }
  e->pub.levels = &e->info;
  d->effects.push_back(std::move(e));
  return 0;
}

int32_t op_finish_design(void *lev, LevDesign *h) { return design_of(*self(lev), h) ? 0 : -1; }

int32_t op_run_pass(void *lev) {
  Lev &L = *self(lev);
  if (!L.reader.read) return LEV_STATUS_UNAVAILABLE;
  const int64_t width = L.params.record_bytes > 0 ? L.params.record_bytes : 8;
  const int64_t chunk = 4096;
  L.records.clear();
  L.rows = 0;
  int64_t count = -1;
  for (;;) {
    try {
      L.records.resize((size_t)((L.rows + chunk) * width));
    } catch (const std::bad_alloc &) {
      return LEV_STATUS_NO_MEMORY;
    }
    int32_t end = L.reader.read(nullptr, L.records.data() + L.rows * width, &count, &chunk, width);
    if (count < 0 || count > chunk) return LEV_STATUS_REJECTED;
    L.rows += count;
    if (end) break;
    count = 0;
  }
  L.records.resize((size_t)(L.rows * width));
  try {
    for (auto &v : L.vars)
      if (v->classification) level_variable(L, *v);
    for (auto &d : L.designs)
      for (auto &e : d->effects) level_effect(L, *e);
  } catch (const std::bad_alloc &) {
    return LEV_STATUS_NO_MEMORY;
  }
  L.current = -1;
  return 0;
}

void op_rewind(void *lev) { self(lev)->current = -1; }

int32_t op_next_row(void *lev) {
  Lev &L = *self(lev);
  if (L.current + 1 >= L.rows) {
    L.current = L.rows;
    return 0;
  }
  ++L.current;
  const unsigned char *rec = L.records.data() + L.current * L.params.record_bytes;
  for (auto &v : L.vars) {
    double x = 0;
    if (v->spec.var_type == 1) std::memcpy(&x, rec + v->spec.record_offset, 8);
    v->rec.value = x;
    v->rec.level = v->classification ? v->row_level[(size_t)L.current] : -1;
  }
  return 1;
}

int32_t op_evaluate_row(void *lev, LevDesign *h) {
  Lev &L = *self(lev);
  Design *d = design_of(L, h);
  if (!d) return -1;
  uint32_t status = 0;
  if (L.current < 0 || L.current >= L.rows) {
    d->pub.status = LEV_ROW_EXCLUDED;
    return 0;
  }
  for (auto &e : d->effects) {
    e->info.current_level = e->vars.empty() ? 0 : e->row_level[(size_t)L.current];
    if (e->info.current_level < 0) status |= 0x20u;
  }
  if (d->weight) {
    const double w = d->weight->rec.value;
    if (std::isnan(w) || !(w > 0)) status |= 0x1u;
  }
  if (d->freq) {
    const double f = d->freq->rec.value;
    if (std::isnan(f) || f < 1) status |= 0x100u;
  }
  d->pub.status = status;
  return 0;
}

LevVariable *op_design_role_variable(void *lev, LevDesign *h, int32_t role, int32_t) {
  Design *d = design_of(*self(lev), h);
  if (!d) return nullptr;
  Var *v = role == LEV_ROLE_WEIGHT ? d->weight : role == LEV_ROLE_FREQ ? d->freq : nullptr;
  return v ? &v->rec : nullptr;
}

int32_t op_map_value(void *, LevVariable *) { return -1; }

LevVariable *op_role_variable(void *lev, int32_t, int32_t role, int32_t index) {
  int32_t k = 0;
  for (auto &v : self(lev)->vars)
    if (v->spec.role == role && k++ == index) return &v->rec;
  return nullptr;
}

int32_t op_effect_level(void *, LevDesign *, void *, LevLevelInfo *) { return -1; }

LevEffect *op_find_effect(void *lev, LevDesign *h, const char16_t *name, int32_t length) {
  Design *d = design_of(*self(lev), h);
  if (!d || !name || length <= 0) return nullptr;
  std::u16string n(name, (size_t)length);
  for (auto &e : d->effects)
    if (e->name == n) return &e->pub;
  return nullptr;
}

const LevOps lev_ops = [] {
  LevOps o{};
  o.query = op_query;
  o.release = op_release;
  o.reset_group = op_reset_group;
  o.add_variable = op_add_variable;
  o.end_variables = op_end_variables;
  o.variable = op_variable;
  o.create_design = op_create_design;
  o.add_effect = op_add_effect;
  o.finish_design = op_finish_design;
  o.run_pass = op_run_pass;
  o.rewind = op_rewind;
  o.next_row = op_next_row;
  o.evaluate_row = op_evaluate_row;
  o.design_role_variable = op_design_role_variable;
  o.map_value = op_map_value;
  o.role_variable = op_role_variable;
  o.effect_level = op_effect_level;
  o.find_effect = op_find_effect;
  return o;
}();

int64_t release_levelizer(HostObject *o, void *, int32_t, int64_t, MethodArg *) {
  delete static_cast<Lev *>(reinterpret_cast<LevelizerObject *>(o)->host);
  return 0;
}

LevelizerObject *create_levelizer(void *, const LevelizerParams *params, int32_t) {
  if (!params || params->record_bytes < 0) return nullptr;
  auto *L = new (std::nothrow) Lev{};
  if (!L) return nullptr;
  static const HostClass *cls = ClassBuilder("qum.zqlev.levelizer").release(release_levelizer).build();
  L->object.object.cls = cls;
  L->object.host = L;
  L->object.ops = &lev_ops;
  L->object.reader = &L->reader;
  L->params = *params;
  return &L->object;
}

void unload(void *) {}

const LevExtensionOps extension_ops = [] {
  LevExtensionOps o{};
  o.unload = unload;
  o.create_levelizer = create_levelizer;
  return o;
}();

int64_t no_release(HostObject *, void *, int32_t, int64_t, MethodArg *) { return 0; }

}  // namespace

void install_lev_extension(Runtime &rt) {
  rt.register_extension("zqlev", [] {
    static LevExtension *ext = [] {
      auto *e = new LevExtension{};
      e->object.cls = ClassBuilder("qum.zqlev").release(no_release).build();
      e->ops = &extension_ops;
      return e;
    }();
    return &ext->object;
  });
}

}  // namespace qum
