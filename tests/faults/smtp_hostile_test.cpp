// Hostile SMTP servers against the command-line host as built: a server that
// never ends its reply, and one whose line never ends. The program must stop
// on its own, say so in its exit status, and hold a small fraction of what
// the server pours at it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/faults/child_process.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 that takes one connection and writes what `pour`
// gives it, chunk after chunk, as fast as the client reads, until the client
// closes or `total` bytes have gone; meanwhile it keeps what the client sends.
// Both directions go through one poll, so nothing waits by spinning and a
// client that stops reading cannot stall the record of what it sent.
class PouringServer {
 public:
  // pour(k) is the k-th chunk (from 0).
  PouringServer(std::function<std::string(size_t)> pour, size_t total)
      : pour_(std::move(pour)), total_(total) {
    listenFd_ = testing::listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~PouringServer() {
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes an accept that never got a client
    thread_.join();
    ::close(listenFd_);
  }

  uint16_t port() const { return port_; }
  size_t poured() const { return poured_; }
  // What the client sent, once it has closed the connection: the program
  // has ended by then, but this thread may not yet have read its last bytes.
  std::string received() const {
    std::unique_lock lock(mu_);
    closed_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; });
    return received_;
  }

 private:
  void run() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      done_ = true;
      closed_.notify_all();
      return;
    }
    std::string chunk;
    size_t k = 0, at = 0;
    bool writing = true;
    while (true) {
      if (writing && at == chunk.size()) {
        if (poured_ >= total_) {
          writing = false;
          ::shutdown(fd, SHUT_WR);
        } else {
          chunk = pour_(k++);
          at = 0;
        }
      }
      pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;  // the client has closed
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      if (writing && (p.revents & POLLOUT)) {
        ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        // The client closed with the attack unread: what it sent before the
        // close is still to be read.
        if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
        if (n > 0) {
          at += static_cast<size_t>(n);
          poured_ += static_cast<size_t>(n);
        }
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    done_ = true;
    closed_.notify_all();
  }

  std::function<std::string(size_t)> pour_;
  size_t total_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> poured_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable closed_;
  bool done_ = false;
  std::string received_;
  std::thread thread_;
};

constexpr size_t kMiB = size_t{1} << 20;

struct Attack {
  const char* why;
  std::function<std::string(size_t)> pour;
  size_t total;  // what the attack would make a client hold that kept it all
};

// `first`, then `line` over and over, in chunks of at least 64 KiB.
std::function<std::string(size_t)> endlessLines(std::string first, std::string line) {
  return [first, line](size_t k) {
    std::string lines = k == 0 ? first : "";
    while (lines.size() < 64 * 1024) lines += line;
    return lines;
  };
}

const Attack kAttacks[] = {
    {"a greeting of endless 250- lines",
     endlessLines("220-smtp.test\r\n", "250-8BITMIME and more of the same\r\n"), 256 * kMiB},
    {"an EHLO reply of endless 250- lines behind the greeting",
     endlessLines("220 smtp.test ready\r\n", "250-AUTH PLAIN LOGIN and more of the same\r\n"),
     256 * kMiB},
    {"a 50 MiB greeting line without CR LF",
     [](size_t k) { return (k == 0 ? "220 " : "") + std::string(64 * 1024, 'x'); }, 50 * kMiB},
    {"an endless continuation line after a good start",
     [](size_t k) { return (k == 0 ? "220-ready\r\n250-" : "") + std::string(64 * 1024, '-'); },
     256 * kMiB},
};

TEST(SmtpHostile, TheCommandLineHostStopsAHostileReplyAndHoldsLittle) {
  TempDir dir;
  writeFile(dir / "m.eml", "Subject: hostile\r\n\r\ntext\r\n");
  for (const Attack& a : kAttacks) {
    PouringServer srv(a.pour, a.total);
    RunOptions options;
    options.env = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
                   "XDG_DATA_HOME=" + (dir / "data").string()};
    options.limit = 120s;  // only a run that never ends reaches it
    Outcome o = runProgram({programPath("TAVRO_CLI"), "send", "--security", "none", "--server",
                            "127.0.0.1", "--port", std::to_string(srv.port()), "--from",
                            "me@example.org", "--to", "rcpt@example.net", (dir / "m.eml").string()},
                           options);
    // A broken cap is a protocol failure (EX_PROTOCOL), and the host says
    // which cap it was.
    EXPECT_FALSE(o.killed) << a.why;
    EXPECT_EQ(o.status, 76) << a.why << ": " << o.err;
    EXPECT_NE(o.err.find("tavro: The server sent a reply"), std::string::npos)
        << a.why << ": " << o.err;
    // What is left of the attack in the client: a reply's cap and a read
    // buffer or two, beside the program itself.
    const long bound = kSanitized ? 96 * 1024 : 16 * 1024;
    EXPECT_LT(o.peakRssKiB, bound) << a.why;
    EXPECT_LT(srv.poured(), a.total) << a.why << ": the client read the attack to its end";
    // QUIT goes out before the close, as after a refusal.
    EXPECT_TRUE(srv.received().ends_with("QUIT\r\n")) << a.why << ": " << srv.received();
    std::printf("[ figures  ] %s: exit %d, peak %ld KiB, %zu bytes poured\n", a.why, o.status,
                o.peakRssKiB, srv.poured());
  }
}

}  // namespace
}  // namespace tavro::faults
