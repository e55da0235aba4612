// The ESMTP submission dialogue: several messages to several recipients on
// one connection, over TLS from the first byte or after STARTTLS, with a SASL
// login, pipelined where the server offers PIPELINING.
//
//   greeting 220
//   EHLO name                  (500/502: HELO name, and no extensions)
//   STARTTLS, 220, handshake   (StartTls only; then EHLO again, and only the
//                               capabilities of the second EHLO count)
//   AUTH mech [initial]        (a user was given; 334 challenges until 235,
//                               kMaxAuthRounds at most; after the client's
//                               "*" only a refusal may come)
//   per message:  MAIL FROM:<from> [SIZE=n] [BODY=8BITMIME] [SMTPUTF8]
//                 RCPT TO:<r> for each recipient
//                 DATA, 354, the message, 250
//                 or RSET after a refused MAIL, RCPT or DATA
//   QUIT
//
// The session is a state machine fed by complete replies (ReplyFramer): every
// command sent is queued with what its reply decides, and each reply is taken
// by the command at the head of the queue. Without PIPELINING one command is
// out at a time. With it, a message's MAIL and RCPTs go out together, and go
// out right behind the previous message's data; DATA goes out alone, only
// once MAIL and every RCPT have been accepted, so that no message reaches
// some of its recipients only (unless the message is `partial`: then once
// MAIL and one RCPT have been) and no empty message is sent. That makes two
// round trips per message.
//
// Nothing secret goes over a connection that is not encrypted unless the
// caller asked for Security::None; the transcript shows what a login sends as
// "<secret>" and never shows message text.
//
// The session does no I/O of its own: it speaks through the transport it is
// attached to, keeps its time limits on a SessionClock and reports to its view.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/attached.h"
#include "session/clock.h"
#include "session/greeting_watch.h"
#include "net/tls.h"
#include "net/transport.h"
#include "sasl/client.h"
#include "sasl/exchange.h"
#include "smtp/capabilities.h"
#include "smtp/message_data.h"
#include "smtp/reply_framer.h"
#include "tavro/limits.h"
#include "tavro/mail_types.h"

namespace tavro::smtp {

// What the session tells whoever runs it.
class SubmitView {
 public:
  // One line sent or received, its line end included.
  virtual void transcript(std::string_view line) = 0;
  // The progress in words ("Sending message 2 of 5").
  virtual void status(std::string_view text) = 0;
  // How far the data of message `message` (counted from 0) has gone out:
  // `sent` of its `total` bytes (the data as on the wire, dot-stuffed, the
  // final dot included) written to the connection. It comes with 0 when the
  // data is handed over, then as the transport tells its slices written,
  // rising, the last with sent == total: at the latest with the server's
  // 250, which cannot come before all of it. A message whose data is never
  // sent gets none.
  virtual void sending(size_t message, uint64_t sent, uint64_t total) {
    (void)message, (void)sent, (void)total;
  }
  // The server answered 250 to the data of message `message`: it has it.
  virtual void accepted(size_t message) { (void)message; }

 protected:
  ~SubmitView() = default;
};

struct SubmitOptions {
  std::string host;
  int32_t port = 0;
  Security security = Security::StartTls;  // Default: StartTls
  net::TlsOptions tls = {};
  // Empty: no AUTH.
  std::string user = {};
  sasl::Secret secret = {};
  bool token = false;
  std::string mechanism = {};  // empty: the strongest both sides speak
  std::string helloName = {};  // empty: the transport's local host name
};

// The text of a message that the session reads while its data goes out:
// once through before MAIL, to learn the size of its data and whether it
// has bytes beyond ASCII, and again once DATA is answered, piece by piece
// as the connection takes them, so that the text is never held whole.
class MessageText {
 public:
  // At most `max` bytes of the text from `offset` on; fewer only at its end
  // (empty there). The bytes stay valid until the next read of this text or
  // of another: the session is done with them before it reads again, so
  // that the texts of a session may share one buffer. A failure throws
  // std::exception, whose what() says why.
  virtual std::string_view read(uint64_t offset, size_t max) = 0;
  // The session reads no more of this text (its data went out, or it was
  // refused before): a file may be closed until a later read opens it.
  virtual void release() {}

