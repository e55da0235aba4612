// The cutting proxy on its own, over real TCP between two plain sockets: what
// it forwards, exactly where it cuts, and that a stall keeps the connection
// open without passing a byte. The sweeps trust its byte counts.
#include "tests/faults/cut_proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/live/server_process.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;

// A server that accepts one connection, writes `greeting`, then reads until
// the client closes and keeps what it read; with a `reply`, it writes that
// once the first bytes have come.
class OneShotServer {
 public:
  explicit OneShotServer(std::string greeting, std::string reply = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, greeting, reply] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        if (got_.empty() && !reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        got_.append(buf, size_t(n));
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Valid once the client has closed and the server has seen it.
  const std::string& received() {
    thread_.join();
    thread_ = std::thread([] {});
    return got_;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::string got_;
  std::thread thread_;
};

// Everything the peer sends until it closes, or until `quiet` passes without
// a byte (then `closed` is false).
std::string readAll(int fd, bool& closed, std::chrono::milliseconds quiet = 2s) {
  std::string s;
  char buf[4096];
  closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return s;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return s;
    }
    s.append(buf, size_t(n));
  }
}

const std::string kGreeting = "0123456789abcdefghij";
const std::string kCommand = "ABCDEFGHIJ";

TEST(CutProxy, ForwardsBothWaysAndRecordsTheBytes) {
  OneShotServer server(kGreeting);
  CutProxy proxy(server.port());
  int c = testing::connectLoopback(proxy.port());
  ASSERT_GE(c, 0);
  ::send(c, kCommand.data(), kCommand.size(), MSG_NOSIGNAL);
  ::shutdown(c, SHUT_WR);
  bool closed;
  EXPECT_EQ(readAll(c, closed), kGreeting);
  EXPECT_TRUE(closed) << "the server's close is passed on";
  ::close(c);
  EXPECT_EQ(server.received(), kCommand);
  ASSERT_TRUE(proxy.waitFinished(5s));
  CutProxy::Record r = proxy.latest();
  EXPECT_EQ(r.toClient, kGreeting.size());
  EXPECT_EQ(r.toServer, kCommand.size());
  EXPECT_EQ(r.clientBytes, kGreeting);
  EXPECT_EQ(r.serverBytes, kCommand);
  EXPECT_FALSE(r.faulted);
}

TEST(CutProxy, CutsAfterExactlyTheBytesPlannedInEitherDirection) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, kGreeting.size() - 1}) {
    OneShotServer server(kGreeting);
    CutProxy proxy(server.port());
    proxy.setPlan({Fault::Cut, Direction::ToClient, n});
    int c = testing::connectLoopback(proxy.port());
    bool closed;
    EXPECT_EQ(readAll(c, closed), kGreeting.substr(0, n)) << n;
    EXPECT_TRUE(closed) << n;
    ::close(c);
    ASSERT_TRUE(proxy.waitFinished(5s));
    EXPECT_TRUE(proxy.latest().faulted);
  }
  for (size_t n : {size_t{0}, size_t{3}, kCommand.size() - 1}) {
    OneShotServer server(kGreeting);
    CutProxy proxy(server.port());
    proxy.setPlan({Fault::Cut, Direction::ToServer, n});
    int c = testing::connectLoopback(proxy.port());
    ::send(c, kCommand.data(), kCommand.size(), MSG_NOSIGNAL);
    bool closed;
    readAll(c, closed);
    EXPECT_TRUE(closed) << n;
    ::close(c);
    EXPECT_EQ(server.received(), kCommand.substr(0, n)) << n;
  }
}

