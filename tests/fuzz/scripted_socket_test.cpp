// The scripted socket against the real one: every case runs on both, the
// real socket talking to a listening socket on 127.0.0.1 that the test
// drives by hand, the scripted one talking to its peer. Where the two would
// differ, the harnesses would test against a socket that the windows never
// meet.
#include "tests/fuzz/scripted_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "platform/socket.h"
#include "tavro/error.h"
#include "tests/support/test_host.h"

namespace tavro::fuzz {
namespace {

using namespace std::chrono_literals;
using platform::Socket;

// The number of the tavro::Error that fn throws, 0 when it throws none.
template <class Fn>
int errorOf(Fn fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.number();
  }
  return 0;
}

// What the client saw, in order: "connect", "data:<bytes>" (GetData inside
// the event), "box:<text>", "close", "error:<description>".
struct Seen {
  std::vector<std::string> events;
  std::vector<int32_t> totals;  // bytesTotal of each DataArrival
  bool takeData = true;         // GetData inside DataArrival
};

// One end of the test's connections: the server, and the sockets of the
// client that talk to it.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::unique_ptr<Socket> makeSocket() = 0;
  // The server supplies the address, as the real one learns its port only at run time.
  virtual void connect(Socket& s) = 0;
  // After the client's Connect event: takes the connection.
  virtual void accept() = 0;
  virtual void send(const std::string& bytes) = 0;
  virtual void close() = 0;
  // Drops the connection with a reset (RST).
  virtual void reset() = 0;
  // Waits (pumping the client's loop) until n bytes have come, and returns
  // everything received on the connection.
  virtual std::string received(size_t n) = 0;
  // Lets what was sent reach the client's side without running its loop.
  virtual void settle() = 0;
};

// Drives real sockets from the test's own thread. The kernel completes the handshake for a
// listening socket, so the client can get its Connect event before accept() is called here.
class LoopbackServer final : public Server {
 public:
  LoopbackServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port lets bind pick a free port; getsockname reads it back for connect() to
    // use.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback socket");
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackServer() override {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::unique_ptr<Socket> makeSocket() override { return platform::makeSocket(); }
  void connect(Socket& s) override { s.Connect("127.0.0.1", port_); }
  void accept() override {
    pollfd p{listen_, POLLIN, 0};
    // Waits at most 5 seconds, so a connection that never comes fails the test instead of blocking
    // in accept4.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no connection came";
    if (conn_ >= 0) ::close(conn_);
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn_, 0);
    // received() reports on one connection, so bytes of an earlier one must not count.
    got_.clear();
  }
  void send(const std::string& bytes) override {
    // MSG_NOSIGNAL turns a write on a broken connection into an error, where SIGPIPE would end the
    // whole test program. A partial write counts as a failure.
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void close() override {
    ::close(conn_);
    // Keeps accept() and the destructor from closing the same number again, when it may already
    // belong to another descriptor.
    conn_ = -1;
  }
  void reset() override {
    // Linger on with a time of 0 makes the close send a reset and drop unsent data, where a plain
    // close would end the stream in order.
    linger lg{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
  }
  std::string received(size_t n) override {
    testing::pumpUntil([&] {
      char buf[4096];
      pollfd p{conn_, POLLIN, 0};
      // A timeout of 0 takes only what is there already, so the client's loop gets its turn
      // between the checks.
      while (::poll(&p, 1, 0) == 1) {
        const ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
        // 0 means the client has ended the stream, a negative value an error; poll can go on
        // reporting the descriptor as ready, so the loop has to stop here.
        if (r <= 0) break;
        got_.append(buf, static_cast<size_t>(r));
      }
      return got_.size() >= n;
    });
    return got_;
  }
  // Sleeps without pumping: the kernel gets time to bring the bytes over while the client has yet
  // to look at them.
  void settle() override { std::this_thread::sleep_for(200ms); }

 private:
  int listen_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  std::string got_;
};

// The same calls on a peer. Its constructor installs the factory, so platform::makeSocket gives
// scripted sockets while the peer lives.
class PeerServer final : public Server {
 public:
  PeerServer() : peer_(ScriptedPeer::install()) {}
  std::unique_ptr<Socket> makeSocket() override { return platform::makeSocket(); }
  // No name is looked up; the port only has to lie within 1 to 65535.
  void connect(Socket& s) override { s.Connect("server.test", 110); }
  // The peer has nothing to accept, so this marks the place in the log from which received()
  // counts. What the client sends inside its Connect event lies before the mark and is left out.
  void accept() override { from_ = peer_->log().size(); }
  void send(const std::string& bytes) override { peer_->arrive(bytes); }
  void close() override { peer_->closeByPeer(); }
  void reset() override { peer_->fail("Connection reset by peer"); }
  std::string received(size_t n) override {
    std::string got;
    testing::pumpUntil([&] {
      // The log is read again from from_ at each check, so bytes kept from the last check would be
      // counted twice.
      got.clear();
      for (size_t i = from_; i < peer_->log().size(); ++i)
        if (peer_->log()[i].kind == ScriptedPeer::Event::Sent) got += peer_->log()[i].bytes;
      return got.size() >= n;
    });
    return got;
  }
  // What was sent is already queued in the client's loop.
  void settle() override {}

 private:
  std::shared_ptr<ScriptedPeer> peer_;
  size_t from_ = 0;
};

class SocketContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // True picks the scripted socket, false the real one.
    if (GetParam()) {
      server_ = std::make_unique<PeerServer>();
    } else {
      server_ = std::make_unique<LoopbackServer>();
    }
    // Needs the server first, as PeerServer installs the factory that makes this socket.
    socket_ = server_->makeSocket();
    watch(*socket_);
  }
  void TearDown() override {
    socket_.reset();
    server_.reset();
    // Queued events may still hold the scripted peer; running them lets it go, so the previous
    // factory is back before the next test.
    testing::pumpFor(20ms);
  }

