// Checks on the caller's values that a session writes into a command line.
#pragma once

#include <string>
#include <string_view>

#include "tavro/error.h"

namespace tavro::platform {

// A line break in a value would end the command early and start one of the
// caller's choosing on the wire.
inline bool hasLineBreak(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

// `what` names the value in the description ("user name"). Throws
// tavro::Error kInvalidArgument.
inline void checkNoLineBreak(std::string_view value, const char* what) {
  if (hasLineBreak(value))
    throw Error(Error::kInvalidArgument, std::string("The ") + what + " contains a line break");
}

}  // namespace tavro::platform
