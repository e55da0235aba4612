// The POP3 retrieval of a host that wants it as providers run it: TLS from
// the first byte or the STLS upgrade, a SASL login (USER/PASS where the
// server has none), then every message from the highest number down to 1,
// each handed to the keeper and deleted once the keeper has kept it, and
// QUIT.
//
//   Connecting   asked for                  -> Greeting (plain) or Greeting on TLS
//   Greeting     waiting for the greeting   -> CAPA
//   CapaSent     CAPA sent: before STLS, after it, and after the login; the
//                last one read decides
//   StlsSent     STLS sent                  -> Securing on +OK
//   Securing     the handshake runs         -> CAPA again (RFC 2595)
//   AuthSent     AUTH sent; "+ " lines are challenges, +OK / -ERR the verdict
//   UserSent     USER sent                  -> PASS
//   PassSent     PASS sent                  -> CAPA, then STAT
//   StatSent     STAT sent                  -> RETR count, or QUIT when empty
//   RetrSent     RETR n sent                -> the keeper, then DELE n
//   DeleSent     DELE n sent (with RETR n-1 behind it when pipelined)
//   QuitSent     QUIT sent; only its +OK makes the deletions count
//   Over         the session has ended, however it did
//
// Exactly one reply is awaited at a time; with PIPELINING "DELE n" and
// "RETR n-1" go out in one write once message n is whole and kept, and the
// session reads DELE's reply, then RETR's. No DELE goes out before its
// message's reply is whole and the keeper has kept it.
//
// Memory is one message: each goes to the keeper and is dropped. A status
// line is bounded by the reply reader; a message by the session's largest
// message and by the margin over its announced size (MessageStore's rules).
// A STAT count must be a number from 0 to 2^31-1.
//
// No secret goes out on a connection that is not secure unless the caller
// asked for Security::None; the transcript shows every secret as "<secret>".
// A server that refuses logins in clear ("-ERR [AUTH] Plaintext
// authentication disallowed ...") is told apart from one that refuses the
// credentials: LoginUnavailable, not LoginDenied.
//
// The session does no I/O of its own and never waits: it speaks through the
// transport it is attached to, reports to its view, and whoever runs it
// pumps the loop until over().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/deadline.h"
#include "platform/tls.h"
#include "platform/transport.h"
#include "pop3/capabilities.h"
#include "pop3/check_session.h"
#include "pop3/reply_reader.h"
#include "sasl/client.h"
#include "tavro/limits.h"

namespace tavro::pop3 {

// What the session tells its host.
class RetrieveView {
 public:
  // One call per line sent or received, its line end included; secrets show
  // as "<secret>", message text is left out.
  virtual void transcript(std::string_view line) = 0;
  virtual void status(std::string_view text) = 0;
  // Message `n` of `count` (counting from 1 in the order retrieved) is under way.
  virtual void progress(int32_t n, int32_t count) = 0;

 protected:
  ~RetrieveView() = default;
};

struct RetrieveRequest {
  enum class Security { Tls, StartTls, None };

  std::string host;
  int32_t port = 0;
  Security security = Security::Tls;
  platform::TlsOptions tls;
  std::string user;
  std::string secret;  // wiped by start()
  bool token = false;
  // A SASL mechanism (any case), "USER" for USER/PASS, empty for the
  // strongest both sides speak.
  std::string mechanism;
};

struct RetrieveOutcome {
  enum class Kind {
    Idle,
    Running,
    Done,              // every message retrieved, kept and deleted; QUIT answered
    Refused,           // -ERR to a command (command says which)
    Failed,            // the arguments, or a reply that makes no sense; detail says why
    ConnectionLost,
    TimedOut,
    LimitExceeded,
    NotKept,           // the keeper did not keep message `detail` names
    TlsFailed,         // see tls / upgrade
    LoginDenied,       // the server refused the credentials: detail is its reply
    LoginUnavailable,  // no login possible on this connection: detail says why
  };
  // Why TlsFailed when the transport did not say it.
  enum class Upgrade { None, NotOffered, Refused };

  Kind kind = Kind::Idle;
  std::string detail;
  std::string command;
  platform::TlsFailure tls = platform::TlsFailure::None;
  Upgrade upgrade = Upgrade::None;
  int32_t count = 0;      // what STAT announced
  int32_t retrieved = 0;  // received whole and kept
  int32_t deleted = 0;    // DELE answered +OK, counted only once QUIT was answered +OK
};

class RetrieveSession {
 public:
  // A plain connection that hears nothing this long after it opened is most
  // likely a TLS port waiting for a handshake.
  static constexpr std::chrono::milliseconds kGreetingSilence = std::chrono::seconds(10);
  // RFC 5034: an AUTH command with its initial response fits in 255 octets.
  static constexpr size_t kMaxAuthLine = 255;