  // The handlers read from socket_, not from s, so s has to be the socket that socket_ holds.
  void watch(Socket& s) {
    s.setEvents({
        .connect = [this] { seen_.events.push_back("connect"); },
        .dataArrival =
            [this](int32_t total) {
              seen_.totals.push_back(total);
              if (seen_.takeData) seen_.events.push_back("data:" + socket_->GetData());
            },
        .error = [this](int, const std::string& d) { seen_.events.push_back("error:" + d); },
        .close = [this] { seen_.events.push_back("close"); },
    });
  }

  // Connects and takes the connection on the server's side.
  void connectNow() {
    server_->connect(*socket_);
    // Waits for any event, so an error ends the wait at once and shows up in the comparison below.
    ASSERT_TRUE(testing::pumpUntil([&] { return !seen_.events.empty(); }));
    ASSERT_EQ(seen_.events, std::vector<std::string>{"connect"});
    ASSERT_EQ(socket_->state(), Socket::State::Connected);
    server_->accept();
    seen_.events.clear();
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Socket> socket_;
  Seen seen_;
  testing::MessageBoxRecorder boxes_;
};

TEST_P(SocketContract, ConnectReturnsAtOnceAndItsEventComesThroughTheLoop) {
  EXPECT_EQ(socket_->state(), Socket::State::Closed);
  server_->connect(*socket_);
  EXPECT_EQ(socket_->state(), Socket::State::Connecting);
  EXPECT_TRUE(seen_.events.empty()) << "the event never comes inside the call";
  ASSERT_TRUE(testing::pumpUntil([&] { return !seen_.events.empty(); }));
  EXPECT_EQ(seen_.events, std::vector<std::string>{"connect"});
  EXPECT_EQ(socket_->state(), Socket::State::Connected);
}

TEST_P(SocketContract, RefusesWhatItsStateDoesNotAllow) {
  EXPECT_EQ(errorOf([&] { socket_->SendData("x"); }), Error::kSocketWrongState) << "closed";
  // 0 and 65536 are the nearest values outside the range 1 to 65535.
  EXPECT_EQ(errorOf([&] { socket_->Connect("127.0.0.1", 0); }), Error::kInvalidPropertyValue);
  EXPECT_EQ(errorOf([&] { socket_->Connect("127.0.0.1", 65536); }), Error::kInvalidPropertyValue);
  EXPECT_EQ(socket_->state(), Socket::State::Closed) << "a refused port leaves it closed";
  server_->connect(*socket_);
  EXPECT_EQ(errorOf([&] { socket_->SendData("x"); }), Error::kSocketWrongState) << "connecting";
  EXPECT_EQ(errorOf([&] { server_->connect(*socket_); }), Error::kSocketInvalidOperation)
      << "a second Connect without Close";
}

TEST_P(SocketContract, SendsTheBytesInOrderAndAnEmptyTextIsNothing) {
  connectNow();
  socket_->SendData("USER ann");
  socket_->SendData("");
  socket_->SendData("\r\n\x01\xff");
  // 8 bytes of "USER ann" and 4 of the last text make 12; the bytes 0x01 and 0xff have to come
  // through unchanged.
  EXPECT_EQ(server_->received(12), "USER ann\r\n\x01\xff");
}

TEST_P(SocketContract, DataArrivalCountsTheBytesWaitingAndGetDataTakesThemAll) {
  connectNow();
  seen_.takeData = false;
  server_->send("+OK");
  ASSERT_TRUE(testing::pumpUntil([&] { return seen_.totals.size() == 1; }));
  server_->send(" ready\r\n");
  // 3 bytes waiting and 8 more make 11. TCP may bring the second text in pieces, so the last total
  // decides, not the number of arrivals.
  ASSERT_TRUE(
      testing::pumpUntil([&] { return !seen_.totals.empty() && seen_.totals.back() == 11; }));
  EXPECT_EQ(socket_->GetData(), "+OK ready\r\n");
  EXPECT_EQ(socket_->GetData(), "") << "taken once";
}

TEST_P(SocketContract, CloseDropsEverythingOnItsWay) {
  connectNow();
  server_->send("late data\r\n");
  server_->close();
  // The data and the close now wait on the client's side, unread, for Close to drop.
  server_->settle();
  socket_->Close();
  EXPECT_EQ(socket_->state(), Socket::State::Closed);
  testing::pumpFor(200ms);
  EXPECT_TRUE(seen_.events.empty()) << "no data, no close after Close";
  EXPECT_TRUE(boxes_.boxes.empty());
  EXPECT_EQ(socket_->GetData(), "");
}

TEST_P(SocketContract, CloseBeforeTheConnectionIsMadeDropsItsEvent) {
  server_->connect(*socket_);
  socket_->Close();
  testing::pumpFor(100ms);
  EXPECT_TRUE(seen_.events.empty());
  EXPECT_EQ(socket_->state(), Socket::State::Closed);
}

TEST_P(SocketContract, CloseOnAClosedSocketDoesNothing) {
  socket_->Close();
  EXPECT_EQ(socket_->state(), Socket::State::Closed);
  connectNow();
  socket_->Close();
  socket_->Close();
  EXPECT_EQ(socket_->state(), Socket::State::Closed);
  testing::pumpFor(50ms);
  EXPECT_TRUE(seen_.events.empty());
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_P(SocketContract, APeerCloseFollowsItsDataWithAMessageBoxAndStaysUntilClose) {
  connectNow();
  server_->send("+OK bye\r\n");
  server_->close();
  // The box comes before the Close event, so boxes_ is complete once "close" is seen.
  ASSERT_TRUE(
      testing::pumpUntil([&] { return !seen_.events.empty() && seen_.events.back() == "close"; }));
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"data:+OK bye\r\n", "close"}));
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"The connection was closed by the remote host"});
  EXPECT_EQ(socket_->state(), Socket::State::PeerClosed);
  EXPECT_EQ(errorOf([&] { socket_->SendData("QUIT\r\n"); }), Error::kSocketWrongState);
  EXPECT_EQ(errorOf([&] { server_->connect(*socket_); }), Error::kSocketInvalidOperation)
      << "closed by the peer is not closed";
  socket_->Close();
  EXPECT_EQ(socket_->state(), Socket::State::Closed);
  seen_.events.clear();
  connectNow();  // a closed socket connects again
  socket_->SendData("again");
  EXPECT_EQ(server_->received(5), "again");
}

