#include "qum/areas.h"

namespace qum {

void install_summary_class(Runtime &rt) {}
void install_assoc_class(Runtime &rt) {}

}  // namespace qum
