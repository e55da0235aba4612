// Without a display, real windows are refused quietly: useRealWindows returns
// false, prints nothing, and Qt never gets the chance to end the process over
// a display it cannot open. The session then runs as it always has. Each case
// is a child process, so that its environment is its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/gui_live/host_session.h"
#include "tests/support/child_process.h"
#include "tests/support/test_host.h"

namespace tavro::gui_test {
namespace {

using namespace std::chrono_literals;

// A display number that no X server of this machine listens on.
std::string displayWithoutServer() {
  for (int n = 4711; n < 4800; ++n) {
    struct stat st{};
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (::stat(socket.c_str(), &st) != 0) return ":" + std::to_string(n);
  }
  return {};
}

TEST(NoDisplay, RealWindowsAreRefusedQuietlyAndTheSessionRunsAsBefore) {
  // The host's windows save their positions: in folders of this test, which
  // the hosts inherit, never in the user's own.
  const testing::TempUserDirs dirs;
  const std::string absent = displayWithoutServer();
  ASSERT_FALSE(absent.empty());
  struct Case {
    const char* what;
    std::vector<std::string> set;
  } const cases[] = {
      {"nothing names a display", {}},
      {"DISPLAY names one where no server runs", {"DISPLAY=" + absent}},
      {"Qt is told of X11, and no DISPLAY is set", {"QT_QPA_PLATFORM=xcb"}},
      {"Qt is told of X11 on a display where no server runs",
       {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + absent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScriptedServer pop({oneMessage()});
    const testing::RunResult r = testing::runChild(
        {.argv = {DLOPEN_HOST, TAVRO_LIBRARY_FILE, std::to_string(pop.port())},
         .env = testing::environmentWith(c.set, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}),
         .limit = 60s});
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.signal, 0) << "Qt must not end the process";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing printed";
    EXPECT_EQ(r.out, "real windows: 0\n" + retrievedOneMessage());
    EXPECT_TRUE(pop.waitClosed(0, 30s)) << pop.received();
  }
}

}  // namespace
}  // namespace tavro::gui_test
