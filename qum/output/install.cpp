#include "qum/areas.h"

namespace qum {

void install_output_manager(Runtime &rt) {}

}  // namespace qum
