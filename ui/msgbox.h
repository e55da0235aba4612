// Message boxes: modal, with an OK button and the default title. msgBox
// returns when the box's handler has returned ("OK pressed"). Without a
// handler the text goes to standard error as "tavro: " and the text.
#pragma once

#include <functional>
#include <string_view>

namespace tavro::ui {

inline constexpr std::string_view kDefaultTitle = "tavro";

void msgBox(std::string_view prompt);

// The process's handler of every box; an empty one restores standard error.
// Returns the previous handler. A handler may replace itself while it runs.
using BoxHandler = std::function<void(std::string_view title, std::string_view prompt)>;
BoxHandler setBoxHandler(BoxHandler handler);

}  // namespace tavro::ui
