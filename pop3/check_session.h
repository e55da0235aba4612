// The POP3 dialogue of the check-mail window: log in, count the messages,
// retrieve every message from the highest number down to 1, delete each one
// on the server once it has been received whole, QUIT, and hand back the list.
//
//   state 0  connected, waiting for the greeting   -> USER
//   state 1  USER sent                              -> PASS
//   state 2  PASS sent                              -> STAT
//   state 3  STAT sent       count > 0 -> RETR count, else QUIT
//   state 4  DELE sent       curMsg > 0 -> RETR curMsg, else QUIT
//   state 5  QUIT sent       the reply closes the socket and ends the session
//
// Memory is taken for messages as they arrive: the session keeps them in the
// order they came and makes the list, up to the highest message that came,
// when it is over. A STAT count alone costs nothing.
//
// A host that must keep each message before the server deletes it gives the
// session a keeper: it is called when message n has been received whole,
// before its DELE; when it cannot keep it, the message is not deleted and
// the session QUITs, leaving that message and all below it on the server.
//
// Exactly one command is outstanding at any time. A status reply is complete
// at its first CR LF; a reply to RETR is complete only when the text gathered
// for it ends with CR LF "." CR LF, however the data was cut into arrivals,
// and only then is DELE sent: no message is deleted before it has been
// received whole. The "OK" and "ERR" tests apply to complete status replies,
// never to message text.
//
// The session does no I/O of its own: it acts through its window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "tavro/engine.h"
#include "tavro/variant.h"

namespace tavro::pop3 {

// What the session needs of the check-mail window.
class CheckMailWindow {
 public:
  virtual platform::Socket& socket() = 0;
  virtual void showStatus(std::string_view text) = 0;
  // Debug mode: the raw transcript of message data.
  virtual void appendRaw(std::string_view text) = 0;
  // Reads the size from a RETR status line and scales the progress bar.
  virtual int32_t parseMsgSize(std::string_view statusLine) = 0;
  virtual void addProgress(int32_t n) = 0;
  virtual void resetProgress() = 0;
  virtual void setDebugHeight() = 0;
  virtual void unload() = 0;
  virtual void messageBox(std::string_view text) = 0;

 protected:
  ~CheckMailWindow() = default;
};

class CheckSession {
 public:
  static constexpr std::string_view kFailurePrompt = "Communication Error,Exiting Program  ";

  explicit CheckSession(CheckMailWindow& window) : w_(window) {}

  void onLoad() { debugOn_ = false; }

  void setKeeper(MessageKeeper keeper) { keeper_ = std::move(keeper); }

  // Runs a whole session, pumping the thread's message loop until it is over,
  // and returns the messages: element 0 empty, element n message n exactly as
  // the server sent it (status line and terminating line included).
  StringArray getMail(std::string_view server, std::string_view username, std::string_view pass,
                      const Variant& port, const Variant& debugWindow);

  // Socket events.
  void onConnect();
  void onDataArrival();
  // The connection failed, was reset or was closed by the server: the session
  // ends as if the user had closed the window.
  void onConnectionLost(const std::string& description) {
    if (done_) return close();
    if (status_.state != CheckStatus::NotKept)
      status_ = {CheckStatus::ConnectionLost, description, {}};
    done_ = true;
    w_.unload();
  }

  // "Stop": QUIT at the next reply.
  void stop() { stopReq_ = true; }
  // "Close" and the close box: the window unloads (the connection goes with
  // it, without QUIT) and the session ends.
  void close();

  const CheckStatus& status() const { return status_; }
  bool debugOn() const { return debugOn_; }
  bool done() const { return done_; }
  int state() const { return state_; }

 private:
  void onStatusReply(const std::string& reply);
  void step(const std::string& reply);
  void onMessageData(std::string data);
  void messageComplete();
  bool keep(const std::string& text);
  // The text gathered for the message being retrieved.
  std::string& current();
  void sendRetr();
  void quit();
  void fail(const std::string& data, std::string_view okPosText, std::string_view description);
  void send(std::string_view command);
  void stopDuringRetrieval();

  CheckMailWindow& w_;
  std::array<std::string, 9> commands_;
  int16_t state_ = 0;
  bool debugOn_ = false;
  bool retrieving_ = false;
  int32_t curMsg_ = 0;
  int32_t bytesLeft_ = 0;
  int32_t count_ = 0;              // the count that STAT announced
  bool connected_ = false;         // a list is made: element 0 at least
  std::vector<std::string> got_;   // got_[i] is message count_ - i, in the order they came
  MessageKeeper keeper_;
  bool stopReq_ = false;
  bool done_ = false;

  std::string pending_;      // data of a status reply not yet complete
  std::string statusLine_;   // the RETR reply gathered until its status line is complete
  bool statusSeen_ = false;  // the current RETR reply's status line has been judged
  size_t bodyStart_ = 0;     // where the message text begins in current()
  bool draining_ = false;    // skipping the rest of a RETR reply after a Stop
  std::string drainTail_;    // the last bytes skipped, for a terminator split across arrivals
  std::string lastCommand_;  // the command word last sent, for the status
  CheckStatus status_;
};

}  // namespace tavro::pop3
