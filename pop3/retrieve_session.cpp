#include "pop3/retrieve_session.h"

#include <algorithm>
#include <cctype>

#include "platform/wire_text.h"
#include "pop3/message_store.h"
#include "pop3/reply_parsing.h"
#include "pop3/retrieve_replies.h"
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
    case S::ListSent:
      return "the reply to LIST";
    case S::UidlSent:
      return "the reply to UIDL";
    case S::TopSent:
      return "the reply to TOP";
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
  keeper_ = std::move(keeper);
  plan_ = {};
  return begin(std::move(request), Mode::HighestFirst);
}

bool RetrieveSession::start(RetrieveRequest request, RetrievePlan plan) {
  keeper_ = {};
  plan_ = std::move(plan);
  return begin(std::move(request), Mode::Plan);
}

bool RetrieveSession::list(RetrieveRequest request, bool headers) {
  keeper_ = {};
  plan_ = {};
  plan_.keep = true;
  headers_ = headers;
  return begin(std::move(request), Mode::Listing);
}

bool RetrieveSession::begin(RetrieveRequest request, Mode mode) {
  mode_ = mode;
  outcome_ = {};
  secret_ = sasl::Secret::adopt(request.secret);
  request_ = std::move(request);
  listing_.reset();
  choices_.clear();
  listed_.clear();
  walk_ = 0;
  stopping_ = false;
  headerBytes_ = bytesDone_ = 0;
  progress_ = {};
  reader_.reset();
  held_ = 0;
  heardAny_ = false;
  round_ = Round::BeforeTls;
  caps_ = {};
  capaAnswered_ = false;
  heldResponse_.reset();
  saslFailed_ = cancelled_ = usedUser_ = ending_ = dropping_ = false;
  saslFault_ = sasl::Client::Fault::None;
  authRounds_ = 0;
  capaBytes_ = 0;
  current_ = nextRetr_ = deleAnswered_ = 0;
  pipeline_.reset();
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
    case State::ListSent:
    case State::UidlSent:
    case State::TopSent:
    case State::RetrSent:
      reader_.expectMultiLine();
      break;
    case State::Over:
      cancelSilence();
      if (stopTimer_) timers().cancel(*stopTimer_);
      stopTimer_.reset();
      listing_.release();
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
          // The RETR, TOP, LIST or UIDL reply dropped on the way to QUIT is over.
          if (dropping_) {
            dropping_ = false;
            pipeline_.pop();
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
      return end(Kind::ProtocolError,
                 "the server sent a reply nobody asked for: " + withoutLineEnd(line), {}, false);
  }
}

