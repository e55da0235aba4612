// What a test needs of a host: pumping the loop until something holds, the
// message boxes raised, a private settings store.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavro/loop.h"
#include "tavro/msgbox.h"

namespace tavro::testing {

// Pumps this thread's loop (blocking on it, never spinning) until pred() holds
// or the timeout passes. Returns pred().
inline bool pumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return pred();
    waitMessage(std::min(left, std::chrono::milliseconds(50)));
    pumpMessages();
  }
  return true;
}

// Pumps for a while, for checking that nothing more happens.
inline void pumpFor(std::chrono::milliseconds d) {
  pumpUntil([] { return false; }, d);
}

// Records every message box while alive ("OK" is pressed at once).
class MessageBoxRecorder {
 public:
  MessageBoxRecorder() {
    previous_ = setMessageBoxHandler([this](const MessageBox& box) { boxes.push_back(box.prompt); });
  }
  ~MessageBoxRecorder() { setMessageBoxHandler(previous_); }
  std::vector<std::string> boxes;

 private:
  MessageBoxHandler previous_;
};

// Points the settings store (XDG_CONFIG_HOME) and the registration store
// (XDG_DATA_HOME) at a fresh temporary folder while alive.
class TempUserDirs {
 public:
  TempUserDirs();
  ~TempUserDirs();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
  std::string oldConfig_, oldData_;
  bool hadConfig_ = false, hadData_ = false;
};

}  // namespace tavro::testing
