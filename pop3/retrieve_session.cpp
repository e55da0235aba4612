#include "pop3/retrieve_session.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "platform/wire_text.h"
#include "pop3/message_store.h"
#include "pop3/reply_parsing.h"
#include "tavro/error.h"

namespace tavro::pop3 {
namespace {

using Kind = RetrieveOutcome::Kind;

constexpr std::string_view kSecretShown = "<secret>";

// The reply each state waits for, as a time-out names it; empty: none.
std::string_view awaited(RetrieveSession::State s) {
  using S = RetrieveSession::State;
  switch (s) {
    case S::CapaSent:
      return "the reply to CAPA";
    case S::StlsSent:
      return "the reply to STLS";
    case S::Securing:
      return "the TLS handshake";
    case S::AuthSent:
      return "the reply to AUTH";
    case S::UserSent:
      return "the reply to USER";
    case S::PassSent:
      return "the reply to PASS";
    case S::StatSent:
      return "the reply to STAT";
    case S::RetrSent:
      return "the reply to RETR";
    case S::DeleSent:
      return "the reply to DELE";
    case S::QuitSent:
      return "the reply to QUIT";
    default:
      return {};
  }
}

bool isOk(std::string_view line) { return line.starts_with("+OK"); }
bool isErrLine(std::string_view line) { return line.starts_with("-ERR"); }

std::string withoutLineEnd(std::string_view line) {
  const size_t end = line.find_first_of("\r\n");
  return std::string(line.substr(0, end));
}

bool containsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (platform::equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
  return false;
}

// RFC 3206's [AUTH] with words that say the kind of login, not the
// credentials, is what the server refuses.
bool refusesLoginInClear(std::string_view reply) {
  if (!containsNoCase(reply, "[AUTH]")) return false;
  for (std::string_view w : {"disallowed", "not allowed", "plaintext", "disabled"})
    if (containsNoCase(reply, w)) return true;
  return false;
}

// "+OK nn mm": nn, digits only, within 32 bits; nothing else is a count.
std::optional<int32_t> statCount(std::string_view line) {
  line = line.substr(0, line.find("\r\n"));
  if (!line.starts_with("+OK ")) return std::nullopt;
  std::string_view digits = line.substr(4);
  digits = digits.substr(0, digits.find(' '));
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(n);
}

// "+OK nn mm": mm, when it is a number (saturated at 2^64-1).
std::optional<uint64_t> statOctets(std::string_view line) {
  line = line.substr(0, line.find("\r\n"));
  const size_t first = line.find(' ', 4);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(first + 1);
  digits = digits.substr(0, digits.find(' '));
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

RetrieveSession::RetrieveSession(RetrieveView& view) : view_(view) {}

RetrieveSession::~RetrieveSession() { cancelSilence(); }

void RetrieveSession::attach(platform::Transport* transport) {
  transport_ = transport;
  if (!transport) return;
  transport->setEvents({
      .connected = [this] { onConnected(); },
      .received = [this](std::string_view bytes) { onReceived(bytes); },
      .closedByPeer = [this] { onClosedByPeer(); },
      .failed = [this](const std::string& d) { onTransportFailed(d); },
      .secured = [this] { onSecured(); },
  });
}

void RetrieveSession::setTimers(platform::Timers* timers) {
  cancelSilence();
  timers_ = timers;
  clock_.setTimers(timers);
}

platform::Timers& RetrieveSession::timers() const {
  return timers_ ? *timers_ : platform::loopTimers();
}

bool RetrieveSession::start(RetrieveRequest request, Keeper keeper) {
  outcome_ = {};
  secret_ = sasl::Secret::adopt(request.secret);
  request_ = std::move(request);
  keeper_ = std::move(keeper);
  reader_.reset();
  held_ = 0;
  heardAny_ = false;
  round_ = Round::BeforeTls;
  caps_ = {};
  capaAnswered_ = false;
  heldResponse_.reset();
  saslFailed_ = usedUser_ = ending_ = quitSent_ = dropping_ = false;
  current_ = nextRetr_ = retrsOut_ = deleAnswered_ = 0;
  window_ = 1;
  due_.clear();
  message_.clear();
  try {
    if (!transport_) throw Error(Error::kSocketWrongState, "no transport to connect through");
    if (request_.user.empty()) throw Error(Error::kInvalidArgument, "a user name is needed");
    platform::checkNoLineBreak(request_.user, "user name");
    platform::checkNoLineBreak(secret_.view(), "password");
    platform::checkNoLineBreak(request_.mechanism, "mechanism");
    if (hasNul(request_.user) || hasNul(secret_.view()))
      throw Error(Error::kInvalidArgument, "The user name or password contains a NUL");
    transport_->close();
    outcome_.kind = Kind::Running;
    view_.status("Connecting to " + request_.host + ":" + std::to_string(request_.port));
    if (request_.security == RetrieveRequest::Security::Tls)
      transport_->connectTls(request_.host, request_.port, request_.tls);
    else
      transport_->connect(request_.host, request_.port);
    enter(State::Connecting);
  } catch (const std::exception& e) {
    secret_ = {};
    outcome_ = {};
    outcome_.kind = Kind::Failed;
    outcome_.detail = e.what();
    enter(State::Over);
    return false;
  }
  return true;
}

void RetrieveSession::enter(State next) {
  state_ = next;
  if (next == State::Connecting)
    clock_.connecting();
  else if (next == State::Idle || next == State::Over)
    clock_.stop();
  else if (std::string_view reply = awaited(next); !reply.empty())
    clock_.awaitingReply(reply);
  switch (next) {
    case State::CapaSent:
    case State::RetrSent:
      reader_.expectMultiLine();
      break;
    case State::Over:
      cancelSilence();
      secret_ = {};
      heldResponse_.reset();
      reader_.reset();
      message_ = std::string();
      break;
    default:
      break;
  }
}

void RetrieveSession::onConnected() {
  if (over()) return;
  reader_.reset();
  held_ = 0;
  enter(State::Greeting);
  if (request_.security != RetrieveRequest::Security::Tls) {
    // A TLS port is silent until the client speaks first.
    std::chrono::milliseconds wait = kGreetingSilence;
    if (limits_.idleTimeout.count() > 0) wait = std::min(wait, limits_.idleTimeout);
    silenceTimer_ = timers().start(wait, [this] {
      silenceTimer_.reset();
      onGreetingSilence();
    });
  }
}

void RetrieveSession::cancelSilence() {
  if (silenceTimer_) timers().cancel(*silenceTimer_);
  silenceTimer_.reset();
}

void RetrieveSession::onGreetingSilence() {
  if (state_ != State::Greeting || heardAny_) return;
  std::chrono::milliseconds wait = kGreetingSilence;
  if (limits_.idleTimeout.count() > 0) wait = std::min(wait, limits_.idleTimeout);
  onTimedOut("no greeting after " + platform::secondsText(wait) + ": is this a TLS port?");
}

void RetrieveSession::onSecured() {
  if (state_ != State::Securing) return;
  round_ = Round::Secured;
  sendCapa();
}

void RetrieveSession::onReceived(std::string_view bytes) {
  if (over()) return;
  if (!bytes.empty()) {
    heardAny_ = true;
    cancelSilence();
  }
  clock_.bytesArrived(bytes.size());
  reader_.append(bytes);
  held_ += bytes.size();
  while (!over()) {
    std::optional<ReplyReader::Unit> unit = reader_.next();
    if (!unit) break;
    try {
      switch (unit->kind) {
        case ReplyReader::Unit::Status:
          held_ -= std::min(held_, unit->text.size());
          onStatus(unit->text);
          break;
        case ReplyReader::Unit::MultiLineStatus:
          onMultiLineStatus(unit->text);
          break;
        case ReplyReader::Unit::Piece:
          held_ -= std::min(held_, unit->text.size());
          onPiece(std::move(unit->text), unit->last);
          break;
        case ReplyReader::Unit::Skipped:
          // The RETR reply dropped on the way to QUIT is over.
          if (state_ == State::RetrSent && dropping_) {
            dropping_ = false;
            due_.pop_front();
            --retrsOut_;
            advance();
          }
          break;
        case ReplyReader::Unit::TooLong:
          end(Kind::LimitExceeded,
              "the server sent a status line longer than " +
                  std::to_string(ReplyReader::kMaxStatusLine) + " bytes",
              {}, false);
          break;
      }
    } catch (const std::bad_alloc&) {
      end(Kind::Failed, "Out of memory", {}, false);
    } catch (const std::exception& e) {
      end(Kind::Failed, e.what(), {}, false);
    }
  }
  if (state_ == State::RetrSent && reader_.inMultiLine()) clock_.streaming();
}

void RetrieveSession::onTransportFailed(const std::string& description) {
  if (over()) return;
  const platform::TlsFailure why = transport_ ? transport_->tlsFailure() : platform::TlsFailure::None;
  if (why != platform::TlsFailure::None) {
    outcome_.kind = Kind::TlsFailed;
    outcome_.tls = why;
    outcome_.detail = description;
    outcome_.deleted = 0;
    return finish();
  }
  if (outcome_.kind == Kind::Running) {
    outcome_.kind = Kind::ConnectionLost;
    outcome_.detail = description;
  }
  outcome_.deleted = 0;
  finish();
}

void RetrieveSession::onClosedByPeer() {
  if (over()) return;
  if (outcome_.kind == Kind::Running) {
    outcome_.kind = Kind::ConnectionLost;
    outcome_.detail = std::string(CheckSession::kClosedByPeer);
  }
  outcome_.deleted = 0;
  finish();
}

void RetrieveSession::onStatus(const std::string& line) {
  view_.transcript(line);
  switch (state_) {
    case State::Greeting:
      return onGreeting(line);
    case State::StlsSent:
      return onStlsReply(line);
    case State::AuthSent:
      return onAuthReply(line);
    case State::UserSent:
      return onUserReply(line);
    case State::PassSent:
      return onPassReply(line);
    case State::StatSent:
      return onStatReply(line);
    case State::DeleSent:
      return onDeleReply(line);
    case State::QuitSent:
      return onQuitReply(line);
    default:
      // Nothing was asked: a server that speaks out of turn is not followed.
      return end(Kind::Failed, "the server sent a reply nobody asked for: " + withoutLineEnd(line),
                 {}, false);
  }
}

void RetrieveSession::onMultiLineStatus(const std::string& line) {
  view_.transcript(line);
  if (state_ == State::RetrSent) return onRetrStatus(line);
  if (isOk(line)) {
    capaText_.clear();
    return;
  }
  // The reader waits for a terminator that a refusal does not have; nothing
  // else is outstanding, so what it holds can go.
  reader_.reset();
  held_ = 0;
  caps_ = {};
  capaAnswered_ = false;
  return onCapa();
}

void RetrieveSession::onRetrStatus(const std::string& line) {
  if (!isOk(line)) {
    // The replies behind a refusal stay whole for whoever reads them next.
    reader_.endWithStatus();
    due_.pop_front();
    --retrsOut_;
    if (ending_) return advance();
    return end(Kind::Refused, withoutLineEnd(line), "RETR");
  }
  if (ending_) {
    dropping_ = true;
    return reader_.skip();
  }
  retrStatus_ = line;
  const std::optional<double> announced = announcedNumber(line);
  mostBody_ = announced ? MessageStore::mostReplyBody(*announced) : UINT64_MAX;
  if (announced &&
      *announced + static_cast<double>(line.size() + 3) > static_cast<double>(mostMessage()))
    return end(Kind::LimitExceeded,
               "message " + std::to_string(current_) + " is announced as " +
                   std::to_string(saturatedOctets(*announced)) +
                   " octets, more than the largest message retrieved (" +
                   std::to_string(mostMessage()) + " octets)",
               {}, false);
  // A believed size saves the copies of growing; a lie costs at most the cap.
  const uint64_t want =
      announced ? std::min<uint64_t>(saturatedOctets(*announced) + saturatedOctets(*announced) / 64 +
                                         line.size() + 64,
                                     std::min<uint64_t>(mostMessage(), uint64_t{64} << 20))
                : 0;
  message_.clear();
  if (want > message_.capacity()) message_.reserve(static_cast<size_t>(want));
}

void RetrieveSession::onPiece(std::string piece, bool last) {
  if (state_ == State::CapaSent) {
    // parseCapa reads no further than its cap; the rest is dropped unread.
    if (capaText_.size() < Capabilities::kMaxBytes)
      capaText_.append(piece, 0, Capabilities::kMaxBytes - capaText_.size());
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
      view_.transcript(text.substr(at, e - at));
      at = e;
    }
    capaText_ = std::string();
    return onCapa();
  }
  if (state_ != State::RetrSent) return;
  const uint64_t total = message_.size() + piece.size();
  const std::string n = std::to_string(current_);
  if (total > mostMessage())
    return end(Kind::LimitExceeded,
               "message " + n + " grew past the largest message retrieved (" +
                   std::to_string(mostMessage()) + " octets)",
               {}, false);
  if (total - retrStatus_.size() > mostBody_)
    return end(Kind::LimitExceeded,
               "message " + n + " went on past twice the size its status line announced and " +
                   std::to_string(MessageStore::kRetrSlack) + " bytes more",
               {}, false);
  // A first piece larger than the room reserved is taken as it is.
  if (message_.empty() && message_.capacity() < piece.size())
    message_ = std::move(piece);
  else
    message_.append(piece);
  if (last) messageWhole();
}

void RetrieveSession::onGreeting(const std::string& line) {
  if (!isOk(line))
    return end(Kind::Refused, withoutLineEnd(line), "greeting", false);
  sendCapa();
}

void RetrieveSession::sendCapa() {
  enter(State::CapaSent);
  send("CAPA\r\n");
}

void RetrieveSession::onCapa() {
  switch (round_) {
    case Round::BeforeTls:
      if (request_.security == RetrieveRequest::Security::StartTls) {
        if (!caps_.stls) {
          outcome_.upgrade = RetrieveOutcome::Upgrade::NotOffered;
          return end(Kind::TlsFailed, capaAnswered_ ? "the server does not offer STLS"
                                                    : "the server does not answer CAPA, so it "
                                                      "offers no STLS");
        }
        enter(State::StlsSent);
        return send("STLS\r\n");
      }
      return login();
    case Round::Secured:
      return login();
    case Round::LoggedIn:
      enter(State::StatSent);
      return send("STAT\r\n");
  }
}

void RetrieveSession::onStlsReply(const std::string& line) {
  if (!isOk(line)) {
    outcome_.upgrade = RetrieveOutcome::Upgrade::Refused;
    return end(Kind::TlsFailed, "the server refused STLS: " + withoutLineEnd(line));
  }
  // Whatever came with the +OK was sent before the handshake, where a man in
  // the middle puts what the secure dialogue should take for the server's.
  if (held_ > 0) {
    outcome_.kind = Kind::TlsFailed;
    outcome_.tls = platform::TlsFailure::DataBeforeHandshake;
    outcome_.detail = std::string(platform::kTlsDataBeforeHandshake);
    return finish();
  }
  reader_.reset();
  enter(State::Securing);
  transport_->startTls(request_.tls);
}

void RetrieveSession::login() {
  round_ = Round::LoggedIn;  // the next CAPA is the one after the login
  if (!maySendSecret()) {
    // Only reachable when an upgrade did not take: refuse to go on in clear.
    return end(Kind::TlsFailed, "the connection is not secure: no login in clear");
  }
  std::string mech = request_.mechanism;
  std::transform(mech.begin(), mech.end(), mech.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (mech == "USER" || (mech.empty() && caps_.sasl.empty() && !request_.token)) {
    usedUser_ = true;
    view_.status("Logging in as " + request_.user);
    enter(State::UserSent);
    return send("USER " + request_.user + "\r\n");
  }
  sasl::Credentials creds = request_.token ? sasl::Credentials::token(request_.user, secret_.view())
                                           : sasl::Credentials::password(request_.user, secret_.view());
  if (mech.empty()) {
    std::optional<std::string> chosen = sasl::Client::choose(caps_.sasl, creds);
    if (!chosen) {
      if (!request_.token && (caps_.user || !capaAnswered_)) {
        usedUser_ = true;
        view_.status("Logging in as " + request_.user);
        enter(State::UserSent);
        return send("USER " + request_.user + "\r\n");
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
  view_.status("Logging in as " + request_.user + " with " + mech);
  sasl::Client::Step step = sasl_.start(mech, creds);
  if (step.outcome == sasl::Client::Outcome::Failed)
    return end(Kind::LoginUnavailable, step.error);
  saslFailed_ = false;
  enter(State::AuthSent);
  const std::string head = "AUTH " + mech;
  if (!step.response) return send(head + "\r\n");
  const std::string_view resp = step.response->empty() ? "=" : step.response->view();
  if (head.size() + 1 + resp.size() + 2 > kMaxAuthLine) {
    heldResponse_ = std::move(step.response);
    return send(head + "\r\n");
  }
  std::string line = head + " ";
  line.append(resp).append("\r\n");
  sendSecret(line, head + " ");
  sasl::wipe(line);
}

void RetrieveSession::onAuthReply(const std::string& line) {
  if (line.starts_with("+ ") || line == "+\r\n") {
    if (saslFailed_) return send("*\r\n");
    if (heldResponse_) {
      sasl::Secret resp = std::move(*heldResponse_);
      heldResponse_.reset();
      std::string out(resp.empty() ? std::string_view("=") : resp.view());
      out += "\r\n";
      sendSecret(out, "");
      sasl::wipe(out);
      return;
    }
    std::string_view challenge = line;
    challenge.remove_prefix(std::min<size_t>(2, challenge.size()));
    challenge = challenge.substr(0, challenge.find("\r\n"));
    sasl::Client::Step step = sasl_.step(challenge);
    if (step.outcome == sasl::Client::Outcome::Failed) {
      saslFailed_ = true;
      saslError_ = step.error;
      if (!step.response) return send("*\r\n");
    }
    std::string out(step.response ? step.response->view() : std::string_view());
    out += "\r\n";
    sendSecret(out, "");
    sasl::wipe(out);
    return;
  }
  if (isOk(line)) {
    if (saslFailed_) return end(Kind::Failed, "the login cannot be trusted: " + saslError_);
    sasl::Client::Step step = sasl_.accepted();
    if (step.outcome != sasl::Client::Outcome::Done)
      return end(Kind::Failed, "the login cannot be trusted: " + step.error);
    return loggedIn();
  }
  if (isErrLine(line)) return refusedLogin(line, saslFailed_ ? saslError_ : std::string());
  end(Kind::Failed, "the server's answer to AUTH is none: " + withoutLineEnd(line));
}

void RetrieveSession::refusedLogin(const std::string& line, const std::string& more) {
  std::string reply = withoutLineEnd(line);
  if (refusesLoginInClear(reply))
    return end(Kind::LoginUnavailable,
               "the server allows no login in clear on this connection, it wants TLS (" + reply +
                   ")");
  end(Kind::LoginDenied, more.empty() ? reply : reply + " (" + more + ")",
      state_ == State::AuthSent ? "AUTH" : state_ == State::UserSent ? "USER" : "PASS");
}

void RetrieveSession::onUserReply(const std::string& line) {
  if (!isOk(line)) {
    if (capaAnswered_ && !caps_.user && !refusesLoginInClear(line))
      return end(Kind::LoginUnavailable,
                 "the server takes no USER on this connection, it wants TLS or SASL (" +
                     withoutLineEnd(line) + ")");
    return refusedLogin(line);
  }
  if (!maySendSecret()) return end(Kind::TlsFailed, "the connection is not secure: no PASS in clear");
  enter(State::PassSent);
  std::string pass = "PASS ";
  pass.append(secret_.view()).append("\r\n");
  sendSecret(pass, "PASS ");
  sasl::wipe(pass);
}

void RetrieveSession::onPassReply(const std::string& line) {
  if (!isOk(line)) return refusedLogin(line);
  loggedIn();
}

void RetrieveSession::loggedIn() {
  secret_ = {};
  view_.status("Logged in as " + request_.user);
  // Capabilities may change with the login (RFC 2449); PIPELINING is read
  // from the last CAPA.
  sendCapa();
}

void RetrieveSession::onStatReply(const std::string& line) {
  if (!isOk(line)) return end(Kind::Refused, withoutLineEnd(line), "STAT");
  std::optional<int32_t> count = statCount(line);
  if (!count) return end(Kind::Failed, "the server's STAT reply gives no count: " + withoutLineEnd(line));
  outcome_.count = *count;
  nextRetr_ = *count;
  if (caps_.pipelining) {
    // "+OK nn mm": the mailbox's octets, averaged, bound what goes ahead.
    window_ = kRetrWindow;
    if (const std::optional<uint64_t> octets = statOctets(line); octets && *count > 0) {
      const uint64_t average = std::max<uint64_t>(1, *octets / static_cast<uint64_t>(*count));
      window_ = static_cast<int32_t>(
          std::min<uint64_t>(kRetrWindow, 1 + kBytesAhead / average));
    }
  }
  advance();
}

void RetrieveSession::fillWindow(std::string& out) {
  while (nextRetr_ > 0 && retrsOut_ < window_) {
    out += "RETR " + std::to_string(nextRetr_) + "\r\n";
    due_.push_back({Due::Retr, nextRetr_--});
    ++retrsOut_;
  }
}

void RetrieveSession::sendLines(const std::string& lines) {
  for (size_t at = 0; at < lines.size();) {
    const size_t e = lines.find("\r\n", at) + 2;
    view_.transcript(std::string_view(lines).substr(at, e - at));
    at = e;
  }
  transport_->send(lines);
}

void RetrieveSession::advance() {
  if (due_.empty()) {
    std::string out;
    if (!ending_) fillWindow(out);
    if (out.empty()) {
      if (!quitSent_) {
        quitSent_ = true;
        due_.push_back({Due::Quit});
        out = "QUIT\r\n";
      }
    }
    if (!out.empty()) sendLines(out);
    if (due_.empty()) return;
  }
  const Due& next = due_.front();
  switch (next.kind) {
    case Due::Retr:
      current_ = next.n;
      enter(State::RetrSent);
      if (!ending_) {
        const int32_t ordinal = outcome_.count - current_ + 1;
        view_.progress(ordinal, outcome_.count);
        view_.status("Retrieving message " + std::to_string(ordinal) + " of " +
                     std::to_string(outcome_.count));
      }
      return;
    case Due::Dele:
      return enter(State::DeleSent);
    case Due::Quit:
      return enter(State::QuitSent);
  }
}

void RetrieveSession::messageWhole() {
  due_.pop_front();
  --retrsOut_;
  bool kept = true;
  if (keeper_) {
    try {
      kept = keeper_(current_, message_);
    } catch (...) {
      kept = false;
    }
  }
  if (message_.capacity() > (size_t{1} << 20))
    message_ = std::string();
  else
    message_.clear();
  if (!kept) return end(Kind::NotKept, "Message " + std::to_string(current_) + " was not kept");
  ++outcome_.retrieved;
  std::string out = "DELE " + std::to_string(current_) + "\r\n";
  due_.push_back({Due::Dele, current_});
  if (caps_.pipelining) fillWindow(out);
  sendLines(out);
  advance();
}

void RetrieveSession::onDeleReply(const std::string& line) {
  due_.pop_front();
  if (!isOk(line)) {
    if (ending_) return advance();
    return end(Kind::Refused, withoutLineEnd(line), "DELE");
  }
  ++deleAnswered_;
  advance();
}

void RetrieveSession::onQuitReply(const std::string& line) {
  // RFC 1939: the deletions take effect in the UPDATE state that QUIT's +OK
  // reports.
  if (isOk(line)) {
    outcome_.deleted = deleAnswered_;
    if (outcome_.kind == Kind::Running) outcome_.kind = Kind::Done;
  } else {
    outcome_.deleted = 0;
    if (outcome_.kind == Kind::Running) {
      outcome_.kind = Kind::Refused;
      outcome_.detail = withoutLineEnd(line);
      outcome_.command = "QUIT";
    }
  }
  finish();
}

bool RetrieveSession::maySendSecret() {
  return request_.security == RetrieveRequest::Security::None ||
         (transport_ && transport_->secure());
}

void RetrieveSession::send(std::string_view line, std::optional<std::string_view> shown) {
  view_.transcript(shown ? *shown : line);
  transport_->send(line);
}

void RetrieveSession::sendSecret(std::string_view line, std::string_view shownPrefix) {
  if (!maySendSecret()) return end(Kind::TlsFailed, "the connection is not secure: no secret in clear");
  std::string shown(shownPrefix);
  shown.append(kSecretShown).append("\r\n");
  send(line, shown);
}

void RetrieveSession::end(Kind kind, std::string detail, std::string command, bool quitAndWait) {
  if (over()) return;
  // The first reason stands: a keeper's refusal says more than how QUIT went.
  if (outcome_.kind == Kind::Running) {
    outcome_.kind = kind;
    outcome_.detail = std::move(detail);
    outcome_.command = std::move(command);
  }
  const bool open = transport_ && transport_->state() == platform::Transport::State::Connected &&
                    state_ != State::Connecting && state_ != State::Securing && !quitSent_;
  if (!open) {
    outcome_.deleted = 0;
    return finish();
  }
  // QUIT goes behind whatever is out, and nothing goes after it: no DELE
  // for the message that ended the retrieval nor for any below it.
  ending_ = quitSent_ = true;
  try {
    due_.push_back({Due::Quit});
    send("QUIT\r\n");
  } catch (const std::exception&) {
    quitAndWait = false;
  }
  if (!quitAndWait) {
    outcome_.deleted = 0;
    return finish();
  }
  // A RETR reply under way is read to its end and dropped; then the rest.
  if (state_ == State::RetrSent && reader_.inMultiLine()) {
    dropping_ = true;
    return reader_.skip();
  }
  advance();
}

void RetrieveSession::finish() {
  if (transport_) transport_->close();
  enter(State::Over);
}

void RetrieveSession::onTimedOut(std::string detail) {
  if (over()) return;
  if (state_ == State::Greeting && !heardAny_ &&
      request_.security != RetrieveRequest::Security::Tls &&
      !detail.starts_with("no greeting")) {
    std::chrono::milliseconds wait = kGreetingSilence;
    if (limits_.idleTimeout.count() > 0) wait = std::min(wait, limits_.idleTimeout);
    if (limits_.replyTimeout.count() > 0) wait = std::min(wait, limits_.replyTimeout);
    detail = "no greeting after " + platform::secondsText(wait) + ": is this a TLS port?";
  }
  if (outcome_.kind == Kind::Running) {
    outcome_.kind = Kind::TimedOut;
    outcome_.detail = std::move(detail);
  }
  outcome_.deleted = 0;
  finish();
}

uint64_t RetrieveSession::mostMessage() const {
  return limits_.maxMessageSize ? limits_.maxMessageSize : std::string().max_size();
}

}  // namespace tavro::pop3
