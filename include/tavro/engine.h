// tavroEngine: the mail engine.
//
// The engine keeps no state; every instance, the global one included, behaves
// the same. Sessions live in the session windows of the calling thread.
// Strings are byte strings (one character is one byte; UTF-8 passes through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tavro/export.h"
#include "tavro/limits.h"
#include "tavro/mail_types.h"
#include "tavro/variant.h"

namespace tavro {

// The ports a session uses when the caller leaves the port out.
inline constexpr int16_t kSmtpPort = 25;
inline constexpr int16_t kPop3Port = 110;

class TAVRO_API tavroEngine {
 public:
  // Sends one message through an SMTP server. Shows the sending window and
  // returns as soon as the connection has been asked for; the dialogue runs
  // while the calling thread pumps its message loop (tavro/loop.h). Nothing
  // about the mail itself is reported to the caller: failures show in message
  // boxes (tavro/msgbox.h). Throws tavro::Error only when the window cannot
  // be loaded (a saved position that is not a number); then nothing is sent.
  //
  // msgBody is the complete message, header lines included, its lines ended
  // by CR LF but for the last: CR LF "." CR LF follows it on the wire, so a
  // final CR LF of its own would add an empty line. A bare CR or a bare LF
  // goes out as CR LF, and lines that begin with "." are then dot-stuffed, so
  // no line of the message can end the data; nothing else is changed. The
  // session holds its own wire form of the message, so the caller may free
  // msgBody once the call has returned. port: 25 when left out;
  // debugWindow: true keeps the window open with the whole transcript.
  void sendMail(std::string_view recipient, std::string_view fromAddress,
                std::string_view msgBody, std::string_view Server,
                const Variant& port = Variant(kSmtpPort),
                const Variant& debugWindow = Variant(false)) const;

  // Retrieves every message of a POP3 mailbox, deleting each on the server
  // once it has been received whole, and returns them: element 0 is empty,
  // element n holds message n exactly as the server sent it (status line,
  // dot-stuffed lines and terminating line included). Shows the check-mail
  // window and pumps the calling thread's message loop until the session is
  // over, so host events run inside the call. Failures show in message boxes;
  // the list then holds what had been received: it reaches to the highest
  // message that came (the first one retrieved), so a session that ended
  // before any message came returns element 0 alone. Throws tavro::Error
  // only when the window cannot be loaded. port: 110 when left out.
  StringArray checkMail(std::string_view Server, std::string_view username,
                        std::string_view pass, const Variant& port = Variant(kPop3Port),
                        const Variant& debugWindow = Variant(false)) const;