  enum class State {
    Idle,
    Connecting,
    Greeting,
    CapaSent,
    StlsSent,
    Securing,
    AuthSent,
    UserSent,
    PassSent,
    StatSent,
    RetrSent,
    DeleSent,
    QuitSent,
    Over
  };

  explicit RetrieveSession(RetrieveView& view);
  ~RetrieveSession();
  RetrieveSession(const RetrieveSession&) = delete;
  RetrieveSession& operator=(const RetrieveSession&) = delete;

  // The transport to speak through; the session takes its events.
  void attach(platform::Transport* transport);
  void setLimits(const SessionLimits& limits) {
    limits_ = limits;
    clock_.setLimits(limits);
  }
  // The timers the time limits run on; none: this thread's loop's.
  void setTimers(platform::Timers* timers);

  // Asks for the connection and returns at once. False when the request is
  // refused before anything is sent (a line break or NUL in the user name
  // or secret, no user, a bad port): the outcome is Failed.
  bool start(RetrieveRequest request, Keeper keeper);
  bool over() const { return state_ == State::Over; }
  State state() const { return state_; }
  const RetrieveOutcome& outcome() const { return outcome_; }

  void onConnected();
  void onSecured();
  void onReceived(std::string_view bytes);
  void onTransportFailed(const std::string& description);
  void onClosedByPeer();

 private:
  enum class Round { BeforeTls, Secured, LoggedIn };

  // The one place where the state changes.
  void enter(State next);

  void onStatus(const std::string& line);
  void onMultiLineStatus(const std::string& line);
  void onPiece(std::string piece, bool last);

  void onGreeting(const std::string& line);
  void sendCapa();
  void onCapa();
  void onStlsReply(const std::string& line);
  void login();
  void startAuth(const std::string& mechanism);
  void onAuthReply(const std::string& line);
  void onUserReply(const std::string& line);
  void onPassReply(const std::string& line);
  void loggedIn();
  void onStatReply(const std::string& line);
  void sendRetr();
  void messageWhole();
  void onDeleReply(const std::string& line);
  void onQuitReply(const std::string& line);
  void refusedLogin(const std::string& line, const std::string& more = {});

  // A secret may go out: the connection is secure or the caller said None.
  bool maySendSecret();
  // Sends and shows the line; `shown` replaces it in the transcript.
  void send(std::string_view line, std::optional<std::string_view> shown = std::nullopt);
  void sendSecret(std::string_view line, std::string_view shownPrefix);
  // Ends the session with `outcome`: QUIT and wait for its reply when the
  // dialogue allows it (quitAndWait), else QUIT and close at once.
  void end(RetrieveOutcome::Kind kind, std::string detail, std::string command = {},
           bool quitAndWait = true);
  void finish();  // closes the transport and enters Over
  void onTimedOut(std::string detail);
  void onGreetingSilence();
  void cancelSilence();
  uint64_t mostMessage() const;
  platform::Timers& timers() const;

  RetrieveView& view_;
  platform::Transport* transport_ = nullptr;
  platform::Timers* timers_ = nullptr;
  RetrieveRequest request_;
  sasl::Secret secret_;
  Keeper keeper_;
  SessionLimits limits_;
  State state_ = State::Idle;
  RetrieveOutcome outcome_;
  ReplyReader reader_;
  size_t held_ = 0;  // bytes the reader holds, exact until the first message
  bool heardAny_ = false;

  Round round_ = Round::BeforeTls;
  std::string capaText_;
  Capabilities caps_;
  bool capaAnswered_ = false;  // the last CAPA was answered +OK

  sasl::Client sasl_;
  std::optional<sasl::Secret> heldResponse_;  // the initial response too long for AUTH's line
  bool saslFailed_ = false;
  std::string saslError_;
  bool usedUser_ = false;

  int32_t current_ = 0;  // the message being retrieved or deleted
  bool retrBehindDele_ = false;
  int32_t deleAnswered_ = 0;
  std::string message_;
  std::string retrStatus_;
  uint64_t mostBody_ = UINT64_MAX;

  std::optional<platform::Timers::Id> silenceTimer_;
  platform::SessionClock clock_{[this](std::string detail) { onTimedOut(std::move(detail)); }};
};

}  // namespace tavro::pop3
