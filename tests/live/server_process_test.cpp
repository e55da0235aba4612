// The live fixtures' child-process helper, against small real programs: a
// Python listener on the port, /bin/sh, and a program that does not exist.
#include "tests/live/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The start limit only bounds a start that fails. The two tests that run into a limit on purpose
// build their own Timing, with 300 ms in place of the limit they reach.
constexpr ServerProcess::Timing kTiming{.poll = 10ms, .startLimit = 60s, .stopGrace = 5s};

// Listens on 127.0.0.1:argv[1] until killed; with a second argument, it
// ignores SIGTERM.
constexpr const char* kListener =
    "import signal, socket, sys, time\n"
    "if len(sys.argv) > 2: signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen()\n"
    "print('listening', flush=True)\n"
    "time.sleep(600)\n";

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but was
// not waited for still exists as a zombie, so ESRCH shows that it was reaped too. Any other error,
// such as EPERM, means that the pid is in use.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so it needs a buffer that can be changed,
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "tavro-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    root_ = tmpl;
    output_ = root_ / "out.log";
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed removal cannot fail a test that has
    // passed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ServerProcess::Launch listener(uint16_t port, bool ignoreTerm = false) const {
    // With -c, Python sets sys.argv[0] to "-c", so the port is argv[1] and the list has length 2.
    ServerProcess::Launch l{.args = {TAVRO_LIVE_PYTHON, "-c", kListener, std::to_string(port)},
                            .env = std::nullopt,
                            .output = output_};
    // The script looks at the count, not the word: a third entry makes len(sys.argv) > 2 true.
    if (ignoreTerm) l.args.push_back("ignore-term");
    return l;
  }
  ServerProcess::Launch shell(const std::string& script) const {
    return {.args = {"/bin/sh", "-c", script}, .env = std::nullopt, .output = output_};
  }

  // Every Launch of one test names the same output_, so a second start writes to the file of the
  // first.
  fs::path root_, output_;
};

TEST(FreeLoopbackPort, GivesAPortThatNothingListensOn) {
  uint16_t port = freeLoopbackPort();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(acceptsLoopback(port));
  EXPECT_LT(connectLoopback(port), 0);
}

TEST_F(ServerProcessTest, StartReturnsOnceThePortAcceptsAndStopReapsTheChild) {
  ServerProcess p(kTiming);
  uint16_t port = freeLoopbackPort();
  std::string why;
  ASSERT_TRUE(p.start(listener(port), port, why)) << why << "\n" << p.output();
  EXPECT_EQ(p.port(), port);
  // Kept in a variable because p.pid() is -1 after stop().
  const pid_t pid = p.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(acceptsLoopback(port));
  EXPECT_EQ(p.output(), "listening\n");

  p.stop();
  EXPECT_EQ(p.pid(), -1);
  EXPECT_TRUE(gone(pid)) << "stop() reaps the child";
  EXPECT_FALSE(acceptsLoopback(port));
  p.stop();  // nothing runs: nothing happens
  EXPECT_EQ(p.pid(), -1);
}

TEST_F(ServerProcessTest, TheDestructorStopsARunningChild) {
  uint16_t port = freeLoopbackPort();
  // Declared outside the block, so that the number is still there once p is destroyed.
  pid_t pid = -1;
  {
    ServerProcess p(kTiming);
    std::string why;
    ASSERT_TRUE(p.start(listener(port), port, why)) << why << "\n" << p.output();
    pid = p.pid();
  }
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(acceptsLoopback(port));
}

TEST_F(ServerProcessTest, AProgramThatCannotBeExecutedSaysSoInItsOutput) {
  ServerProcess p(kTiming);
  std::string why;
  uint16_t port = freeLoopbackPort();
  // The test's folder has just been made and is empty, so this path cannot exist.
  ServerProcess::Launch l{
      .args = {(root_ / "no-such-program").string()}, .env = std::nullopt, .output = output_};
  EXPECT_FALSE(p.start(l, port, why));
  // The failure reaches start() as an exit of the child with 127, the status a shell gives for a
  // command it cannot find.
  EXPECT_EQ(why, "it exited with status 127");
  EXPECT_EQ(p.output(), "the server's program cannot be executed\n");
  EXPECT_EQ(p.pid(), -1);
}

