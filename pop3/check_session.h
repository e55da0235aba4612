// The POP3 dialogue of the check-mail window: log in, count the messages,
// retrieve every message from the highest number down to 1, delete each one
// on the server once it has been received whole, QUIT, and hand back the list.
//
//   Connecting  asked for                         -> Greeting when it opens
//   Greeting    waiting for the greeting          -> USER
//   UserSent    USER sent                         -> PASS
//   PassSent    PASS sent                         -> STAT
//   StatSent    STAT sent     count > 0 -> RETR count, else QUIT
//   RetrSent    RETR n sent   the message whole -> DELE n (QUIT if not kept)
//   DeleSent    DELE n sent   n > 1 -> RETR n-1, else QUIT
//   QuitSent    QUIT sent     the reply closes the connection
//   Over        the session has ended, however it did
//
// A host that must keep each message before the server deletes it gives the
// session a keeper: it is called when message n has been received whole,
// before its DELE; when it cannot keep it, the message is not deleted and
// the session QUITs, leaving that message and all below it on the server.
//
// Exactly one command is outstanding at any time. Replies come whole from the
// ReplyReader: a status reply at its first CR LF, a reply to RETR only when
// it ends with CR LF "." CR LF, however the data was cut into arrivals, and
// only then is DELE sent: no message is deleted before it has been received
// whole. The "OK" and "ERR" tests apply to complete status lines, never to
// message text.
//
// A status line may announce the message's size ("+OK 1052 octets") or not
// ("+OK message follows"); either way the message is retrieved. What a server
// can make the session hold is bounded (tavro/limits.h, MessageStore): a
// status line past the reader's cap, a STAT count whose list would not fit,
// a RETR announced or grown past SessionLimits::maxMessageSize, a reply that
// outgrows its announced size by more than servers' counting explains, and
// messages that together outgrow STAT's octets or the memory available all
// end the session as LimitExceeded, as a failure does (its box, then QUIT);
// the message under way is not deleted.
//
// The session does no I/O of its own, owns neither window nor connection and
// never waits: it speaks through the transport it is attached to, reports to
// its view, and whoever runs it pumps the loop until over().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/attached.h"
#include "session/clock.h"
#include "net/transport.h"
#include "pop3/message_store.h"
#include "pop3/reply_reader.h"
#include "tavro/limits.h"
#include "tavro/variant.h"

namespace tavro::pop3 {

// What the session needs of the check-mail window.
class CheckView {
 public:
  virtual void showStatus(std::string_view text) = 0;
  // Debug mode: the raw transcript of message data.
  virtual void appendRaw(std::string_view text) = 0;
  // The progress bar. Setting a maximum below 0 throws tavro::Error, as the
  // bar does; advancing past the maximum leaves the bar where it is.
  virtual void setProgressMax(float max) = 0;
  virtual void advanceProgress(int32_t n) = 0;
  virtual void resetProgress() = 0;
  virtual void setDebugHeight() = 0;
  virtual void unload() = 0;
  virtual void messageBox(std::string_view text) = 0;

 protected:
  ~CheckView() = default;
};

// How the session stands: running, or how it ended.
struct Outcome {
  enum class Kind {
    Idle,            // no session yet
    Running,         // under way
    Done,            // QUIT was answered: every message listed was retrieved and deleted
    ServerError,     // the server answered -ERR; command is what it answered ("PASS")
    Failed,          // a reply could not be read, or the call's arguments; detail says why
    ConnectionLost,  // the connection failed or was closed; detail says how
    Closed,          // the window was closed before the end
    NotKept,         // the keeper could not keep a message (detail says which)
    TimedOut,        // a time limit ran out; detail says which
    LimitExceeded,   // the server broke a size limit; detail says which
    Stopped,         // stop(signal) ended it (signal says which, detail in words)
  };
  Kind kind = Kind::Idle;
  std::string detail;   // the server's reply or the failure's description
  std::string command;  // for ServerError: USER, PASS, STAT, RETR, DELE or QUIT
  int signal = 0;       // for Stopped: what stop(signal) was given
  // The messages whose DELE the server confirmed, counted once it answered
  // QUIT too (a server deletes at QUIT); 0 when QUIT was not answered, as
  // nothing is known then of what it made of them.
  int32_t deleted = 0;
};

class CheckSession final : public session::Attached {
 public:
  // The box text of a failure, its two trailing spaces included: hosts
  // match it as it has always been.
  static constexpr std::string_view kFailurePrompt = "Communication Error,Exiting Program  ";
  static constexpr std::string_view kClosedByPeer = "The connection was closed by the remote host";

  enum class State {
    Idle,
    Connecting,
    Greeting,
    UserSent,
    PassSent,
    StatSent,
    RetrSent,
    DeleSent,
    QuitSent,
    Over
  };

  explicit CheckSession(CheckView& view) : view_(view) {}

