// The POP3 retrieval of a host that wants it as providers run it: TLS from
// the first byte or the STLS upgrade, a SASL login (USER/PASS where the
// server has none), then every message from the highest number down to 1,
// each handed to the keeper and deleted once the keeper has kept it, and
// QUIT. With a plan (start(request, RetrievePlan)) LIST and UIDL come first,
// the plan's choice is asked for every message, and the chosen ones are
// retrieved from 1 up; a listing (list()) reads LIST, UIDL and TOP n 0 and
// deletes nothing.
//
// The session keeps that walk: STAT, RETR, the keeper, DELE, QUIT and stop.
// The login up to the CAPA after it is RetrieveLogin's (retrieve_login.h),
// the commands in flight and the window are a CommandPipeline's
// (command_pipeline.h), the replies of LIST, UIDL and TOP a ListingReader's
// (listing_reader.h), and the numbers and refusals read out of single lines
// are plain functions (retrieve_replies.h).
//
//   Connecting   asked for                  -> Greeting (plain) or Greeting on TLS
//   Greeting     waiting for the greeting   -> CAPA
//   CapaSent     CAPA sent: before STLS, after it, and after the login; the
//                last one read decides
//   StlsSent     STLS sent                  -> Securing on +OK
//   Securing     the handshake runs         -> CAPA again (RFC 2595)
//   AuthSent     AUTH sent; "+ " lines are challenges (kMaxAuthRounds at
//                most), +OK / -ERR the verdict; after the client's "*" only a
//                -ERR may come
//   UserSent     USER sent                  -> PASS
//   PassSent     PASS sent                  -> CAPA, then STAT
//   StatSent     STAT sent                  -> RETR count, or QUIT when empty;
//                                              with a plan or a listing: LIST
//   ListSent     LIST's reply is next: one "n size" line for each of STAT's
//                messages, n from 1 up; anything else ends the session
//   UidlSent     UIDL's reply is next (a -ERR: no ids); an id that is not
//                1 to 70 characters 0x21-0x7E, or that two messages share,
//                counts as none
//   TopSent      the reply awaited next is a TOP n 0's (listing)
//   RetrSent     the reply awaited next is a RETR's  -> the keeper, then DELE
//   DeleSent     the reply awaited next is a DELE's
//   QuitSent     QUIT sent and its reply next; only its +OK makes the deletions count
//   Over         the session has ended, however it did
//
// Without PIPELINING one command is outstanding at a time: RETR n, DELE n,
// RETR n-1. With it the session keeps a window of RETRs outstanding, up to
// kRetrWindow, and no more than kBytesAhead of messages ahead of the one
// being read as STAT's octets average them; messages of more than
// kBytesAhead on average leave one RETR out at a time, as without
// PIPELINING but with "DELE n" and "RETR n-1" in one write. Replies are read strictly in the
// order the commands went out (RFC 1939 servers answer in order); the DELE
// of message n goes out, in the next write with the RETRs that refill the
// window, only once RETR n's reply is whole and the keeper has kept it.
//
// When the retrieval ends early (the keeper does not keep message n, a RETR
// or DELE is refused) QUIT goes out behind the commands already out, no DELE
// after it: nothing from n down is deleted. The replies still due are read
// to the end, the messages in them dropped unread by the keeper, the +OK of
// each DELE among them counted, and then QUIT's reply. A limit sends QUIT
// and closes at once, a time-out or a failure just closes; the deletions
// then count for nothing here, whatever the server made of them.
//
// A stop (stop(), from a signal) ends the session as Stopped: before the
// messages are reached QUIT goes out and the connection closes at once;
// after, the end above with the message under way dropped, QUIT's reply
// awaited no longer than the reply limit. A second stop closes at once and
// the deletions count for nothing.
//
// Memory is one message, however many RETRs are out: replies are taken in
// order, each message goes to the keeper and is dropped before the next one
// is read, and what arrives of later replies is no more than the transport's
// arrival buffer until then. With RetrievePlan::sink not even that: each
// arrival goes on as it comes. A status line is bounded by the reply reader;
// a message by the session's largest message and by the margin over its
// announced size (MessageStore's rules).
// A STAT count must be a number from 0 to 2^31-1; with a plan or a listing
// at most kMaxListed, as each message's info is held for the session. A
// listing's headers are held too: each is cut after its last whole line
// within kMaxHeader, and all of them together stay within the largest
// message (LimitExceeded past it). LIST and UIDL lines are bounded by the
// status line's cap. What is read and dropped is bounded too, so that a
// server cannot keep the session busy until the reply limit: a CAPA reply
// past Capabilities::kMaxBytes and a TOP reply past kMaxTopReply end the
// session (LimitExceeded).
//
// A reply that breaks the protocol (one nobody asked for, a STAT without a
// count, a listing that does not match STAT, a login that goes astray of its
// mechanism or goes on after "*") ends it as ProtocolError; a SCRAM server
// that does not prove that it knows the password, however it answers the
// cancel that follows, as ServerUnproven.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/attached.h"
#include "session/clock.h"
#include "session/greeting_watch.h"
#include "net/tls.h"
#include "net/transport.h"
#include "pop3/capabilities.h"
#include "pop3/check_session.h"
#include "pop3/command_pipeline.h"
#include "pop3/listing_reader.h"
#include "pop3/reply_reader.h"
#include "pop3/retrieve_login.h"
#include "pop3/retrieve_replies.h"
#include "pop3/retrieve_request.h"
#include "tavro/limits.h"
#include "tavro/mail_types.h"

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

