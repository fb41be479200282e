#include "qum/areas.h"

// "zqefmt", "zqeavl", "zqeaa" and "zqlev" are in fmt.cpp, avl.cpp, assoc.cpp and lev.cpp.