  // attach(): the transport to speak through (the window's, while it is
  // loaded), or none. The session takes the transport's events.

  void onLoad() { debugOn_ = false; }

  // The limits the next start() takes. A time limit that runs out ends the
  // session as "Close" does, with the outcome TimedOut.
  void setLimits(const SessionLimits& limits) {
    limits_ = limits;
    clock_.setLimits(limits);
  }
  // The timers that the time limits run on; none: this thread's loop's.
  void setTimers(platform::Timers* timers) { clock_.setTimers(timers); }

  // Whether the list keeps a message once the keeper has kept it (the
  // default); without, its element is left empty and its memory freed, so a
  // session holds one message at a time. For the sessions started after.
  void setRetainKept(bool retain) { retainKept_ = retain; }

  // Asks for the connection and returns at once. False when the session
  // could not start (a line break in the user name or password, a bad port):
  // the message box has shown why and the outcome is Failed.
  bool start(std::string_view server, std::string_view username, std::string_view pass,
             const Variant& port, const Variant& debugWindow, MessageKeeper keeper);
  bool over() const { return state_ == State::Over; }
  // Once over: the messages, element 0 empty, element n message n exactly as
  // the server sent it (status line and terminating line included). Unloads
  // the window unless in debug mode.
  StringArray finish();

  // Transport events. A failure or a close by the server shows its message
  // box, then ends the session as if the user had closed the window.
  void onConnected() override;
  void onReceived(std::string_view bytes) override;
  void onTransportFailed(const std::string& description) override;
  void onClosedByPeer() override;

  // "Stop": QUIT at the next reply.
  void stop() { stopReq_ = true; }
  // A stop signal presses "Stop", and the session ends as Stopped once its
  // QUIT is answered: the message under way is neither kept nor deleted, the
  // deletions answered before take effect. Nothing arrives, nothing acts: the
  // time limits still run, and when one runs out, or at a second stop, the
  // session ends at once, QUIT sent if the connection is open and not
  // awaited. Once QUIT is out already the work was all done, and the session
  // ends as it would have.
  void stop(int signal);
  // "Close" and the close box: the window unloads (the connection goes with
  // it, without QUIT) and the session ends.
  void close();

  const Outcome& outcome() const { return outcome_; }
  State state() const { return state_; }
  bool debugOn() const { return debugOn_; }

 private:
  // The one place where the state changes.
  void enter(State next);

  void onConnectionLost(const std::string& description);
  void onStatusReply(const std::string& reply);
  void judge(const std::string& reply);
  void onGreeting();
  void onUserAccepted();
  void onPassAccepted();
  void onStatReply(const std::string& reply);
  void onDeleAccepted();
  void onQuitAnswered();
  void onRetrStatus(const std::string& line);
  void onRetrPiece(std::string piece, bool last);
  void messageComplete();
  bool keep(const std::string& text);
  void sendRetr();
  void quit();
  void stopDuringRetrieval();
  // Ends a stop that cannot wait for QUIT's reply; `why` says what ended it.
  void endStop(const std::string& why);
  void fail(const std::string& data, std::string_view okPosText, std::string_view description,
            Outcome::Kind kind = Outcome::Kind::Failed);
  // A failure for a size limit; `data` is the status line it concerns, if any.
  void exceeded(const std::string& data, const std::string& description);
  // Whether `more` bytes may join message text `msg`; ends the session when
  // not.
  bool admitPiece(const std::string& msg, size_t more);
  uint64_t mostMessage() const;
  void send(std::string_view command);
  void onTimedOut(std::string detail);
  net::Transport& transport();

  CheckView& view_;
  State state_ = State::Idle;
  std::string userCommand_, passCommand_;
  bool debugOn_ = false;
  int32_t curMsg_ = 0;
  int32_t bytesLeft_ = 0;
  bool connectionOpened_ = false;  // the list has element 0 at least
  bool inBody_ = false;            // a piece of the current RETR reply has come
  size_t statusLineSize_ = 0;      // of the current RETR reply
  std::string retrStatus_;         // the current RETR reply's status line
  bool sized_ = false;             // it announced the message's size
  uint64_t mostBody_ = 0;          // what may come after it
  float progressMax_ = 0;          // the bar's maximum for a message without a size
  MessageStore store_;
  ReplyReader reader_;
  MessageKeeper keeper_;
  SessionLimits limits_;
  bool stopReq_ = false;
  int stopSignal_ = 0;       // the stop(signal) under way, 0: none
  bool stopActed_ = false;   // its QUIT has gone out
  int32_t deleAnswered_ = 0;  // DELEs the server has confirmed
  bool retainKept_ = true;
  std::string lastCommand_;  // the command word last sent, for the outcome
  Outcome outcome_;
  session::SessionClock clock_{[this](std::string detail) { onTimedOut(std::move(detail)); }};
};

}  // namespace tavro::pop3