// A plan speaks the words of tavro/mail_types.h: the choice for one message
// (RetrieveChoice), the progress (RetrieveProgress), and the keeper of the
// message whole, as the classic keeper gets it, with what LIST and UIDL said
// of it (InfoKeeper).
struct RetrievePlan {
  bool keep = false;  // no DELE for a message retrieved
  // Asked once per message after LIST and UIDL; empty: Retrieve. An
  // exception ends the session (Failed) before anything is retrieved.
  std::function<RetrieveChoice(const MessageInfo&)> choose;
  // After each arrival of a chosen message's data and after each one kept.
  std::function<void(const RetrieveProgress&)> progress;
  InfoKeeper keeper;  // empty: keeps everything; unused when `sink` is set
  // When set, each message retrieved goes to a sink of its own, made when
  // its RETR is answered +OK, as it arrives, and is never held: take() gets
  // its text piece by piece (dot-stuffing undone, without the status line
  // and the terminating line; with `element` the element as the keeper gets
  // it), commit() once it is whole. Only a commit that returns true keeps it
  // (and lets its DELE go); false, an exception from any of the three, is a
  // message not kept. A message cut off or dropped gets no commit: its sink
  // is destroyed without.
  std::function<std::unique_ptr<MessageSink>(const MessageInfo&)> sink;
  bool element = false;
};

