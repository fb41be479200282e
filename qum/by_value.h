// The value of a BY variable in the BY group in hand: the variable's name and
// label, its raw value (a number, which may be missing, or a text without
// trailing blanks) and its text by the variable's format, blanks around it
// removed.  Outputs and messages made in the group carry the group's values.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qum {

struct ByValue {
  std::string name;
  std::string label;
  bool numeric = true;
  double number = 0;
  std::string text;       // character variables
  std::string formatted;
};

// The values of a BY group, one per BY variable, shared by what the group
// made.
using ByGroup = std::shared_ptr<const std::vector<ByValue>>;

}  // namespace qum
