#include "ui/msgbox.h"

#include <cstdio>
#include <string>
#include <utility>

namespace tavro::ui {
namespace {

BoxHandler& handler() {
  static BoxHandler h;
  return h;
}

}  // namespace

BoxHandler setBoxHandler(BoxHandler h) { return std::exchange(handler(), std::move(h)); }

void msgBox(std::string_view prompt) {
  // A copy, so that a handler may replace itself while it runs.
  if (BoxHandler h = handler()) return h(kDefaultTitle, prompt);
  std::string line = std::string(kDefaultTitle) + ": " + std::string(prompt) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavro::ui
