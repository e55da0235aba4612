/*
 * Hands each message to the one handler the process has installed, from C++ or through the C entry
 * point, or prints it to stderr when there is none.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <string>
#include <utility>

#include "tavro/msgbox.h"

namespace tavro {
namespace {

MessageBoxHandler& handler() {
  static MessageBoxHandler h;
  return h;
}

void writeToStderr(const MessageBox& box) {
  std::string line = box.title + ": " + box.prompt + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Returns the handler it replaces, so a caller can put that one back later.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler h) { return std::exchange(handler(), std::move(h)); }

namespace platform {
void msgBox(std::string_view prompt) {
  MessageBox box{std::string(kDefaultTitle), std::string(prompt)};
  // A copy, so that a handler may replace itself while it runs.
  if (MessageBoxHandler h = handler()) return h(box);
  writeToStderr(box);
}
}  // namespace platform
}  // namespace tavro

extern "C" void tavroSetMessageBoxHandler(tavroMessageBoxFn fn, void* context) {
  if (!fn) {
    tavro::setMessageBoxHandler(nullptr);
    return;
  }
  // Only the pointer is captured, so `context` must outlive the handler's use.
  tavro::setMessageBoxHandler([fn, context](const tavro::MessageBox& box) {
    // The length goes along because a prompt may contain zero bytes.
    fn(context, box.title.c_str(), box.prompt.data(), box.prompt.size());
  });
}
