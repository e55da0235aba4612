// Shows a modal message box with an OK button and the default title: returns
// when the host's handler has returned (tavro/msgbox.h).
#pragma once

#include <string_view>

namespace tavro::platform {

inline constexpr std::string_view kDefaultTitle = "tavro";

void msgBox(std::string_view prompt);

}  // namespace tavro::platform
