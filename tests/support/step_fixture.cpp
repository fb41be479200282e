/*
 * Runs small programs through the program runner with a test routine standing in for the ORVANTIS
 * procedure, and keeps a record of each such step. SetUp connects the module, adds the host
 * classes that are absent, captures the log and fills a fresh data library. The program runners
 * then clear the records and choose the routine; the routine dumps the parsed statements while the
 * step is live, and finish_record adds the messages. Records, inspector and the graphs switch are
 * static because the routines are plain functions with no fixture pointer, so programs must run
 * one at a time.
 */
#include "support/step_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/host_objects.h"
#include "frame/module_entry.h"
#include "setup/statement_parse.h"
#include "qum/data/dataset.h"
#include "qum/program.h"
#include "support/test_host.h"

namespace orv_test {

namespace {

qum::Runtime &rt() { return qum::Runtime::instance(); }

// ---------------------------------------------------------------------------
// Host classes the set-up creates.

struct AssocArray {
  // Must stay the first member: the methods get a HostObject pointer and cast it back to the whole
  // array.
  HostObject head;
  std::map<std::string, std::pair<int32_t, std::string>> map;  // value: int, or text
};

// The prefix keeps the two key types apart: text "5" becomes "t:5" and integer 5 becomes "i:5".
// Text is taken by its length, so it needs no terminator.
std::string key_of(const MethodArg &a) {
  if (a.type == ARGTYPE_TEXT) return "t:" + std::string(static_cast<const char *>(a.address), (size_t)a.length);
  return "i:" + std::to_string(a.value.i);
}

int64_t assoc_add_m(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  if (count < 2) return HOSTST_FAILED;
  auto *a = reinterpret_cast<AssocArray *>(self);
  // Creates the entry or reuses the one there, so adding a key twice keeps the last value. Both
  // halves of the pair are set, leaving nothing of an earlier value of the other type.
  auto &slot = a->map[key_of(args[0])];
  if (args[1].type == ARGTYPE_TEXT) slot = {0, std::string(static_cast<const char *>(args[1].address), (size_t)args[1].length)};
  else slot = {args[1].value.i, ""};
  return 0;
}
int64_t assoc_find_m(HostObject *self, void *, int32_t, int64_t count, MethodArg *args) {
  if (count < 2) return HOSTST_FAILED;
  auto *a = reinterpret_cast<AssocArray *>(self);
  auto it = a->map.find(key_of(args[0]));
  // An absent key gives a status of its own and leaves the caller's argument untouched.
  if (it == a->map.end()) return HOST_STATUS(16, 9);
  if (args[1].type == ARGTYPE_TEXT) {
    // The caller gets a pointer into the map's own string, valid until that key is added again or
    // TearDown drops the array.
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
// Serves both the summary and the manager class, whose factories each allocate a PlainObject with
// new.
int64_t release_plain(HostObject *self, void *, int32_t, int64_t, MethodArg *) {
  delete reinterpret_cast<PlainObject *>(self);
  return 0;
}
// Fills in only the graphics option and passes over other keys. The switch is read at each call,
// so a test can change it between programs.
int64_t manager_get_options(HostObject *, void *, int32_t, int64_t count, MethodArg *args) {
  for (int64_t i = 0; i < count; ++i)
    if (args[i].key == ARGKEY_GRAPHICS_ON) args[i].value.w.second = StepTest::graphs_on() ? 1 : 0;
  return 0;
}

// Assoc arrays go with the step (the set-up passes a pool); the test keeps them.
std::vector<std::unique_ptr<AssocArray>> &assoc_arrays() {
  // Allocated once and not deleted, so no destructor runs on it at process exit.
  static auto *v = new std::vector<std::unique_ptr<AssocArray>>();
  return *v;
}

void register_stand_in_classes() {
  // The initializer of a static runs once, so later tests in the process register nothing again.
  static bool done = [] {
    // The class pointers are static so that the factory lambdas below can use them without a
    // capture.
    static const HostClass *assoc =
        qum::ClassBuilder("test.assoc").method(assoc_add, assoc_add_m).method(assoc_find, assoc_find_m).build();
    static const HostClass *engine = qum::ClassBuilder("test.summary").release(release_plain).build();
    static const HostClass *manager =
        qum::ClassBuilder("test.manager").get_options(manager_get_options).release(release_plain).build();
    qum::Runtime &r = rt();
    // Tests for a class by creating an object and releasing it at once; a class that can already
    // be created is left in place.
    auto exists = [&](const char *p, const char *c) {
      int32_t st = 0;
      MethodArg none{};
      HostObject *o = r.create_object(p, c, &none, 0, &st);
      if (o) host_release_object(o);
      return o != nullptr;
    };
    if (!exists("collection", "AssociativeArray"))
      r.register_class("collection", "AssociativeArray", [](MethodArg *, int64_t, int32_t *) {
        // The vector holds pointers, so the address handed to the host stays good when the vector
        // grows.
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
  // Copies the messages the task holds at this moment, so a routine calls this last; anything
  // issued later is not in the record.
  auto &m = rt().task().messages;
  r.messages.insert(r.messages.end(), m.begin(), m.end());
  StepTest::records().push_back(std::move(r));
}

// Prepares the statement state, builds the grammar and parses, then ends the procedure without the
// set-up. If the preparation fails, the record keeps its default parse fields and an empty dump.
int32_t parse_only_main(void *, void *, void *, void *) {
  StepRecord r;
  static ProcContext ctx;
  // The storage is shared by all steps, so it is zeroed for each one; ctx.rc would otherwise carry
  // over.
  std::memset(&ctx, 0, sizeof ctx);
  ProcedureInstance *inst = host_procedure_instance(nullptr);
  if (prepare_statement_state() == 0) {
    inst->proc_context = &ctx;
    StatementState *state = current_statement_state();
    // Packs both traces into one number: with flags of 0 or 1, syntax alone gives 2, semantics
    // alone 1 and both 3.
    r.debug_mode = 2 * state->trace_syntax + state->trace_semantics;
    GrammarDescriptor *d = build_statement_grammar();
    ProcOptionBlock block{};
    block.stop_callback = on_parse_stop;
    block.statement_callback = on_weight_statement;
    state->option_block = &block;
    r.host_status = run_statement_parser(d, &block);
    // The block lives on this stack frame, so the state must not keep its address past this scope.
    state->option_block = nullptr;
    r.parse_status = state->parse_status;
    r.dump = dump_nodes(state->statements);
    // A failed parse ends the procedure with its own status first; the code returned comes from
    // the second call, made with ctx.rc.
    if (state->parse_status) host_end_procedure(state->parse_status, 0);
  }
  int32_t code = host_end_procedure(ctx.rc, 0);
  inst->proc_context = nullptr;
  r.rc = code;
  finish_record(r);
  return code;
}

// Runs the real set-up, then reads what it left on the procedure instance. Either pointer may be
// null, and its part is then skipped.
int32_t setup_main(void *a, void *b, void *c, void *d) {
  StepRecord r;
  r.rc = procedure_setup_only(a, b, c, d);
  ProcedureInstance *inst = host_procedure_instance(nullptr);
  auto *ctx = static_cast<ProcContext *>(inst->proc_context);
  StatementState *state = static_cast<StatementState *>(inst->statement_state);
  if (state) {
    r.parse_status = state->parse_status;
    r.dump = dump_nodes(state->statements);
  }
  // Called before finish_record, so messages issued while inspecting are recorded too.
  if (ctx && StepTest::inspector()) StepTest::inspector()(*ctx);
  finish_record(r);
  // The record has been moved from, but moving an integer only copies it, so rc still holds the
  // code.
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

const char *const kSampleCsv =
    "y,x,w,st,psu,sex,region,a1,a2,a3,grp,rw1,rw2,rw3,u,v,z\n"
    "1.5,2,10,1,1,M,North,1,2,3,1,9,11,10,1,2,3\n"
    "2.5,3,12,1,2,F,South,2,3,4,1,11,13,12,2,3,4\n"
    "3.5,4,8,2,3,M,North,3,4,5,2,7,9,8,3,4,5\n"
    "4.5,5,9,2,4,F,East,4,5,6,2,8,10,9,4,5,6\n";

void StepTest::SetUp() {
  connect_host();
  register_stand_in_classes();
  rt().log().set_stream(nullptr);
  rt().log().set_capture(true);
  // Throws away text captured earlier, so log() starts with this test's own.
  rt().log().take_captured();
  char templ[] = "/tmp/qum-step-test-XXXXXX";
  char *d = mkdtemp(templ);
  ASSERT_NE(d, nullptr);
  dir_ = d;
  qum::data::set_data_dir(dir_);
  write_data("sample", kSampleCsv);
  graphs_on() = true;
  records().clear();
  inspector() = nullptr;
}

void StepTest::TearDown() {
  // The runtime outlives the test, so it is pointed away from the folder before that is deleted.
  qum::data::set_data_dir(".");
  std::filesystem::remove_all(dir_);
  assoc_arrays().clear();
  rt().log().set_capture(false);
  rt().log().set_stream(stderr);
  inspector() = nullptr;
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  // Settings live in the shared runtime; a DEBUG left by one test would reach the next.
  rt().settings().settings.erase("DEBUG");
}

void StepTest::write_data(const std::string &name, const std::string &csv, const std::string &meta) {
  // The unnamed stream closes at the end of the statement, so a program can read the file straight
  // away. Writing a name again replaces the file.
  std::ofstream(dir_ + "/" + name + ".csv", std::ios::binary) << csv;
  if (!meta.empty()) std::ofstream(dir_ + "/" + name + ".meta.json", std::ios::binary) << meta;
}

int StepTest::parse_program(const std::string &program) {
  // Makes step(0) the first ORVANTIS step of this program rather than of an earlier one.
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
  // The function may refer to the caller's local variables, so it is dropped as soon as the run
  // ends.
  inspector() = nullptr;
  return status;
}

std::string StepTest::log() { return rt().log().take_captured(); }

// Walks the list through next; a null list gives an empty text. A node named WEIGHT with flags 3
// and 5 starts with the line "WEIGHT flags 3 5", and one with no flags ends in "-".
std::string dump_nodes(const StatementNode *n) {
  std::ostringstream o;
  for (; n; n = n->next) {
    // The name is read as exactly 8 bytes, and its trailing blanks are then cut.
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
      // Cells of kind 0 are left out, but the printed index keeps the gap visible: cells 0 and 2
      // show as "0:" and "2:".
      if (!v.value_kind) continue;
      o << "  " << c << ": ";
      switch (v.value_kind) {
        case STMT_VALUE_NUMBER: o << number(v.value.number); break;
        case STMT_VALUE_DATASET: {
          auto *ds = static_cast<HostDataSet *>(v.value.pointer);
          // The pointer is checked before its name is asked for; one that is not a data set prints
          // as "?".
          o << "data " << (qum::data::is_data_set(ds) ? qum::data::data_set_name(ds) : "?");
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
          // Keywords are packed 8 bytes each with no separator, so the second starts at byte 8;
          // the brackets make padding blanks visible.
          for (int i = 0; i < v.value.count; ++i)
            o << " [" << std::string(static_cast<const char *>(v.items) + 8 * i, 8) << "]";
          break;
        case STMT_VALUE_TEXT_LIST:
          o << "texts";
          for (int i = 0; i < v.value.count; ++i) o << " \"" << static_cast<StatementText *>(v.items)[i].text << "\"";
          break;
        // A kind without a case still shows its number, so it cannot vanish from a dump.
        default: o << "kind " << (int)v.value_kind;
      }
      o << "\n";
    }
  }
  return o.str();
}

}  // namespace orv_test
