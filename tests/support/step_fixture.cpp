#include "support/step_fixture.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "frame/host_objects.h"
#include "frame/module_entry.h"
#include "frame/statement_parse.h"
#include "qum/program.h"
#include "support/test_host.h"

namespace orv_test {

namespace {

qum::Runtime &rt() { return qum::Runtime::instance(); }

std::string upper(std::string s) {
  for (char &c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

FakeData *g_data = nullptr;

FakeDataSet *set_of(const void *p) { return g_data ? g_data->of(p) : nullptr; }

// ---------------------------------------------------------------------------
// Data-set services.

int32_t s_open_dataset(HostDataSet *ds, int32_t *count) {
  FakeDataSet *d = set_of(ds);
  if (!d || !d->exists) {
    std::string name = d ? d->name : "?";
    rt().issue_text(qum::Severity::Error, 212, 1, "The data set " + name + " does not exist.");
    return HOST_STATUS(212, 1);
  }
  *count = (int32_t)d->vars.size();
  return 0;
}

int32_t s_prepare_dataset(HostDataSet *ds) { return set_of(ds) && set_of(ds)->exists ? 0 : HOST_STATUS(212, 1); }

int32_t s_dataset_attr(void *ds, int32_t code, void *out) {
  FakeDataSet *d = set_of(ds);
  if (!d || !d->exists) return HOST_STATUS(212, 1);
  switch (code) {
    case DSATTR_NVARS: *static_cast<int32_t *>(out) = (int32_t)d->vars.size(); return 0;
    case DSATTR_ROWS_INT32: *static_cast<int32_t *>(out) = d->rows_attr >= 0 ? d->rows_attr : d->nobs; return 0;
    case DSATTR_NOBS: *static_cast<int32_t *>(out) = d->nobs; return 0;
    case DSATTR_USABLE: *static_cast<int32_t *>(out) = d->nobs > 0 && !d->vars.empty(); return 0;
    case DSATTR_NOBS_INT64: *static_cast<int64_t *>(out) = d->nobs; return 0;
    case 40:
    case 35: *static_cast<int32_t *>(out) = d->hint; return 0;
    case 159: *static_cast<int32_t *>(out) = d->data_order_restricted; return 0;
    case DSATTR_NAME: {
      auto *n = static_cast<DsNameAttr *>(out);
      n->length = (int16_t)d->name.size();
      n->text = d->name.c_str();
      return 0;
    }
  }
  return HOST_STATUS(212, 3);
}

int32_t s_get_var_descriptor(HostReader *ds, int32_t var, VarDescriptor **out) {
  FakeDataSet *d = set_of(ds);
  if (!d || var < 1 || var > (int32_t)d->descs.size()) return HOSTST_NO_VARIABLE;
  *out = &d->descs[(size_t)var - 1];
  return 0;
}

int32_t s_register_read_vars(HostReader *ds, int32_t, const int32_t *vars, int32_t count) {
  FakeDataSet *d = set_of(ds);
  if (!d) return HOST_STATUS(212, 1);
  for (int32_t i = 0; i < count; ++i)
    if (vars[i] < 1 || vars[i] > (int32_t)d->vars.size()) return HOSTST_NO_VARIABLE;
  return 0;
}

int32_t s_compare_by_vars(HostReader *a, HostReader *b) {
  FakeDataSet *x = set_of(a), *y = set_of(b);
  if (!x || !y) return 1;
  if (x->by.size() > y->vars.size()) return 1;
  for (const auto &v : x->by)
    if (!y->find(x->vars[(size_t)v.var_number - 1].name)) return 1;
  return 0;
}

int32_t s_find_variable(HostReader *ds, const char *name, int32_t length, int32_t *var, int32_t) {
  FakeDataSet *d = set_of(ds);
  if (!d) return HOST_STATUS(212, 1);
  int32_t v = d->find(std::string(name, (size_t)length));
  if (!v) return HOSTST_NO_VARIABLE;
  *var = v;
  return 0;
}

int32_t s_perform(HostRequest *req) {
  FakeDataSet *d = set_of(req->reader);
  if (!d || req->code != REQ_NEXT_ROW) return HOSTST_FAILED;
  if (d->position >= d->rows.size()) return HOST_STATUS(212, 2);
  req->reader->current_row = d->rows[d->position].data();
  ++d->position;
  ++req->reader->success_count;
  return 0;
}
const HostReaderOps kReaderOps = {s_perform};

int32_t s_record_request_error(HostRequest *, int32_t status, int32_t) { return status ? status : HOSTST_FAILED; }

struct FakeView {
  RowView head;
  HostReader *reader;
  std::vector<std::pair<int32_t, double *>> columns;
};

int32_t s_create_row_view(HostReader *reader, int32_t, RowView **out) {
  auto *v = new FakeView{};
  v->head.kind = VIEW_KIND_ROW;
  v->reader = reader;
  *out = &v->head;
  return 0;
}
int32_t s_define_view_column(RowView *view, int32_t var, int64_t, void *dest, int32_t, int32_t, int32_t, int32_t) {
  reinterpret_cast<FakeView *>(view)->columns.emplace_back(var, static_cast<double *>(dest));
  return 0;
}
int32_t s_finish_row_view(RowView *) { return 0; }
int32_t s_fill_row_view(RowView *view, void *) {
  auto *v = reinterpret_cast<FakeView *>(view);
  auto *row = static_cast<const double *>(v->reader->current_row);
  if (!row) return HOSTST_FAILED;
  for (auto &[var, dest] : v->columns) *dest = row[var - 1];
  return 0;
}
void s_release_row_view(void *view) { delete reinterpret_cast<FakeView *>(view); }

// ---------------------------------------------------------------------------
// Host classes the set-up creates.

struct AssocArray {
  HostObject head;
  std::map<std::string, std::pair<int32_t, std::string>> map;  // value: int, or text
};

std::string key_of(const MethodArg &a) {
  if (a.type == ARGTYPE_TEXT) return "t:" + std::string(static_cast<const char *>(a.address), (size_t)a.length);
  return "i:" + std::to_string(a.value.i);
}

int64_t assoc_add_m(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  if (count < 2) return HOSTST_FAILED;
  auto *a = reinterpret_cast<AssocArray *>(self);
  auto &slot = a->map[key_of(args[0])];
  if (args[1].type == ARGTYPE_TEXT) slot = {0, std::string(static_cast<const char *>(args[1].address), (size_t)args[1].length)};
  else slot = {args[1].value.i, ""};
  return 0;
}
int64_t assoc_find_m(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  if (count < 2) return HOSTST_FAILED;
  auto *a = reinterpret_cast<AssocArray *>(self);
  auto it = a->map.find(key_of(args[0]));
  if (it == a->map.end()) return HOST_STATUS(16, 9);
  if (args[1].type == ARGTYPE_TEXT) {
    args[1].length = it->second.second.size();
    args[1].address = const_cast<char *>(it->second.second.data());
  } else {
    args[1].value.i = it->second.first;
  }
  return 0;
}

struct PlainObject {
  HostObject head;
};
int64_t release_plain(HostObject *self, void *, int32_t, int64_t, MethodArg *) {
  delete reinterpret_cast<PlainObject *>(self);
  return 0;
}
int64_t manager_get_options(HostObject *, void *, int32_t, int64_t count, MethodArg *args) {
  for (int64_t i = 0; i < count; ++i)
    if (args[i].key == ARGKEY_GRAPHICS_ON) args[i].value.w.second = StepTest::graphs_on() ? 1 : 0;
  return 0;
}

// Assoc arrays go with the step (the set-up passes a pool); the test keeps them.
std::vector<std::unique_ptr<AssocArray>> &assoc_arrays() {
  static auto *v = new std::vector<std::unique_ptr<AssocArray>>();
  return *v;
}

void register_stand_in_classes() {
  static bool done = [] {
    static const HostClass *assoc =
        qum::ClassBuilder("test.assoc").method(assoc_add, assoc_add_m).method(assoc_find, assoc_find_m).build();
    static const HostClass *engine = qum::ClassBuilder("test.summary").release(release_plain).build();
    static const HostClass *manager =
        qum::ClassBuilder("test.manager").get_options(manager_get_options).release(release_plain).build();
    qum::Runtime &r = rt();
    auto exists = [&](const char *p, const char *c) {
      int32_t st = 0;
      MethodArg none{};
      HostObject *o = r.create_object(p, c, &none, 0, &st);
      if (o) host_release_object(o);
      return o != nullptr;
    };
    if (!exists("collection", "AssociativeArray"))
      r.register_class("collection", "AssociativeArray", [](MethodArg *, int64_t, int32_t *) {
        assoc_arrays().push_back(std::make_unique<AssocArray>());
        assoc_arrays().back()->head.cls = assoc;
        return &assoc_arrays().back()->head;
      });
    if (!exists("vorn", "summary"))
      r.register_class("vorn", "summary", [](MethodArg *, int64_t, int32_t *) {
        auto *o = new PlainObject{};
        o->head.cls = engine;
        return &o->head;
      });
    if (!exists("pex", "manager"))
      r.register_class("pex", "manager", [](MethodArg *, int64_t, int32_t *) {
        auto *o = new PlainObject{};
        o->head.cls = manager;
        return &o->head;
      });
    return true;
  }();
  (void)done;
}

// ---------------------------------------------------------------------------
// The ORVANTIS routines of the tests.

void finish_record(StepRecord &r) {
  auto &m = rt().task().messages;
  r.messages.insert(r.messages.end(), m.begin(), m.end());
  StepTest::records().push_back(std::move(r));
}

int32_t parse_only_main(void *, void *, void *, void *) {
  StepRecord r;
  static ProcContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ProcedureInstance *inst = host_procedure_instance(nullptr);
  if (prepare_statement_state() == 0) {
    inst->proc_context = &ctx;
    StatementState *state = current_statement_state();
    r.debug_mode = 2 * state->trace_syntax + state->trace_semantics;
    GrammarDescriptor *d = build_statement_grammar();
    ProcOptionBlock block{};
    block.stop_callback = on_parse_stop;
    block.statement_callback = on_weight_statement;
    state->option_block = &block;
    r.host_status = run_statement_parser(d, &block);
    state->option_block = nullptr;
    r.parse_status = state->parse_status;
    r.dump = dump_nodes(state->statements);
    if (state->parse_status) host_end_procedure(state->parse_status, 0);
  }
  int32_t code = host_end_procedure(ctx.rc, 0);
  inst->proc_context = nullptr;
  r.rc = code;
  finish_record(r);
  return code;
}

int32_t setup_main(void *a, void *b, void *c, void *d) {
  StepRecord r;
  r.rc = procedure_main(a, b, c, d);
  ProcedureInstance *inst = host_procedure_instance(nullptr);
  auto *ctx = static_cast<ProcContext *>(inst->proc_context);
  StatementState *state = static_cast<StatementState *>(inst->statement_state);
  if (state) {
    r.parse_status = state->parse_status;
    r.dump = dump_nodes(state->statements);
  }
  if (ctx && StepTest::inspector()) StepTest::inspector()(*ctx);
  finish_record(r);
  return r.rc;
}

std::string number(double v) {
  if (std::isnan(v)) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return "missing(" + std::to_string((bits >> 40) & 0xFF) + ")";
  }
  std::ostringstream o;
  o.precision(15);
  o << v;
  return o.str();
}

}  // namespace

// ---------------------------------------------------------------------------

void FakeDataSet::build() {
  descs.assign(vars.size(), VarDescriptor{});
  for (size_t i = 0; i < vars.size(); ++i) {
    VarDescriptor &d = descs[i];
    const FakeVar &v = vars[i];
    d.name_length = (int16_t)v.name.size();
    std::snprintf(d.name, sizeof d.name, "%s", v.name.c_str());
    d.var_type = v.numeric ? VAR_TYPE_NUMERIC : VAR_TYPE_CHARACTER;
    d.var_number = (int32_t)i + 1;
    d.length = v.numeric ? 8 : v.length;
    d.raw_length = d.length;
    d.formatted_width = v.formatted_width;
    d.format_ind1 = d.format_ind2 = v.formatted ? 1 : 0;
    d.label = v.label.empty() ? nullptr : v.label.c_str();
    d.label_length = (int16_t)v.label.size();
  }
  reader.ops = &kReaderOps;
}

int32_t FakeDataSet::find(const std::string &n) const {
  for (size_t i = 0; i < vars.size(); ++i)
    if (upper(vars[i].name) == upper(n)) return (int32_t)i + 1;
  return 0;
}

FakeDataSet *FakeData::add(const std::string &name, std::vector<FakeVar> vars, int32_t nobs) {
  auto ds = std::make_unique<FakeDataSet>();
  ds->name = upper(name);
  ds->vars = std::move(vars);
  ds->nobs = nobs;
  ds->build();
  FakeDataSet *p = ds.get();
  sets[upper(name)] = std::move(ds);
  return p;
}

FakeDataSet *FakeData::of(const void *ref) {
  for (auto &[n, s] : sets)
    if (&s->reader == ref) return s.get();
  for (auto &s : missing_)
    if (&s->reader == ref) return s.get();
  return nullptr;
}

HostDataSet *FakeData::reference(const qum::parser::DataSetName &name, std::string &error) {
  if (name.name.empty() || name.name.find(' ') != std::string::npos) {
    error = "The data set name \"" + name.name + "\" is not valid.";
    return nullptr;
  }
  auto it = sets.find(upper(name.name));
  if (it != sets.end()) {
    it->second->options = name.options;
    return &it->second->reader;
  }
  // A data set that does not exist: its reference fails when it is opened.
  auto ds = std::make_unique<FakeDataSet>();
  ds->name = upper(name.name);
  ds->exists = false;
  ds->options = name.options;
  ds->build();
  missing_.push_back(std::move(ds));
  return &missing_.back()->reader;
}

bool FakeData::has_variables(HostDataSet *ds) {
  FakeDataSet *d = of(ds);
  return d && d->exists;
}

bool FakeData::expand(HostDataSet *ds, const qum::parser::VarListItem &item, std::vector<int32_t> &out,
                      std::string &error) {
  FakeDataSet *d = of(ds);
  using K = qum::parser::VarListItem;
  switch (item.kind) {
    case K::Name:
      if (int32_t v = d->find(item.first)) {
        out.push_back(v);
        return true;
      }
      error = "The variable " + item.first + " is not in the data set " + d->name + ".";
      return false;
    case K::All:
    case K::Numeric:
    case K::Character:
      for (size_t i = 0; i < d->vars.size(); ++i)
        if (item.kind == K::All || d->vars[i].numeric == (item.kind == K::Numeric)) out.push_back((int32_t)i + 1);
      return true;
    case K::Prefix:
      for (size_t i = 0; i < d->vars.size(); ++i)
        if (upper(d->vars[i].name).rfind(upper(item.first), 0) == 0) out.push_back((int32_t)i + 1);
      return true;
    default: {
      int32_t a = d->find(item.first), b = d->find(item.last);
      if (!a || !b || b < a) {
        error = "The variable list " + item.written + " does not name a range of variables of " + d->name + ".";
        return false;
      }
      for (int32_t v = a; v <= b; ++v) {
        bool numeric = d->vars[(size_t)v - 1].numeric;
        if ((item.kind == K::NumericRange && !numeric) || (item.kind == K::CharacterRange && numeric)) continue;
        out.push_back(v);
      }
      return true;
    }
  }
}

bool FakeData::set_by_variables(HostDataSet *ds, const std::vector<qum::parser::ByVariable> &by, bool notsorted,
                                std::string &) {
  FakeDataSet *d = of(ds);
  d->by = by;
  d->notsorted = notsorted;
  return true;
}

std::string FakeData::display_name(HostDataSet *ds) { return of(ds) ? of(ds)->name : "?"; }

bool StepRecord::has(int group, int number) const { return count(group, number) > 0; }

int StepRecord::count(int group, int number) const {
  int n = 0;
  for (const auto &m : messages) n += m.group == group && m.number == number;
  return n;
}

bool &StepTest::graphs_on() {
  static bool on = true;
  return on;
}

std::vector<StepRecord> &StepTest::records() {
  static auto *r = new std::vector<StepRecord>();
  return *r;
}

std::function<void(ProcContext &)> &StepTest::inspector() {
  static auto *f = new std::function<void(ProcContext &)>();
  return *f;
}

std::vector<FakeVar> sample_vars() {
  return {{"y"},   {"x"},  {"w"},  {"st"},  {"psu"}, {"sex", false, 1}, {"region", false, 6}, {"a1"}, {"a2"},
          {"a3"},  {"grp"}, {"rw1"}, {"rw2"}, {"rw3"}, {"u"},            {"v"},                 {"z"}};
}

void StepTest::SetUp() {
  connect_host();
  register_stand_in_classes();
  rt().log().set_stream(nullptr);
  rt().log().set_capture(true);
  rt().log().take_captured();
  auto d = std::make_unique<FakeData>();
  data = d.get();
  g_data = data;
  data->add("sample", sample_vars());
  saved_binding_ = qum::parser::set_data_binding(std::move(d));
  HostServices &s = rt().services();
  saved_services_ = s;
  s.host_open_dataset = s_open_dataset;
  s.host_prepare_dataset = s_prepare_dataset;
  s.host_dataset_attr = s_dataset_attr;
  s.host_get_var_descriptor = s_get_var_descriptor;
  s.host_register_read_vars = s_register_read_vars;
  s.host_compare_by_vars = s_compare_by_vars;
  s.host_find_variable = s_find_variable;
  s.host_record_request_error = s_record_request_error;
  s.host_create_row_view = s_create_row_view;
  s.host_define_view_column = s_define_view_column;
  s.host_finish_row_view = s_finish_row_view;
  s.host_fill_row_view = s_fill_row_view;
  s.host_release_row_view = s_release_row_view;
  graphs_on() = true;
  records().clear();
  inspector() = nullptr;
}

void StepTest::TearDown() {
  rt().services() = saved_services_;
  qum::parser::set_data_binding(std::move(saved_binding_));
  g_data = nullptr;
  assoc_arrays().clear();
  rt().log().set_capture(false);
  rt().log().set_stream(stderr);
  inspector() = nullptr;
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  rt().settings().settings.erase("DEBUG");
}

int StepTest::parse_program(const std::string &program) {
  records().clear();
  qum::ProgramRunner runner(rt());
  runner.set_procedure_routine("ORVANTIS", parse_only_main);
  return runner.run(program);
}

int StepTest::run_program(const std::string &program, std::function<void(ProcContext &)> inspect) {
  records().clear();
  inspector() = std::move(inspect);
  qum::ProgramRunner runner(rt());
  runner.set_procedure_routine("ORVANTIS", setup_main);
  int status = runner.run(program);
  inspector() = nullptr;
  return status;
}

std::string StepTest::log() { return rt().log().take_captured(); }

std::string dump_nodes(const StatementNode *n) {
  std::ostringstream o;
  for (; n; n = n->next) {
    std::string name(n->statement_name, 8);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    o << name << " flags";
    bool any = false;
    for (int f = 0; f < 64; ++f)
      if (STATEMENT_FLAG(n, f)) o << " " << f, any = true;
    if (!any) o << " -";
    o << "\n";
    for (int c = 0; c < n->value_count; ++c) {
      const StatementValue &v = n->values[c];
      if (!v.value_kind) continue;
      o << "  " << c << ": ";
      switch (v.value_kind) {
        case STMT_VALUE_NUMBER: o << number(v.value.number); break;
        case STMT_VALUE_DATASET: {
          FakeDataSet *d = set_of(v.value.pointer);
          o << "data " << (d ? d->name : "?");
          if (d && !d->options.empty()) o << "(" << d->options << ")";
          break;
        }
        case STMT_VALUE_NUMBER_LIST:
          o << "numbers";
          for (int i = 0; i < v.value.count; ++i) o << " " << number(static_cast<double *>(v.items)[i]);
          break;
        case STMT_VALUE_VARIABLES:
          o << "vars";
          for (int i = 0; i < v.value.count; ++i) o << " " << static_cast<int32_t *>(v.items)[i];
          break;
        case STMT_VALUE_TEXT: o << "text \"" << static_cast<const char *>(v.items) << "\""; break;
        case STMT_VALUE_KEYWORDS:
          o << "keywords";
          for (int i = 0; i < v.value.count; ++i)
            o << " [" << std::string(static_cast<const char *>(v.items) + 8 * i, 8) << "]";
          break;
        case STMT_VALUE_TEXT_LIST:
          o << "texts";
          for (int i = 0; i < v.value.count; ++i) o << " \"" << static_cast<StatementText *>(v.items)[i].text << "\"";
          break;
        default: o << "kind " << (int)v.value_kind;
      }
      o << "\n";
    }
  }
  return o.str();
}

}  // namespace orv_test
