// The host settings a run is given (--set NAME=VALUE): the names the
// runtime knows and the values each can take.
//
//   DEBUG     parser traces: the words SYN and SEM in any case, separated by
//             anything but letters, digits and "_" (SYN,SEM); blank: none
//   GRAPHICS  graphs on or off when the program does not decide (OPTIONS
//             GRAPHICS or NOGRAPHICS): ON, YES, TRUE, 1 or OFF, NO, FALSE, 0
//
// A name the runtime does not know, or a value its setting cannot take, is
// refused before the program runs, as an unknown option is.
#pragma once

#include <string>
#include <string_view>

namespace qum {

// An on/off value (ON, YES, TRUE, 1, OFF, NO, FALSE, 0, in any case): false
// when it is none of them.
bool switch_value(std::string_view value, bool &on);

// False with the message's text (its ERROR prefix not included) when the
// runtime knows no setting `name` (in any case) or the setting cannot take
// `value`.
bool check_setting(std::string_view name, std::string_view value, std::string &error);

}  // namespace qum
