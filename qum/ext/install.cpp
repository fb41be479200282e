#include "qum/areas.h"

namespace qum {

// "zqefmt", "zqeavl" and "zqeaa" are in fmt.cpp, avl.cpp and assoc.cpp.
void install_lev_extension(Runtime &rt) {}

}  // namespace qum
