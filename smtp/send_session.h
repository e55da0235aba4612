// The SMTP dialogue of the sending window: a fixed script of six commands,
// played one command per accepted reply.
//
//   slot 0  (nothing: sent when the connection opens)
//   slot 1  "HELO " + local host name
//   slot 2  "MAIL FROM: " + sender, exactly as given
//   slot 3  "RCPT TO: <" + recipient + ">"
//   slot 4  "DATA"
//   slot 5  the message, dot-stuffed, then CR LF "." CR LF
//   slot 6  "QUIT " CR LF CR LF; the connection is closed at once and the
//           reply to QUIT is never read
//
// Any of 220, 250 and 354 is accepted after any command; there is no expected
// code per step. Every other reply is refused: a message box, then a QUIT and
// the close of the connection. The session takes one step per complete reply
// (ReplyFramer), never per arrival of data.
//
// The session does no I/O of its own: it acts through its window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "smtp/reply_framer.h"
#include "tavro/engine.h"
#include "tavro/variant.h"

namespace tavro::smtp {

// What the session needs of the sending window.
class SendWindow {
 public:
  virtual platform::Socket& socket() = 0;
  virtual void setStatus(std::string_view text) = 0;
  virtual void appendTranscript(std::string_view text) = 0;
  virtual void setDebugHeight() = 0;
  virtual void unload() = 0;
  virtual void messageBox(std::string_view text) = 0;

 protected:
  ~SendWindow() = default;
};

// The message text with a second full stop in front of every line that begins
// with one; a line begins at the start and after every LF (CR LF or bare).
std::string stuffDots(std::string_view body);

class SendSession {
 public:
  static constexpr std::string_view kFailurePrefix = "Error in mail function ";
  static constexpr std::string_view kSendFailure = "Error In Mailer Function Exiting...";
  static constexpr std::string_view kRefused = "Communication Error,Exiting Program";
  static constexpr std::string_view kFailureQuit = "\r\nQUIT\r\n\r\n";

  explicit SendSession(SendWindow& window) : w_(window) {}

  // The window has loaded.
  void onLoad() {
    debugOn_ = false;
    step_ = 0;
  }

  // Writes the script and asks the socket to connect; returns at once.
  // Failures end in the message box "Error in mail function " + description.
  void sendMail(std::string_view recipient, std::string_view fromAddress, std::string_view msgBody,
                std::string_view server, const Variant& port, const Variant& debugWindow);

  // Socket events.
  void onConnect();
  void onDataArrival();

  // "Cancel": close without QUIT, then the window unloads.
  void cancel();

  // The socket failed or the server closed the connection (the socket has
  // said so in its message box); the window stays as it is.
  void onConnectionLost(const std::string& description) {
    if (status_.state == SendStatus::Running) status_ = {SendStatus::ConnectionLost, description};
  }
  // The window is unloading.
  void onUnload() {
    if (status_.state == SendStatus::Running) status_ = {SendStatus::Cancelled, {}};
  }
  const SendStatus& status() const { return status_; }

  int16_t step() const { return step_; }
  bool debugOn() const { return debugOn_; }
  const std::string& command(int slot) const { return commands_.at(static_cast<size_t>(slot)); }
  const std::string& lastReply() const { return reply_; }

 private:
  void sendCommand();
  void onReply(std::string reply);
  void closeConnection();

  SendWindow& w_;
  std::array<std::string, 8> commands_;
  int16_t step_ = 0;
  bool debugOn_ = false;
  std::string reply_;
  ReplyFramer framer_;
  SendStatus status_;
};

}  // namespace tavro::smtp
