// A private X server for the tests that draw real windows: Xvfb on a display
// number it picks itself (-displayfd), so that tests running side by side
// (ctest -j) each have their own. No TCP listener, no window manager, and no
// access control beyond the local socket, which is enough on a test machine.
//
// The constructor returns once the server accepts connections and throws
// std::runtime_error, with what Xvfb said, when it cannot be started; the
// destructor stops it by its process id and reaps it. Xvfb is killed should
// the test process die first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavro::testing {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for $DISPLAY.
  const std::string& display() const { return display_; }
  // "DISPLAY=:N", for a child's environment.
  std::string environment() const { return "DISPLAY=" + display_; }
  // What a child that draws on this server adds to its environment beside
  // environment(): built with AddressSanitizer, no leak check at its exit,
  // whose stop-the-world tracer crashes on the threads that Qt's X11 platform
  // leaves behind. The same code is checked for leaks offscreen. And no strict
  // string checks: libxkbcommon-x11, reading the X server's keymap, hands
  // strndup a length past the end of a buffer that holds the NUL before it.
  static std::vector<std::string> sanitizerEnvironment();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tavro::testing
