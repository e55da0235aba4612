// `tavro check` stopped by SIGINT or SIGTERM at random moments of a long
// retrieval from Dovecot (3000 messages), over POP3S with --keep, over STLS
// deleting, and in clear (--security none): every stopped run
// ends 128 + signal with its "stopped:" line, and the runs together deliver
// each message exactly once, leaving the server as they should.
//
// The moments are counted in deliveries: the test watches the Maildir's new/
// and signals after the k-th file of the run, a random few microseconds
// later (k = 0: a few milliseconds after the start, during the connection or
// the login). Some messages are large, so that a signal also meets a message
// in mid-transfer. The seed is in each failure's trace; TAVRO_STOP_SEED
// replays one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/child_process.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::TestCa;

constexpr int kMessages = 3000;
// Every kLargeEvery-th message is kLarge bytes of body, the others a line.
constexpr int kLargeEvery = 100;
constexpr size_t kLarge = 512 * 1024;
constexpr int kStoppedRuns = 4;
// Bounds a run that never ends; no result depends on it.
constexpr std::chrono::seconds kRunLimit(120);

std::string message(int i) {
  const std::string body = i % kLargeEvery == 0 ? std::string(kLarge, 'b') : "short " + std::to_string(i);
  return "From: load@example.org\r\nSubject: stop load\r\nX-Seq: " + std::to_string(i) +
         "\r\n\r\n" + body + "\r\n";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// When a run gets its signal: after `deliveries` files of its own, then
// `wait` more.
struct Moment {
  int deliveries;
  std::chrono::microseconds wait;
  int signal;
  int then = 0;  // another signal sent right after; 0: none
};

struct CheckRun {
  testing::RunResult result;
  int delivered = 0;  // files this run put into the Maildir
  bool signalled = false;
};

size_t filesIn(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

struct Way {
  const char* name;
  bool keep;
  enum Port { Pop3s, Stls, Plain } port;
};

// Runs of check that the test signals, delivering into a Maildir of its own.
class SignalledRuns : public ::testing::Test {
 protected:
  SignalledRuns() : maildir_(tavro_.dir() / "mail") {
    // It exists before the first run, so that its new/ can be watched.
    for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(maildir_ / sub);
  }

  testing::RunSpec spec(std::vector<std::string> args) const {
    const fs::path& d = tavro_.dir();
    return {.argv = std::move(args),
            .env = testing::environmentWith(
                {"XDG_CONFIG_HOME=" + (d / "config").string(), "XDG_DATA_HOME=" + (d / "data").string(),
                 "XDG_STATE_HOME=" + (d / "state").string(), "NETRC=" + (d / "netrc").string(),
                 "TAVRO_PASSWORD=" + std::string(DovecotServer::kPassword)}),
            .limit = kRunLimit};
  }

  size_t delivered() const { return filesIn(maildir_ / "new"); }

  // One run of check, signalled at `at`. A shell tells the test its process
  // id through a FIFO and becomes tavro (exec), so that id is tavro's.
  CheckRun runSignalled(const std::vector<std::string>& check, const Moment& at) {
    const fs::path fifo = tavro_.dir() / ("pid-" + std::to_string(++runs_));
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    std::vector<std::string> args = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", fifo.string()};
    args.insert(args.end(), check.begin(), check.end());

    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() < 0 ||
        ::inotify_add_watch(watch.get(), (maildir_ / "new").c_str(), IN_MOVED_TO | IN_CREATE) < 0)
      throw std::system_error(errno, std::generic_category(), "inotify");
    const size_t before = delivered();

    CheckRun run;
    std::thread child([&] {
      try {
        run.result = testing::runChild(spec(std::move(args)));
      } catch (const std::exception& e) {
        run.result.err = e.what();
        // Whoever waits for the id is told there is none.
        Fd unblock(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    });
    std::string pidText;
    {
      Fd in(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
      char buf[32];
      for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) pidText.append(buf, static_cast<size_t>(n));
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
    // Taken while the child cannot have been reaped yet: whatever follows
    // signals this process and no other that took its id.
    Fd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    if (pidfd.get() >= 0) {
      bool ended = false;
      int seen = 0;
      if (at.deliveries > 0) {
        pollfd fds[2] = {{watch.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        while (seen < at.deliveries && !ended) {
          if (::poll(fds, 2, -1) < 0) continue;
          if (fds[1].revents) ended = true;
          alignas(inotify_event) char events[4096];
          for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;)
            for (char* p = events; p < events + n;) {
              auto* e = reinterpret_cast<inotify_event*>(p);
              ++seen;
              p += sizeof(inotify_event) + e->len;
            }
        }
      }
      if (!ended) {
        std::this_thread::sleep_for(at.wait);
        run.signalled = ::syscall(SYS_pidfd_send_signal, pidfd.get(), at.signal, nullptr, 0) == 0;
        if (at.then != 0) ::syscall(SYS_pidfd_send_signal, pidfd.get(), at.then, nullptr, 0);
      }
    }
    child.join();
    fs::remove(fifo);
    run.delivered = static_cast<int>(delivered() - before);
    return run;
  }

  // Each message's X-Seq, counted over every file the runs delivered.
  std::map<int, int> deliveries() const {
    std::map<int, int> seen;
    for (const auto& e : fs::directory_iterator(maildir_ / "new")) {
      const std::string m = testing::readWholeFile(e.path());
      const size_t at = m.find("X-Seq: ");
      ++seen[at == std::string::npos ? -1 : std::atoi(m.c_str() + at + 7)];
    }
    return seen;
  }

  Tavro tavro_;
  fs::path maildir_;
  int runs_ = 0;
};

class CliStop : public SignalledRuns, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<DovecotServer>(DovecotOptions{.tls = true});
    for (int i = 1; i <= kMessages; ++i) server_->deliver(message(i));
  }

  std::vector<std::string> argv() const {
    const Way& w = GetParam();
    std::vector<std::string> a = {TAVRO_CLI, "check", "--user", std::string(DovecotServer::kUser),
                                  "--maildir", maildir_.string()};
    switch (w.port) {
      case Way::Pop3s:
        a.insert(a.end(), {"--server", server_->tlsAddress(), "--port",
                           std::to_string(server_->pop3sPort()), "--security", "tls", "--cafile",
                           TestCa::get().caCert().string()});
        break;
      case Way::Stls:
        a.insert(a.end(), {"--server", server_->tlsAddress(), "--port",
                           std::to_string(server_->stlsPort()), "--cafile",
                           TestCa::get().caCert().string()});
        break;
      case Way::Plain:
        a.insert(a.end(), {"--server", "127.0.0.1", "--port", std::to_string(server_->port()),
                           "--security", "none"});
        break;
    }
    if (w.keep) a.push_back("--keep");
    return a;
  }

  std::unique_ptr<DovecotServer> server_;
};

unsigned seedOfThisRun() {
  if (const char* s = std::getenv("TAVRO_STOP_SEED")) return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

TEST_P(CliStop, StoppedRunsDeliverEveryMessageOnceAndLeaveTheServerRight) {
  const Way& way = GetParam();
  const unsigned seed = seedOfThisRun();
  SCOPED_TRACE("TAVRO_STOP_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // An early stop, one in the middle, one as a large message comes, a late
  // one: each counted from what this run can still deliver. Messages go from
  // the highest number down, and what is left is 1 to `left`: after k
  // deliveries message left-k is next.
  int stopped = 0;
  for (int r = 0; r < kStoppedRuns; ++r) {
    const int left = kMessages - static_cast<int>(way.keep ? deliveries().size() : delivered());
    if (left < 2) break;
    Moment at{0, std::chrono::microseconds(pick(0, 300)), pick(0, 1) ? SIGINT : SIGTERM};
    if (r == 0)
      at.wait = std::chrono::microseconds(pick(0, 30'000));
    else if (r == kStoppedRuns - 1)
      at.deliveries = std::max(1, left - 1 - pick(0, std::min(20, left - 2)));
    else if (r == 2 && left > kLargeEvery)
      at.deliveries = left - kLargeEvery * pick(1, (left - 1) / kLargeEvery);
    else
      at.deliveries = pick(1, left - 1);
    SCOPED_TRACE("run " + std::to_string(r) + ": signal " + std::to_string(at.signal) + " after " +
                 std::to_string(at.deliveries) + " deliveries and " +
                 std::to_string(at.wait.count()) + " us");

    const CheckRun run = runSignalled(argv(), at);
    ASSERT_FALSE(run.result.killed) << run.result.err;
    if (r == 0 && run.result.signal == at.signal) {
      // The signal came before the session began, where it keeps its own
      // action: nothing was retrieved then.
      EXPECT_EQ(run.delivered, 0);
      EXPECT_EQ(run.result.err, "");
      EXPECT_EQ(server_->count(), static_cast<size_t>(kMessages - delivered()));
      continue;
    }
    if (r == kStoppedRuns - 1 && run.delivered == left &&
        (run.result.status == 0 || run.result.signal == at.signal)) {
      // The signal came after the work, or even after the session, where it
      // keeps its own action: nothing is missing, which the end checks.
      continue;
    }
    ++stopped;
    ASSERT_TRUE(run.signalled) << run.result.err;
    ASSERT_EQ(run.result.signal, 0) << "a clean stop, not the signal's own action";
    EXPECT_EQ(run.result.status, 128 + at.signal) << run.result.err;
    // What it says it kept is what it delivered, and what it says is left
    // is what the server holds.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.result.err, m,
                                  std::regex("stopped: (\\d+) messages? kept in [^\\n]*, "
                                             "(\\d+ left|none deleted) on the server\\n")))
        << run.result.err;
    EXPECT_EQ(std::stoi(m[1]), run.delivered) << run.result.err;
    const size_t expected = way.keep ? kMessages : kMessages - delivered();
    if (m[2] != "none deleted") {
      EXPECT_EQ(m[2], std::to_string(expected) + " left") << run.result.err;
    }
    EXPECT_EQ(server_->countOnceSettled(expected), expected) << server_->log();
  }
  EXPECT_GE(stopped, kStoppedRuns - 2) << "the signals in the middle stopped their runs";

  const CheckRun last = runSignalled(argv(), Moment{kMessages + 1, {}, SIGINT});
  ASSERT_EQ(last.result.status, 0) << last.result.err;
  EXPECT_FALSE(last.signalled);

  const std::map<int, int> seen = deliveries();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages)) << "nothing lost";
  int twice = 0;
  for (const auto& [seq, times] : seen) {
    EXPECT_TRUE(seq >= 1 && seq <= kMessages) << seq;
    twice += times > 1;
  }
  EXPECT_EQ(twice, 0) << "nothing delivered twice";
  EXPECT_EQ(server_->countOnceSettled(way.keep ? kMessages : 0),
            static_cast<size_t>(way.keep ? kMessages : 0))
      << server_->log();
}

// A server that goes silent after message 1's DELE: the first signal's stop
// sends QUIT behind it and waits, the second ends the session at once; with
// QUIT unanswered the server has deleted nothing.
TEST_F(SignalledRuns, ASilentServerEndsAtASecondSignalWithQuit) {
  const std::string text = "Subject: one\r\nX-Seq: 1\r\n\r\nx\r\n";
  testing::Pop3Dialogue d({text, "Subject: two\r\n\r\ny\r\n"});
  d.account(DovecotServer::kUser, DovecotServer::kPassword);
  testing::ScriptedServer server(
      {d.through(testing::Pop3Dialogue::Retr).expect("DELE 1\r\n").expect("QUIT\r\n")},
      std::chrono::seconds(60));
  const CheckRun run = runSignalled(
      {TAVRO_CLI, "check", "--security", "none", "--server", "127.0.0.1", "--port",
       std::to_string(server.port()), "--user", std::string(DovecotServer::kUser), "--maildir",
       maildir_.string()},
      // Both pending at once, SIGINT (the lower number) is delivered first.
      Moment{1, {}, SIGINT, SIGTERM});
  EXPECT_EQ(run.result.status, 128 + SIGINT) << run.result.err;
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_NE(run.result.err.find("stopped: 1 message kept in " + maildir_.string() +
                                "/, 2 left on the server\n"),
            std::string::npos)
      << run.result.err;
  EXPECT_EQ(run.delivered, 1);
  ASSERT_TRUE(server.waitClosed(0, std::chrono::seconds(10)));
  EXPECT_TRUE(server.received(0).ends_with("DELE 1\r\nQUIT\r\n")) << server.received(0);
}

INSTANTIATE_TEST_SUITE_P(Ways, CliStop,
                         ::testing::Values(Way{"Pop3sKeeping", true, Way::Pop3s},
                                           Way{"StlsDeleting", false, Way::Stls},
                                           Way{"PlainDeleting", false, Way::Plain}),
                         [](const ::testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavro::cli_test
