// Hidden temporary files under a terminating signal: an AtomicFile in the
// middle of its write, killed by SIGINT, SIGTERM or SIGHUP, leaves nothing
// beside its name, and the process still ends by that signal; and the
// command-line host as built, killed while it retrieves a message for
// `check --out`, leaves only the files it finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/faults/child_process.h"

extern char** environ;

namespace tavro::faults {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits for the child's end, killing it when it outlives `limit` (a bound on
// a regression that would hang, never the pass criterion). Returns the wait
// status.
int reap(pid_t pid, int limitMs = 60'000) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int gPipe = -1;
void handOn(int) {
  [[maybe_unused]] ssize_t w = ::write(gPipe, "h", 1);
  ::_exit(7);
}

enum class Before { Default, Ignored, Handler };
struct SignalCase {
  int sig;
  Before before;
  const char* why;
};

// The child makes the temporary, writes part of it, tells the parent and
// waits to be killed.
TEST(Temporaries, ATerminatingSignalRemovesThemAndStillEndsTheProcess) {
  const SignalCase cases[] = {
      {SIGINT, Before::Default, "Ctrl-C"},
      {SIGTERM, Before::Default, "kill"},
      {SIGHUP, Before::Default, "the terminal closed"},
      {SIGTERM, Before::Handler, "a handler that was there before is handed the signal"},
      {SIGHUP, Before::Ignored, "an ignored signal stays ignored: SIGTERM ends it"},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gPipe = ready[1];
      if (c.before == Before::Ignored) ::signal(c.sig, SIG_IGN);
      if (c.before == Before::Handler) ::signal(c.sig, handOn);
      platform::removeTemporariesOnSignals();
      platform::AtomicFile file(dir / "1.eml", {.mode = 0600});
      file.write("From: a@example.org\r\n\r\nthe first half of a mess");
      [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    const std::vector<std::string> during = namesIn(dir.path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].starts_with(".1.eml.")) << during[0];
    ::kill(pid, c.sig);
    if (c.before == Before::Ignored) {
      // Still alive, its temporary too, until a signal it does not ignore.
      EXPECT_EQ(namesIn(dir.path()).size(), 1u);
      ::kill(pid, SIGTERM);
    }
    const int status = reap(pid);
    if (c.before == Before::Handler) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
      EXPECT_EQ(::read(ready[0], &got, 1), 1);
      EXPECT_EQ(got, 'h');
    } else {
      const int expected = c.before == Before::Ignored ? SIGTERM : c.sig;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == expected) << status;
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{}) << "a temporary was left";
    ::close(ready[0]);
  }
}

// ---------------------------------------------------------------------------
// The host as built, against a server that stalls in the middle of a RETR.

// Answers the check session's commands; the RETR of message `stallAt` gets
// its status line and half its text, then nothing until the client goes.
class StallingPop3 {
 public:
  StallingPop3(std::vector<std::string> messages, int stallAt)
      : messages_(std::move(messages)), stallAt_(stallAt) {
    listen_ = testing::listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingPop3() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Set once the half message has been sent.
  std::future<void> stalled() { return stalled_.get_future(); }
  // What the client sent, once it has gone.
  std::string commands() {
    thread_.join();
    thread_ = std::thread([] {});
    return commands_;
  }

 private:
  void say(int fd, const std::string& s) {
    [[maybe_unused]] ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  void serve() {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    say(fd, "+OK ready\r\n");
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        commands_ += line + "\n";
        if (line == "CAPA" || line == "UIDL") {
          say(fd, "-ERR not here\r\n");  // one command at a time, no ids
        } else if (line == "LIST") {
          std::string list = "+OK\r\n";
          for (size_t i = 0; i < messages_.size(); ++i)
            list += std::to_string(i + 1) + " " + std::to_string(messages_[i].size()) + "\r\n";
          say(fd, list + ".\r\n");
        } else if (line == "STAT") {
          size_t octets = 0;
          for (const std::string& m : messages_) octets += m.size();
          say(fd, "+OK " + std::to_string(messages_.size()) + " " + std::to_string(octets) + "\r\n");
        } else if (line.starts_with("RETR ")) {
          const int k = std::stoi(line.substr(5));
          const std::string& m = messages_[static_cast<size_t>(k - 1)];
          const std::string status = "+OK " + std::to_string(m.size()) + " octets\r\n";
          if (k == stallAt_) {
            say(fd, status + m.substr(0, m.size() / 2));
            stalled_.set_value();
          } else {
            say(fd, status + m + ".\r\n");
          }
        } else {
          say(fd, "+OK\r\n");
        }
      }
    }
    ::close(fd);
  }

  std::vector<std::string> messages_;
  int stallAt_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::promise<void> stalled_;
  std::string commands_;
  std::thread thread_;
};

TEST(Temporaries, AHostKilledInMidMessageLeavesOnlyTheFilesItFinished) {
  const std::string big(200'000, 'x');
  const std::vector<std::string> mailbox = {
      "From: b@example.org\r\nSubject: one\r\n\r\nshort\r\n",
      "From: a@example.org\r\nSubject: two\r\n\r\n" + big + "\r\n",
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    // Messages go from 1 up: 1 is written, 2 stalls half-way.
    StallingPop3 server(mailbox, 2);
    auto stalled = server.stalled();
    const std::string cli = programPath("TAVRO_CLI");
    std::vector<std::string> args = {
        cli,        "check",     "--security", "none",
        "--server", "127.0.0.1", "--port",     std::to_string(server.port()),
        "--user",   "ann",       "--out",      out.string()};
    std::vector<std::string> env = testing::environmentWith(
        {"TAVRO_PASSWORD=secret", "XDG_CONFIG_HOME=" + (dir / "config").string(),
         "XDG_DATA_HOME=" + (dir / "data").string()});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, (dir / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, cli.c_str(), &files, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (stalled.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::kill(pid, SIGKILL);
      reap(pid);
      FAIL() << "the host never reached the stalled message: " << readFile(dir / "stderr")
             << server.commands();
    }
    ::kill(pid, sig);
    // SIGINT and SIGTERM stop the session instead; with nothing arriving, a
    // second stop signal (another one, so that the two cannot merge) ends it
    // at once, as the first one did.
    const bool stops = sig == SIGINT || sig == SIGTERM;
    if (stops) ::kill(pid, sig == SIGINT ? SIGTERM : SIGINT);
    const int status = reap(pid);
    if (stops)
      EXPECT_TRUE(WIFEXITED(status) &&
                  (WEXITSTATUS(status) == 128 + SIGINT || WEXITSTATUS(status) == 128 + SIGTERM))
          << status << " " << readFile(dir / "stderr");
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
          << status << " " << readFile(dir / "stderr");
    EXPECT_EQ(namesIn(out), std::vector<std::string>{"1.eml"}) << "a temporary was left";
    EXPECT_EQ(readFile(out / "1.eml"), mailbox[0]);
    const std::string said = server.commands();
    EXPECT_NE(said.find("DELE 1\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("DELE 2\n"), std::string::npos) << "the cut message was deleted";
  }
}

}  // namespace
}  // namespace tavro::faults