void RetrieveSession::onMultiLineStatus(const std::string& line) {
  view_.transcript(line);
  if (state_ == State::RetrSent) return onRetrStatus(line);
  if (state_ == State::ListSent || state_ == State::UidlSent || state_ == State::TopSent)
    return onListingStatus(line);
  if (isOk(line)) {
    capaText_.clear();
    capaBytes_ = 0;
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
    pipeline_.pop();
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
  received_ = 0;
  if (plan_.pieces && mode_ == Mode::Plan) return;  // handed over as it comes, never held
  if (want > message_.capacity()) message_.reserve(static_cast<size_t>(want));
}

void RetrieveSession::onPiece(std::string piece, bool last) {
  if (state_ == State::CapaSent) {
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
      view_.transcript(text.substr(at, e - at));
      at = e;
    }
    capaText_ = std::string();
    return onCapa();
  }
  if (state_ == State::ListSent || state_ == State::UidlSent || state_ == State::TopSent)
    return onListingPiece(piece, last);
  if (state_ != State::RetrSent) return;
  const uint64_t total = received_ + piece.size();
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
  received_ = total;
  if (mode_ == Mode::Plan && plan_.pieces) {
    bool taken = false;
    try {
      taken = plan_.pieces(listing_.entries()[static_cast<size_t>(current_ - 1)], piece);
    } catch (...) {
    }
    if (!taken) {
      // Not kept: nothing of it is deleted, nor of what comes after it; the
      // rest of its reply is read and dropped.
      if (last) {
        pipeline_.pop();
      }
      return end(Kind::NotKept, "Message " + n + " was not kept");
    }
  } else if (message_.empty() && message_.capacity() < piece.size()) {
    // A first piece larger than the room reserved is taken as it is.
    message_ = std::move(piece);
  } else {
    message_.append(piece);
  }
  if (mode_ == Mode::Plan && plan_.progress) {
    const uint64_t size = listing_.entries()[static_cast<size_t>(current_ - 1)].size;
    const uint64_t body = received_ - std::min<uint64_t>(received_, retrStatus_.size());
    const uint64_t now = bytesDone_ + std::min(size, body);
    if (now != progress_.bytes) {
      progress_.bytes = now;
      reportProgress();
    }
  }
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
  saslFailed_ = cancelled_ = false;
  saslFault_ = sasl::Client::Fault::None;
  authRounds_ = 0;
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
  const bool challenge = line.starts_with("+ ") || line == "+\r\n";
  // After "*" the server owes a refusal (RFC 5034 4); whatever else it says
  // ends the session.
  if (cancelled_ && !isErrLine(line)) return saslFailure(line);
  if (challenge) {
    if (++authRounds_ > kMaxAuthRounds)
      return end(Kind::LimitExceeded,
                 "the server's login went on past " + std::to_string(kMaxAuthRounds) +
                     " challenges",
                 "AUTH", false);
    if (saslFailed_) return cancelAuth();
    if (heldResponse_) {
      sasl::Secret resp = std::move(*heldResponse_);
      heldResponse_.reset();
      std::string out(resp.empty() ? std::string_view("=") : resp.view());
      out += "\r\n";
      sendSecret(out, "");
      sasl::wipe(out);
      return;
    }
    std::string_view text = line;
    text.remove_prefix(std::min<size_t>(2, text.size()));
    text = text.substr(0, text.find("\r\n"));
    sasl::Client::Step step = sasl_.step(text);
    if (step.outcome == sasl::Client::Outcome::Failed) {
      saslFailed_ = true;
      saslError_ = step.error;
      saslFault_ = step.fault;
      if (!step.response) return cancelAuth();
    }
    std::string out(step.response ? step.response->view() : std::string_view());
    out += "\r\n";
    sendSecret(out, "");
    sasl::wipe(out);
    return;
  }
  if (isOk(line)) {
    if (saslFailed_) return saslFailure(line);
    sasl::Client::Step step = sasl_.accepted();
    if (step.outcome != sasl::Client::Outcome::Done) {
      saslError_ = step.error;
      saslFault_ = step.fault;
      return saslFailure(line);
    }
    return loggedIn();
  }
  if (isErrLine(line)) {
    if (saslFailed_ && (saslFault_ == sasl::Client::Fault::Unproven ||
                        saslFault_ == sasl::Client::Fault::Protocol))
      return saslFailure(line);
    return refusedLogin(line, saslFailed_ ? saslError_ : std::string());
  }
  end(Kind::ProtocolError, "the server's answer to AUTH is none: " + withoutLineEnd(line), "AUTH");
}

void RetrieveSession::cancelAuth() {
  cancelled_ = true;
  send("*\r\n");
}

void RetrieveSession::saslFailure(const std::string& line) {
  using F = sasl::Client::Fault;
  switch (saslFault_) {
    case F::Unproven:
      return end(Kind::ServerUnproven, saslError_, "AUTH");
    case F::Protocol:
      return end(Kind::ProtocolError, saslError_, "AUTH");
    case F::None:
    case F::Local:
    case F::Refused:
      break;
  }
  if (isErrLine(line)) return refusedLogin(line, saslError_);
  end(Kind::ProtocolError,
      "the server went on with a login that was " +
          std::string(cancelled_ ? "cancelled" : "given up") + ": " + withoutLineEnd(line),
      "AUTH");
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
  if (!count)
    return end(Kind::ProtocolError,
               "the server's STAT reply gives no count: " + withoutLineEnd(line), "STAT");
  outcome_.count = *count;
  if (mode_ != Mode::HighestFirst) {
    listing_.reset(*count);
    if (*count > kMaxListed)
      return end(Kind::LimitExceeded,
                 "the mailbox holds " + std::to_string(*count) + " messages, more than the " +
                     std::to_string(kMaxListed) + " a listing takes");
    if (pipelined()) pipeline_.setWindow(kRetrWindow);
    if (*count == 0) return advance();
    return sendList();
  }
  nextRetr_ = *count;
  if (caps_.pipelining) {
    // "+OK nn mm": the mailbox's octets, averaged, bound what goes ahead.
    pipeline_.setWindow(kRetrWindow);
    if (const std::optional<uint64_t> octets = statOctets(line); octets && *count > 0) {
      const uint64_t average = std::max<uint64_t>(1, *octets / static_cast<uint64_t>(*count));
      pipeline_.setWindow(static_cast<int32_t>(
          std::min<uint64_t>(kRetrWindow, 1 + kBytesAhead / average)));
    }
  }
  advance();
}

