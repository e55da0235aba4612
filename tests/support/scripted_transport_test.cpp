// The scripted transport against the TCP one: every case runs on both, the
// TCP transport talking to a listening socket on 127.0.0.1 that the test
// drives by hand, the scripted one talking to its peer. Where the two would
// differ, the session tests and harnesses would test against a transport
// that the sessions never meet.
#include "tests/support/scripted_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "net/transport.h"
#include "tavro/error.h"
#include "tests/support/test_host.h"

namespace tavro::fuzz {
namespace {

using namespace std::chrono_literals;
using net::Transport;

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

// What the client saw, in order: "connect", "data:<bytes>" (one arrival),
// "close", "error:<description>".
struct Seen {
  std::vector<std::string> events;
};

// One end of the test's connections: the server, and the transports of the
// client that talk to it.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::unique_ptr<Transport> makeTransport() = 0;
  virtual void connect(Transport& t) = 0;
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

class LoopbackServer final : public Server {
 public:
  LoopbackServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  std::unique_ptr<Transport> makeTransport() override { return net::makeTcpTransport(); }
  void connect(Transport& t) override { t.connect("127.0.0.1", port_); }
  void accept() override {
    pollfd p{listen_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no connection came";
    if (conn_ >= 0) ::close(conn_);
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn_, 0);
    got_.clear();
  }
  void send(const std::string& bytes) override {
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void close() override {
    ::close(conn_);
    conn_ = -1;
  }
  void reset() override {
    linger lg{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
  }
  std::string received(size_t n) override {
    testing::pumpUntil([&] {
      char buf[4096];
      pollfd p{conn_, POLLIN, 0};
      while (::poll(&p, 1, 0) == 1) {
        const ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
        if (r <= 0) break;
        got_.append(buf, static_cast<size_t>(r));
      }
      return got_.size() >= n;
    });
    return got_;
  }
  void settle() override { std::this_thread::sleep_for(200ms); }

 private:
  int listen_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  std::string got_;
};

class PeerServer final : public Server {
 public:
  PeerServer() : peer_(ScriptedPeer::install()) {}
  std::unique_ptr<Transport> makeTransport() override { return net::makeTransport(); }
  void connect(Transport& t) override { t.connect("server.test", 110); }
  void accept() override { from_ = peer_->log().size(); }
  void send(const std::string& bytes) override { peer_->arrive(bytes); }
  void close() override { peer_->closeByPeer(); }
  void reset() override { peer_->fail("Connection reset by peer"); }
  std::string received(size_t n) override {
    std::string got;
    testing::pumpUntil([&] {
      got.clear();
      for (size_t i = from_; i < peer_->log().size(); ++i)
        if (peer_->log()[i].kind == ScriptedPeer::Event::Sent) got += peer_->log()[i].bytes;
      return got.size() >= n;
    });
    return got;
  }
  void settle() override {}

 private:
  std::shared_ptr<ScriptedPeer> peer_;
  size_t from_ = 0;
};

class TransportContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      server_ = std::make_unique<PeerServer>();
    } else {
      server_ = std::make_unique<LoopbackServer>();
    }
    transport_ = server_->makeTransport();
    watch(*transport_);
  }
  void TearDown() override {
    transport_.reset();
    server_.reset();
    testing::pumpFor(20ms);
  }

  void watch(Transport& t) {
    t.setEvents({
        .connected = [this] { seen_.events.push_back("connect"); },
        .received = [this](std::string_view b) { seen_.events.push_back("data:" + std::string(b)); },
        .closedByPeer = [this] { seen_.events.push_back("close"); },
        .failed = [this](const std::string& d) { seen_.events.push_back("error:" + d); },
    });
  }

