// tavro::submitMail against aiosmtpd playing a provider's submission server:
// STARTTLS or TLS from the first byte, certificates checked, AUTH required.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/limits.h"
#include "tavro/mail.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_ca.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::MaildirSmtpServer;
using testing::SmtpOptions;
using testing::TestCa;

constexpr const char* kSender = "sender@example.org";

// A dialogue that hangs ends within these limits and fails the test.
class SubmitLive : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sessionLimits();
    SessionLimits limits = saved_;
    limits.idleTimeout = 30s;
    limits.replyTimeout = 60s;
    setSessionLimits(limits);
  }
  void TearDown() override { setSessionLimits(saved_); }

  static ServerOptions options(const MaildirSmtpServer& server, Security security) {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.security = security;
    o.caFile = TestCa::get().caCert().string();
    o.user = std::string(MaildirSmtpServer::kUser);
    o.secret = std::string(MaildirSmtpServer::kPassword);
    return o;
  }

  static std::vector<OutgoingMail> mails(size_t n, std::vector<std::string> to = {"a@example.net"}) {
    std::vector<OutgoingMail> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back({kSender, to,
                     "Subject: " + std::to_string(i) + "\r\n\r\nmessage " + std::to_string(i) +
                         "\r\n"});
    return out;
  }

  SessionLimits saved_;
};

struct SecureCase {
  const char* name;
  SmtpOptions::Tls tls;
  Security security;
  std::string mechanism;
};

class SubmitSecure : public SubmitLive, public ::testing::WithParamInterface<SecureCase> {};

TEST_P(SubmitSecure, StoresEveryMessageForEveryRecipient) {
  const SecureCase& c = GetParam();
  MaildirSmtpServer server(SmtpOptions{.tls = c.tls, .auth = true});
  ServerOptions o = options(server, c.security);
  o.mechanism = c.mechanism;
  std::string transcript;
  o.transcript = [&](std::string_view line) { transcript += line; };
  const std::vector<OutgoingMail> sent = mails(3, {"a@example.net", "b@example.net"});

  const SubmitResult r = submitMail(o, sent);

  ASSERT_EQ(r.state, Result::Done) << r.detail << "\n" << transcript;
  ASSERT_EQ(r.messages.size(), 3u);
  for (const auto& m : r.messages) EXPECT_TRUE(m.sent) << m.reply;
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i].content, sent[i].message);
    EXPECT_EQ(stored[i].mailFrom, kSender);
    EXPECT_EQ(stored[i].rcptTos, sent[i].recipients);
  }
  EXPECT_EQ(transcript.find(MaildirSmtpServer::kPassword), std::string::npos);
  EXPECT_NE(transcript.find("<secret>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogues, SubmitSecure,
    ::testing::Values(SecureCase{"StartTlsPlain", SmtpOptions::Tls::StartTls, Security::StartTls,
                                 "PLAIN"},
                      SecureCase{"StartTlsLogin", SmtpOptions::Tls::StartTls, Security::StartTls,
                                 "LOGIN"},
                      SecureCase{"StartTlsChosen", SmtpOptions::Tls::StartTls, Security::Default,
                                 ""},
                      SecureCase{"ImplicitTls", SmtpOptions::Tls::Implicit, Security::Tls, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro
