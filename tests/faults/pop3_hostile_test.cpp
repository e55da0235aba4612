// Hostile POP3 servers against the command-line host as built and against
// the library: a server that streams a message without end, one whose STAT
// announces more messages than memory holds, one whose status line never
// ends. Each must end the session by a size limit, with QUIT and without a
// DELE, while the client's memory stays far below what the attack would cost.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tavro/limits.h"
#include "tests/faults/child_process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_host.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;

// One connection: replies to the login and STAT from the plan, then, at the
// command that the plan names (or at once, for the greeting), sends `head`
// followed by `repeat` over and over until the client goes. Reads and
// records what the client sends all along, so that its QUIT is seen even in
// the middle of the stream.
class StreamingServer {
 public:
  struct Plan {
    std::string greeting = "+OK ready\r\n";
    std::string stat = "+OK 1 100\r\n";
    std::string streamAt = "RETR";  // "" streams in place of the greeting
    std::string head;
    std::string repeat;
    // Replies to more commands (CAPA, LIST, ...), beside the login's and STAT's.
    std::map<std::string, std::string> more = {};
  };

  explicit StreamingServer(Plan plan) : plan_(std::move(plan)) {
    listen_ = testing::listenLoopback(port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  uint16_t port() const { return port_; }
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // All the client sent, once the connection is over: a program that has
  // ended has closed it, but this thread may not yet have read its last bytes.
  std::string receivedOnceClosed() const {
    std::unique_lock lock(mu_);
    closed_.wait_for(lock, 30s, [this] { return done_; });
    return received_;
  }
  uint64_t streamed() const { return streamed_; }

 private:
  bool waitFor(int fd, short events, short& got) {
    pollfd fds[] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) return false;
    got = fds[0].revents;
    return true;
  }

  void serve() {
    serveConnection();
    std::lock_guard lock(mu_);
    done_ = true;
    closed_.notify_all();
  }

  void serveConnection() {
    short got = 0;
    if (!waitFor(listen_, POLLIN, got)) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string out, line;
    bool streaming = false;
    auto start = [&] {
      out += plan_.head;
      streaming = true;
    };
    if (plan_.streamAt.empty())
      start();
    else
      out = plan_.greeting;
    std::map<std::string, std::string> replies = {{"USER", "+OK\r\n"},
                                                  {"PASS", "+OK in\r\n"},
                                                  {"STAT", plan_.stat},
                                                  {"DELE", "+OK\r\n"},
                                                  {"QUIT", "+OK bye\r\n"}};
    for (const auto& [word, reply] : plan_.more) replies[word] = reply;
    bool writing = true;  // until the client goes with the stream unread
    for (;;) {
      const short want = POLLIN | (writing && (!out.empty() || streaming) ? POLLOUT : 0);
      if (!waitFor(fd, want, got)) break;
      if (got & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
        line.append(buf, static_cast<size_t>(n));
        for (size_t end; !streaming && (end = line.find("\r\n")) != std::string::npos;) {
          const std::string word = line.substr(0, line.find_first_of(" \r"));
          line.erase(0, end + 2);
          if (word == plan_.streamAt)
            start();
          else if (auto r = replies.find(word); r != replies.end())
            out += r->second;
        }
      }
      if (writing && (got & POLLOUT)) {
        if (out.empty()) out = plan_.repeat;
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // What the client sent before it closed is still to be read.
        if (n < 0 && errno != EAGAIN) writing = false;
        if (n > 0) {
          out.erase(0, static_cast<size_t>(n));
          if (streaming) streamed_ += static_cast<uint64_t>(n);
        }
      }
    }
    ::close(fd);
  }

  Plan plan_;
  int listen_ = -1, wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable closed_;
  bool done_ = false;
  std::string received_;
  std::atomic<uint64_t> streamed_{0};
  std::thread thread_;
};

const std::string kLine = std::string(1022, 'x') + "\r\n";

struct Attack {
  const char* why;
  StreamingServer::Plan plan;
  const char* sentBefore;  // what the client sends before its QUIT
  long mostKiB;            // the client's peak memory must stay below this
  const char* named;       // a part of the detail that names the limit
};

// A server without CAPA and UIDL, one message listed at `size`.
std::map<std::string, std::string> listing(const std::string& size) {
  return {{"CAPA", "-ERR\r\n"}, {"LIST", "+OK\r\n1 " + size + "\r\n.\r\n"}, {"UIDL", "-ERR\r\n"}};
}
const char* const kListed = "CAPA\r\nUSER ann\r\nPASS secret\r\nCAPA\r\nSTAT\r\nLIST\r\nUIDL\r\nRETR 1\r\n";

const Attack kAttacks[] = {
    {"a message announced as 100 octets that never ends",
     {.head = "+OK 100 octets\r\n", .repeat = kLine, .more = listing("100")},
     kListed, 64 << 10, "twice the size"},
    {"a STAT count that no memory can list, then messages",
     {.stat = "+OK 2000000000 2000000000\r\n",
      .head = "+OK 3 octets\r\nabc\r\n.\r\n",
      .repeat = "",
      .more = listing("3")},
     "CAPA\r\nUSER ann\r\nPASS secret\r\nCAPA\r\nSTAT\r\n",
     64 << 10, "a listing takes"},
    {"a greeting that never ends its line",
     {.streamAt = "", .head = "+OK ", .repeat = std::string(4096, 'g')},
     "",
     64 << 10, "status line longer than"},
    // Without a size only the largest message (256 MiB by default) stops
    // it. The message goes into its file as it arrives (removed again at
    // the limit), so the bound is what AddressSanitizer keeps of the freed
    // arrivals, not the gigabytes the stream would bring.
    {"a message without a size that never ends",
     {.stat = "+OK 1 4000000000\r\n",
      .head = "+OK message follows\r\n",
      .repeat = kLine,
      .more = listing("4000000000")},
     kListed, 1024 << 10, "largest message"},
};

TEST(HostilePop3Servers, TheCommandLineHostStopsAtTheLimitAndDeletesNothing) {
  TempDir dir;
  for (const Attack& a : kAttacks) {
    SCOPED_TRACE(a.why);
    StreamingServer srv(a.plan);
    RunOptions options;
    options.env = {"TAVRO_PASSWORD=secret", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                   "XDG_DATA_HOME=" + (dir / "data").string()};
    options.limit = 120s;  // bounds a client that never stops; no result depends on it
    Outcome o = runProgram({programPath("TAVRO_CLI"), "check", "--security", "none", "--server",
                            "127.0.0.1", "--port", std::to_string(srv.port()), "--user", "ann",
                            "--out", dir.path().string()},
                           options);
    EXPECT_FALSE(o.killed) << "the client stopped by itself";
    // A broken limit is a protocol failure (EX_PROTOCOL), named on stderr.
    EXPECT_EQ(o.status, 76) << o.err;
    const std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("tavro: ") && last.find(a.named) != std::string::npos) << o.err;
    EXPECT_LT(o.peakRssKiB, a.mostKiB) << "streamed " << srv.streamed() << " bytes";
    EXPECT_EQ(o.out, "") << "no message is listed";
    std::printf("[ figures  ] %s: exit %d, peak %ld KiB, %zu bytes streamed\n", a.why, o.status,
                o.peakRssKiB, static_cast<size_t>(srv.streamed()));
    // The limit's QUIT, and no DELE before it.
    EXPECT_EQ(srv.receivedOnceClosed(), std::string(a.sentBefore) + "QUIT\r\n");
  }
}