  // Connects and takes the connection on the server's side.
  void connectNow() {
    server_->connect(*transport_);
    ASSERT_TRUE(testing::pumpUntil([&] { return !seen_.events.empty(); }));
    ASSERT_EQ(seen_.events, std::vector<std::string>{"connect"});
    ASSERT_EQ(transport_->state(), Transport::State::Connected);
    server_->accept();
    seen_.events.clear();
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Transport> transport_;
  Seen seen_;
  testing::MessageBoxRecorder boxes_;
};

TEST_P(TransportContract, ConnectReturnsAtOnceAndItsEventComesThroughTheLoop) {
  EXPECT_EQ(transport_->state(), Transport::State::Closed);
  server_->connect(*transport_);
  EXPECT_EQ(transport_->state(), Transport::State::Connecting);
  EXPECT_TRUE(seen_.events.empty()) << "the event never comes inside the call";
  ASSERT_TRUE(testing::pumpUntil([&] { return !seen_.events.empty(); }));
  EXPECT_EQ(seen_.events, std::vector<std::string>{"connect"});
  EXPECT_EQ(transport_->state(), Transport::State::Connected);
}

TEST_P(TransportContract, RefusesWhatItsStateDoesNotAllow) {
  EXPECT_EQ(errorOf([&] { transport_->send("x"); }), Error::kSocketWrongState) << "closed";
  EXPECT_EQ(errorOf([&] { transport_->connect("127.0.0.1", 0); }), Error::kInvalidPropertyValue);
  EXPECT_EQ(errorOf([&] { transport_->connect("127.0.0.1", 65536); }), Error::kInvalidPropertyValue);
  EXPECT_EQ(transport_->state(), Transport::State::Closed) << "a refused port leaves it closed";
  server_->connect(*transport_);
  EXPECT_EQ(errorOf([&] { transport_->send("x"); }), Error::kSocketWrongState) << "connecting";
  EXPECT_EQ(errorOf([&] { server_->connect(*transport_); }), Error::kSocketInvalidOperation)
      << "a second Connect without Close";
}

TEST_P(TransportContract, SendsTheBytesInOrderAndAnEmptyTextIsNothing) {
  connectNow();
  transport_->send("USER ann");
  transport_->send("");
  transport_->send("\r\n\x01\xff");
  EXPECT_EQ(server_->received(12), "USER ann\r\n\x01\xff");
}

TEST_P(TransportContract, HandsOverEachArrivalAsItCame) {
  connectNow();
  server_->send("+OK");
  ASSERT_TRUE(testing::pumpUntil([&] { return seen_.events.size() == 1; }));
  server_->send(" ready\r\n\x01\xff");
  ASSERT_TRUE(testing::pumpUntil([&] { return seen_.events.size() == 2; }));
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"data:+OK", "data: ready\r\n\x01\xff"}));
}

TEST_P(TransportContract, CloseDropsEverythingOnItsWay) {
  connectNow();
  server_->send("late data\r\n");
  server_->close();
  server_->settle();
  transport_->close();
  EXPECT_EQ(transport_->state(), Transport::State::Closed);
  testing::pumpFor(200ms);
  EXPECT_TRUE(seen_.events.empty()) << "no data, no close after Close";
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_P(TransportContract, CloseBeforeTheConnectionIsMadeDropsItsEvent) {
  server_->connect(*transport_);
  transport_->close();
  testing::pumpFor(100ms);
  EXPECT_TRUE(seen_.events.empty());
  EXPECT_EQ(transport_->state(), Transport::State::Closed);
}

TEST_P(TransportContract, CloseOnAClosedTransportDoesNothing) {
  transport_->close();
  EXPECT_EQ(transport_->state(), Transport::State::Closed);
  connectNow();
  transport_->close();
  transport_->close();
  EXPECT_EQ(transport_->state(), Transport::State::Closed);
  testing::pumpFor(50ms);
  EXPECT_TRUE(seen_.events.empty());
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_P(TransportContract, APeerCloseFollowsItsDataAndStaysUntilClose) {
  connectNow();
  server_->send("+OK bye\r\n");
  server_->close();
  ASSERT_TRUE(
      testing::pumpUntil([&] { return !seen_.events.empty() && seen_.events.back() == "close"; }));
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"data:+OK bye\r\n", "close"}));
  EXPECT_TRUE(boxes_.boxes.empty()) << "the transport shows nothing: the session tells the user";
  EXPECT_EQ(transport_->state(), Transport::State::PeerClosed);
  EXPECT_EQ(errorOf([&] { transport_->send("QUIT\r\n"); }), Error::kSocketWrongState);
  EXPECT_EQ(errorOf([&] { server_->connect(*transport_); }), Error::kSocketInvalidOperation)
      << "closed by the peer is not closed";
  transport_->close();
  EXPECT_EQ(transport_->state(), Transport::State::Closed);
  seen_.events.clear();
  connectNow();  // a closed transport connects again
  transport_->send("again");
  EXPECT_EQ(server_->received(5), "again");
}

TEST_P(TransportContract, MayBeDestroyedInsideItsOwnEvent) {
  connectNow();
  int arrivals = 0;
  Transport::Events events;
  events.received = [&](std::string_view) {
    ++arrivals;
    transport_.reset();
  };
  transport_->setEvents(events);
  server_->send("one\r\n");
  ASSERT_TRUE(testing::pumpUntil([&] { return transport_ == nullptr; }));
  server_->send("two\r\n");
  server_->close();
  testing::pumpFor(100ms);
  EXPECT_EQ(arrivals, 1) << "a destroyed transport reports nothing";
}

