// The output manager's host classes (internal to the output area).
#pragma once

#include "qum/output/output.h"
#include "qum/runtime.h"

namespace qum::output {

// Status words of the output manager's methods (texts in qum/catalog/output.msg).
constexpr int32_t kOutputGroup = 170;
constexpr int32_t kStBadKey = HOST_STATUS(170, 1);
constexpr int32_t kStNotMine = HOST_STATUS(170, 2);
constexpr int32_t kStNoPlace = HOST_STATUS(170, 3);
constexpr int32_t kStBadClass = HOST_STATUS(170, 4);
constexpr int32_t kStNoName = HOST_STATUS(170, 5);
constexpr int32_t kStBadText = HOST_STATUS(170, 6);
constexpr int32_t kStBadNumber = HOST_STATUS(170, 7);
constexpr int32_t kStClosed = HOST_STATUS(170, 8);
constexpr int32_t kStColumnsEnded = HOST_STATUS(170, 9);
constexpr int32_t kStColumnsOpen = HOST_STATUS(170, 10);
constexpr int32_t kStBadCellType = HOST_STATUS(170, 11);
constexpr int32_t kStNoCell = HOST_STATUS(170, 12);
constexpr int32_t kStNoLength = HOST_STATUS(170, 13);
constexpr int32_t kStBadVariable = HOST_STATUS(170, 14);
constexpr int32_t kStNoValue = HOST_STATUS(170, 15);
constexpr int32_t kStBadValue = HOST_STATUS(170, 16);
constexpr int32_t kStBound = HOST_STATUS(170, 17);
constexpr int32_t kStBadBinding = HOST_STATUS(170, 18);
constexpr int32_t kStBadHandle = HOST_STATUS(170, 19);
constexpr int32_t kStBadDestination = HOST_STATUS(170, 20);
constexpr int32_t kStBadDataRef = HOST_STATUS(170, 21);
constexpr int32_t kStBadEntry = HOST_STATUS(170, 22);
constexpr int32_t kStBadArgList = HOST_STATUS(170, 23);
constexpr int32_t kStBadFootnote = HOST_STATUS(170, 24);
constexpr int32_t kStBadArgs = HOST_STATUS(170, 25);
constexpr int32_t kStNoMemory = HOST_STATUS(170, 26);

// Registers ("pex", "manager") with the runtime and the step-end clean-up of
// managers a step left unreleased.
void register_manager_class(Runtime &rt);

// The host step ended: a step of outputs opened implicitly (not by
// begin_step) is forgotten with it.
void end_of_host_step();

// The step's procedure moved to its next BY group: the listing of the
// groups that ended is written.
void group_ended();

// Whether a manager of the step in hand can still reach the output: it is
// the manager's latest table or factoid (a footnote without a table goes to
// it), or the manager holds data references (graphs read tables through
// them).  An output that no manager reaches, its table object freed, is
// final.
bool output_reachable(const Output &o);

// Number of output managers not yet released (tests).
size_t live_manager_count();

}  // namespace qum::output
