// Sending to a real SMTP server (aiosmtpd on 127.0.0.1) through a proxy that
// cuts or stalls the connection after every possible number of bytes, in each
// direction (and cuts it after every byte of the whole conversation), or, with
// the command-line host, at every reply: the sending window may report a
// message as sent only when the server has stored it, and what the server
// stores is always exactly the message given. Every session sends a message
// of its own (numbered), so a message stored late is still recognised.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/transport.h"
#include "smtp/frm_send.h"
#include "tavro/engine.h"
#include "tavro/loop.h"
#include "tavro/windows.h"
#include "tests/faults/child_process.h"
#include "tests/faults/cut_proxy.h"
#include "tests/faults/mailbox_check.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_host.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;
using smtp::FrmSend;
using testing::MaildirSmtpServer;

constexpr const char* kSender = "sender@example.org";
constexpr const char* kRecipient = "rcpt@example.net";
// Bounds a dialogue that never ends; not a measurement.
constexpr auto kHangBound = 30s;

// Message number n, with a line that the window dot-stuffs.
std::string message(size_t n) {
  // Complete, with its Date and Message-ID: the host sends it as it is.
  return "From: sender@example.org\r\nTo: rcpt@example.net\r\nDate: Sun, 3 Jan 2027 10:00:00 +0000\r\nMessage-ID: <cut-" +
         std::to_string(n) + "@example.org>\r\nSubject: cut " + std::to_string(n) +
         "\r\n\r\nline one\r\n.a stop\r\n.\r\nlast line\r\n";
}
// What the server keeps of it when the library sends it: the text, then the
// CR LF before the final dot.
std::string stored(size_t n) { return message(n) + "\r\n"; }
// The command-line host takes the file's last line end for the one before
// the final dot: the server keeps the file as it is.
std::string storedFromFile(size_t n) { return message(n); }

// The host's time-out: short where the plan stalls the server (a time-out is
// what must happen), long where it does not, so that a slow machine cannot
// turn a cut into a time-out.
std::string silence(const Plan& p) { return p.fault == Fault::Stall ? "0.5" : "60"; }

class SmtpFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    net::setLocalHostNameForTesting("client.test");
    server_ = std::make_unique<MaildirSmtpServer>();
    proxy_ = std::make_unique<CutProxy>(server_->port());
  }
  void TearDown() override {
    FrmSend::forThisThread().Unload();
    net::setLocalHostNameForTesting("");
  }

  // One message through the proxy with `plan`; returns how the window saw
  // it end. A stalled dialogue is cancelled as soon as the stall happened.
  SendStatus send(size_t n, Plan plan) {
    proxy_->setPlan(plan);
    tavroEngine().sendMail(kRecipient, kSender, message(n), "127.0.0.1",
                           Variant(int32_t{proxy_->port()}));
    bool over = testing::pumpUntil(
        [&] {
          if (plan.fault == Fault::Stall && proxy_->latest().faulted &&
              sendStatus().state == SendStatus::Running)
            pressButton("frmSend", "Command2");  // "Cancel"
          return sendStatus().state != SendStatus::Running;
        },
        kHangBound);
    EXPECT_TRUE(over) << describe(plan) << ": the dialogue did not end";
    EXPECT_TRUE(proxy_->waitFinished(kHangBound));
    SendStatus s = sendStatus();
    // The window stays open after a lost connection; the next message starts
    // afresh either way.
    FrmSend::forThisThread().Unload();
    return s;
  }

  // Every message the server has stored, by number; a stored message that is
  // not exactly one of those sent is a fault.
  std::map<size_t, int> storedByNumber(size_t sent, std::vector<std::string>& faults,
                                       std::string (*kept)(size_t) = stored) {
    std::map<size_t, int> found;
    for (const testing::StoredMail& m : server_->messages()) {
      bool known = false;
      for (size_t n = 0; n < sent && !known; ++n) {
        if (m.content == kept(n)) {
          ++found[n];
          known = true;
        }
      }
      if (!known)
        faults.push_back("the server stored a message that was never sent whole: " +
                         m.content.substr(0, 200));
      if (m.mailFrom != kSender || m.rcptTos != std::vector<std::string>{kRecipient})
        faults.push_back("the server stored a wrong envelope");
    }
    return found;
  }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  std::unique_ptr<MaildirSmtpServer> server_;
  std::unique_ptr<CutProxy> proxy_;
};

class SmtpSweep : public SmtpFaults, public ::testing::WithParamInterface<Sweep> {};

