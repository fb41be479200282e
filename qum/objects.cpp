// Host classes with numbered methods, and the object factory.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "qum/runtime.h"
#include "qum/guard.h"

namespace qum {

ClassBuilder::ClassBuilder(std::string name, const HostClass *parent) : name_(std::move(name)), parent_(parent) {}

// Only notes the method; the entry is made in build(). Ids are not checked for duplicates, so each
// call gets an entry of its own, in the order of the calls.
ClassBuilder &ClassBuilder::method(uint32_t id, HostMethodRoutine routine, void *context) {
  methods_.push_back({id, routine, context});
  return *this;
}
// A second call replaces the first. With none, build() puts in no_options, which answers that
// there is no such method.
ClassBuilder &ClassBuilder::set_options(HostMethodRoutine routine, void *context) {
  set_ = routine;
  set_ctx_ = context;
  return *this;
}
ClassBuilder &ClassBuilder::get_options(HostMethodRoutine routine, void *context) {
  get_ = routine;
  get_ctx_ = context;
  return *this;
}
ClassBuilder &ClassBuilder::release(HostMethodRoutine routine, void *context) {
  rel_ = routine;
  rel_ctx_ = context;
  return *this;
}

namespace {

int64_t no_options(HostObject *, void *, int32_t, int64_t, MethodArg *) { return HOSTST_NO_METHOD; }
// Reports success but frees nothing, so a class whose objects own memory must give its own release
// routine.
int64_t no_release(HostObject *, void *, int32_t, int64_t, MethodArg *) { return 0; }

HostOperation *make_op(HostMethodRoutine r) {
  auto *op = new HostOperation{};
  op->routine = r;
  return op;
}

// Every method runs guarded (guard.h): the entry's context is the routine
// with its own context.
struct GuardedMethod {
  HostMethodRoutine routine;
  void *context;
};

// Stands in every entry in place of the real routine, which it finds through the context. Running
// out of memory becomes a status for the caller; other exceptions pass through.
int64_t guarded_method(HostObject *object, void *context, int32_t flags, int64_t count, MethodArg *args) {
  auto *g = static_cast<GuardedMethod *>(context);
  try {
    return g->routine(object, g->context, flags, count, args);
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  // Reached only from the two empty handlers above, since a normal call has already returned.
  host_out_of_memory();
  return kStatusOutOfMemory;
}

// The wrapper's context is allocated here and stays with the class, which lives as long as the
// process.
void set_guarded(HostOperation const *&op, void *&op_context, HostMethodRoutine r, void *context) {
  op = make_op(guarded_method);
  op_context = new GuardedMethod{r, context};
}

}  // namespace

// Classes live for the process; the registry keeps them reachable.
std::vector<const HostClass *> &class_registry() {
  // Made on first use and held by pointer, so no destructor empties it at exit.
  static auto *v = new std::vector<const HostClass *>();
  return *v;
}

const HostClass *ClassBuilder::build(int bucket_bits) {
  auto *c = new HostClass{};
  class_registry().push_back(c);
  // A negative value asks for a size to fit: at least 4 buckets, then the next power of two that
  // holds the methods, so 5 methods get 8.
  if (bucket_bits < 0) {
    bucket_bits = 2;
    while ((size_t(1) << bucket_bits) < methods_.size()) ++bucket_bits;
  }
  size_t nb = size_t(1) << bucket_bits;
  // The empty parentheses set the slots to null, which the chain walk below needs to find the end.
  c->buckets = new HostMethodEntry *[nb]();
  c->bucket_mask = (uint32_t)(nb - 1);
  c->parent = parent_;
  // Later methods go to the end of their bucket's chain.
  for (const Method &m : methods_) {
    auto *e = new HostMethodEntry{};
    set_guarded(e->operation, e->context, m.routine, m.context);
    e->method_id = m.id;
    // The mask picks the bucket from the low bits of the id: with 4 buckets the mask is 3, and id
    // 147 falls in bucket 3.
    HostMethodEntry **slot = &c->buckets[m.id & c->bucket_mask];
    while (*slot) slot = &(*slot)->next;
    *slot = e;
  }
  set_guarded(c->set_options, c->set_options_context, set_ ? set_ : no_options, set_ctx_);
  set_guarded(c->get_options, c->get_options_context, get_ ? get_ : no_options, get_ctx_);
  set_guarded(c->release, c->release_context, rel_ ? rel_ : no_release, rel_ctx_);
  auto *name = new char[name_.size() + 1];
  // The class gets its own copy, terminator included, because the builder and its string may be
  // gone right after build().
  std::memcpy(name, name_.c_str(), name_.size() + 1);
  c->name = name;
  return c;
}

// Reads a counted-text argument.
std::string arg_text(const MethodArg &a) {
  // This type points to a length followed by the characters. A null pointer or a negative length
  // gives an empty string.
  if (a.type == 66 /* host string */) {
    struct Rep {
      int32_t length;
      char chars[1];
    };
    auto *r = reinterpret_cast<const Rep *>(a.value.p);
    return r ? std::string(r->chars, (size_t)std::max(r->length, 0)) : std::string();
  }
  if (!a.address) return {};
  return std::string(static_cast<const char *>(a.address), (size_t)a.length);
}

namespace {

// The object factory: method 147 creates an object of (package, class).
struct Factory {
  // Must stay the first member: the object's pointer is cast back to Factory on release.
  HostObject head;
};

// Arguments are known by key and may come in any order; if a key is repeated, the last one counts.
int64_t factory_create(HostObject *, void *, int32_t, int64_t count, MethodArg *args) {
  std::string package, cls;
  MethodArg *out = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    if (args[i].key == 143) package = arg_text(args[i]);
    else if (args[i].key == 146) cls = arg_text(args[i]);
    else if (args[i].key == 144) out = &args[i];
  }
  if (!out) return HOST_STATUS(16, 3);
  int32_t status = 0;
  HostObject *obj = Runtime::instance().create_object(package, cls, args, count, &status);
  // Only a negative status from the creation is passed on; otherwise a null object gets the
  // general failure status.
  if (!obj) return status < 0 ? status : HOST_STATUS(16, 2);
  out->value.obj = obj;
  return 0;
}

int64_t factory_release(HostObject *self, void *, int32_t, int64_t, MethodArg *) {
  delete reinterpret_cast<Factory *>(self);
  return 0;
}

const HostClass *factory_class() {
  static const HostClass *c =
      ClassBuilder("qum.factory").method(147, factory_create).release(factory_release).build();
  return c;
}

int32_t s_create_object_factory(HostObject **out, int32_t) {
  auto *f = new (std::nothrow) Factory{};
  // This service is installed directly and not wrapped by guarded_method, so a failed allocation
  // of the factory is turned into a status here.
  if (!f) return HOST_STATUS(335, 1);
  f->head.cls = factory_class();
  *out = &f->head;
  return 0;
}

int32_t s_release_object(HostObject *obj) {
  if (!obj) return 0;
  const HostClass *c = obj->cls;
  // Goes through the object's own class, so each kind of object is freed by its own routine. The
  // class's context must go along, as guarded_method finds the real routine in it.
  return (int32_t)c->release->routine(obj, c->release_context, 4, 0, nullptr);
}

}  // namespace

// Fills in just these two entries of the table and leaves the others as they are.
void install_object_services(HostServices &s) {
  s.host_create_object_factory = s_create_object_factory;
  s.host_release_object = s_release_object;
}

}  // namespace qum
