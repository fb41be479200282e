/*
 * Hands one Runtime to the installers of its classes, output manager and named extensions in turn.
 */
#include "qum/areas.h"

namespace qum {

void install_host_classes(Runtime &rt) {
  install_summary_class(rt);
  install_assoc_class(rt);
  install_output_manager(rt);
}

void install_extensions(Runtime &rt) {
  install_format_extension(rt);
  install_avl_extension(rt);
  install_assoc_extension(rt);
}

}  // namespace qum
