// The data of a message as both SMTP sessions send it after DATA.
#pragma once

#include <string>
#include <string_view>

namespace tavro::smtp {

// The message as it goes out after DATA, in one pass. Every line break, CR
// LF, a bare CR or a bare LF, goes out as CR LF, and a line that then begins
// with a full stop gets a second one; CR LF "." CR LF ends it. So however a
// server reads line ends, no line of the message is the end of the data. The
// result is allocated once, at its final size.
std::string messageData(std::string_view body);

}  // namespace tavro::smtp
