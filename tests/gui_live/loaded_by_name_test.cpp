// Real windows for a host that loads libtavro by name and links nothing of
// ours nor of Qt (tests/gui_live/dlopen_host): under a private X server its
// check-mail window appears on the display while the retrieval is held, and
// the retrieval then ends exactly as it does without windows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "tests/gui_live/gate_proxy.h"
#include "tests/gui_live/host_session.h"
#include "tests/support/child_process.h"
#include "tests/support/test_host.h"
#include "tests/support/xvfb.h"

namespace tavro::gui_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunResult;
using testing::RunSpec;

// Bounds a run that never ends; no result depends on it.
constexpr auto kLimit = 60s;

TEST(LoadedByName, TheCheckMailWindowAppearsAndTheRetrievalEndsAsWithoutWindows) {
  // The host's windows save their positions: in folders of this test, which
  // the hosts inherit, never in the user's own.
  const testing::TempUserDirs dirs;
  const fs::path runtime = fs::temp_directory_path() / ("tavro-byname-" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  testing::Xvfb x;
  const auto env = [&](std::vector<std::string> set) {
    set.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    for (std::string& e : testing::Xvfb::sanitizerEnvironment()) set.push_back(std::move(e));
    return testing::environmentWith(set, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  };
  const auto host = [&](uint16_t port, std::vector<std::string> set) {
    RunSpec spec{.argv = {DLOPEN_HOST, TAVRO_LIBRARY_FILE, std::to_string(port)},
                 .env = env(std::move(set)),
                 .limit = kLimit};
    return std::async(std::launch::async, [spec] { return testing::runChild(spec); });
  };

  // Without a display: the figure to compare with.
  testing::ScriptedServer plain({oneMessage()});
  const RunResult without = host(plain.port(), {}).get();
  ASSERT_EQ(without.out, "real windows: 0\n" + retrievedOneMessage()) << without.err;

  testing::ScriptedServer pop({oneMessage()});
  // The server's answer to STAT waits until the window has been seen.
  GateProxy gate(pop.port(), "STAT\r\n", 0);
  auto run = host(gate.port(), {x.environment()});
  if (!gate.waitHeld()) {
    const RunResult early = run.get();
    FAIL() << "the client never reached the gate: exit " << early.status << "\n" << early.err;
  }
  const RunResult seen = testing::runChild(
      {.argv = {X_CLIENT, "wait", "Check Mail"}, .env = env({x.environment()}), .limit = kLimit});
  EXPECT_EQ(seen.status, 0) << seen.err;
  EXPECT_FALSE(seen.out.empty()) << "the window's id";
  gate.release();
  const RunResult with = run.get();
  EXPECT_FALSE(with.killed);
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, "real windows: 1\n" + without.out.substr(without.out.find('\n') + 1));
  EXPECT_EQ(pop.received(), plain.received()) << "the same dialogue";
  fs::remove_all(runtime);
}

}  // namespace
}  // namespace tavro::gui_test
