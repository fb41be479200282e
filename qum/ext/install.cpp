#include "qum/areas.h"

// "zqefmt", "zqeavl" and "zqeaa" are in fmt.cpp, avl.cpp and assoc.cpp.