TEST_P(SocketContract, MayBeDestroyedInsideItsOwnEvent) {
  connectNow();
  Socket::Events events;
  // Destroys the Events that hold this very function, so the socket has to call it through a copy.
  events.dataArrival = [this](int32_t) { socket_.reset(); };
  socket_->setEvents(events);
  server_->send("one\r\n");
  ASSERT_TRUE(testing::pumpUntil([&] { return socket_ == nullptr; }));
  server_->send("two\r\n");
  server_->close();
  testing::pumpFor(100ms);
  EXPECT_TRUE(boxes_.boxes.empty()) << "a destroyed socket reports nothing";
}

// A reset that comes with the data: the answer written to the data fails, and
// the read after it finds a connection that is gone without an error. The
// end is told once all the same, by the first of them.
TEST_P(SocketContract, AConnectionThatDiesIsToldOnceThoughAWriteMeetsItToo) {
  connectNow();
  // Outlived by socket_, whose handlers refer to it; TearDown destroys the socket before the loop
  // runs again.
  std::vector<std::string> ends;
  socket_->setEvents({
      .connect = {},
      .dataArrival = [this](int32_t) { socket_->SendData("QUIT " + socket_->GetData()); },
      .error = [&](int, const std::string& d) { ends.push_back("error:" + d); },
      .close = [&] { ends.push_back("close"); },
  });
  // Both are sent before the client's loop runs. The scripted peer queues them as two events, so
  // there the answer is logged without failing and the failure comes next.
  server_->send("+OK ready\r\n");
  server_->reset();
  server_->settle();
  // Either end will do, as only their number is compared; the extra pumping below gives a second
  // one time to appear.
  ASSERT_TRUE(testing::pumpUntil([&] { return !ends.empty(); }));
  testing::pumpFor(50ms);
  EXPECT_EQ(ends.size(), 1u) << ::testing::PrintToString(ends);
  EXPECT_EQ(boxes_.boxes.size(), 1u) << ::testing::PrintToString(boxes_.boxes);
}

