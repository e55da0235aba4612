// Submission over TLS through a proxy that cuts the connection after every
// so many bytes, either way: whatever the cut, no message is reported sent
// that the server did not store, and the session ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/limits.h"
#include "tavro/mail.h"
#include "tests/faults/cut_proxy.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_ca.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using faults::CutProxy;
using faults::Direction;
using faults::Fault;
using testing::MaildirSmtpServer;
using testing::SmtpOptions;

class SubmitCut : public ::testing::TestWithParam<Direction> {
 protected:
  void SetUp() override {
    saved_ = sessionLimits();
    SessionLimits l = saved_;
    l.idleTimeout = 20s;
    l.replyTimeout = 30s;
    setSessionLimits(l);
  }
  void TearDown() override { setSessionLimits(saved_); }
  SessionLimits saved_;
};

TEST_P(SubmitCut, ReportedSentMeansStored) {
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::Implicit, .auth = true});
  CutProxy proxy(server.port());
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = proxy.port();
  o.security = Security::Tls;
  o.caFile = testing::TestCa::get().caCert().string();
  o.user = std::string(MaildirSmtpServer::kUser);
  o.secret = std::string(MaildirSmtpServer::kPassword);
  std::string text;
  for (int line = 0; line < 40; ++line) text += std::string(76, 'x') + "\r\n";
  std::vector<OutgoingMail> mails;
  for (int i = 0; i < 3; ++i)
    mails.push_back({"a@example.org", {"b@example.net"},
                     "Subject: " + std::to_string(i) + "\r\n\r\n" + text});

  // The whole session first, uncut, for its length.
  ASSERT_EQ(submitMail(o, mails).state, Result::Done);
  ASSERT_TRUE(proxy.waitFinished(30s));
  const auto whole = proxy.latest();
  const size_t total = GetParam() == Direction::ToClient ? whole.toClient : whole.toServer;
  size_t stored = server.count();
  ASSERT_EQ(stored, 3u);

  // Every offset near the start (the handshake and the login), then a stride.
  for (size_t after = 0; after < total; after += after < 400 ? 7 : 211) {
    proxy.setPlan({.fault = Fault::Cut, .direction = GetParam(), .after = after});
    const SubmitResult r = submitMail(o, mails);
    ASSERT_TRUE(proxy.waitFinished(30s));
    const size_t now = server.count();
    size_t reported = 0;
    for (const auto& m : r.messages) reported += m.sent ? 1 : 0;
    EXPECT_LE(reported, now - stored) << "cut after " << after << ": " << r.detail;
    EXPECT_NE(r.state, Result::Running);
    if (r.state == Result::Done) {
      EXPECT_EQ(reported, 3u);
    }
    stored = now;
  }
}

INSTANTIATE_TEST_SUITE_P(Tls, SubmitCut, ::testing::Values(Direction::ToClient, Direction::ToServer),
                         [](const auto& info) {
                           return std::string(faults::directionName(info.param)) ==
                                          "server to client"
                                      ? std::string("ServerToClient")
                                      : std::string("ClientToServer");
                         });

}  // namespace
}  // namespace tavro
