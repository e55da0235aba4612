// The SMTP dialogue of the sending window: a fixed script of six commands,
// played one command per accepted reply.
//
//   slot 0  kGreeting   (nothing: sent when the connection opens)
//   slot 1  kHelo       "HELO " + local host name
//   slot 2  kMailFrom   "MAIL FROM: " + sender, exactly as given
//   slot 3  kRcptTo     "RCPT TO: <" + recipient + ">"
//   slot 4  kData       "DATA"
//   slot 5  kMessage    the message with CR LF line ends, dot-stuffed, then
//                       CR LF "." CR LF (messageData); it is handed to the
//                       transport when it goes out and the slot is empty after
//   slot 6  kQuit       "QUIT " CR LF CR LF; the connection is closed at once
//                       and the reply to QUIT is never read
//
// Any of 220, 250 and 354 is accepted after any command; there is no expected
// code per step. Every other reply is refused: a message box, then a QUIT and
// the close of the connection. A reply that breaks one of the framer's caps
// (a line, the lines or the bytes of a reply) ends the session the same way,
// as LimitExceeded. The session takes one step per complete reply
// (ReplyFramer), never per arrival of data.
//
// The session does no I/O of its own and owns neither window nor connection:
// it speaks through the transport it is attached to and reports to its view.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/attached.h"
#include "session/clock.h"
#include "net/transport.h"
#include "smtp/reply_framer.h"
#include "tavro/limits.h"
#include "tavro/variant.h"

namespace tavro::smtp {

// What the session needs of the sending window.
class SendView {
 public:
  virtual void setStatus(std::string_view text) = 0;
  // Debug mode: the transcript of commands and replies.
  virtual void appendTranscript(std::string_view text) = 0;
  virtual void setDebugHeight() = 0;
  virtual void unload() = 0;
  virtual void messageBox(std::string_view text) = 0;

 protected:
  ~SendView() = default;
};

// How the session stands: running, or how it ended.
struct Outcome {
  enum class Kind {
    Idle,            // nothing sent yet
    Running,         // connecting or in the dialogue
    Sent,            // the server accepted the message and QUIT was sent
    Refused,         // the server refused a command; detail holds its reply
    Failed,          // sendMail or a send failed; detail holds the description
    Cancelled,       // "Cancel" or the window closed before the end
    ConnectionLost,  // the connection failed or was closed; detail says how
    TimedOut,        // a time limit ran out; detail says which
    LimitExceeded,   // a reply broke a size cap; detail says which
  };
  Kind kind = Kind::Idle;
  std::string detail;
};

// The slots of the script; kSlots is the size of the script's table, whose
// last slot stays empty.
enum Slot : int16_t {
  kGreeting = 0,
  kHelo = 1,
  kMailFrom = 2,
  kRcptTo = 3,
  kData = 4,
  kMessage = 5,
  kQuit = 6,
  kSlots = 8,
};

class SendSession final : public session::Attached {
 public:
  static constexpr std::string_view kFailurePrefix = "Error in mail function ";
  static constexpr std::string_view kSendFailure = "Error In Mailer Function Exiting...";
  static constexpr std::string_view kRefused = "Communication Error,Exiting Program";
  // The QUIT after a refusal: a line break before it, an empty line after.
  static constexpr std::string_view kFailureQuit = "\r\nQUIT\r\n\r\n";
  static constexpr std::string_view kClosedByPeer = "The connection was closed by the remote host";

  // Where the dialogue is. Replies count only while a command waits for one.
  enum class State {
    Idle,        // no connection asked for
    Connecting,  // asked for; slot 0 goes out when it opens
    Waiting,     // the command of slot step() is out, its reply awaited
    Closed,      // the session closed the connection (QUIT, refusal, Cancel)
    Lost,        // the transport failed or the server closed
  };

  explicit SendSession(SendView& view) : view_(view) {}

  // attach(): the transport to speak through (the window's, while it is
  // loaded), or none. The session takes the transport's events.

  // The window has loaded.
  void onLoad() {
    debugOn_ = false;
    step_ = kGreeting;
  }

  // The limits the next sendMail starts with. A time limit that runs out
  // ends the session as "Cancel" does, with the outcome TimedOut.
  void setLimits(const SessionLimits& limits) {
    limits_ = limits;
    clock_.setLimits(limits);
  }
  // The timers that the time limits run on; none: this thread's loop's.
  void setTimers(platform::Timers* timers) { clock_.setTimers(timers); }

  // Writes the script and asks the transport to connect; returns at once.
  // Failures end in the message box "Error in mail function " + description.
  void sendMail(std::string_view recipient, std::string_view fromAddress, std::string_view msgBody,
                std::string_view server, const Variant& port, const Variant& debugWindow);

  // Transport events. A failure and a close by the server show their message
  // box; the window stays as it is.
  void onConnected() override;
  void onReceived(std::string_view bytes) override;
  void onTransportFailed(const std::string& description) override;
  void onClosedByPeer() override;

  // "Cancel": close without QUIT, then the window unloads.
  void cancel();
  // The window is unloading.
  void onUnload() {
    if (outcome_.kind == Outcome::Kind::Running) outcome_ = {Outcome::Kind::Cancelled, {}};
  }

  const Outcome& outcome() const { return outcome_; }
  State state() const { return state_; }
  int16_t step() const { return step_; }
  bool debugOn() const { return debugOn_; }
  const std::string& command(int slot) const { return commands_.at(static_cast<size_t>(slot)); }
  const std::string& lastReply() const { return reply_; }

 private:
  // The one place where the state changes; Waiting names the slot sent.
  void enter(State next, int16_t slot = kGreeting);
  void sendCommand();
  void onReply(std::string reply);
  // The failure QUIT and the close after a refusal or a broken cap.
  void quitOnFailure();
  void appendTranscript(std::string_view text);
  void onConnectionLost(const std::string& description);
  void closeConnection();
  void onTimedOut(std::string detail);
  net::Transport& transport();

  SendView& view_;
  std::array<std::string, kSlots> commands_;
  State state_ = State::Idle;
  int16_t step_ = kGreeting;
  bool debugOn_ = false;
  std::string reply_;
  ReplyFramer framer_;
  SessionLimits limits_;
  Outcome outcome_;
  session::SessionClock clock_{[this](std::string detail) { onTimedOut(std::move(detail)); }};
};

}  // namespace tavro::smtp