// Replies that a listing (CAPA, the login, LIST, UIDL, TOP) would wait for
// to their end, which never comes, a login that never ends, and a listing
// that does not match STAT. `tavro list` must stop by itself, with QUIT,
// and say which cap or fault it was: the server's fault, status 76.
TEST(HostilePop3Servers, TheListingStopsAtAHostileReply) {
  TempDir dir;
  const std::string header = "X-Spam: " + std::string(1014, 's') + "\r\n";
  const std::string capa = "+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n";
  struct Case {
    const char* why;
    StreamingServer::Plan plan;
    const char* sent;  // all that the client sends
    const char* named;
  };
  const Case cases[] = {
      {"a CAPA reply without end",
       {.streamAt = "CAPA", .head = "+OK\r\n", .repeat = "X-CAPABILITY " + header},
       "CAPA\r\nQUIT\r\n", "the server's reply to CAPA went on past 65536 bytes"},
      {"a TOP reply without end",
       {.streamAt = "TOP",
        .head = "+OK\r\n",
        .repeat = header,
        .more = {{"CAPA", capa}, {"LIST", "+OK\r\n1 100\r\n.\r\n"}, {"UIDL", "+OK\r\n1 a\r\n.\r\n"}}},
       "CAPA\r\nUSER ann\r\nPASS secret\r\nCAPA\r\nSTAT\r\nLIST\r\nUIDL\r\nTOP 1 0\r\nQUIT\r\n",
       "the server's reply to TOP 1 0 went on past 262144 bytes"},
      {"a challenge for every cancel",
       {.streamAt = "-",
        .head = "",
        .repeat = "",
        .more = {{"CAPA", "+OK\r\nSASL PLAIN\r\n.\r\n"}, {"AUTH", "+ \r\n"}, {"*", "+ \r\n"}}},
       "CAPA\r\nAUTH PLAIN AGFubgBzZWNyZXQ=\r\n*\r\nQUIT\r\n",
       "the server broke the protocol: the server asked for more than PLAIN has to say"},
      {"a LIST of more messages than STAT's",
       {.streamAt = "-",
        .head = "",
        .repeat = "",
        .more = {{"CAPA", capa}, {"LIST", "+OK\r\n1 100\r\n2 200\r\n.\r\n"}}},
       "CAPA\r\nUSER ann\r\nPASS secret\r\nCAPA\r\nSTAT\r\nLIST\r\nQUIT\r\n",
       "the server broke the protocol: the server's listing does not match its STAT: line 2 of "
       "LIST is not message 2 of STAT's 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StreamingServer srv(c.plan);
    RunOptions options;
    options.env = {"TAVRO_PASSWORD=secret", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                   "XDG_DATA_HOME=" + (dir / "data").string(),
                   "XDG_STATE_HOME=" + (dir / "state").string()};
    options.limit = 120s;  // bounds a client that never stops; no result depends on it
    Outcome o = runProgram({programPath("TAVRO_CLI"), "list", "--security", "none", "--server",
                            "127.0.0.1", "--port", std::to_string(srv.port()), "--user", "ann"},
                           options);
    EXPECT_FALSE(o.killed) << "the client stopped by itself";
    EXPECT_EQ(o.status, 76) << o.err;
    EXPECT_NE(o.err.find("tavro: " + std::string(c.named)), std::string::npos) << o.err;
    EXPECT_EQ(srv.receivedOnceClosed(), c.sent);
    std::printf("[ figures  ] %s: exit %d, %zu bytes streamed\n", c.why, o.status,
                static_cast<size_t>(srv.streamed()));
  }
}

TEST(HostilePop3Servers, TheLibraryTellsWhichLimitItWas) {
  testing::TempUserDirs dirs;
  testing::MessageBoxRecorder boxes;
  struct Case {
    const char* why;
    StreamingServer::Plan plan;
    uint64_t maxMessageSize;
    std::string detail;
  };
  const Case cases[] = {
      {"a message without a size past a largest message of 1 MiB",
       {.stat = "+OK 1 4000000000\r\n", .head = "+OK message follows\r\n", .repeat = kLine},
       1 << 20,
       "message 1 grew past the largest message retrieved (1048576 octets)"},
      {"a message announced as 100 octets that never ends",
       {.head = "+OK 100 octets\r\n", .repeat = kLine},
       0,
       "message 1 went on past twice the size its status line announced and 4096 bytes more"},
  };
  const SessionLimits before = sessionLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StreamingServer srv(c.plan);
    SessionLimits limits;
    limits.maxMessageSize = c.maxMessageSize;
    setSessionLimits(limits);
    StringArray list =
        tavroEngine().checkMail("127.0.0.1", "ann", "secret", Variant(int32_t{srv.port()}));
    EXPECT_EQ(checkStatus().state, CheckStatus::LimitExceeded);
    EXPECT_EQ(checkStatus().detail, c.detail);
    ASSERT_TRUE(testing::pumpUntil([&] { return srv.received().ends_with("QUIT\r\n"); }, 20s));
    EXPECT_EQ(srv.received(), "USER ann\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_LE(list.items[1].size(), std::max<uint64_t>(c.maxMessageSize, 4096 + 205 + 16));
    pop3::FrmCheckMail::forThisThread().Unload();
  }
  setSessionLimits(before);
}

}  // namespace
}  // namespace tavro::faults