class RetrieveSession final : public session::Attached {
 public:
  // A plain connection that hears nothing this long after it opened is most
  // likely a TLS port waiting for a handshake.
  static constexpr std::chrono::milliseconds kGreetingSilence = session::GreetingWatch::kSilence;
  // RFC 5034: an AUTH command with its initial response fits in 255 octets.
  static constexpr size_t kMaxAuthLine = RetrieveLogin::kMaxAuthLine;
  // With PIPELINING: RETRs out at once, the one being read among them. Eight
  // hide the server's own work per command behind the reading of the
  // messages before it; more win nothing measurable on loopback and only
  // add what an early end has to read and throw away.
  static constexpr int32_t kRetrWindow = 8;
  // ... and no more than this much of messages ahead of the one being read,
  // by STAT's average: what an early end may have to drain stays small.
  static constexpr uint64_t kBytesAhead = uint64_t{1} << 20;
  // A plan or a listing holds some 50 bytes per message of the mailbox; a
  // STAT count above this is refused before LIST (LimitExceeded).
  static constexpr int32_t kMaxListed = 1 << 20;
  // A listing keeps this much of a header (whole lines); real ones are a
  // few KiB.
  static constexpr size_t kMaxHeader = ListingReader::kMaxHeader;
  // RFC 1939 2.
  static constexpr size_t kMaxUid = pop3::kMaxUid;
  // The challenges of one AUTH exchange: SCRAM needs two, LOGIN two; a
  // server that goes on past this is not followed (LimitExceeded).
  static constexpr int32_t kMaxAuthRounds = RetrieveLogin::kMaxAuthRounds;
  // A reply to TOP n 0 longer than this (status line and terminator
  // included) ends the listing (LimitExceeded).
  static constexpr uint64_t kMaxTopReply = ListingReader::kMaxTopReply;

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
    ListSent,
    UidlSent,
    TopSent,
    RetrSent,
    DeleSent,
    QuitSent,
    Over
  };

  explicit RetrieveSession(RetrieveView& view);
  ~RetrieveSession();
  RetrieveSession(const RetrieveSession&) = delete;
  RetrieveSession& operator=(const RetrieveSession&) = delete;

  // attach(): the transport to speak through; the session takes its events.
  void setLimits(const SessionLimits& limits) {
    limits_ = limits;
    clock_.setLimits(limits);
  }
  // The timers the time limits run on; none: this thread's loop's.
  void setTimers(platform::Timers* timers);

  // Asks for the connection and returns at once. False when the request is
  // refused before anything is sent (a line break or NUL in the user name
  // or secret, no user, a bad port): the outcome is Failed.
  bool start(RetrieveRequest request, MessageKeeper keeper);
  // The same with LIST, UIDL and the plan's choices, from message 1 up.
  bool start(RetrieveRequest request, RetrievePlan plan);
  // A listing: LIST, UIDL, with `headers` TOP n 0 of each (none when CAPA
  // was answered without TOP), QUIT.
  bool list(RetrieveRequest request, bool headers);
  // A listing's messages (MailboxEntry: whole header lines, each ending CR LF).
  const std::vector<MailboxEntry>& listed() const { return listed_; }
  // Ends the session as Stopped (see above); a second call closes at once.
  void stop(int signal);
  bool over() const { return state_ == State::Over; }
  State state() const { return state_; }
  const RetrieveOutcome& outcome() const { return outcome_; }

  void onConnected() override;
  void onSecured() override;
  void onReceived(std::string_view bytes) override;
  void onTransportFailed(const std::string& description) override;
  void onClosedByPeer() override;

 private:
  // The one place where the state changes.
  void enter(State next);

  void onStatus(const std::string& line);
  void onMultiLineStatus(const std::string& line);
  void onPiece(std::string piece, size_t raw, bool last);

  void onStatReply(const std::string& line);
  // The RETRs (TOPs, DELEs of the plan) that fit in the window, added to
  // the pipeline's next write.
  void fillWindow();
  // Sends the pipeline's write, each line shown.
  void flush();
  // The next reply due decides the state; none due: the next RETR, or QUIT.
  void advance();
  enum class Mode { HighestFirst, Plan, Listing };
  bool begin(RetrieveRequest request, Mode mode);
  bool pipelined() const { return login_.caps().pipelining; }
  bool wantUidl() const { return login_.caps().uidl || !login_.capaAnswered(); }
  void sendList();
  void onListingStatus(const std::string& line);
  void onListingPiece(std::string_view piece, bool last);
  void onTopWhole();
  // LIST (and UIDL) are in: the choices, then the messages.
  void listingDone();
  void reportProgress();
  void onRetrStatus(const std::string& line);
  void messageWhole();
  void onDeleReply(const std::string& line);
  void onQuitReply(const std::string& line);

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
  uint64_t mostMessage() const;
  platform::Timers& timers() const;

  RetrieveView& view_;
  platform::Timers* timers_ = nullptr;
  RetrieveRequest request_;
  struct LoginPort;
  std::unique_ptr<LoginPort> loginPort_;
  RetrieveLogin login_;  // from the greeting to the CAPA after the login
  MessageKeeper keeper_;
  SessionLimits limits_;
  State state_ = State::Idle;
  RetrieveOutcome outcome_;
  ReplyReader reader_;
  size_t held_ = 0;  // bytes the reader holds, exact until the first message
  bool heardAny_ = false;  // a byte came on this connection (a silent greeting is a TLS port's)

  int32_t current_ = 0;   // the message whose RETR reply is read
  int32_t nextRetr_ = 0;  // the next message to ask for; 0: all asked
  CommandPipeline pipeline_;  // the commands out, their replies due in order
  bool ending_ = false;     // the outcome stands: no DELE more, RETR replies dropped
  bool dropping_ = false;   // the RETR reply under way is read and dropped
  int32_t deleAnswered_ = 0;
  std::string message_;
  std::unique_ptr<MessageSink> sink_;  // of the message under way (RetrievePlan::sink)
  uint64_t received_ = 0;  // of the RETR reply under way, status line included
  std::string retrStatus_;
  uint64_t mostBody_ = UINT64_MAX;

  Mode mode_ = Mode::HighestFirst;
  RetrievePlan plan_;
  bool headers_ = false;
  ListingReader listing_;        // message n is listing_.entries()[n - 1]
  std::vector<RetrieveChoice> choices_;  // the plan's, once the listing is in; message n's is [n - 1]
  std::vector<MailboxEntry> listed_;
  size_t walk_ = 0;              // the next entry to ask for (plan, listing)
  uint64_t headerBytes_ = 0;     // of all headers held
  RetrieveProgress progress_;
  uint64_t bytesDone_ = 0;      // LIST sizes of the messages kept
  bool stopping_ = false;
  std::optional<platform::Timers::Id> stopTimer_;

  session::GreetingWatch greeting_;
  session::SessionClock clock_{[this](std::string detail) { onTimedOut(std::move(detail)); }};
};

}  // namespace tavro::pop3
