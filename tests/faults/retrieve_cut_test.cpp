// retrieveMail over TLS through a proxy on 127.0.0.1: what the wire carries
// (never the password, in any form), and a sweep that cuts or stalls POP3S
// at many offsets of the encrypted stream in each direction. Whatever the
// fault, every message must be either still on the server or given to the
// keeper whole, and the session must end by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavro/limits.h"
#include "tavro/mail.h"
#include "tests/faults/cut_proxy.h"
#include "tests/faults/mailbox_check.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/test_ca.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;
using testing::DovecotServer;
using testing::TestCa;

const std::vector<std::string> kMailbox = {
    "From: a@example.org\r\nSubject: one\r\n\r\nFirst message.\r\n",
    "From: b@example.org\r\nSubject: stops\r\n\r\n.starts with a stop\r\n.\r\n..two\r\nend\r\n",
    "From: c@example.org\r\nSubject: three\r\n\r\nthird\r\n",
};

constexpr auto kBound = 30s;

// The base64 of `text`, as SASL would carry it.
std::string base64(std::string_view text) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < text.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? k[v & 63] : '=';
  }
  return out;
}

class RetrieveOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The TLS listeners on 127.0.0.1, where the proxy can reach them.
    server_ = std::make_unique<DovecotServer>(
        testing::DovecotOptions{.tls = true, .tlsAddress = "127.0.0.1"});
    pop3s_ = std::make_unique<CutProxy>(server_->pop3sPort());
    stls_ = std::make_unique<CutProxy>(server_->stlsPort());
    saved_ = sessionLimits();
    refill();
    expected_ = server_->retrReplies();
    ASSERT_EQ(expected_.size(), kMailbox.size() + 1) << server_->log();
    ASSERT_TRUE(waitForMailProcesses(server_->pid(), kBound));
  }
  void TearDown() override { setSessionLimits(saved_); }

  void refill() {
    server_->clear();
    for (const std::string& m : kMailbox) server_->deliver(m);
  }

  ServerOptions options(Security security, uint16_t port) const {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.security = security;
    o.caFile = TestCa::get().caCert().string();
    o.user = std::string(DovecotServer::kUser);
    o.secret = std::string(DovecotServer::kPassword);
    return o;
  }

  struct Run {
    RetrieveResult result;
    CutProxy::Record record;
    std::vector<std::string> faults;
  };

  // With `pieces` each message goes to a sink as it arrives, as received
  // (RetrieveOptions::sink, element), and counts as received only when it
  // is committed.
  Run session(CutProxy& proxy, ServerOptions o, Plan plan = {}, bool pieces = false) {
    refill();
    proxy.setPlan(plan);
    std::vector<std::string> received(kMailbox.size() + 1);
    Run r;
    if (pieces) {
      class Collect final : public MessageSink {
       public:
        Collect(std::string& into) : into_(into) {}
        void take(std::string_view text) override { text_ += text; }
        bool commit() override {
          into_ = std::move(text_);
          return true;
        }

       private:
        std::string& into_;
        std::string text_;
      };
      RetrieveOptions options;
      options.element = true;
      std::string ignored;
      options.sink = [&](const MessageInfo& info) {
        const bool known = info.number >= 1 && static_cast<size_t>(info.number) < received.size();
        return std::make_unique<Collect>(known ? received[static_cast<size_t>(info.number)] : ignored);
      };
      r.result = retrieveMail(o, options, [&](const MessageInfo&, std::string_view) {
        ADD_FAILURE() << "the keeper is not called when there are sinks";
        return true;
      });
    } else {
      r.result = retrieveMail(o, [&](int32_t n, std::string_view m) {
        if (n >= 1 && static_cast<size_t>(n) < received.size()) received[n] = m;
        return true;
      });
    }
    EXPECT_TRUE(proxy.waitFinished(kBound));
    r.record = proxy.latest();
    EXPECT_TRUE(waitForMailProcesses(server_->pid(), kBound)) << server_->log();
    std::vector<std::string> left = server_->retrReplies();
    EXPECT_TRUE(waitForMailProcesses(server_->pid(), kBound)) << server_->log();
    r.faults = judgeSession(expected_, received, left);
    if (r.result.state == Result::Done && left.size() > 1)
      r.faults.push_back("done with messages left on the server");
    return r;
  }

  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<CutProxy> pop3s_, stls_;
  std::vector<std::string> expected_;
  SessionLimits saved_;
};