// A reset that comes with the data: the answer written to the data fails, and
// the read after it finds a connection that is gone without an error. The
// end is told once all the same, by the first of them.
TEST_P(TransportContract, AConnectionThatDiesIsToldOnceThoughAWriteMeetsItToo) {
  connectNow();
  std::vector<std::string> ends;
  transport_->setEvents({
      .connected = {},
      .received = [this](std::string_view b) { transport_->send("QUIT " + std::string(b)); },
      .closedByPeer = [&] { ends.push_back("close"); },
      .failed = [&](const std::string& d) { ends.push_back("error:" + d); },
  });
  server_->send("+OK ready\r\n");
  server_->reset();
  server_->settle();
  ASSERT_TRUE(testing::pumpUntil([&] { return !ends.empty(); }));
  testing::pumpFor(50ms);
  EXPECT_EQ(ends.size(), 1u) << ::testing::PrintToString(ends);
  EXPECT_TRUE(boxes_.boxes.empty()) << ::testing::PrintToString(boxes_.boxes);
}

// A dialogue's sends as a session makes them: two commands in one turn, a
// message of 8 MiB handed over whole once they are out, a last command once
// the message is out. Each wrote event is checked against what had been sent
// by then.
TEST_P(TransportContract, WroteTellsWhatWasSentInOrderAndNeverAheadOfIt) {
  connectNow();
  std::string message(8u << 20, 'm');
  for (size_t i = 0; i < message.size(); i += 1000) message[i] = static_cast<char>('a' + i % 26);
  const std::string expected = "EHLO a\r\nMAIL FROM:<a>\r\n" + message + "QUIT\r\n";
  size_t sent = 0, written = 0, stage = 0;
  bool inCall = false, ahead = false, inside = false;
  std::vector<size_t> counts;
  auto send = [&](std::string bytes) {
    inCall = true;
    sent += bytes.size();
    transport_->send(std::move(bytes));
    inCall = false;
  };
  Transport::Events events;
  events.wrote = [&](size_t n) {
    inside = inside || inCall;
    counts.push_back(n);
    written += n;
    ahead = ahead || written > sent;
    if (written < sent) return;
    if (stage == 0) send(std::move(message));
    if (stage == 1) send("QUIT\r\n");
    ++stage;
  };
  transport_->setEvents(events);
  send("EHLO a\r\n");
  send("MAIL FROM:<a>\r\n");
  EXPECT_EQ(server_->received(expected.size()), expected);
  ASSERT_TRUE(testing::pumpUntil([&] { return written == expected.size(); })) << written;
  EXPECT_FALSE(ahead);
  EXPECT_FALSE(inside) << "no event inside a call";
  EXPECT_EQ(counts.front(), 23u) << "the commands of one turn go out together";
  if (!GetParam()) {
    // The real connection writes the message slice by slice.
    EXPECT_GE(counts.size(), 1 + (8u << 20) / Transport::kWriteSlice);
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()), Transport::kWriteSlice);
  }
}

