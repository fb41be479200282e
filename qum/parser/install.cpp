#include "qum/runtime.h"

namespace qum {

// Filled in as this area of the host is built.
void install_parser_services(HostServices &s) {}

}  // namespace qum