TEST_F(RetrieveOverTls, ThePasswordIsNeverOnTheWire) {
  const std::string pw(DovecotServer::kPassword), user(DovecotServer::kUser);
  const std::string forms[] = {pw, base64(pw), base64(std::string(1, '\0') + user + '\0' + pw),
                               base64(user + '\0' + user + '\0' + pw)};
  for (const char* mech : {"", "SCRAM-SHA-1", "PLAIN", "LOGIN", "USER"}) {
    for (bool upgrade : {true, false}) {
      SCOPED_TRACE(std::string(mech) + (upgrade ? " over STLS" : " over POP3S"));
      ServerOptions o = upgrade ? options(Security::StartTls, stls_->port())
                                : options(Security::Tls, pop3s_->port());
      o.mechanism = mech;
      Run r = session(upgrade ? *stls_ : *pop3s_, o);
      EXPECT_EQ(r.result.state, Result::Done) << r.result.detail;
      EXPECT_TRUE(r.faults.empty()) << r.faults.front();
      ASSERT_GT(r.record.serverBytes.size(), 0u);
      for (const std::string& f : forms)
        EXPECT_EQ(r.record.serverBytes.find(f), std::string::npos) << f;
      if (upgrade) {
        EXPECT_TRUE(r.record.serverBytes.starts_with("CAPA\r\nSTLS\r\n"));
      }
    }
  }
}

// Every offset near the start (where the handshake and the greeting are) and
// then some fifty more spread over the rest of the encrypted stream.
std::vector<size_t> offsets(size_t total) {
  std::vector<size_t> at;
  for (size_t n = 0; n < std::min<size_t>(total, 24); ++n) at.push_back(n);
  const size_t step = std::max<size_t>(1, total / 50);
  for (size_t n = 24; n < total; n += step) at.push_back(n);
  if (total > 0) at.push_back(total - 1);
  return at;
}

TEST_F(RetrieveOverTls, NoCutOrStallOfPop3sLosesAMessage) {
  const ServerOptions o = options(Security::Tls, pop3s_->port());
  Run whole = session(*pop3s_, o);
  ASSERT_EQ(whole.result.state, Result::Done) << whole.result.detail;
  ASSERT_TRUE(whole.faults.empty()) << whole.faults.front();
  struct Sweep {
    Fault fault;
    Direction direction;
    bool pieces = false;  // the messages handed over as they arrive
  };
  for (Sweep sw : {Sweep{Fault::Cut, Direction::ToClient}, Sweep{Fault::Cut, Direction::ToServer},
                   Sweep{Fault::Stall, Direction::ToClient},
                   Sweep{Fault::Cut, Direction::ToClient, true}}) {
    // A stalled server must be given up on; a cut one never waits that long.
    SessionLimits limits = saved_;
    limits.idleTimeout = sw.fault == Fault::Stall ? 500ms : 60s;
    setSessionLimits(limits);
    const size_t total = sw.direction == Direction::ToClient ? whole.record.toClient
                                                             : whole.record.toServer;
    std::map<int, size_t> states;
    size_t failed = 0;
    std::string first;
    std::vector<size_t> at = offsets(total);
    // Each stall waits for the idle limit: every third point is enough there.
    if (sw.fault == Fault::Stall) {
      std::vector<size_t> some;
      for (size_t i = 0; i < at.size(); i += 3) some.push_back(at[i]);
      at = some;
    }
    for (size_t n : at) {
      Plan plan{sw.fault, sw.direction, n};
      Run r = session(*pop3s_, o, plan, sw.pieces);
      ++states[r.result.state];
      const Result::State s = r.result.state;
      const bool fine = s == Result::Done || s == Result::ConnectionLost ||
                        s == Result::TlsFailed || (sw.fault == Fault::Stall && s == Result::TimedOut);
      if (!fine) r.faults.push_back("ended as " + std::to_string(s) + " " + r.result.detail);
      if (r.result.deleted > r.result.retrieved) r.faults.push_back("deleted more than kept");
      if (!r.faults.empty() && failed++ < 10) first += describe(plan) + ": " + r.faults.front() + "\n";
    }
    std::printf("[ figures  ] %zu %s%s points of %zu (%s); done %zu, lost %zu, tls %zu, timed out %zu\n",
                at.size(), sw.fault == Fault::Cut ? "cut" : "stall", sw.pieces ? " (pieces)" : "", total,
                directionName(sw.direction), states[Result::Done], states[Result::ConnectionLost],
                states[Result::TlsFailed], states[Result::TimedOut]);
    EXPECT_EQ(failed, 0u) << first;
  }
}

}  // namespace
}  // namespace tavro::faults
