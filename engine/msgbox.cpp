// tavro/msgbox.h over the message boxes of ui/.
#include "tavro/msgbox.h"

#include <memory>
#include <string>
#include <utility>

#include "ui/msgbox.h"

namespace tavro {
namespace {

// The host's handler as it was given, so that the next call can return it.
MessageBoxHandler& current() {
  static MessageBoxHandler h;
  return h;
}

}  // namespace

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler h) {
  MessageBoxHandler previous = std::exchange(current(), std::move(h));
  if (!current()) {
    ui::setBoxHandler(nullptr);
  } else {
    ui::setBoxHandler([h = current()](std::string_view title, std::string_view prompt) {
      h(MessageBox{std::string(title), std::string(prompt)});
    });
  }
  return previous;
}

}  // namespace tavro

extern "C" void tavroSetMessageBoxHandler(tavroMessageBoxFn fn, void* context) {
  if (!fn) {
    tavro::setMessageBoxHandler(nullptr);
    return;
  }
  tavro::setMessageBoxHandler([fn, context](const tavro::MessageBox& box) {
    fn(context, box.title.c_str(), box.prompt.data(), box.prompt.size());
  });
}