TEST(CutProxy, AStallPassesNothingMoreAndKeepsTheConnectionOpen) {
  OneShotServer server(kGreeting);
  CutProxy proxy(server.port());
  proxy.setPlan({Fault::Stall, Direction::ToClient, 5});
  int c = testing::connectLoopback(proxy.port());
  std::string got;
  for (int tries = 0; got.size() < 5 && tries < 100; ++tries) {
    bool closed;
    std::string more = readAll(c, closed, 100ms);
    got += more;
    if (closed) break;
  }
  EXPECT_EQ(got, kGreeting.substr(0, 5));
  // Nothing more comes, and the connection stays open (a slow machine can
  // only make this pass wrongly, never fail wrongly).
  bool closed;
  EXPECT_EQ(readAll(c, closed, 300ms), "");
  EXPECT_FALSE(closed) << "a stall is not a close";
  EXPECT_TRUE(proxy.latest().faulted);
  // The other direction still works.
  ::send(c, kCommand.data(), kCommand.size(), MSG_NOSIGNAL);
  ::close(c);
  EXPECT_EQ(server.received(), kCommand);
  EXPECT_TRUE(proxy.waitFinished(5s)) << "the client's close ends the stalled connection";
}

const std::string kReply = "+reply";

// One conversation through `proxy`: the client reads the whole greeting (or
// what comes before the connection closes or falls silent), sends the
// command, and reads what follows until the connection closes or falls
// silent. Returns what the client received.
std::string converse(const CutProxy& proxy, bool& closed) {
  int c = testing::connectLoopback(proxy.port());
  closed = false;
  std::string got;
  while (got.size() < kGreeting.size() && !closed) {
    std::string more = readAll(c, closed, 300ms);
    if (more.empty() && !closed) break;
    got += more;
  }
  if (!closed) {
    ::send(c, kCommand.data(), kCommand.size(), MSG_NOSIGNAL);
    got += readAll(c, closed, 300ms);
  }
  ::close(c);
  return got;
}

// Counted over the whole conversation: the greeting's bytes come first, then
// the command's (the client sends it once the whole greeting is in), then the
// reply's (the server sends it once the command has begun to arrive). A cut
// or a stall after k bytes lets exactly the first k of those pass, whichever
// way each went; a cut closes the client, a stall keeps it open, and nothing
// more passes either way until it goes.
TEST(CutProxy, CutsOrStallsAfterExactlyTheBytesPlannedOfTheWholeConversation) {
  const size_t g = kGreeting.size(), c = kCommand.size();
  for (Fault fault : {Fault::Cut, Fault::Stall}) {
    for (size_t k : {size_t{0}, size_t{7}, g, g + 3, g + c, g + c + 2}) {
      const std::string plan =
          std::string(fault == Fault::Cut ? "cut" : "stall") + " after " + std::to_string(k);
      OneShotServer server(kGreeting, kReply);
      CutProxy proxy(server.port());
      proxy.setPlan({fault, Direction::Both, k});
      bool closed;
      std::string got = converse(proxy, closed);
      EXPECT_EQ(got, kGreeting.substr(0, k) + kReply.substr(0, k > g + c ? k - g - c : 0)) << plan;
      EXPECT_EQ(closed, fault == Fault::Cut) << plan;
      EXPECT_EQ(server.received(), kCommand.substr(0, k > g ? k - g : 0)) << plan;
      ASSERT_TRUE(proxy.waitFinished(5s)) << plan;
      CutProxy::Record r = proxy.latest();
      EXPECT_TRUE(r.faulted) << plan;
      EXPECT_EQ(r.toClient + r.toServer, k) << plan;
    }
  }
}

TEST(CutProxy, AServerThatCannotBeReachedClosesTheClient) {
  testing::ClosedLoopbackPort nobodyThere;
  CutProxy proxy(nobodyThere.port());
  int c = testing::connectLoopback(proxy.port());
  bool closed;
  EXPECT_EQ(readAll(c, closed), "");
  EXPECT_TRUE(closed);
  ::close(c);
  ASSERT_TRUE(proxy.waitFinished(5s));
  EXPECT_TRUE(proxy.latest().upstreamFailed);
}

}  // namespace
}  // namespace tavro::faults
