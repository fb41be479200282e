// invoke_method, the three fixed operations of every host class, and the
// creation of an object through the object factory.
#include "frame/host_objects.h"

#include "frame/method_args.h"

extern "C" {

// The search climbs from the starting class through its parents, so the nearest class that has the
// id wins over its ancestors. A non-null cls starts the climb there instead of at the object's own
// class, while the routine still receives the same object.
int32_t invoke_method(HostObject *object, const HostClass *cls, int32_t method_id, int64_t count, MethodArg *args) {
  if (cls == nullptr) cls = object->cls;
  for (; cls != nullptr; cls = cls->parent) {
    if (cls->buckets == nullptr) continue;
    // The mask picks the bucket from the id's low bits: with a mask of 7, id 1150 falls in bucket
    // 6. Ids that share a bucket are chained, hence the full comparison below.
    for (const HostMethodEntry *e = cls->buckets[(uint32_t)method_id & cls->bucket_mask]; e; e = e->next) {
      if (e->method_id == (uint32_t)method_id) {
        const HostOperation *op = e->operation;
        return (int32_t)op->routine(object, e->context, (int32_t)op->flags, count, args);
      }
    }
  }
  return HOSTST_NO_METHOD;
}

// Reads the operation straight from the object's own class, with no climb to parents, so that
// class must have it filled in.
int32_t object_set_options(HostObject *object, int64_t count, MethodArg *args) {
  const HostClass *c = object->cls;
  return (int32_t)c->set_options->routine(object, c->set_options_context, 1, count, args);
}

int32_t object_get_options(HostObject *object, int64_t count, MethodArg *args) {
  const HostClass *c = object->cls;
  return (int32_t)c->get_options->routine(object, c->get_options_context, 2, count, args);
}

int32_t object_release(HostObject *object) {
  const HostClass *c = object->cls;
  return (int32_t)c->release->routine(object, c->release_context, 4, 0, nullptr);
}

int32_t create_host_object(HostObject *factory, const char *package, const char *cls, int32_t count, MethodArg *more,
                           HostObject **out) {
  MethodArg args[8] = {text_arg(ARGKEY_PACKAGE, package), text_arg(ARGKEY_CLASS, cls),
                       int_arg(0, ARGKEY_NEW_OBJECT, ARGTYPE_OBJECT)};
  int32_t n = 3;
  for (int32_t i = 0; i < count && n < 8; ++i) args[n++] = more[i];
  *out = nullptr;
  // The factory hands back the new object through args[2], so that entry must keep its place.
  const int32_t st = invoke_method(factory, nullptr, factory_create_object, n, args);
  if (st < 0) return st;
  *out = args[2].value.obj;
  return *out ? st : HOSTST_NOT_AVAILABLE;
}

}  // extern "C"
