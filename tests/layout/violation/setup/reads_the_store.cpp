// A set-up file may include the store's record and the other step folders,
// but no other header of the store: the layout check must refuse the third.
#include "estimate/full_sample.h"
#include "store/in_memory_store.h"
#include "store/store.h"
