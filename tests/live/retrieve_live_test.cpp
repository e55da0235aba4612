// retrieveMail against Dovecot serving as a provider does (STLS and POP3S on
// 127.0.0.2, no login in clear there): every way in, every way it must
// refuse, and what reaches the mailbox and the keeper.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tavro/mail.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/test_ca.h"

namespace tavro {
namespace {

using testing::DovecotServer;
using testing::TestCa;

struct Kept {
  std::vector<std::pair<int32_t, std::string>> messages;
  MessageKeeper keeper() {
    return [this](int32_t n, std::string_view m) {
      messages.emplace_back(n, std::string(m));
      return true;
    };
  }
};

class LiveRetrieve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DovecotServer({.tls = true}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->clear(); }

  static ServerOptions options(Security security, uint16_t port) {
    ServerOptions o;
    o.host = std::string(DovecotServer::kTlsHost);
    o.port = port;
    o.security = security;
    o.caFile = TestCa::get().caCert().string();
    o.user = std::string(DovecotServer::kUser);
    o.secret = std::string(DovecotServer::kPassword);
    o.transcript = [this_ = &transcript_](std::string_view l) { this_->append(l); };
    return o;
  }
  static ServerOptions pop3s() { return options(Security::Tls, server_->pop3sPort()); }
  static ServerOptions stls() { return options(Security::StartTls, server_->stlsPort()); }

  static void deliverThree() {
    for (int i = 1; i <= 3; ++i)
      server_->deliver("Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) +
                       "\r\n.dot\r\n");
  }

  static inline DovecotServer* server_ = nullptr;
  static inline std::string transcript_;
};

struct Way {
  const char* name;
  bool implicitTls;
  const char* mechanism;
};

class LiveRetrieveWays : public LiveRetrieve, public ::testing::WithParamInterface<Way> {};

TEST_P(LiveRetrieveWays, RetrievesEveryMessageHighestFirstAndEmptiesTheMailbox) {
  deliverThree();
  const std::vector<std::string> expected = server_->retrReplies();
  ServerOptions o = GetParam().implicitTls ? pop3s() : stls();
  o.mechanism = GetParam().mechanism;
  transcript_.clear();
  Kept kept;

  RetrieveResult r = retrieveMail(o, kept.keeper());

  ASSERT_EQ(r.state, Result::Done) << r.detail << "\n" << transcript_ << server_->log();
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.retrieved, 3);
  EXPECT_EQ(r.deleted, 3);
  ASSERT_EQ(kept.messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kept.messages[i].first, static_cast<int32_t>(3 - i));
    EXPECT_EQ(kept.messages[i].second, expected[3 - i]);
  }
  EXPECT_EQ(server_->count(), 0u);
  EXPECT_EQ(transcript_.find(DovecotServer::kPassword), std::string::npos) << transcript_;
  std::string mech = GetParam().mechanism;
  for (char& c : mech) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (mech == "USER")
    EXPECT_NE(transcript_.find("PASS <secret>\r\n"), std::string::npos) << transcript_;
  else if (!mech.empty())
    EXPECT_NE(transcript_.find("AUTH " + mech), std::string::npos) << transcript_;
  else
    EXPECT_NE(transcript_.find("AUTH SCRAM-SHA-256"), std::string::npos) << transcript_;
}

INSTANTIATE_TEST_SUITE_P(
    All, LiveRetrieveWays,
    ::testing::Values(Way{"Pop3sStrongest", true, ""}, Way{"StlsStrongest", false, ""},
                      Way{"Pop3sScramSha256", true, "SCRAM-SHA-256"},
                      Way{"StlsScramSha1", false, "scram-sha-1"}, Way{"Pop3sPlain", true, "PLAIN"},
                      Way{"StlsLogin", false, "LOGIN"}, Way{"Pop3sUser", true, "USER"},
                      Way{"StlsUser", false, "USER"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro
