#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop3/retrieve_login.h"

namespace tavro::pop3 {
namespace {

using Await = LoginHost::Await;

const char* name(Await a) {
  switch (a) {
    case Await::Capa:
      return "CAPA";
    case Await::Stls:
      return "STLS";
    case Await::Auth:
      return "AUTH";
    case Await::User:
      return "USER";
    case Await::Pass:
      return "PASS";
  }
  return "?";
}

const char* name(RetrieveOutcome::Kind k) {
  using K = RetrieveOutcome::Kind;
  switch (k) {
    case K::Refused:
      return "Refused";
    case K::LimitExceeded:
      return "LimitExceeded";
    case K::TlsFailed:
      return "TlsFailed";
    case K::LoginDenied:
      return "LoginDenied";
    case K::LoginUnavailable:
      return "LoginUnavailable";
    case K::ProtocolError:
      return "ProtocolError";
    default:
      return "other";
  }
}

// Writes down what the login asks of its session, and plays the server's
// replies in turn to whatever reply the login awaits.
struct Host final : LoginHost {
  std::vector<std::string> log;
  bool secretAllowed = true;
  bool done = false;
  Await awaiting = Await::Capa;

  void awaitReply(Await what) override { awaiting = what; }
  void sendLine(std::string_view line) override { log.push_back("> " + std::string(line)); }
  void sendSecretLine(std::string_view, std::string_view shownPrefix) override {
    log.push_back("> " + std::string(shownPrefix) + "<secret>");
  }
  bool secretMayGo() override { return secretAllowed; }
  void showLine(std::string_view line) override { log.push_back("  " + std::string(line)); }
  void showStatus(std::string_view text) override { log.push_back("status " + std::string(text)); }
  void forgetHeld() override { log.push_back("forget held"); }
  void secure() override { log.push_back("secure"); }
  void upgradeFailed(TlsProblem why, std::string detail) override {
    log.push_back(std::string(why == TlsProblem::NotOffered ? "not offered: " : "refused: ") +
                  detail);
    done = true;
  }
  void fail(RetrieveOutcome::Kind kind, std::string detail, std::string command,
            bool quitAndWait) override {
    log.push_back(std::string(name(kind)) + " [" + command + (quitAndWait ? "" : ", closed") + "] " + detail);
    done = true;
  }
  void loggedIn() override {
    log.push_back("logged in");
    done = true;
  }
};

// The server's replies: the greeting first, then one a command; a CAPA
// reply whole. "secured" stands for the handshake being done.
std::vector<std::string> play(RetrieveRequest request, const std::vector<std::string>& server,
                              bool secretAllowed = true) {
  Host host;
  host.secretAllowed = secretAllowed;
  RetrieveLogin login(host);
  login.begin(request, sasl::Secret("pw"));
  bool greeted = false;
  for (const std::string& r : server) {
    if (host.done) break;
    if (!greeted) {
      greeted = true;
      login.onGreeting(r);
      continue;
    }
    if (r == "secured") {
      login.onSecured();
      continue;
    }
    switch (host.awaiting) {
      case Await::Capa: {
        const std::string status = r.substr(0, r.find("\r\n") + 2);
        login.onCapaStatus(status);
        if (r.starts_with("+OK")) login.onCapaPiece(r, true);
        break;
      }
      case Await::Stls:
        login.onStlsReply(r);
        break;
      case Await::Auth:
        login.onAuthReply(r);
        break;
      case Await::User:
        login.onUserReply(r);
        break;
      case Await::Pass:
        login.onPassReply(r);
        break;
    }
  }
  if (!host.done) host.log.push_back(std::string("awaiting ") + name(host.awaiting));
  return host.log;
}

RetrieveRequest request(Security security, std::string mechanism = {}, bool token = false) {
  RetrieveRequest r;
  r.security = security;
  r.user = "kim";
  r.mechanism = std::move(mechanism);
  r.token = token;
  return r;
}

using Log = std::vector<std::string>;

TEST(RetrieveLoginTest, UserAndPassWhereTheServerHasNoSasl) {
  EXPECT_EQ(play(request(Security::Tls), {"+OK hi\r\n", "+OK\r\nUSER\r\nUIDL\r\n.\r\n", "+OK\r\n", "+OK\r\n",
                                          "+OK\r\nPIPELINING\r\n.\r\n"}),
            (Log{"> CAPA\r\n", "  USER\r\n", "  UIDL\r\n", "  .\r\n", "status Logging in as kim",
                 "> USER kim\r\n", "> PASS <secret>", "status Logged in as kim", "> CAPA\r\n",
                 "  PIPELINING\r\n", "  .\r\n", "logged in"}));
}

TEST(RetrieveLoginTest, StlsComesBeforeTheLoginAndCapaAgainAfterIt) {
  EXPECT_EQ(play(request(Security::StartTls, "user"),
                 {"+OK\r\n", "+OK\r\nSTLS\r\n.\r\n", "+OK go\r\n", "secured", "+OK\r\nUSER\r\n.\r\n",
                  "+OK\r\n", "+OK\r\n", "-ERR no\r\n"}),
            (Log{"> CAPA\r\n", "  STLS\r\n", "  .\r\n", "> STLS\r\n", "secure", "> CAPA\r\n", "  USER\r\n",
                 "  .\r\n", "status Logging in as kim", "> USER kim\r\n", "> PASS <secret>", "status Logged in as kim",
                 "> CAPA\r\n", "forget held", "logged in"}));
}

TEST(RetrieveLoginTest, EndsWithTheOutcomeOfEachRefusal) {
  const struct {
    const char* name;
    RetrieveRequest request;
    std::vector<std::string> server;
    bool secretAllowed;
    std::string last;
  } cases[] = {
      {"a refused greeting", request(Security::Tls), {"-ERR busy\r\n"}, true,
       "Refused [greeting, closed] -ERR busy"},
      {"no STLS offered", request(Security::StartTls), {"+OK\r\n", "+OK\r\nUSER\r\n.\r\n"}, true,
       "not offered: the server does not offer STLS"},
      {"no CAPA, so no STLS", request(Security::StartTls), {"+OK\r\n", "-ERR what\r\n"}, true,
       "not offered: the server does not answer CAPA, so it offers no STLS"},
      {"STLS refused", request(Security::StartTls), {"+OK\r\n", "+OK\r\nSTLS\r\n.\r\n", "-ERR not now\r\n"},
       true, "refused: the server refused STLS: -ERR not now"},
      {"no login in clear on this side", request(Security::StartTls), {"+OK\r\n", "+OK\r\nSTLS\r\n.\r\n",
       "+OK\r\n", "secured", "+OK\r\nUSER\r\n.\r\n"}, false,
       "TlsFailed [] the connection is not secure: no login in clear"},
      {"the server wants TLS", request(Security::None), {"+OK\r\n", "-ERR\r\n",
       "-ERR [AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS) connections.\r\n"}, true,
       "LoginUnavailable [] the server allows no login in clear on this connection, it wants TLS (-ERR [AUTH] "
       "Plaintext authentication disallowed on non-secure (SSL/TLS) connections.)"},
      {"USER not offered and refused", request(Security::Tls), {"+OK\r\n", "+OK\r\nTOP\r\n.\r\n",
       "-ERR no such thing\r\n"}, true,
       "LoginUnavailable [] the server takes no USER on this connection, it wants TLS or SASL (-ERR no such thing)"},
      {"USER refused where CAPA was not answered", request(Security::Tls), {"+OK\r\n", "-ERR\r\n",
       "-ERR no such thing\r\n"}, true, "LoginDenied [USER] -ERR no such thing"},
      {"credentials refused", request(Security::Tls, "USER"), {"+OK\r\n", "+OK\r\nUSER\r\n.\r\n", "+OK\r\n",
       "-ERR [AUTH] Invalid login\r\n"}, true, "LoginDenied [PASS] -ERR [AUTH] Invalid login"},
      {"no mechanism in common", request(Security::Tls, {}, true), {"+OK\r\n", "+OK\r\nUSER\r\n.\r\n"}, true,
       "LoginUnavailable [] no login mechanism in common with the server (it offers: none)"},
      {"a mechanism the server does not offer", request(Security::Tls, "xoauth2", true),
       {"+OK\r\n", "+OK\r\nSASL PLAIN\r\n.\r\n"}, true,
       "LoginUnavailable [] the server does not offer the mechanism XOAUTH2"},
      {"a CAPA past its cap", request(Security::Tls),
       {"+OK\r\n", "+OK\r\n" + std::string(Capabilities::kMaxBytes, 'X') + "\r\n.\r\n"}, true,
       "LimitExceeded [CAPA, closed] the server's reply to CAPA went on past 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Log log = play(c.request, c.server, c.secretAllowed);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.last);
  }
}

}  // namespace
}  // namespace tavro::pop3
