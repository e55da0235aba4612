// The login of the secure retrieval, from the greeting to the CAPA after the
// login: CAPA (before STLS, after it, and after the login; the last one read
// decides), STLS where the request wants it, the choice of a mechanism, then
// AUTH with its challenges or USER and PASS. It holds the secret until the
// login is through and what CAPA said after that; the session it runs in
// sends, keeps the time limits and ends the session, through LoginHost.
//
// No secret goes out unless the host says it may (the connection is secure
// or the caller asked for Security::None). A server that refuses logins in
// clear is told apart from one that refuses the credentials:
// LoginUnavailable, not LoginDenied. A login that goes astray of its
// mechanism or goes on after "*" is a ProtocolError; a SCRAM server that does
// not prove that it knows the password, however it answers the cancel that
// follows, ServerUnproven.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pop3/capabilities.h"
#include "pop3/retrieve_request.h"
#include "sasl/client.h"
#include "sasl/exchange.h"
#include "sasl/secret.h"

namespace tavro::pop3 {

// What the login needs of the session it runs in.
class LoginHost {
 public:
  // The reply the login waits for next.
  enum class Await { Capa, Stls, Auth, User, Pass };
  virtual void awaitReply(Await what) = 0;
  // Sends `line`, shown as it is.
  virtual void sendLine(std::string_view line) = 0;
  // Sends `line`, shown as `shownPrefix` and "<secret>"; not at all on a
  // connection where no secret may go (the session ends as TlsFailed).
  virtual void sendSecretLine(std::string_view line, std::string_view shownPrefix) = 0;
  virtual bool secretMayGo() = 0;
  virtual void showLine(std::string_view line) = 0;
  virtual void showStatus(std::string_view text) = 0;
  // A refused CAPA has no terminator: what the reader holds can go.
  virtual void forgetHeld() = 0;
  // STLS was answered +OK: the handshake, unless more came with the +OK.
  virtual void secure() = 0;
  // The upgrade the request wants cannot be had: NotOffered or Refused.
  virtual void upgradeFailed(TlsProblem why, std::string detail) = 0;
  virtual void fail(RetrieveOutcome::Kind kind, std::string detail, std::string command,
                    bool quitAndWait) = 0;
  // The CAPA after the login is in (or refused): the mailbox is next.
  virtual void loggedIn() = 0;

 protected:
  ~LoginHost() = default;
};

class RetrieveLogin {
 public:
  // RFC 5034: an AUTH command with its initial response fits in 255 octets.
  static constexpr size_t kMaxAuthLine = sasl::kPop3Auth.maxAuthLine;
  // The challenges of one AUTH exchange: a server that goes on past this is
  // not followed (LimitExceeded).
  static constexpr int32_t kMaxAuthRounds = sasl::kPop3Auth.maxRounds;

  explicit RetrieveLogin(LoginHost& host) : host_(host) {}

  // A new login for `request` (held by reference until the next begin)
  // with its secret.
  void begin(const RetrieveRequest& request, sasl::Secret secret);
  std::string_view secret() const { return secret_.view(); }
  // Wipes the secret and whatever of it is held.
  void release();

  // The greeting, the replies of STLS, AUTH, USER and PASS.
  void onGreeting(const std::string& line);
  void onStlsReply(const std::string& line);
  void onAuthReply(const std::string& line);
  void onUserReply(const std::string& line);
  void onPassReply(const std::string& line);
  // CAPA's status line, and the pieces of its reply after a +OK.
  void onCapaStatus(const std::string& line);
  void onCapaPiece(std::string_view piece, bool last);
  // The handshake after STLS is done.
  void onSecured();

  // What the last CAPA said; capaAnswered(): it was answered +OK.
  const Capabilities& caps() const { return caps_; }
  bool capaAnswered() const { return capaAnswered_; }

 private:
  enum class Round { BeforeTls, Secured, LoggedIn };

  void sendCapa();
  void onCapa();
  void login();
  // Sends a line of the login's exchange.
  void sendAuth(const sasl::Exchange::Step& step);
  void refusedLogin(const std::string& line, const std::string& more = {});
  void loggedIn();
  void await(LoginHost::Await what);
  void end(RetrieveOutcome::Kind kind, std::string detail, std::string command = {},
           bool quitAndWait = true);
  void send(std::string_view line);
  void sendSecret(std::string_view line, std::string_view shownPrefix);
  bool maySendSecret();

  LoginHost& host_;
  const RetrieveRequest* request_ = nullptr;
  sasl::Secret secret_;
  LoginHost::Await awaiting_ = LoginHost::Await::Capa;

  Round round_ = Round::BeforeTls;
  std::string capaText_;
  uint64_t capaBytes_ = 0;  // of the CAPA reply under way, what was dropped included
  Capabilities caps_;
  bool capaAnswered_ = false;  // the last CAPA was answered +OK

  sasl::Exchange auth_{sasl::kPop3Auth};
};

}  // namespace tavro::pop3
