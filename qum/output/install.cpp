/*
 * Registers the output manager's class with the runtime it is given.
 */
#include "qum/areas.h"
#include "qum/output/manager.h"

namespace qum {

void install_output_manager(Runtime &rt) { output::register_manager_class(rt); }

}  // namespace qum
