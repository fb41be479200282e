// Entry points of the areas of the host runtime, each in its own folder.
#pragma once

#include "qum/runtime.h"

namespace qum {

// qum/summary: the summary engine ("vorn", "summary") and the associative array
// ("collection", "AssociativeArray").
void install_summary_class(Runtime &rt);
void install_assoc_class(Runtime &rt);
// qum/output: the output manager ("pex", "manager") with its tables, factoids and graphs.
void install_output_manager(Runtime &rt);
// qum/ext: extensions loaded by name.
void install_format_extension(Runtime &rt);  // "zqefmt"
void install_avl_extension(Runtime &rt);     // "zqeavl"
void install_assoc_extension(Runtime &rt);   // "zqeaa"

}  // namespace qum
