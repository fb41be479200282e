/*
 * Registers two classes with the runtime by name, each through a lambda that forwards to its
 * factory.
 */
#include "qum/areas.h"
#include "qum/summary/engine.h"

namespace qum {

void install_summary_class(Runtime &rt) {
  rt.register_class("vorn", "summary", [](MethodArg *args, int64_t count, int32_t *status) {
    // Gives null and a no-memory status if the object or its engine can't be allocated.
    return summary::create_summary_engine(args, count, status);
  });
}

void install_assoc_class(Runtime &rt) {
  rt.register_class("collection", "AssociativeArray", [](MethodArg *args, int64_t count, int32_t *status) {
    return summary::create_assoc_array(args, count, status);
  });
}

}  // namespace qum
