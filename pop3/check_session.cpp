#include "pop3/check_session.h"

#include <algorithm>
#include <limits>

#include "platform/memory.h"
#include "platform/wire_text.h"
#include "session/admission.h"
#include "pop3/reply_parsing.h"
#include "tavro/error.h"

namespace tavro::pop3 {
namespace {

constexpr std::string_view kStat = "STAT\r\n";
constexpr std::string_view kQuit = "QUIT\r\n";

// The progress bar's maximum is the announced size plus this, room for the
// status line and the terminator that come with the text; the size must
// still fit in 32 bits with it.
constexpr int32_t kProgressHeadroom = 60;

// What each state means to the clock: the reply it waits for, as a
// time-out names it (the greeting's time counts from the connect call).
session::Stage stage(CheckSession::State s) {
  using S = CheckSession::State;
  using session::Stage;
  switch (s) {
    case S::Connecting:
      return Stage::connecting();
    case S::Idle:
    case S::Over:
      return Stage::stopped();
    case S::UserSent:
      return Stage::awaiting("the reply to USER");
    case S::PassSent:
      return Stage::awaiting("the reply to PASS");
    case S::StatSent:
      return Stage::awaiting("the reply to STAT");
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
// A message whose status line announces no size starts the bar at this
// maximum, doubled each time the message outgrows it.
constexpr float kUnsizedProgressMax = 64 * 1024;

// Overwrites a command that carried a secret before letting it go, so that
// the password does not stay in the session's memory for the thread's life.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

bool CheckSession::start(std::string_view server, std::string_view username, std::string_view pass,
                         const Variant& port, const Variant& debugWindow, MessageKeeper keeper) {
  try {
    enter(State::Idle);
    stopReq_ = stopActed_ = connectionOpened_ = inBody_ = false;
    stopSignal_ = 0;
    deleAnswered_ = 0;
    store_.clear();
    keeper_ = std::move(keeper);
    if (debugWindow.toBool()) {
      debugOn_ = true;
      view_.setDebugHeight();
    }
    platform::checkNoLineBreak(username, "user name");
    platform::checkNoLineBreak(pass, "password");
    userCommand_ = std::string("USER ").append(username).append("\r\n");
    wipe(passCommand_);
    passCommand_ = std::string("PASS ").append(pass).append("\r\n");
    transport().close();
    transport().connect(std::string(server), port.toInt32());
    outcome_ = {Outcome::Kind::Running, {}, {}};
    enter(State::Connecting);
  } catch (const std::exception& e) {
    wipe(passCommand_);
    outcome_ = {Outcome::Kind::Failed, e.what(), {}};
    view_.messageBox(e.what());
    return false;
  }
  return true;
}

StringArray CheckSession::finish() {
  StringArray result = store_.takeList(connectionOpened_);
  if (!debugOn_) view_.unload();
  return result;
}

void CheckSession::enter(State next) {
  state_ = next;
  clock_.enter(stage(next));
  switch (next) {
    case State::RetrSent:
      inBody_ = false;
      reader_.expectMultiLine();
      break;
    case State::Over:
      wipe(passCommand_);
      reader_.reset();
      break;
    default:
      break;
  }
}

void CheckSession::onConnected() {
  lastCommand_.clear();
  connectionOpened_ = true;
  store_.clear();
  reader_.reset();
  enter(State::Greeting);
}

void CheckSession::onReceived(std::string_view bytes) {
  clock_.bytesArrived(bytes.size());
  reader_.append(bytes);
  // One arrival may end one reply and begin the next: the reader hands out
  // each part as the unit it belongs to.
  while (!over()) {
    // A Stop in the middle of a message: what came before stays, the rest of
    // the reply is skipped.
    if (stopReq_ && inBody_ && state_ == State::RetrSent) {
      stopDuringRetrieval();
      continue;
    }
    std::optional<ReplyReader::Unit> unit = reader_.next();
    if (!unit) break;
    switch (unit->kind) {
      case ReplyReader::Unit::Status:
        onStatusReply(unit->text);
        break;
      case ReplyReader::Unit::MultiLineStatus:
        onRetrStatus(unit->text);
        break;
      case ReplyReader::Unit::Piece:
        onRetrPiece(std::move(unit->text), unit->last);
        break;
      case ReplyReader::Unit::Skipped:
        break;  // the QUIT after the Stop is answered next
      case ReplyReader::Unit::TooLong:
        exceeded("", "the server sent a status line longer than " +
                         std::to_string(ReplyReader::kMaxStatusLine) + " bytes");
        break;
    }
  }
  // A message under way: its status line has come, the floor takes over.
  if (state_ == State::RetrSent && reader_.inMultiLine()) clock_.streaming();
}

void CheckSession::onTransportFailed(const std::string& description) {
  view_.messageBox(description);
  onConnectionLost(description);
}

void CheckSession::onClosedByPeer() {
  view_.messageBox(kClosedByPeer);
  onConnectionLost(std::string(kClosedByPeer));
}

// Nobody may be there to press Close, so the session ends as if it had been
// pressed.
void CheckSession::onConnectionLost(const std::string& description) {
  if (over()) return close();
  if (outcome_.kind != Outcome::Kind::NotKept)
    outcome_ = {Outcome::Kind::ConnectionLost, description, {}};
  enter(State::Over);
  view_.unload();
}

void CheckSession::onStatusReply(const std::string& reply) {
  int ok = okPos(reply);
  if (isErr(reply)) return fail(reply, std::to_string(ok), "");
  // Counted before a Stop can meet it: the server has deleted the message
  // all the same, once QUIT is answered.
  if (state_ == State::DeleSent && ok != 0) ++deleAnswered_;
  if (stopReq_) {
    // The reply that meets a Stop is neither shown nor acted upon.
    stopReq_ = false;
    stopActed_ = true;
    enter(State::QuitSent);
    try {
      send(kQuit);
    } catch (const std::exception& e) {
      fail(reply, std::to_string(ok), e.what());
    }
    return;
  }
  view_.showStatus(reply);
  if (ok == 0) return;  // neither OK nor ERR: shown, and the session waits on
  try {
    judge(reply);
  } catch (const LimitError& e) {
    fail(reply, std::to_string(ok), e.what(), Outcome::Kind::LimitExceeded);
  } catch (const std::bad_alloc&) {
    fail(reply, std::to_string(ok), "Out of memory");
  } catch (const std::exception& e) {
    fail(reply, std::to_string(ok), e.what());
  }
}

void CheckSession::judge(const std::string& reply) {
  switch (state_) {
    case State::Greeting:
      return onGreeting();
    case State::UserSent:
      return onUserAccepted();
    case State::PassSent:
      return onPassAccepted();
    case State::StatSent:
      return onStatReply(reply);
    case State::DeleSent:
      return onDeleAccepted();
    case State::QuitSent:
      return onQuitAnswered();
    case State::Idle:
    case State::Connecting:
    case State::RetrSent:
    case State::Over:
      return;
  }
}

// The status shows each login command as it goes out, CR LF and all, but
// for the password.
void CheckSession::onGreeting() {
  enter(State::UserSent);
  view_.showStatus(userCommand_);
  send(userCommand_);
}

void CheckSession::onUserAccepted() {
  enter(State::PassSent);
  view_.showStatus("PASS ");
  send(passCommand_);
  wipe(passCommand_);
}

void CheckSession::onPassAccepted() {
  enter(State::StatSent);
  view_.showStatus(kStat);
  send(kStat);
}

void CheckSession::onStatReply(const std::string& reply) {
  int32_t count = numberAfterIndicator(reply);
  if (count <= 0) return quit();
  MessageStore::checkAnnounced(count, reply);
  store_.begin(count, reply, platform::availableMemory());
  curMsg_ = count;
  sendRetr();
}

void CheckSession::onDeleAccepted() {
  if (curMsg_ > 0) return sendRetr();
  quit();
}

void CheckSession::onQuitAnswered() {
  if (transport_) transport_->close();
  if (outcome_.kind == Outcome::Kind::Running) {
    if (stopSignal_ != 0 && stopActed_)
      outcome_ = {Outcome::Kind::Stopped, "stopped by signal " + std::to_string(stopSignal_), {},
                  stopSignal_};
    else
      outcome_ = {Outcome::Kind::Done, {}, {}};
  }
  outcome_.deleted = deleAnswered_;
  enter(State::Over);
}

void CheckSession::sendRetr() {
  std::string n = std::to_string(curMsg_);
  view_.showStatus("RETR " + n);
  enter(State::RetrSent);
  send("RETR " + n + "\r\n");
}

void CheckSession::quit() {
  enter(State::QuitSent);
  view_.showStatus("QUIT");
  send(kQuit);
}

uint64_t CheckSession::mostMessage() const { return session::SizeAdmission(limits_).most(); }

void CheckSession::onRetrStatus(const std::string& line) {
  statusLineSize_ = line.size();
  retrStatus_ = line;
  if (isErr(line)) return fail(line, std::to_string(okPos(line)), "");
  // Stop: the rest of this reply is skipped; the message stays on the server
  // and its element stays empty.
  if (stopReq_) return stopDuringRetrieval();
  // The size is read where the first piece reads it, and only there.
  const std::optional<double> announced =
      line.substr(0, 4).find("OK") != std::string::npos ? announcedNumber(line) : std::nullopt;
  sized_ = announced.has_value();
  mostBody_ = announced ? MessageStore::mostReplyBody(*announced) : UINT64_MAX;
  if (announced)
    if (auto refused = session::SizeAdmission(limits_).announced(curMsg_, *announced, line.size()))
      exceeded(line, *refused);
}

bool CheckSession::admitPiece(const std::string& msg, size_t more) {
  const uint64_t total = msg.size() + more;
  if (auto refused = session::SizeAdmission(limits_).grown(curMsg_, total, statusLineSize_,
                                                            mostBody_, MessageStore::kRetrSlack)) {
    exceeded(retrStatus_, *refused);
    return false;
  }
  try {
    store_.admit(more);
  } catch (const LimitError& e) {
    exceeded(retrStatus_, e.what());
    return false;
  }
  return true;
}

void CheckSession::onRetrPiece(std::string piece, bool last) {
  std::string& msg = store_.text(curMsg_);
  // Judged before it is kept: a server that streams is stopped at the limit,
  // not after it.
  if (!admitPiece(msg, piece.size())) return;
  const bool first = msg.empty();
  const size_t before = msg.size();
  // A message of unknown size grows by doubling, but never past the largest
  // message: the last step then costs the cap, not twice it.
  if (!sized_ && msg.capacity() < before + piece.size())
    msg.reserve(static_cast<size_t>(std::min<uint64_t>(
        std::max<uint64_t>(uint64_t{msg.capacity()} * 2, before + piece.size()), mostMessage())));
  msg.append(piece);
  inBody_ = true;
  std::string_view chunk = std::string_view(msg).substr(before);
  try {
    view_.showStatus(chunk);
    if (first && msg.substr(0, 4).find("OK") != std::string::npos) {
      if (sized_) {
        int32_t size = numberAfterIndicator(msg, kProgressHeadroom);
        view_.setProgressMax(static_cast<float>(size) + kProgressHeadroom);
        bytesLeft_ = size;
        store_.reserveAnnounced(msg, statusLineSize_, bytesLeft_);
        chunk = std::string_view(msg).substr(before);  // the text may have moved
      } else {
        // No size: nothing is left to count down, and the bar follows the
        // bytes received.
        bytesLeft_ = 0;
        progressMax_ = kUnsizedProgressMax;
        view_.setProgressMax(progressMax_);
      }
    }
    if (debugOn_) view_.appendRaw(chunk);
    if (sized_) {
      int64_t left = static_cast<int64_t>(bytesLeft_) - static_cast<int64_t>(chunk.size());
      bytesLeft_ =
          static_cast<int32_t>(std::max<int64_t>(left, std::numeric_limits<int32_t>::min()));
    } else {
      while (static_cast<double>(msg.size()) > progressMax_) {
        progressMax_ *= 2;
        view_.setProgressMax(progressMax_);
      }
    }
    view_.advanceProgress(static_cast<int32_t>(std::min<size_t>(chunk.size(), INT32_MAX)));
    if (last) messageComplete();
  } catch (const std::exception& e) {
    // Taken afresh: completing the message may have moved its text.
    std::string shown(std::string_view(msg).substr(before));
    fail(shown, std::to_string(okPos(shown)), e.what());
  }
}

void CheckSession::messageComplete() {
  std::string& text = store_.text(curMsg_);
  // A status line that announced far more than came keeps no reservation.
  MessageStore::trim(text);
  std::string n = std::to_string(curMsg_);
  view_.showStatus("Bytes Left : " + std::to_string(bytesLeft_));
  inBody_ = false;
  if (!keep(text)) {
    // Not deleted: it stays on the server, and so do the ones not yet
    // retrieved.
    outcome_ = {Outcome::Kind::NotKept, "Message " + n + " was not kept", {}};
    view_.resetProgress();
    return quit();
  }
  if (!retainKept_) std::string().swap(text);
  enter(State::DeleSent);
  view_.showStatus("DELE " + n);
  view_.resetProgress();
  send("DELE " + n + "\r\n");
  --curMsg_;
}

bool CheckSession::keep(const std::string& text) {
  if (!keeper_) return true;
  try {
    return keeper_(curMsg_, text);
  } catch (...) {
    return false;
  }
}

void CheckSession::stop(int signal) {
  if (state_ == State::Idle || over()) return;
  if (stopSignal_ != 0) return endStop("stopped by signal " + std::to_string(stopSignal_) +
                                       ", and by signal " + std::to_string(signal) +
                                       " before the server answered");
  stopSignal_ = signal;
  // A QUIT out already ends the session as it is; a Stop would only send
  // another one.
  if (state_ != State::QuitSent) stop();
}

void CheckSession::endStop(const std::string& why) {
  if (connectionOpened_ && state_ != State::QuitSent) {
    try {
      send(kQuit);
    } catch (const std::exception&) {
      // The connection is gone already: nothing to tell the server.
    }
  }
  if (outcome_.kind == Outcome::Kind::Running)
    outcome_ = {Outcome::Kind::Stopped, why, {}, stopSignal_};
  // Closing the transport sends what this turn sent, the QUIT, first.
  if (transport_) transport_->close();
  close();
}

void CheckSession::stopDuringRetrieval() {
  reader_.skip();
  stopReq_ = false;
  stopActed_ = true;
  inBody_ = false;
  enter(State::QuitSent);
  try {
    send(kQuit);
  } catch (const std::exception&) {
    close();
  }
}

void CheckSession::exceeded(const std::string& data, const std::string& description) {
  fail(data, std::to_string(okPos(data)), description, Outcome::Kind::LimitExceeded);
}

void CheckSession::fail(const std::string& data, std::string_view okPosText,
                        std::string_view description, Outcome::Kind kind) {
  view_.showStatus(data + "\r\n");
  // The failure's status line names whether a message was being retrieved,
  // its number and where "OK" stood, in the form hosts have always parsed.
  view_.showStatus(std::string("!!ERROR-") + (state_ == State::RetrSent ? "True" : "False") + " " +
                   std::to_string(curMsg_) + " " + std::string(okPosText));
  // A message that was not kept says more than how the QUIT after it went.
  if (outcome_.kind != Outcome::Kind::NotKept) {
    if (description.empty())
      outcome_ = {Outcome::Kind::ServerError, data.substr(0, data.find("\r\n")), lastCommand_};
    else
      outcome_ = {kind, std::string(description), {}};
  }
  view_.messageBox(std::string(kFailurePrompt) + "\r\n\r\nErr Desc= " + data + "\r\n" +
                   std::string(description));
  try {
    send(kQuit);
  } catch (const std::exception&) {
    // The server may already have closed the connection after its error.
  }
  if (transport_) transport_->close();
  enter(State::Over);
}

void CheckSession::send(std::string_view command) {
  transport().send(command);
  lastCommand_ = command.substr(0, command.find_first_of(" \r"));
}

net::Transport& CheckSession::transport() {
  if (!transport_)
    throw Error(Error::kSocketWrongState,
                "Wrong protocol or connection state for the requested transaction or request");
  return *transport_;
}

// As "Close", but the outcome says which limit ran out; no message box, as
// the button shows none. A message that was not kept says more; a stop that
// waited in vain ends as stopped.
void CheckSession::onTimedOut(std::string detail) {
  if (stopSignal_ != 0 && outcome_.kind == Outcome::Kind::Running)
    return endStop("stopped by signal " + std::to_string(stopSignal_) + "; " + detail);
  if (outcome_.kind == Outcome::Kind::Running)
    outcome_ = {Outcome::Kind::TimedOut, std::move(detail), {}};
  close();
}

void CheckSession::close() {
  if (!over() && outcome_.kind != Outcome::Kind::NotKept &&
      outcome_.kind != Outcome::Kind::TimedOut && outcome_.kind != Outcome::Kind::Stopped)
    outcome_ = {Outcome::Kind::Closed, {}, {}};
  view_.unload();
  enter(State::Over);
}

}  // namespace tavro::pop3