INSTANTIATE_TEST_SUITE_P(RealAndScripted, SocketContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Scripted" : "Real"; });

// What only the scripted socket does: its record, and its scripts.
TEST(ScriptedPeer, RecordsTheConnectionInOrder) {
  auto peer = ScriptedPeer::install();
  std::unique_ptr<Socket> s = platform::makeSocket();
  Socket::Events events;
  events.connect = [&] { s->SendData("HELO\r\n"); };
  events.dataArrival = [&](int32_t) { s->SendData("got " + s->GetData()); };
  s->setEvents(events);
  s->Connect("smtp.test", 25);
  // arrive() does nothing unless the connection is open, so the Connect event has to run first.
  testing::pumpFor(20ms);
  peer->arrive("250");
  // Written at once, while arrive() has only posted its event, so the mark stands before Delivered
  // in the log.
  peer->note("mark");
  testing::pumpFor(20ms);
  s->Close();
  using E = ScriptedPeer::Event;
  std::vector<std::pair<E::Kind, std::string>> log;
  for (const E& e : peer->log()) log.emplace_back(e.kind, e.bytes);
  EXPECT_EQ(log, (std::vector<std::pair<E::Kind, std::string>>{{E::Connected, ""},
                                                               {E::Sent, "HELO\r\n"},
                                                               {E::Note, "mark"},
                                                               {E::Delivered, "250"},
                                                               {E::Sent, "got 250"},
                                                               {E::ClientClosed, ""}}));
  EXPECT_EQ(peer->sent(), "HELO\r\ngot 250");
}

TEST(ScriptedPeer, PlaysAStepOnlyAfterWhatTheClientPostedForTheLastOne) {
  testing::MessageBoxRecorder boxes;
  auto peer = ScriptedPeer::install();
  std::unique_ptr<Socket> s = platform::makeSocket();
  std::vector<std::string> order;
  Socket::Events events;
  events.dataArrival = [&](int32_t) {
    std::string d = s->GetData();
    order.push_back(d);
    // Queued while the handler runs, and the peer posts its next step only after that, so "after
    // a" comes before "call".
    platform::Loop::current().post([&order, d] { order.push_back("after " + d); });
  };
  events.close = [&] { order.push_back("close"); };
  s->setEvents(events);
  bool played = false;
  // Has to come before Connect, as the Connect event picks the script up. The fourth run finds
  // next equal to 3, closes, and then calls played.
  peer->play({{ScriptedPeer::Step::Arrive, "a", {}},
              {ScriptedPeer::Step::Call, {}, [&] { order.push_back("call"); }},
              {ScriptedPeer::Step::Arrive, "b", {}}},
             /*closeAtEnd=*/true, [&] { played = true; });
  s->Connect("pop.test", 110);
  ASSERT_TRUE(testing::pumpUntil([&] { return played; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "after a", "call", "b", "after b", "close"}));
  EXPECT_EQ(s->state(), Socket::State::PeerClosed);
}

TEST(ScriptedPeer, StopsPlayingWhenTheClientCloses) {
  auto peer = ScriptedPeer::install();
  std::unique_ptr<Socket> s = platform::makeSocket();
  int arrivals = 0;
  Socket::Events events;
  events.dataArrival = [&](int32_t) {
    ++arrivals;
    // The next playStep finds no open connection and calls played without reaching "b" or the
    // close at the end.
    s->Close();
  };
  s->setEvents(events);
  bool played = false;
  peer->play({{ScriptedPeer::Step::Arrive, "a", {}}, {ScriptedPeer::Step::Arrive, "b", {}}},
             /*closeAtEnd=*/true, [&] { played = true; });
  s->Connect("pop.test", 110);
  ASSERT_TRUE(testing::pumpUntil([&] { return played; }));
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(s->state(), Socket::State::Closed);
}

TEST(ScriptedPeer, AFailureIsReportedLikeTheRealSocketsErrors) {
  testing::MessageBoxRecorder boxes;
  auto peer = ScriptedPeer::install();
  std::unique_ptr<Socket> s = platform::makeSocket();
  std::string error;
  Socket::Events events;
  events.error = [&](int, const std::string& d) { error = d; };
  s->setEvents(events);
  s->Connect("pop.test", 110);
  testing::pumpFor(20ms);
  peer->fail("Connection reset by peer");
  testing::pumpFor(20ms);
  EXPECT_EQ(error, "Connection reset by peer");
  EXPECT_EQ(boxes.boxes, std::vector<std::string>{"Connection reset by peer"});
  EXPECT_EQ(s->state(), Socket::State::Error);
  // The failure leaves the socket in Error, not Connected, so sending is refused until a new
  // connection.
  EXPECT_EQ(errorOf([&] { s->SendData("x"); }), Error::kSocketWrongState);
}

}  // namespace
}  // namespace tavro::fuzz
