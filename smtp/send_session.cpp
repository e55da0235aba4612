#include "smtp/send_session.h"

#include <cstring>

#include "tavro/error.h"

namespace tavro::smtp {
namespace {

bool isAccepted(std::string_view code) { return code == "250" || code == "354" || code == "220"; }

// A line break would end the command early and start one of the caller's
// choosing on the wire.
void checkNoLineBreak(std::string_view value, const char* what) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw Error(Error::kInvalidArgument, std::string("The ") + what + " contains a line break");
}

}  // namespace

std::string stuffDots(std::string_view body) {
  size_t extra = body.starts_with('.') ? 1 : 0;
  for (size_t p = body.find("\n."); p != std::string_view::npos; p = body.find("\n.", p + 2)) ++extra;
  std::string out;
  out.reserve(body.size() + extra);
  size_t from = 0;
  if (body.starts_with('.')) out += '.';
  for (size_t p = body.find("\n."); p != std::string_view::npos; p = body.find("\n.", p + 2)) {
    out.append(body.substr(from, p + 1 - from));
    out += '.';
    from = p + 1;
  }
  out.append(body.substr(from));
  return out;
}

void SendSession::sendMail(std::string_view recipient, std::string_view fromAddress,
                           std::string_view msgBody, std::string_view server, const Variant& port,
                           const Variant& debugWindow) {
  try {
    w_.setStatus("Connecting to server");
    if (debugWindow.toBool()) {
      w_.setDebugHeight();
      debugOn_ = true;
    }
    std::string host = w_.socket().LocalHostName();
    checkNoLineBreak(host, "local host name");
    checkNoLineBreak(fromAddress, "sender address");
    checkNoLineBreak(recipient, "recipient address");
    commands_[1] = "HELO " + host + "\r\n";
    commands_[2] = std::string("MAIL FROM: ").append(fromAddress).append("\r\n");
    commands_[3] = std::string("RCPT TO: <").append(recipient).append(">\r\n");
    commands_[4] = "DATA\r\n";
    commands_[5] = stuffDots(msgBody).append("\r\n.\r\n");
    commands_[6] = "QUIT \r\n\r\n";
    closeConnection();
    w_.socket().Connect(std::string(server), port.toInt32());
    status_ = {SendStatus::Running, {}};
  } catch (const std::exception& e) {
    status_ = {SendStatus::Failed, e.what()};
    w_.messageBox(std::string(kFailurePrefix) + e.what());
  }
}

void SendSession::onConnect() {
  framer_.reset();
  step_ = 0;
  sendCommand();
}

void SendSession::sendCommand() {
  try {
    if (step_ < 0 || step_ > 7) throw Error(9, "Subscript out of range");
    const std::string& cmd = commands_[static_cast<size_t>(step_)];
    w_.socket().SendData(cmd);
    w_.setStatus(cmd);
    if (debugOn_) w_.appendTranscript(cmd + "\r\n");
    if (step_ == 6) {
      closeConnection();
      step_ = 0;
      status_ = {SendStatus::Sent, {}};
      // The reply to QUIT is never read: the window closes at once.
      if (!debugOn_) w_.unload();
    }
  } catch (const std::exception& e) {
    status_ = {SendStatus::Failed, e.what()};
    w_.messageBox(kSendFailure);
  }
}

void SendSession::onDataArrival() {
  framer_.append(w_.socket().GetData());
  // A reply may close the connection (QUIT, a refusal), which empties the
  // framer: whatever else arrived with it is dropped.
  while (auto reply = framer_.next()) onReply(std::move(*reply));
}

void SendSession::onReply(std::string reply) {
  reply_ = std::move(reply);
  std::string_view code = std::string_view(reply_).substr(0, 3);
  if (debugOn_) w_.appendTranscript(reply_ + "\r\n");
  w_.setStatus(reply_);
  if (isAccepted(code)) {
    ++step_;
    sendCommand();
    return;
  }
  status_ = {SendStatus::Refused, reply_};
  w_.messageBox(kRefused);
  try {
    w_.socket().SendData(kFailureQuit);
  } catch (const std::exception&) {
    // The connection is already gone: it is closed all the same.
  }
  closeConnection();
  step_ = 0;
}

void SendSession::cancel() {
  if (status_.state == SendStatus::Running) status_ = {SendStatus::Cancelled, {}};
  closeConnection();
  w_.unload();
}

void SendSession::closeConnection() {
  w_.socket().Close();
  framer_.reset();
}

}  // namespace tavro::smtp
