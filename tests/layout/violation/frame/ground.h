// A ground-floor header that reaches up: the layout check must refuse it.
#include "frame/missing_values.h"
#include "setup/proc_context.h"
