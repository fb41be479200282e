// The procedure step driver.  The statement set-up and the BY-group driver
// are built on this entry; until then a step ends at once.
#include "frame/module_entry.h"

extern "C" int32_t procedure_main(void *a, void *b, void *c, void *d) { return host_end_procedure(0, 0); }