INSTANTIATE_TEST_SUITE_P(RealAndScripted, TransportContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Scripted" : "Real"; });

// What only the scripted transport does: its record, and its scripts.
TEST(ScriptedPeer, RecordsTheConnectionInOrder) {
  auto peer = ScriptedPeer::install();
  std::unique_ptr<Transport> s = net::makeTransport();
  Transport::Events events;
  events.connected = [&] { s->send("HELO\r\n"); };
  events.received = [&](std::string_view b) { s->send("got " + std::string(b)); };
  s->setEvents(events);
  s->connect("smtp.test", 25);
  testing::pumpFor(20ms);
  peer->arrive("250");
  peer->note("mark");
  testing::pumpFor(20ms);
  s->close();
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
  std::unique_ptr<Transport> s = net::makeTransport();
  std::vector<std::string> order;
  Transport::Events events;
  events.received = [&](std::string_view b) {
    std::string d(b);
    order.push_back(d);
    platform::Loop::current().post([&order, d] { order.push_back("after " + d); });
  };
  events.closedByPeer = [&] { order.push_back("close"); };
  s->setEvents(events);
  bool played = false;
  peer->play({{ScriptedPeer::Step::Arrive, "a", {}},
              {ScriptedPeer::Step::Call, {}, [&] { order.push_back("call"); }},
              {ScriptedPeer::Step::Arrive, "b", {}}},
             /*closeAtEnd=*/true, [&] { played = true; });
  s->connect("pop.test", 110);
  ASSERT_TRUE(testing::pumpUntil([&] { return played; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "after a", "call", "b", "after b", "close"}));
  EXPECT_EQ(s->state(), Transport::State::PeerClosed);
}

TEST(ScriptedPeer, StopsPlayingWhenTheClientCloses) {
  auto peer = ScriptedPeer::install();
  std::unique_ptr<Transport> s = net::makeTransport();
  int arrivals = 0;
  Transport::Events events;
  events.received = [&](std::string_view) {
    ++arrivals;
    s->close();
  };
  s->setEvents(events);
  bool played = false;
  peer->play({{ScriptedPeer::Step::Arrive, "a", {}}, {ScriptedPeer::Step::Arrive, "b", {}}},
             /*closeAtEnd=*/true, [&] { played = true; });
  s->connect("pop.test", 110);
  ASSERT_TRUE(testing::pumpUntil([&] { return played; }));
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(s->state(), Transport::State::Closed);
}

// The script language of the scripted TCP server: each send one arrival,
// each expect waiting until the client's bytes have come, however they were
// cut into sends.
TEST(ScriptedPeer, PlaysAServerScriptWaitingForTheClient) {
  auto peer = ScriptedPeer::make();
  ScriptedTransport t(peer);
  std::vector<std::string> got;
  std::string all;
  Transport::Events events;
  events.received = [&](std::string_view b) {
    got.emplace_back(b);
    all += b;
    if (all == "+OK ready\r\n") {
      t.send("US");
      t.send("ER ann\r\n");
    }
    if (all == "+OK ready\r\n+OK\r\n") t.send("QUIT\r\n");
  };
  events.closedByPeer = [&] { got.emplace_back("close"); };
  t.setEvents(events);
  bool played = false;
  peer->play(testing::Script()
                 .send("+OK ready\r\n")
                 .expect("USER ann\r\n")
                 .sendPieces({"+O", "K\r\n"})
                 .expect("QUIT\r\n")
                 .close(),
             [&] { played = true; });
  t.connect("pop.test", 110);
  ASSERT_TRUE(testing::pumpUntil([&] { return played; }));
  EXPECT_EQ(got, (std::vector<std::string>{"+OK ready\r\n", "+O", "K\r\n", "close"}))
      << "the second piece completes the reply the client answers";
  EXPECT_EQ(peer->sent(), "USER ann\r\nQUIT\r\n");
}

TEST(ScriptedPeer, AScriptWaitingForTheClientEndsWhenTheClientCloses) {
  auto peer = ScriptedPeer::make();
  ScriptedTransport t(peer);
  t.setEvents({});
  bool played = false;
  peer->play(testing::Script().send("+OK\r\n").expect("USER"), [&] { played = true; });
  t.connect("pop.test", 110);
  testing::pumpFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(played);
  t.close();
  EXPECT_TRUE(played);
}

TEST(ScriptedPeer, TellsWhatWasWrittenInSlicesUntilTheClientCloses) {
  struct Row {
    const char* why;
    size_t slice;
    size_t closeAfter;  // close inside the wrote event that brings this many; 0: never
    std::vector<size_t> counts;
  };
  const Row rows[] = {
      {"all that waits, at once", 0, 0, {2500}},
      {"one slice a turn", 1000, 0, {1000, 1000, 500}},
      {"nothing after a close inside the event", 1000, 2000, {1000, 1000}},
  };
  for (const Row& r : rows) {
    auto peer = ScriptedPeer::make();
    peer->writeInSlices(r.slice);
    ScriptedTransport t(peer);
    std::vector<size_t> counts;
    size_t written = 0;
    Transport::Events events;
    events.wrote = [&](size_t n) {
      counts.push_back(n);
      written += n;
      if (written == r.closeAfter) t.close();
    };
    t.setEvents(events);
    t.connect("smtp.test", 25);
    ASSERT_TRUE(testing::pumpUntil([&] { return t.state() == Transport::State::Connected; }));
    t.send(std::string(2000, 'x'));
    t.send(std::string(500, 'y'));
    EXPECT_TRUE(counts.empty()) << r.why << ": not inside the call";
    testing::pumpFor(20ms);
    EXPECT_EQ(counts, r.counts) << r.why;
  }
}

TEST(ScriptedPeer, AFailureIsReportedLikeTheTcpTransportsErrors) {
  testing::MessageBoxRecorder boxes;
  auto peer = ScriptedPeer::install();
  std::unique_ptr<Transport> s = net::makeTransport();
  std::string error;
  Transport::Events events;
  events.failed = [&](const std::string& d) { error = d; };
  s->setEvents(events);
  s->connect("pop.test", 110);
  testing::pumpFor(20ms);
  peer->fail("Connection reset by peer");
  testing::pumpFor(20ms);
  EXPECT_EQ(error, "Connection reset by peer");
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(s->state(), Transport::State::Failed);
  EXPECT_EQ(errorOf([&] { s->send("x"); }), Error::kSocketWrongState);
}

// TLS on a script: what a session on the scripted transport sees is what it
// sees on TCP's (tests/session/tls_transport_test.cpp holds that one to a
// real server): the same events, states, reasons and texts.
TEST(ScriptedPeer, TlsIsAHandshakeThatSucceedsUnlessThePeerRefusesIt) {
  struct Row {
    const char* why;
    bool implicit;
    TlsProblem refuse;
    bool injectDuringUpgrade;
    std::vector<std::string> events;
    TlsProblem failure;
  };
  const std::string injected = "error:" + std::string(net::kTlsDataBeforeHandshake);
  const Row rows[] = {
      {"implicit TLS: connected once secure", true, TlsProblem::None, false, {"connect"},
       TlsProblem::None},
      {"implicit TLS refused", true, TlsProblem::Expired, false, {"error:the certificate expired"},
       TlsProblem::Expired},
      {"an upgrade: secured, and what was sent during it comes after", false, TlsProblem::None,
       false, {"connect", "secured"}, TlsProblem::None},
      {"an upgrade refused", false, TlsProblem::WrongHost, false,
       {"connect", "error:the certificate expired"}, TlsProblem::WrongHost},
      {"data not yet handed out when the upgrade begins fails it", false, TlsProblem::None, true, {"connect", injected},
       TlsProblem::DataBeforeHandshake},
  };
  for (const Row& r : rows) {
    auto peer = ScriptedPeer::install();
    std::unique_ptr<Transport> t = net::makeTransport();
    std::vector<std::string> events;
    t->setEvents({
        .connected = [&] { events.push_back("connect"); },
        .received = [&](std::string_view b) { events.push_back("data:" + std::string(b)); },
        .closedByPeer = [&] { events.push_back("close"); },
        .failed = [&](const std::string& d) { events.push_back("error:" + d); },
        .secured = [&] { events.push_back("secured"); },
    });
    if (r.refuse != TlsProblem::None) peer->refuseTls(r.refuse, "the certificate expired");
    if (r.implicit) {
      t->connectTls("pop.test", 995, {.verifyHost = "mail.test"});
    } else {
      t->connect("pop.test", 110);
      ASSERT_TRUE(testing::pumpUntil([&] { return !events.empty(); })) << r.why;
      EXPECT_EQ(errorOf([&] { t->startTls({.fingerprint = "zz"}); }), Error::kInvalidPropertyValue);
      // On its way, not yet handed out, when the upgrade begins.
      if (r.injectDuringUpgrade) peer->arrive("+OK injected\r\n");
      t->startTls({});
      EXPECT_EQ(errorOf([&] { t->startTls({}); }), Error::kSocketInvalidOperation) << r.why;
      EXPECT_FALSE(t->secure()) << "not before its event";
      t->send("STAT\r\n");
    }
    ASSERT_TRUE(testing::pumpUntil([&] { return events.size() == r.events.size(); })) << r.why;
    testing::pumpFor(10ms);
    EXPECT_EQ(events, r.events) << r.why;
    EXPECT_EQ(t->tlsFailure(), r.failure) << r.why;
    EXPECT_EQ(t->secure(), r.failure == TlsProblem::None) << r.why;
    std::vector<ScriptedPeer::Event::Kind> kinds;
    for (const auto& e : peer->log()) kinds.push_back(e.kind);
    using E = ScriptedPeer::Event;
    if (r.failure != TlsProblem::None) {
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), E::Secured), 0) << r.why;
      EXPECT_EQ(peer->sent(), "") << r.why << ": nothing sent during a failed upgrade";
    } else if (r.implicit) {
      EXPECT_EQ(kinds, (std::vector<E::Kind>{E::Secured, E::Connected}));
      EXPECT_EQ(peer->log()[0].bytes, "mail.test") << "the name checked";
    } else {
      EXPECT_EQ(kinds, (std::vector<E::Kind>{E::Connected, E::Secured, E::Sent}));
      EXPECT_EQ(peer->log()[1].bytes, "pop.test") << "by default the host connected to";
      EXPECT_EQ(peer->sent(), "STAT\r\n");
    }
  }
}

}  // namespace
}  // namespace tavro::fuzz