// Every byte position of the whole dialogue. A cut dialogue ends by itself; a
// stalled one is cancelled, unless it was over before "Cancel" came.
TEST_P(SmtpSweep, SentOnlyWhenStoredAndStoredOnlyWhole) {
  size_t n = 0;
  ASSERT_EQ(send(n++, {}).state, SendStatus::Sent);
  const CutProxy::Record whole = proxy_->latest();
  const auto [fault, d] = GetParam();
  const size_t total = d == Direction::ToClient   ? whole.toClient
                       : d == Direction::ToServer ? whole.toServer
                                                  : whole.toClient + whole.toServer;
  ASSERT_GT(total, 0u);

  std::vector<size_t> reportedSent;
  std::map<int, size_t> states;
  for (size_t at = 0; at < total; ++at) {
    Plan plan{fault, d, at};
    SendStatus s = send(n, plan);
    ++states[s.state];
    EXPECT_TRUE(s.state == SendStatus::Sent || s.state == SendStatus::ConnectionLost ||
                (fault == Fault::Stall && s.state == SendStatus::Cancelled))
        << describe(plan) << ": state " << s.state << " " << s.detail;
    if (s.state == SendStatus::Sent) reportedSent.push_back(n);
    ++n;
  }
  std::vector<std::string> faults;
  std::map<size_t, int> found = storedByNumber(n, faults);
  for (size_t k : reportedSent)
    if (!found.count(k))
      faults.push_back("message " + std::to_string(k) + " reported sent, not stored");
  for (auto [k, times] : found)
    if (times > 1) faults.push_back("message " + std::to_string(k) + " stored twice");
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  std::printf(
      "[ figures  ] %zu %s points swept (%s); reported sent %zu, lost connection %zu, "
      "cancelled %zu, stored %zu\n",
      total, fault == Fault::Cut ? "cut" : "stall", directionName(d), states[SendStatus::Sent],
      states[SendStatus::ConnectionLost], states[SendStatus::Cancelled], found.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, SmtpSweep, ::testing::ValuesIn(kEverySweep),
                         [](const auto& info) { return sweepName(info.param); });

// Reply by reply and command by command, with the command-line host: exit 0
// exactly when the server has the message byte for byte, 69 for a cut, 75 for
// a server that fell silent.
TEST_F(SmtpFaults, TheCommandLineHostExitsZeroOnlyForAStoredMessage) {
  TempDir dir("tavro-faults-send");
  const std::string cli = programPath("TAVRO_CLI");
  size_t n = 0;
  // One message through the host; its outcome.
  auto send = [&](const Plan& plan) {
    proxy_->setPlan(plan);
    writeFile(dir / "message.eml", message(n));
    RunOptions options;
    options.env = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
                   "XDG_DATA_HOME=" + (dir / "data").string()};
    Outcome o = runProgram({cli, "send", "--security", "none", "--server", "127.0.0.1", "--port",
                            std::to_string(proxy_->port()), "--from", kSender, "--to", kRecipient,
                            "--timeout", silence(plan), (dir / "message.eml").string()},
                           options);
    EXPECT_TRUE(proxy_->waitFinished(kHangBound));
    return o;
  };
  // The host names this machine in its HELO: the bytes are its own.
  ASSERT_EQ(send({}).status, 0);
  ++n;
  const CutProxy::Record whole = proxy_->latest();
  std::vector<Plan> plans;
  size_t from = 0;
  for (size_t end : lineEnds(whole.clientBytes)) {
    for (size_t at : {from, (from + end) / 2, end - 1})
      plans.push_back({Fault::Cut, Direction::ToClient, at});
    plans.push_back({Fault::Stall, Direction::ToClient, from});
    from = end;
  }
  for (size_t end : lineEnds(whole.serverBytes)) {
    plans.push_back({Fault::Cut, Direction::ToServer, end - 1});
    plans.push_back({Fault::Stall, Direction::ToServer, end});
  }
  for (const Plan& plan : plans) {
    Outcome o = send(plan);
    std::vector<std::string> faults;
    std::map<size_t, int> found = storedByNumber(n + 1, faults, storedFromFile);
    EXPECT_TRUE(faults.empty()) << describe(plan) << ": " << faults.front();
    if (o.status == 0) {
      EXPECT_EQ(found.count(n), 1u) << describe(plan) << ": exit 0 for a message not stored";
    } else if (plan.fault == Fault::Cut) {
      EXPECT_EQ(o.status, 69) << describe(plan) << ": " << o.err;
    } else {
      EXPECT_EQ(o.status, 75) << describe(plan) << ": " << o.err;
    }
    EXPECT_FALSE(o.killed) << describe(plan);
    ++n;
  }
  std::printf("[ figures  ] %zu command-line sends through the proxy\n", plans.size());
}

}  // namespace
}  // namespace tavro::faults
