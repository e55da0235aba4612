#include "pop3/retrieve_session.h"

#include <algorithm>

#include "platform/wire_text.h"
#include "session/admission.h"
#include "session/upgrade.h"
#include "pop3/message_store.h"
#include "pop3/reply_parsing.h"
#include "pop3/retrieve_replies.h"
#include "tavro/error.h"

namespace tavro::pop3 {
namespace {

using Kind = RetrieveOutcome::Kind;

constexpr std::string_view kSecretShown = "<secret>";

// What each state means to the clock: the reply it waits for, as a
// time-out names it.
session::Stage stage(RetrieveSession::State s) {
  using S = RetrieveSession::State;
  using session::Stage;
  switch (s) {
    case S::Connecting:
      return Stage::connecting();
    case S::Idle:
    case S::Over:
      return Stage::stopped();
    case S::CapaSent:
      return Stage::awaiting("the reply to CAPA");
    case S::StlsSent:
      return Stage::awaiting("the reply to STLS");
    case S::Securing:
      return Stage::awaiting("the TLS handshake");
    case S::AuthSent:
      return Stage::awaiting("the reply to AUTH");
    case S::UserSent:
      return Stage::awaiting("the reply to USER");
    case S::PassSent:
      return Stage::awaiting("the reply to PASS");
    case S::StatSent:
      return Stage::awaiting("the reply to STAT");
    case S::ListSent:
      return Stage::awaiting("the reply to LIST");
    case S::UidlSent:
      return Stage::awaiting("the reply to UIDL");
    case S::TopSent:
      return Stage::awaiting("the reply to TOP");
    case S::RetrSent:
      return Stage::awaiting("the reply to RETR");
    case S::DeleSent:
      return Stage::awaiting("the reply to DELE");
    case S::QuitSent:
      return Stage::awaiting("the reply to QUIT");
    default:
      return {};
  }
}

bool isOk(std::string_view line) { return line.starts_with("+OK"); }

std::string withoutLineEnd(std::string_view line) {
  // Cuts at the first CR or LF, whichever comes first, so that a reply quoted in an outcome stays
  // on one line. Without either, the whole text is returned.
  const size_t end = line.find_first_of("\r\n");
  return std::string(line.substr(0, end));
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// What the login asks of the session.
struct RetrieveSession::LoginPort final : LoginHost {
  explicit LoginPort(RetrieveSession& session) : s(session) {}

  void awaitReply(Await what) override {
    switch (what) {
      case Await::Capa:
        return s.enter(State::CapaSent);
      case Await::Stls:
        return s.enter(State::StlsSent);
      case Await::Auth:
        return s.enter(State::AuthSent);
      case Await::User:
        return s.enter(State::UserSent);
      case Await::Pass:
        return s.enter(State::PassSent);
    }
  }
  void sendLine(std::string_view line) override { s.send(line); }
  void sendSecretLine(std::string_view line, std::string_view shownPrefix) override {
    s.sendSecret(line, shownPrefix);
  }
  bool secretMayGo() override { return s.maySendSecret(); }
  void showLine(std::string_view line) override { s.view_.transcript(line); }
  void showStatus(std::string_view text) override { s.view_.status(text); }
  void forgetHeld() override {
    s.reader_.reset();
    s.held_ = 0;
  }
  void secure() override {
    // Whatever came with the +OK was sent before the handshake, where a man
    // in the middle puts what the secure dialogue should take for the
    // server's.
    if (auto refusal = session::refuseUpgrade(s.held_)) {
      s.outcome_.kind = Kind::TlsFailed;
      s.outcome_.tls = refusal->failure;
      s.outcome_.detail = std::string(refusal->detail);
      return s.finish();
    }
    s.reader_.reset();
    s.enter(State::Securing);
    s.transport_->startTls(s.request_.tls);
  }
  void upgradeFailed(TlsProblem why, std::string detail) override {
    s.outcome_.tls = why;
    s.end(Kind::TlsFailed, std::move(detail));
  }
  void fail(Kind kind, std::string detail, std::string command, bool quitAndWait) override {
    s.end(kind, std::move(detail), std::move(command), quitAndWait);
  }
  void loggedIn() override {
    s.enter(State::StatSent);
    s.send("STAT\r\n");
  }

  RetrieveSession& s;
};

RetrieveSession::RetrieveSession(RetrieveView& view)
    : view_(view), loginPort_(std::make_unique<LoginPort>(*this)), login_(*loginPort_) {}

RetrieveSession::~RetrieveSession() = default;

void RetrieveSession::setTimers(platform::Timers* timers) {
  greeting_.setTimers(timers);
  timers_ = timers;
  clock_.setTimers(timers);
}

platform::Timers& RetrieveSession::timers() const {
  return timers_ ? *timers_ : platform::loopTimers();
}

bool RetrieveSession::start(RetrieveRequest request, MessageKeeper keeper) {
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
  // Without headers, fillWindow() passes over each entry, so QUIT follows the listing directly.
  // With them, listingDone() may still turn this off when the server offers no TOP.
  headers_ = headers;
  return begin(std::move(request), Mode::Listing);
}

bool RetrieveSession::begin(RetrieveRequest request, Mode mode) {
  mode_ = mode;
  outcome_ = {};
  sasl::Secret secret = sasl::Secret::adopt(request.secret);
  request_ = std::move(request);
  if (request_.security == Security::Default) request_.security = Security::StartTls;
  login_.begin(request_, std::move(secret));
  listing_.reset();
  choices_.clear();
  listed_.clear();
  walk_ = 0;
  stopping_ = false;
  headerBytes_ = bytesDone_ = 0;
  progress_ = {};
  reader_.reset();
  held_ = 0;
  ending_ = dropping_ = false;
  current_ = nextRetr_ = deleAnswered_ = 0;
  pipeline_.reset();
  message_.clear();
  try {
    if (!transport_) throw Error(Error::kSocketWrongState, "no transport to connect through");
    if (request_.user.empty()) throw Error(Error::kInvalidArgument, "a user name is needed");
    platform::checkNoLineBreak(request_.user, "user name");
    platform::checkNoLineBreak(login_.secret(), "password");
    platform::checkNoLineBreak(request_.mechanism, "mechanism");
    if (hasNul(request_.user) || hasNul(login_.secret()))
      throw Error(Error::kInvalidArgument, "The user name or password contains a NUL");
    transport_->close();
    outcome_.kind = Kind::Running;
    view_.status("Connecting to " + request_.host + ":" + std::to_string(request_.port));
    if (request_.security == Security::Tls)
      transport_->connectTls(request_.host, request_.port, request_.tls);
    else
      transport_->connect(request_.host, request_.port);
    enter(State::Connecting);
  } catch (const std::exception& e) {
    login_.release();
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
  clock_.enter(stage(next));
  switch (next) {
    case State::CapaSent:
    case State::ListSent:
    case State::UidlSent:
    case State::TopSent:
      reader_.expectMultiLine();
      break;
    case State::RetrSent:
      // A sink takes the message's text; a keeper, and a sink that asks
      // for it, the element.
      reader_.expectMultiLine(mode_ == Mode::Plan && plan_.sink && !plan_.element
                                  ? ReplyReader::Form::Text
                                  : ReplyReader::Form::Element);
      break;
    case State::Over:
      greeting_.stop();
      if (stopTimer_) timers().cancel(*stopTimer_);
      stopTimer_.reset();
      listing_.release();
      login_.release();
      reader_.reset();
      message_ = std::string();
      sink_.reset();  // a message under way is not whole: abandoned
      break;
    default:
      break;
  }
}

void RetrieveSession::onConnected() {
  if (over()) return;
  reader_.reset();
  held_ = 0;
  heardAny_ = false;
  enter(State::Greeting);
  if (request_.security != Security::Tls) {
    greeting_.start(limits_, [this](std::string detail) {
      if (state_ == State::Greeting) onTimedOut(std::move(detail));
    });
  }
}

void RetrieveSession::onSecured() {
  if (state_ != State::Securing) return;
  login_.onSecured();
}

void RetrieveSession::onReceived(std::string_view bytes) {
  if (over()) return;
  if (!bytes.empty()) {
    greeting_.heard();
    heardAny_ = true;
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
          held_ -= std::min(held_, unit->raw);
          onStatus(unit->text);
          break;
        case ReplyReader::Unit::MultiLineStatus:
          onMultiLineStatus(unit->text);
          break;
        case ReplyReader::Unit::Piece:
          held_ -= std::min(held_, unit->raw);
          onPiece(std::move(unit->text), unit->raw, unit->last);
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
  const TlsProblem why = transport_ ? transport_->tlsFailure() : TlsProblem::None;
  if (why != TlsProblem::None) {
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
      return login_.onGreeting(line);
    case State::StlsSent:
      return login_.onStlsReply(line);
    case State::AuthSent:
      return login_.onAuthReply(line);
    case State::UserSent:
      return login_.onUserReply(line);
    case State::PassSent:
      return login_.onPassReply(line);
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
  login_.onCapaStatus(line);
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
  if (announced)
    if (auto refused = session::SizeAdmission(limits_).announced(current_, *announced, line.size()))
      return end(Kind::LimitExceeded, std::move(*refused), {}, false);
  // A believed size saves the copies of growing; a lie costs at most the cap.
  const uint64_t want =
      announced ? std::min<uint64_t>(saturatedOctets(*announced) + saturatedOctets(*announced) / 64 +
                                         line.size() + 64,
                                     std::min<uint64_t>(mostMessage(), uint64_t{64} << 20))
                : 0;
  message_.clear();
  received_ = 0;
  if (plan_.sink && mode_ == Mode::Plan) {
    // Handed over as it comes, never held.
    const std::string n = std::to_string(current_);
    try {
      sink_ = plan_.sink(listing_.entries()[static_cast<size_t>(current_ - 1)]);
    } catch (...) {
      sink_.reset();
    }
    if (!sink_) return end(Kind::NotKept, "Message " + n + " was not kept");
    return;
  }
  if (want > message_.capacity()) message_.reserve(static_cast<size_t>(want));
}

void RetrieveSession::onPiece(std::string piece, size_t raw, bool last) {
  if (state_ == State::CapaSent) return login_.onCapaPiece(piece, last);
  if (state_ == State::ListSent || state_ == State::UidlSent || state_ == State::TopSent)
    return onListingPiece(piece, last);
  if (state_ != State::RetrSent) return;
  const uint64_t total = received_ + raw;
  if (auto refused = session::SizeAdmission(limits_).grown(current_, total, retrStatus_.size(),
                                                            mostBody_, MessageStore::kRetrSlack))
    return end(Kind::LimitExceeded, std::move(*refused), {}, false);
  received_ = total;
  if (sink_) {
    bool taken = true;
    try {
      if (!piece.empty()) sink_->take(piece);
    } catch (...) {
      taken = false;
    }
    if (!taken) {
      // Not kept: nothing of it is deleted, nor of what comes after it; the
      // rest of its reply is read and dropped.
      sink_.reset();
      if (last) pipeline_.pop();
      return end(Kind::NotKept, "Message " + std::to_string(current_) + " was not kept");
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
  if (login_.caps().pipelining) {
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
      const RetrieveChoice choice = choices_[walk_];
      const int32_t n = static_cast<int32_t>(walk_ + 1);
      if (choice == RetrieveChoice::Skip || (mode_ == Mode::Listing && !headers_)) {
        ++walk_;
        continue;
      }
      // Without PIPELINING one command is out at a time.
      if (!pipelined() && !pipeline_.idle()) break;
      if (choice == RetrieveChoice::Delete) {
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
  if (std::unique_ptr<MessageSink> sink = std::move(sink_)) {
    try {
      kept = sink->commit();
    } catch (...) {
      kept = false;
    }
  } else if (mode_ == Mode::Plan) {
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
  if (login_.caps().pipelining) fillWindow();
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
  choices_.assign(entries.size(), RetrieveChoice::Retrieve);
  if (mode_ == Mode::Listing) {
    listed_.reserve(entries.size());
    for (const MessageInfo& info : entries) listed_.push_back({info, {}});
    if (login_.capaAnswered() && !login_.caps().top) headers_ = false;
    return advance();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const MessageInfo& e = entries[i];
    RetrieveChoice& choice = choices_[i];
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
    if (choice == RetrieveChoice::Skip) {
      ++outcome_.skipped;
    } else if (choice == RetrieveChoice::Retrieve) {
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
    // Also set when the session ended early for another reason: messages handled before that are
    // deleted once the server confirms QUIT, while the first reason stays in kind.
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
  return request_.security == Security::None ||
         (transport_ && transport_->secure());
}

void RetrieveSession::send(std::string_view line, std::optional<std::string_view> shown) {
  view_.transcript(shown ? *shown : line);
  transport_->send(line);
}

void RetrieveSession::sendSecret(std::string_view line, std::string_view shownPrefix) {
  if (!maySendSecret()) return end(Kind::TlsFailed, "the connection is not secure: no secret in clear");
  // The transcript gets the prefix and the placeholder, as in "PASS <secret>", while the real line
  // goes only to the transport.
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
  sink_.reset();  // the message under way, if any, is not kept
  const bool open = transport_ && transport_->state() == net::Transport::State::Connected &&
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
  // Closed before Over is entered, and the reason has to be in outcome_ by then. Events that still
  // come in find over() true and return.
  if (transport_) transport_->close();
  enter(State::Over);
}

void RetrieveSession::onTimedOut(std::string detail) {
  if (over()) return;
  using W = RetrieveOutcome::Waited;
  const W waited = state_ == State::Greeting && !heardAny_                  ? W::Greeting
                   : state_ == State::RetrSent && reader_.inMultiLine() ? W::Message
                                                                        : W::Reply;
  if (state_ == State::Greeting) detail = greeting_.expired(std::move(detail));
  if (outcome_.kind == Kind::Running) {
    outcome_.kind = Kind::TimedOut;
    outcome_.detail = std::move(detail);
    outcome_.waited = waited;
  }
  outcome_.deleted = 0;
  finish();
}

uint64_t RetrieveSession::mostMessage() const { return session::SizeAdmission(limits_).most(); }

}  // namespace tavro::pop3