void RetrieveSession::fillWindow() {
  using C = CommandPipeline::Command;
  if (mode_ != Mode::HighestFirst) {
    while (walk_ < choices_.size()) {
      const Choice choice = choices_[walk_];
      const int32_t n = static_cast<int32_t>(walk_ + 1);
      if (choice == Choice::Skip || (mode_ == Mode::Listing && !headers_)) {
        ++walk_;
        continue;
      }
      // Without PIPELINING one command is out at a time.
      if (!pipelined() && !pipeline_.idle()) break;
      if (choice == Choice::Delete) {
        pipeline_.add(C::Dele, n);
        ++walk_;
        continue;
      }
      if (!pipeline_.roomForFetch()) break;
      pipeline_.add(mode_ == Mode::Listing ? C::Top : C::Retr, n);
      ++walk_;
    }
    return;
  }
  while (nextRetr_ > 0 && pipeline_.roomForFetch()) pipeline_.add(C::Retr, nextRetr_--);
}

void RetrieveSession::flush() {
  const std::string lines = pipeline_.takeWrite();
  if (lines.empty()) return;
  for (size_t at = 0; at < lines.size();) {
    const size_t e = lines.find("\r\n", at) + 2;
    view_.transcript(std::string_view(lines).substr(at, e - at));
    at = e;
  }
  transport_->send(lines);
}

void RetrieveSession::advance() {
  if (pipeline_.idle()) {
    if (!ending_) fillWindow();
    if (pipeline_.idle()) pipeline_.add(CommandPipeline::Command::Quit);
    flush();
    if (pipeline_.idle()) return;
  }
  const CommandPipeline::Due& next = pipeline_.next();
  switch (next.command) {
    case CommandPipeline::Command::List:
      return enter(State::ListSent);
    case CommandPipeline::Command::Uidl:
      return enter(State::UidlSent);
    case CommandPipeline::Command::Top:
      current_ = next.n;
      return enter(State::TopSent);
    case CommandPipeline::Command::Retr:
      current_ = next.n;
      enter(State::RetrSent);
      if (!ending_ && mode_ == Mode::Plan) {
        const int32_t ordinal = progress_.done + 1;
        view_.progress(ordinal, progress_.count);
        view_.status("Retrieving message " + std::to_string(ordinal) + " of " +
                     std::to_string(progress_.count));
      } else if (!ending_) {
        const int32_t ordinal = outcome_.count - current_ + 1;
        view_.progress(ordinal, outcome_.count);
        view_.status("Retrieving message " + std::to_string(ordinal) + " of " +
                     std::to_string(outcome_.count));
      }
      return;
    case CommandPipeline::Command::Dele:
      return enter(State::DeleSent);
    case CommandPipeline::Command::Quit:
      return enter(State::QuitSent);
  }
}