 protected:
  ~MessageText() = default;
};

// One message; the session reads it while it runs, so what it points at must
// outlive the session's run.
struct SubmitMail {
  std::string_view from;  // empty: the null sender "<>"
  std::span<const std::string> recipients;
  std::string_view message;  // stuffed by a DataStuffer as it goes out
  // When set, the message's data as it goes out (what wireData made of it),
  // which `message` views: its buffer is handed to the transport, not
  // copied, when the data is sent, and `message` is not read after that.
  std::string* wire = nullptr;
  // Sent to the recipients accepted when some are refused; false: to nobody.
  bool partial = false;
  // When set, the text is read from here instead of `message`. Text that
  // reads otherwise the second time than the first (a file that changed)
  // ends the session as Failed without the end of the data, so that the
  // server keeps nothing of it; a failure to read ends it so too.
  MessageText* text = nullptr;
  // Delivery status notifications (RFC 3461), asked for only when the
  // server offers DSN: RET= (full, hdrs) and ENVID= on MAIL FROM, NOTIFY=
  // (never, or success, failure, delay joined by commas) on each RCPT TO.
  // Empty: not asked for; a value of other characters is left out.
  std::string_view notify = {}, ret = {}, envid = {};
};

// The data of a message as the session sends it after DATA (messageData of
// the message without its own last line end, which the final dot's line
// takes), made in the message's own buffer: a large message is held once.
// When the buffer lacks the room the data needs, a buffer of the data's size
// is made and the message's is freed.
std::string wireData(std::string&& message);

struct SubmitOutcome {
  // The public Result's states: the session ends with them as they are (all
  // but NotKept).
  using Kind = SessionEnd::State;

  // What became of each message: the public SubmitResult's, as it is.
  using Message = SubmittedMessage;

  Kind kind = Kind::Idle;
  std::string detail;
  std::string command;
  // TlsFailed: the transport's reason, or the server's answer to STARTTLS
  // (NotOffered, Refused).
  TlsProblem tls = TlsProblem::None;
  std::vector<Message> messages;
  int signal = 0;  // Stopped: what stop() was given
  // TimedOut: a greeting of which nothing came on a plain connection, or a reply.
  SessionEnd::Waited waited = SessionEnd::Waited::Nothing;
};

class SubmitSession final : public session::Attached {
 public:
  // A plain connection that hears nothing for this long (or the idle limit,
  // if shorter) is taken for one to a port that waits for a TLS handshake.
  static constexpr std::chrono::milliseconds kGreetingSilence = session::GreetingWatch::kSilence;
  // RFC 4954: the AUTH line with its initial response must fit 512 bytes;
  // a longer one goes after the first 334.
  static constexpr size_t kMaxAuthLine = sasl::kSmtpAuth.maxAuthLine;
  // The 334 challenges of one AUTH exchange: a server that goes on past
  // this is not followed (LimitExceeded).
  static constexpr int kMaxAuthRounds = sasl::kSmtpAuth.maxRounds;
  // A message's text is read and stuffed in pieces of this size, and no
  // more is handed to the transport while this much of it is not written.
  static constexpr size_t kDataPiece = 256 * 1024;
  static constexpr uint64_t kDataAhead = 1024 * 1024;

  explicit SubmitSession(SubmitView& view);
  ~SubmitSession();
  SubmitSession(const SubmitSession&) = delete;
  SubmitSession& operator=(const SubmitSession&) = delete;

  // attach(): the transport to speak through; the session takes its events.
  void setLimits(const SessionLimits& limits) {
    limits_ = limits;
    clock_.setLimits(limits);
  }
  // The timers of the time limits; none: this thread's loop's.
  void setTimers(platform::Timers* timers);

  // Checks the values that go into command lines, then connects; returns at
  // once. A value that would break a command line ends the session as Failed
  // before anything is connected. The mails must outlive the run.
  void start(SubmitOptions options, std::span<const SubmitMail> mails);

  bool over() const { return phase_ == Phase::Over; }
  const SubmitOutcome& outcome() const { return outcome_; }

  // Ends the session at once as Stopped, the connection closed: a message
  // whose 250 has not come is not sent (its data, if under way, lacks the
  // final dot), those accepted before stay sent. With QUIT out already the
  // outcome stays as it is and the connection just closes.
  void stop(int signal);

 private:
  enum class Phase { Idle, Connecting, Dialogue, Upgrading, Quitting, Over };
  enum class Cmd { Greeting, Ehlo, Helo, StartTls, Auth, Mail, Rcpt, Data, Message, Rset, Quit };
  struct Pending {
    Cmd cmd;
    size_t msg = 0;
    size_t rcpt = 0;
  };

