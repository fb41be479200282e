// Shared pieces of the host's data area: message groups, status words, the
// per-step ownership of data objects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_types.h"
#include "qum/runtime.h"

namespace qum::data {

// Message groups of the data area (texts in qum/catalog/data.msg).
constexpr int32_t kDataGroup = 212;  // data sets, readers, row views, writers
constexpr int32_t kUtilGroup = 48;   // utility files
constexpr int32_t kSortGroup = 481;  // the sort

// Status words (each has a catalogue text without arguments for host_report_status).
constexpr int32_t kStatusEndOfGroup = HOST_STATUS(212, 100);   // no further row in the BY group
constexpr int32_t kStatusBadObject = HOST_STATUS(212, 101);    // not a data-set object of this host
constexpr int32_t kStatusNoRow = HOST_STATUS(212, 102);        // no current row
constexpr int32_t kStatusBadRequest = HOST_STATUS(212, 103);   // an argument is out of range
constexpr int32_t kStatusReadFailed = HOST_STATUS(212, 104);   // the data set could not be read
constexpr int32_t kStatusUnsorted = HOST_STATUS(212, 105);     // BY groups out of order
constexpr int32_t kStatusWrongType = HOST_STATUS(212, 106);    // value of another type asked for
constexpr int32_t kStatusWriteFailed = HOST_STATUS(212, 107);  // an output data set could not be written
constexpr int32_t kStatusNotReady = HOST_STATUS(212, 108);     // writer or view used out of order
constexpr int32_t kStatusNoGroup = HOST_STATUS(212, 109);      // no matching BY group
constexpr int32_t kStatusUtilFailed = HOST_STATUS(48, 100);    // a utility-file operation failed
constexpr int32_t kStatusShortRead = HOST_STATUS(48, 101);     // fewer bytes than asked remain
constexpr int32_t kStatusSortFailed = HOST_STATUS(481, 100);   // the sort failed

// Return codes the host gives a step: a WARNING of its own (values cut, a
// sidecar not used), and failures it finds itself.
constexpr int32_t kRcWarning = 4;
constexpr int32_t kRcDataError = 1008;
constexpr int32_t kRcHostError = 1012;
constexpr int32_t kRcUtilityError = 1020;

// Issues catalogue message (group, number) with arguments by its signature.
// A WARNING issued during a step gives the step at least kRcWarning: the
// data it reads are not quite what the file holds.
void message(int32_t group, int32_t number, ...);
// The host found a failure the step cannot see (a short utility-file read,
// unsorted BY groups): the step's end code becomes at least `code`.
void raise_step_code(int32_t code);
// The failure behind a status word was described in a message of its own:
// the module's report of the status adds nothing.
void status_explained(int32_t status);
// A call failed for the data's fault (an unsorted BY data set, a row that
// cannot be read), described in a message of its own: the step's code is
// at least 1008, and the module's report of the failed call (1012) is a
// data error too.
void data_fault_explained(int32_t status);

// Objects of the data area that belong to a step (or to the session outside
// steps).  They are freed when their step ends, whatever the module did.
class DataObject {
 public:
  virtual ~DataObject() = default;
  // Called once at the end of the owning step, before the object is freed.
  virtual void end_of_step(bool succeeded) {}
  Task *owner = nullptr;
};

class Registry {
 public:
  static Registry &instance();
  // Takes ownership; `key` is the address the module sees.
  void add(const void *key, std::unique_ptr<DataObject> object);
  // The object behind a key, or null (also for a key already released).
  DataObject *find(const void *key);
  // Frees one object now; false when the key is unknown.
  bool release(const void *key);
  // End of a step: every object of the task gets end_of_step and is freed.
  void end_task(Task *task, bool succeeded);
  size_t live_count();
  // Calls f on every live object (under the registry's lock: f must not
  // call back into the registry).
  template <typename F>
  void visit(F &&f) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &[key, object] : live_) f(object.get());
  }

 private:
  std::mutex mu_;
  std::unordered_map<const void *, std::unique_ptr<DataObject>> live_;
};

// The task that owns objects made now.
Task *current_task();

}  // namespace qum::data
