#include "qum/areas.h"

namespace qum {

void install_format_extension(Runtime &rt) {}
void install_avl_extension(Runtime &rt) {}
void install_assoc_extension(Runtime &rt) {}
void install_lev_extension(Runtime &rt) {}

}  // namespace qum