  // Sets the phase and tells the clock what it means.
  void enter(Phase next);

  void onConnected() override;
  void onSecured() override;
  void onReceived(std::string_view bytes) override;
  void onTransportFailed(const std::string& description) override;
  void onClosedByPeer() override;
  void onExpired(std::string detail);
  void onWrote(size_t bytes) override;

  void onReply(std::string reply);
  void onGreeting(const std::string& reply);
  void onEhlo(const std::string& reply, bool helo);
  void onStartTls(const std::string& reply);
  void onAuth(const std::string& reply);
  void onMail(const Pending& p, const std::string& reply);
  void onRcpt(const Pending& p, const std::string& reply);
  void onData(const Pending& p, const std::string& reply);
  void onMessage(const Pending& p, const std::string& reply);

  // Every byte goes to the transport through these, counted.
  void put(std::string_view bytes);
  void put(std::string&& bytes);
  // Tells the progress of the data under way as far as `written_` goes.
  void tellSending();
  // Sends one command line (CR LF added) and queues what its reply decides.
  void command(std::string line, Pending pending, std::string_view shown = {});
  void sendEhlo();
  void beginLogin();
  // Sends a line of the login's exchange, its reply awaited as AUTH's.
  void sendAuth(const sasl::Exchange::Step& step);
  // The first message from `from` on that may be sent, marking those that
  // must not be (SIZE, an address beyond ASCII) refused; nullopt: none left.
  std::optional<size_t> nextMail();
  void startMessages();
  // MAIL and the RCPTs of message m, out in one write with PIPELINING.
  void sendEnvelope(size_t m);
  void sendRcpt(size_t m, size_t r);
  // RCPT TO for recipient r of message m, with its NOTIFY when asked for.
  std::string rcptLine(size_t m, size_t r) const;
  void envelopeDone(size_t m);
  // The text of message m, read through its MessageText or from its view.
  MessageText& textOf(size_t m);
  // Hands the transport the data of the message under way while it has
  // room, and what follows the data once it is all out.
  void pumpData();
  void dataHanded(size_t m);
  void afterMessage();
  void quit();
  void finish();
  // Ends the session with this outcome: after QUIT when asked and the
  // connection is open, else at once.
  void end(SubmitOutcome::Kind kind, std::string detail, bool sayQuit, std::string cmd = {});
  void endTls(TlsProblem why, std::string detail);
  // Closes the connection; the session is over.
  void endNow();

  SubmitView& view_;
  SubmitOptions options_;
  std::span<const SubmitMail> mails_;
  SessionLimits limits_;
  SubmitOutcome outcome_;
  Phase phase_ = Phase::Idle;
  ReplyFramer framer_;
  Capabilities caps_;
  bool upgraded_ = false;
  session::GreetingWatch greeting_;
  std::deque<Pending> pending_;

  sasl::Exchange auth_{sasl::kSmtpAuth};

  size_t nextFrom_ = 0;  // the first message not yet looked at
  // Each message's data: its size on the wire and whether it has bytes
  // beyond ASCII, learnt before its MAIL.
  std::vector<uint64_t> dataSize_;
  std::vector<bool> eightBit_;
  std::string data_;  // a `wire` on its way to the transport
  // The data going out piece by piece.
  struct Streaming {
    explicit Streaming(size_t m) : msg(m) {}
    size_t msg;
    uint64_t offset = 0;  // of the text read
    uint64_t made = 0;    // data handed over
    DataStuffer stuffer;
  };
  std::optional<Streaming> streaming_;
  class ViewText;
  std::unique_ptr<ViewText> viewText_;
  // The envelope whose replies are being read.
  size_t envLeft_ = 0;
  bool envRefused_ = false;   // MAIL or some RCPT was refused
  bool mailRefused_ = false;  // MAIL was
  size_t envAccepted_ = 0;    // RCPTs accepted
  bool envelopeQueued_ = false;  // the next envelope went out behind the data

  // The bytes handed to the transport on this connection and those it has
  // told written: the data of a message lies between `start` and `start +
  // size` of that count.
  uint64_t handed_ = 0;
  uint64_t written_ = 0;
  struct Outgoing {
    size_t msg;
    uint64_t start, size, told;
  };
  std::deque<Outgoing> outgoing_;  // data handed over and not yet told whole

  session::SessionClock clock_;
};

}  // namespace tavro::smtp
