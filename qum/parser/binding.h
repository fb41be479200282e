// What the statement parser needs of the host's data layer: data-set
// references, the expansion of variable lists and the BY groups of the input
// data set.  The data area installs its binding; until one is installed every
// data-set reference fails with a clear message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_types.h"

namespace qum::parser {

// One item of a variable list as written.
struct VarListItem {
  enum Kind {
    Name,            // a
    NumberedRange,   // a1-a5 (or any a-b)
    PositionalRange, // a--b
    NumericRange,    // a-NUMERIC-b
    CharacterRange,  // a-CHARACTER-b, a-CHAR-b
    Prefix,          // a:
    All,             // _ALL_
    Numeric,         // _NUMERIC_
    Character,       // _CHARACTER_, _CHAR_
  } kind = Name;
  std::string first, last;  // names as written
  std::string written;      // the whole item as written, for messages
};

// A data-set reference as written: a name (one or two levels), or a quoted
// path, and the text of its options in parentheses (without them).
struct DataSetName {
  std::string name;
  bool quoted = false;
  std::string options;
  bool output = false;  // a data set the step writes
};

// One BY variable.
struct ByVariable {
  int32_t var_number = 0;
  bool descending = false;
};

class DataBinding {
 public:
  virtual ~DataBinding() = default;
  // A reference to the data set, valid for the step; null when it cannot be
  // had, with a message in `error` (empty when the data layer has already
  // written the ERROR).
  virtual HostDataSet *reference(const DataSetName &name, std::string &error) = 0;
  // True when the data set's variables can be looked up (it exists).
  virtual bool has_variables(HostDataSet *data_set) = 0;
  // Appends the variable numbers of one list item; false with a message that
  // names the variable or the item when it is not in the data set (empty when
  // the data layer has already written the ERROR).
  virtual bool expand(HostDataSet *data_set, const VarListItem &item, std::vector<int32_t> &out,
                      std::string &error) = 0;
  // Declares the BY variables of the input data set.
  virtual bool set_by_variables(HostDataSet *data_set, const std::vector<ByVariable> &by, bool notsorted,
                                std::string &error) = 0;
  // The name of the data set for messages.
  virtual std::string display_name(HostDataSet *data_set) = 0;
  // How a statement names the variable of the column whose header, as
  // written, is `header` (sch_wide for "sch.wide" under VALIDVARNAME=V7);
  // empty when the data set has none.
  virtual std::string column_variable(HostDataSet *data_set, std::string_view header) {
    (void)data_set;
    (void)header;
    return {};
  }
};

// The installed binding: the host's data layer unless a test installs
// another.
DataBinding &data_binding();
// Installs a binding; returns the previous one (tests restore it).
std::unique_ptr<DataBinding> set_data_binding(std::unique_ptr<DataBinding> binding);

}  // namespace qum::parser
