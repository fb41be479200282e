// The host may include the frame's module-interface records and its
// twice-precision arithmetic, and nothing else of the frame.
#include "frame/missing_values.h"
#include "frame/module_entry.h"
#include "frame/twice_precision.h"