  // Sender, subject and attachment flag ("1"/"0") of a raw message; body is
  // the message unchanged. Uses no window and never fails.
  parsed parseMail(std::string_view msg) const;
};

// How the sending dialogue of the calling thread stands: sendMail reports
// nothing itself, so a host that must know whether its message went out pumps
// the loop until the state is no longer Running.
struct SendStatus {
  enum State {
    Idle,            // no sendMail yet on this thread
    Running,         // connecting or in the dialogue
    Sent,            // the server accepted the message and QUIT was sent
    Refused,         // the server refused a command; detail holds its reply
    Failed,          // sendMail or a send failed; detail holds the description
    Cancelled,       // "Cancel" or the window closed before the end
    ConnectionLost,  // the connection failed or was closed; detail says how
    TimedOut,        // a time limit ran out (tavro/limits.h); detail says which
    LimitExceeded,   // the server's reply broke a size limit; detail says which
  };
  State state = Idle;
  std::string detail;
};
TAVRO_API SendStatus sendStatus();

// How the calling thread's last retrieval session ended, for hosts that
// report it (checkMail returns the messages, not how the session went).
struct CheckStatus {
  enum State {
    Idle,            // no checkMail yet on this thread
    Running,         // a session is under way
    Done,            // QUIT was answered: every message listed was retrieved and deleted
    ServerError,     // the server answered -ERR; command is what it answered ("PASS")
    Failed,          // a reply could not be read, or the call's arguments; detail says why
    ConnectionLost,  // the connection failed or was closed; detail says how
    Closed,          // the user (or a host) closed the window before the end
    NotKept,         // the host's keeper could not keep a message (detail says which):
                     // it and the messages not yet retrieved stay on the server
    TimedOut,        // a time limit ran out (tavro/limits.h); detail says which
    LimitExceeded,   // the server broke a size limit; detail says which. The
                     // message under way and those below it stay on the server
    Stopped,         // one of the stop signals (setStopSignals in tavro/mail.h)
                     // pressed Stop; `signal` says which. The message under way
                     // and those below it stay on the server
  };
  State state = Idle;
  std::string detail;   // the server's reply or the failure's description
  std::string command;  // for ServerError: USER, PASS, STAT, RETR, DELE or QUIT
  int signal = 0;       // for Stopped: the signal's number
  // The messages the server has deleted for certain: their DELE confirmed,
  // and QUIT answered after. 0 when QUIT went unanswered, whatever the
  // server then made of the DELEs.
  int32_t deleted = 0;
};
TAVRO_API CheckStatus checkStatus();

// A host that must store each message before the server deletes it (a full
// disk must not lose mail) sets a keeper for the calling thread's sessions:
// checkMail calls it when message n has been received whole, with the text
// its list element will hold, before the message is deleted. Returning false
// (or throwing) keeps that message on the server and ends the session with
// QUIT, so the messages not yet retrieved stay there too; checkStatus() is
// then NotKept. An empty keeper (the default) keeps everything. MessageKeeper
// is in tavro/mail_types.h.
TAVRO_API void setMessageKeeper(MessageKeeper keeper);

// Whether checkMail's list holds the messages that the keeper has kept (true,
// the default). A host that stores each message through its keeper and has
// no use for the list sets false for the calling thread: the element of a
// kept message is then empty, and a session holds one message at a time
// however large the mailbox is.
TAVRO_API void setRetainKeptMessages(bool retain);

// The predeclared global instance, for hosts that call the operations like
// free functions.
TAVRO_API tavroEngine& globalEngine();

inline void sendMail(std::string_view recipient, std::string_view fromAddress,
                     std::string_view msgBody, std::string_view Server,
                     const Variant& port = Variant(kSmtpPort),
                     const Variant& debugWindow = Variant(false)) {
  globalEngine().sendMail(recipient, fromAddress, msgBody, Server, port, debugWindow);
}

inline StringArray checkMail(std::string_view Server, std::string_view username,
                             std::string_view pass, const Variant& port = Variant(kPop3Port),
                             const Variant& debugWindow = Variant(false)) {
  return globalEngine().checkMail(Server, username, pass, port, debugWindow);
}

inline parsed parseMail(std::string_view msg) { return globalEngine().parseMail(msg); }

}  // namespace tavro

// The same for hosts that load the library by name and resolve symbols.
//
// The outcomes' strings belong to the library: each stays valid on the
// calling thread until the next call of the same entry point there, and holds
// its length in bytes with a NUL behind them (a detail may hold NULs of its own).
extern "C" {
typedef struct tavroSendOutcome {
  int32_t state;  // tavro::SendStatus::State
  const char* detail;
  size_t detailLength;
} tavroSendOutcome;
TAVRO_API void tavroSendStatus(tavroSendOutcome* out);

typedef struct tavroCheckOutcome {
  int32_t state;  // tavro::CheckStatus::State
  const char* detail;
  size_t detailLength;
  const char* command;  // for ServerError: "USER", "PASS", ...; else ""
} tavroCheckOutcome;
TAVRO_API void tavroCheckStatus(tavroCheckOutcome* out);

// setMessageKeeper: fn(context, n, message, length) returns nonzero when it has
// kept message n; zero keeps it on the server (as false does). The message is
// valid only during the call. A null fn keeps everything, as an empty keeper.
typedef int (*tavroMessageKeeperFn)(void* context, int32_t n, const char* data, size_t length);
TAVRO_API void tavroSetMessageKeeper(tavroMessageKeeperFn fn, void* context);
// setRetainKeptMessages: nonzero keeps them (the default).
TAVRO_API void tavroSetRetainKeptMessages(int retain);
}
