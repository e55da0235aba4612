#include "smtp/send_session.h"

#include <algorithm>
#include <cstring>

#include "platform/wire_text.h"
#include "smtp/message_data.h"
#include "tavro/error.h"

namespace tavro::smtp {
namespace {

bool isAccepted(std::string_view code) { return code == "250" || code == "354" || code == "220"; }

// What the reply awaited after each slot is called when it comes too late.
constexpr std::string_view kAwaited[kSlots] = {"the greeting",           "the reply to HELO",
                                               "the reply to MAIL FROM", "the reply to RCPT TO",
                                               "the reply to DATA",      "the reply to the message",
                                               "the reply to QUIT",      "the reply"};

// What entering a state at a slot means to the clock. The greeting's time
// counts from the connect call: the connection itself must fit in it too.
session::Stage stage(SendSession::State next, int16_t slot) {
  using S = SendSession::State;
  using session::Stage;
  if (next == S::Connecting) return Stage::connecting();
  if (next != S::Waiting) return Stage::stopped();
  if (slot > kGreeting && slot < kSlots) return Stage::awaiting(kAwaited[slot]);
  return {};
}

}  // namespace

void SendSession::sendMail(std::string_view recipient, std::string_view fromAddress,
                           std::string_view msgBody, std::string_view server, const Variant& port,
                           const Variant& debugWindow) {
  try {
    view_.setStatus("Connecting to server");
    if (debugWindow.toBool()) {
      view_.setDebugHeight();
      debugOn_ = true;
    }
    std::string host = transport().localHostName();
    platform::checkNoLineBreak(host, "local host name");
    platform::checkNoLineBreak(fromAddress, "sender address");
    platform::checkNoLineBreak(recipient, "recipient address");
    commands_[kHelo] = "HELO " + host + "\r\n";
    commands_[kMailFrom] = std::string("MAIL FROM: ").append(fromAddress).append("\r\n");
    commands_[kRcptTo] = std::string("RCPT TO: <").append(recipient).append(">\r\n");
    commands_[kData] = "DATA\r\n";
    commands_[kMessage] = messageData(msgBody);
    // The space after QUIT and the empty line after it are what servers
    // have always been sent; they accept it.
    commands_[kQuit] = "QUIT \r\n\r\n";
    closeConnection();
    transport().connect(std::string(server), port.toInt32());
    enter(State::Connecting);
    outcome_ = {Outcome::Kind::Running, {}};
  } catch (const std::exception& e) {
    outcome_ = {Outcome::Kind::Failed, e.what()};
    view_.messageBox(std::string(kFailurePrefix) + e.what());
  }
}

void SendSession::enter(State next, int16_t slot) {
  state_ = next;
  step_ = slot;
  clock_.enter(stage(next, slot));
}

void SendSession::onConnected() {
  framer_.reset();
  enter(State::Waiting, kGreeting);
  sendCommand();
}

void SendSession::sendCommand() {
  try {
    if (step_ < 0 || step_ >= kSlots)
      throw Error(Error::kSubscriptOutOfRange, "Subscript out of range");
    std::string& cmd = commands_[static_cast<size_t>(step_)];
    if (step_ == kMessage) {
      // The message is the one large command: it is shown first and then
      // handed over whole, so that the transport does not copy it again.
      view_.setStatus(cmd);
      if (debugOn_) appendTranscript(cmd);
      transport().send(std::move(cmd));
      cmd = std::string();  // its memory too, whether the transport took it or not
    } else {
      transport().send(cmd);
      view_.setStatus(cmd);
      if (debugOn_) appendTranscript(cmd);
    }
    if (step_ == kQuit) {
      closeConnection();
      enter(State::Closed);
      outcome_ = {Outcome::Kind::Sent, {}};
      // The reply to QUIT is never read: the window closes at once.
      if (!debugOn_) view_.unload();
    }
  } catch (const std::exception& e) {
    outcome_ = {Outcome::Kind::Failed, e.what()};
    view_.messageBox(kSendFailure);
  }
}

void SendSession::appendTranscript(std::string_view text) {
  // Every line of the transcript gets a line break of its own. One append, so
  // that the text box tells one change; the text is copied once into it.
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  view_.appendTranscript(line);
}

void SendSession::onReceived(std::string_view bytes) {
  clock_.bytesArrived(bytes.size());
  if (state_ != State::Waiting) return;
  framer_.append(bytes);
  // A reply may close the connection (QUIT, a refusal), which empties the
  // framer: whatever else arrived with it is dropped.
  while (auto reply = framer_.next()) onReply(std::move(*reply));
  if (state_ == State::Waiting && framer_.breach() != ReplyFramer::Breach::None) {
    outcome_ = {Outcome::Kind::LimitExceeded, std::string(ReplyFramer::describe(framer_.breach()))};
    view_.messageBox(kRefused);
    quitOnFailure();
  }
}

void SendSession::onReply(std::string reply) {
  reply_ = std::move(reply);
  std::string_view code = std::string_view(reply_).substr(0, 3);
  if (debugOn_) appendTranscript(reply_);
  view_.setStatus(reply_);
  if (isAccepted(code)) {
    enter(State::Waiting, static_cast<int16_t>(step_ + 1));
    sendCommand();
    return;
  }
  outcome_ = {Outcome::Kind::Refused, reply_};
  view_.messageBox(kRefused);
  quitOnFailure();
}

void SendSession::quitOnFailure() {
  try {
    transport().send(kFailureQuit);
  } catch (const std::exception&) {
    // The connection is already gone: it is closed all the same.
  }
  closeConnection();
  enter(State::Closed);
}

void SendSession::onTransportFailed(const std::string& description) {
  view_.messageBox(description);
  onConnectionLost(description);
}

void SendSession::onClosedByPeer() {
  view_.messageBox(kClosedByPeer);
  onConnectionLost(std::string(kClosedByPeer));
}

void SendSession::onConnectionLost(const std::string& description) {
  if (outcome_.kind == Outcome::Kind::Running)
    outcome_ = {Outcome::Kind::ConnectionLost, description};
  enter(State::Lost, step_);  // the step stays where the dialogue stopped
}

void SendSession::cancel() {
  if (outcome_.kind == Outcome::Kind::Running) outcome_ = {Outcome::Kind::Cancelled, {}};
  closeConnection();
  enter(State::Closed, step_);
  view_.unload();
}

// As "Cancel", but the outcome says which limit ran out; no message box, as
// the button shows none.
void SendSession::onTimedOut(std::string detail) {
  if (outcome_.kind == Outcome::Kind::Running)
    outcome_ = {Outcome::Kind::TimedOut, std::move(detail)};
  cancel();
}

void SendSession::closeConnection() {
  if (transport_) transport_->close();
  framer_.reset();
}

net::Transport& SendSession::transport() {
  if (!transport_)
    throw Error(Error::kSocketWrongState,
                "Wrong protocol or connection state for the requested transaction or request");
  return *transport_;
}

}  // namespace tavro::smtp
