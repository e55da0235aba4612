#include "pop3/retrieve_login.h"

#include <algorithm>
#include <cctype>

#include "pop3/retrieve_replies.h"

namespace tavro::pop3 {
namespace {

using Kind = RetrieveOutcome::Kind;

bool isOk(std::string_view line) { return line.starts_with("+OK"); }

std::string withoutLineEnd(std::string_view line) {
  const size_t end = line.find_first_of("\r\n");
  return std::string(line.substr(0, end));
}

}  // namespace

void RetrieveLogin::begin(const RetrieveRequest& request, sasl::Secret secret) {
  request_ = &request;
  secret_ = std::move(secret);
  awaiting_ = LoginHost::Await::Capa;
  round_ = Round::BeforeTls;
  capaText_.clear();
  capaBytes_ = 0;
  caps_ = {};
  capaAnswered_ = false;
  auth_.release();
}

void RetrieveLogin::release() {
  secret_ = {};
  auth_.release();
}

void RetrieveLogin::await(LoginHost::Await what) {
  awaiting_ = what;
  host_.awaitReply(what);
}

void RetrieveLogin::end(Kind kind, std::string detail, std::string command, bool quitAndWait) {
  host_.fail(kind, std::move(detail), std::move(command), quitAndWait);
}

void RetrieveLogin::send(std::string_view line) { host_.sendLine(line); }

void RetrieveLogin::sendSecret(std::string_view line, std::string_view shownPrefix) {
  host_.sendSecretLine(line, shownPrefix);
}

bool RetrieveLogin::maySendSecret() { return host_.secretMayGo(); }

void RetrieveLogin::onCapaStatus(const std::string& line) {
  if (isOk(line)) {
    capaText_.clear();
    capaBytes_ = 0;
    return;
  }
  // The reader waits for a terminator that a refusal does not have; nothing
  // else is outstanding, so what it holds can go.
  host_.forgetHeld();
  caps_ = {};
  capaAnswered_ = false;
  return onCapa();
}

void RetrieveLogin::onCapaPiece(std::string_view piece, bool last) {
  // parseCapa reads no further than its cap, and a reply that goes on
  // past it is not waited for.
  capaBytes_ += piece.size();
  if (capaBytes_ > Capabilities::kMaxBytes)
    return end(Kind::LimitExceeded,
               "the server's reply to CAPA went on past " +
                   std::to_string(Capabilities::kMaxBytes) + " bytes",
               "CAPA", false);
  capaText_.append(piece);
  if (!last) return;
  caps_ = parseCapa(capaText_);
  capaAnswered_ = true;
  // The status line was shown already; the capability lines follow.
  std::string_view text = capaText_;
  size_t at = text.find("\r\n");
  at = at == std::string_view::npos ? text.size() : at + 2;
  for (size_t lines = 0; at < text.size() && lines < Capabilities::kMaxLines; ++lines) {
    size_t e = text.find("\r\n", at);
    e = e == std::string_view::npos ? text.size() : e + 2;
    host_.showLine(text.substr(at, e - at));
    at = e;
  }
  capaText_ = std::string();
  return onCapa();
}

void RetrieveLogin::onSecured() {
  round_ = Round::Secured;
  sendCapa();
}

void RetrieveLogin::onGreeting(const std::string& line) {
  if (!isOk(line))
    return end(Kind::Refused, withoutLineEnd(line), "greeting", false);
  sendCapa();
}

void RetrieveLogin::sendCapa() {
  await(LoginHost::Await::Capa);
  send("CAPA\r\n");
}

void RetrieveLogin::onCapa() {
  switch (round_) {
    case Round::BeforeTls:
      if (request_->security == Security::StartTls) {
        if (!caps_.stls) {
          return host_.upgradeFailed(TlsProblem::NotOffered,
                                     capaAnswered_ ? "the server does not offer STLS"
                                                   : "the server does not answer CAPA, so it "
                                                     "offers no STLS");
        }
        await(LoginHost::Await::Stls);
        return send("STLS\r\n");
      }
      return login();
    case Round::Secured:
      return login();
    case Round::LoggedIn:
      return host_.loggedIn();
  }
}

void RetrieveLogin::onStlsReply(const std::string& line) {
  if (!isOk(line)) {
    return host_.upgradeFailed(TlsProblem::Refused,
                               "the server refused STLS: " + withoutLineEnd(line));
  }
  host_.secure();
}

void RetrieveLogin::login() {
  round_ = Round::LoggedIn;  // the next CAPA is the one after the login
  if (!maySendSecret()) {
    // Only reachable when an upgrade did not take: refuse to go on in clear.
    return end(Kind::TlsFailed, "the connection is not secure: no login in clear");
  }
  std::string mech = request_->mechanism;
  std::transform(mech.begin(), mech.end(), mech.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (mech == "USER" || (mech.empty() && caps_.sasl.empty() && !request_->token)) {
    host_.showStatus("Logging in as " + request_->user);
    await(LoginHost::Await::User);
    return send("USER " + request_->user + "\r\n");
  }
  sasl::Credentials creds = request_->token ? sasl::Credentials::token(request_->user, secret_.view())
                                           : sasl::Credentials::password(request_->user, secret_.view());
  if (mech.empty()) {
    std::optional<std::string> chosen = sasl::Client::choose(caps_.sasl, creds);
    if (!chosen) {
      if (!request_->token && (caps_.user || !capaAnswered_)) {
        host_.showStatus("Logging in as " + request_->user);
        await(LoginHost::Await::User);
        return send("USER " + request_->user + "\r\n");
      }
      return end(Kind::LoginUnavailable,
                 "no login mechanism in common with the server (it offers: " +
                     (caps_.sasl.empty() ? std::string("none") : [&] {
                       std::string s;
                       for (const std::string& m : caps_.sasl) s += (s.empty() ? "" : " ") + m;
                       return s;
                     }()) +
                     ")");
    }
    mech = *chosen;
  } else if (capaAnswered_ &&
             std::find(caps_.sasl.begin(), caps_.sasl.end(), mech) == caps_.sasl.end()) {
    return end(Kind::LoginUnavailable, "the server does not offer the mechanism " + mech);
  }
  host_.showStatus("Logging in as " + request_->user + " with " + mech);
  sasl::Exchange::Step step = auth_.start(mech, creds);
  if (step.kind == sasl::Exchange::Kind::Failed) return end(Kind::LoginUnavailable, step.detail);
  await(LoginHost::Await::Auth);
  sendAuth(step);
}

void RetrieveLogin::sendAuth(const sasl::Exchange::Step& step) {
  if (step.secret) return sendSecret(step.line.view(), step.shownPrefix);
  send(step.line.view());
}

void RetrieveLogin::onAuthReply(const std::string& line) {
  using X = sasl::Exchange;
  X::Step step = auth_.reply(line);
  switch (step.kind) {
    case X::Kind::Send:
      return sendAuth(step);
    case X::Kind::LoggedIn:
      return loggedIn();
    case X::Kind::Failed:
      break;
  }
  switch (step.failure) {
    case X::Failure::TooManyRounds:
      return end(Kind::LimitExceeded, step.detail, "AUTH", false);
    case X::Failure::Unproven:
      return end(Kind::ServerUnproven, step.detail, "AUTH");
    case X::Failure::None:
    case X::Failure::Local:
    case X::Failure::Protocol:
      return end(Kind::ProtocolError, step.detail, "AUTH");
    case X::Failure::Refused:
      return refusedLogin(line, step.error);
  }
}

void RetrieveLogin::refusedLogin(const std::string& line, const std::string& more) {
  std::string reply = withoutLineEnd(line);
  if (refusesLoginInClear(reply))
    return end(Kind::LoginUnavailable,
               "the server allows no login in clear on this connection, it wants TLS (" + reply +
                   ")");
  end(Kind::LoginDenied, more.empty() ? reply : reply + " (" + more + ")",
      awaiting_ == LoginHost::Await::Auth ? "AUTH" : awaiting_ == LoginHost::Await::User ? "USER" : "PASS");
}

void RetrieveLogin::onUserReply(const std::string& line) {
  if (!isOk(line)) {
    if (capaAnswered_ && !caps_.user && !refusesLoginInClear(line))
      return end(Kind::LoginUnavailable,
                 "the server takes no USER on this connection, it wants TLS or SASL (" +
                     withoutLineEnd(line) + ")");
    return refusedLogin(line);
  }
  if (!maySendSecret()) return end(Kind::TlsFailed, "the connection is not secure: no PASS in clear");
  await(LoginHost::Await::Pass);
  std::string pass = "PASS ";
  pass.append(secret_.view()).append("\r\n");
  sendSecret(pass, "PASS ");
  sasl::wipe(pass);
}

void RetrieveLogin::onPassReply(const std::string& line) {
  if (!isOk(line)) return refusedLogin(line);
  loggedIn();
}

void RetrieveLogin::loggedIn() {
  secret_ = {};
  host_.showStatus("Logged in as " + request_->user);
  // Capabilities may change with the login (RFC 2449); PIPELINING is read
  // from the last CAPA.
  sendCapa();
}

}  // namespace tavro::pop3