TEST_F(ServerProcessTest, AChildThatExitsFirstIsReportedWithItsStatusAndOutput) {
  ServerProcess p(kTiming);
  std::string why;
  uint16_t port = freeLoopbackPort();
  // Nothing will ever listen on the port. start() has to notice the exit itself, or it would wait
  // out the 60 s of kTiming.
  EXPECT_FALSE(p.start(shell("echo out; echo err >&2; exit 3"), port, why));
  EXPECT_EQ(why, "it exited with status 3");
  EXPECT_EQ(p.output(), "out\nerr\n");
  EXPECT_EQ(p.pid(), -1);

  // $$ is the shell's own pid, so the child dies by a signal and has no exit status. The same
  // ServerProcess is used again after a failed start.
  EXPECT_FALSE(p.start(shell("kill -9 $$"), port, why));
  EXPECT_EQ(why, "it was killed by signal 9");
  EXPECT_EQ(p.output(), "") << "the output file is truncated at each start";
}

TEST_F(ServerProcessTest, TheChildGetsTheEnvironmentItIsGivenOrOurs) {
  ServerProcess p(kTiming);
  std::string why;
  uint16_t port = freeLoopbackPort();
  // The brackets make an unset variable show as "[]". The exit ends start() without a wait for the
  // port.
  ServerProcess::Launch l = shell("echo \"[$TAVRO_PROCESS_TEST]\"; exit 1");
  l.env = std::vector<std::string>{"TAVRO_PROCESS_TEST=given"};
  EXPECT_FALSE(p.start(l, port, why));
  EXPECT_EQ(p.output(), "[given]\n");

  // shell() leaves env at nullopt, the case in which the child gets this process's environment, so
  // the variable must be set before start().
  ASSERT_EQ(::setenv("TAVRO_PROCESS_TEST", "ours", 1), 0);
  EXPECT_FALSE(p.start(shell("echo \"[$TAVRO_PROCESS_TEST]\"; exit 1"), port, why));
  ::unsetenv("TAVRO_PROCESS_TEST");
  EXPECT_EQ(p.output(), "[ours]\n");
}

TEST_F(ServerProcessTest, AChildThatNeverAcceptsIsStoppedAtTheStartLimit) {
  ServerProcess p({.poll = 10ms, .startLimit = 300ms, .stopGrace = 5s});
  std::string why;
  uint16_t port = freeLoopbackPort();
  auto begin = Clock::now();
  // exec puts sleep in the shell's place under the same pid, so the number printed by echo is that
  // of the process to be stopped. Without it, sleep could outlive a killed shell.
  EXPECT_FALSE(p.start(shell("echo $$; exec sleep 600"), port, why));
  // Even the 300 ms limit plus the whole 5 s grace stays below this bound.
  EXPECT_LT(Clock::now() - begin, 10s);
  EXPECT_EQ(why, "it did not accept connections on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(p.pid(), -1);
  // p.pid() is -1 by now, so the pid comes from the child's output; stol stops at the line feed.
  const pid_t pid = static_cast<pid_t>(std::stol(p.output()));
  EXPECT_TRUE(gone(pid));
}

TEST_F(ServerProcessTest, StopSendsSigkillToAChildThatOutlastsTheGrace) {
  ServerProcess p({.poll = 10ms, .startLimit = 60s, .stopGrace = 300ms});
  uint16_t port = freeLoopbackPort();
  std::string why;
  // The script ignores SIGTERM before it binds the port, so the signal is already ignored when
  // start() returns.
  ASSERT_TRUE(p.start(listener(port, /*ignoreTerm=*/true), port, why)) << why << "\n" << p.output();
  const pid_t pid = p.pid();
  auto begin = Clock::now();
  p.stop();
  auto took = Clock::now() - begin;
  EXPECT_GE(took, 300ms) << "SIGTERM is ignored: stop() waits out the grace";
  // Far below the 600 s that the listener sleeps, so the child did not end by itself.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(p.pid(), -1);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(acceptsLoopback(port));
}

TEST_F(ServerProcessTest, StartStopsAChildFromAnEarlierStart) {
  ServerProcess p(kTiming);
  uint16_t first = freeLoopbackPort();
  std::string why;
  ASSERT_TRUE(p.start(listener(first), first, why)) << why << "\n" << p.output();
  const pid_t pid = p.pid();
  // Taken while the first child still listens, so the two ports differ.
  uint16_t second = freeLoopbackPort();
  ASSERT_TRUE(p.start(listener(second), second, why)) << why << "\n" << p.output();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(acceptsLoopback(first));
  EXPECT_TRUE(acceptsLoopback(second));
  EXPECT_NE(p.pid(), pid);
}

}  // namespace
}  // namespace tavro::testing