void RetrieveSession::messageWhole() {
  pipeline_.pop();
  bool kept = true;
  if (mode_ == Mode::Plan) {
    if (plan_.keeper) {
      try {
        kept = plan_.keeper(listing_.entries()[static_cast<size_t>(current_ - 1)], message_);
      } catch (...) {
        kept = false;
      }
    }
  } else if (keeper_) {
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
  if (ending_) return advance();  // stopped while the keeper ran: kept, not deleted
  if (mode_ == Mode::Plan) {
    ++progress_.done;
    bytesDone_ += listing_.entries()[static_cast<size_t>(current_ - 1)].size;
    progress_.bytes = bytesDone_;
    reportProgress();
    if (over()) return;
  }
  if (!plan_.keep) pipeline_.add(CommandPipeline::Command::Dele, current_);
  if (caps_.pipelining) fillWindow();
  flush();
  advance();
}

void RetrieveSession::reportProgress() {
  if (!plan_.progress) return;
  try {
    plan_.progress(progress_);
  } catch (...) {
    // A host's display failing is no reason to lose the session's state.
  }
}

void RetrieveSession::sendList() {
  pipeline_.add(CommandPipeline::Command::List);
  if (pipelined() && wantUidl()) pipeline_.add(CommandPipeline::Command::Uidl);
  flush();
  advance();
}

void RetrieveSession::onListingStatus(const std::string& line) {
  const State was = state_;
  if (!isOk(line)) {
    reader_.endWithStatus();
    pipeline_.pop();
    if (was == State::TopSent) {
      if (!ending_) listed_[static_cast<size_t>(current_ - 1)].header.clear();
      return advance();
    }
    if (ending_) return advance();
    if (was == State::ListSent) return end(Kind::Refused, withoutLineEnd(line), "LIST");
    // No UIDL: no ids, and nothing else changes.
    return listingDone();
  }
  if (ending_) {
    dropping_ = true;
    return reader_.skip();
  }
  using Reply = ListingReader::Reply;
  listing_.begin(was == State::ListSent ? Reply::List : was == State::UidlSent ? Reply::Uidl : Reply::Top,
                 line.size(), current_);
}

void RetrieveSession::onListingPiece(std::string_view piece, bool last) {
  const bool top = state_ == State::TopSent;
  ListingReader::Result r = listing_.take(piece, last);
  switch (r.kind) {
    case ListingReader::Result::More:
      return;
    case ListingReader::Result::Mismatch:
      return end(Kind::ProtocolError, std::move(r.detail), {}, false);
    case ListingReader::Result::TooLong:
      return end(Kind::LimitExceeded, std::move(r.detail), top ? "TOP" : "", false);
    case ListingReader::Result::Whole:
      break;
  }
  if (top) return onTopWhole();
  pipeline_.pop();
  if (state_ != State::ListSent) return listingDone();
  if (!wantUidl()) return listingDone();
  if (!pipelined()) {
    pipeline_.add(CommandPipeline::Command::Uidl);
    flush();
  }
  advance();
}

void RetrieveSession::listingDone() {
  const std::vector<MessageInfo>& entries = listing_.entries();
  choices_.assign(entries.size(), Choice::Retrieve);
  if (mode_ == Mode::Listing) {
    listed_.reserve(entries.size());
    for (const MessageInfo& info : entries) listed_.push_back({info, {}});
    if (capaAnswered_ && !caps_.top) headers_ = false;
    return advance();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const MessageInfo& e = entries[i];
    Choice& choice = choices_[i];
    if (plan_.choose) {
      try {
        choice = plan_.choose(e);
      } catch (const std::exception& x) {
        return end(Kind::Failed, "the choice for message " + std::to_string(i + 1) +
                                     " failed: " + x.what());
      } catch (...) {
        return end(Kind::Failed, "the choice for message " + std::to_string(i + 1) + " failed");
      }
    }
    if (choice == Choice::Skip) {
      ++outcome_.skipped;
    } else if (choice == Choice::Retrieve) {
      ++progress_.count;
      progress_.totalBytes = progress_.totalBytes > UINT64_MAX - e.size ? UINT64_MAX
                                                                         : progress_.totalBytes + e.size;
    }
  }
  reportProgress();
  if (over()) return;
  advance();
}

void RetrieveSession::onTopWhole() {
  pipeline_.pop();
  std::string out = listing_.takeHeader();
  if (headerBytes_ + out.size() > mostMessage())
    return end(Kind::LimitExceeded,
               "the headers of the listing grew past the largest message retrieved (" +
                   std::to_string(mostMessage()) + " octets)",
               {}, false);
  headerBytes_ += out.size();
  listed_[static_cast<size_t>(current_ - 1)].header = std::move(out);
  if (pipelined()) fillWindow();
  flush();
  advance();
}

void RetrieveSession::stop(int signal) {
  if (over() || state_ == State::Idle) return;
  if (stopping_) {
    // Asked twice: no more waiting, and no deletion can be counted.
    outcome_.deleted = 0;
    return finish();
  }
  stopping_ = true;
  const std::string detail = "stopped by signal " + std::to_string(signal);
  const auto stopped = [this, detail, signal] {
    if (outcome_.kind != Kind::Running) return;
    outcome_.kind = Kind::Stopped;
    outcome_.detail = detail;
    outcome_.signal = signal;
  };
  if (limits_.replyTimeout.count() > 0)
    stopTimer_ = timers().start(limits_.replyTimeout, [this, stopped] {
      stopTimer_.reset();
      stopped();
      outcome_.deleted = 0;
      finish();
    });
  // QUIT out already: its reply is what is awaited, and when the work was
  // all done before, it was done.
  if (pipeline_.quitSent()) return;
  stopped();
  // Before the messages nothing is deleted, so nothing is worth waiting for.
  const bool walking = state_ == State::ListSent || state_ == State::UidlSent ||
                       state_ == State::TopSent || state_ == State::RetrSent ||
                       state_ == State::DeleSent;
  end(Kind::Stopped, detail, {}, walking);
}

void RetrieveSession::onDeleReply(const std::string& line) {
  pipeline_.pop();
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
                    state_ != State::Connecting && state_ != State::Securing && !pipeline_.quitSent();
  if (!open) {
    outcome_.deleted = 0;
    return finish();
  }
  // QUIT goes behind whatever is out, and nothing goes after it: no DELE
  // for the message that ended the retrieval nor for any below it.
  ending_ = true;
  try {
    pipeline_.add(CommandPipeline::Command::Quit);
    flush();
  } catch (const std::exception&) {
    quitAndWait = false;
  }
  if (!quitAndWait) {
    outcome_.deleted = 0;
    return finish();
  }
  // A reply under way is read to its end and dropped; then the rest.
  if ((state_ == State::RetrSent || state_ == State::ListSent || state_ == State::UidlSent ||
       state_ == State::TopSent) &&
      reader_.inMultiLine()) {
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
