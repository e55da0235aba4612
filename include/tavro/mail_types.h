// The words of the secure mail sessions (tavro/mail.h), shared by the public
// calls, the sessions that run them (smtp/, pop3/) and the transport beneath
// (platform/): how a connection is secured, why TLS failed, how a session
// ended, what a retrieval says of each message and of its progress, what
// became of each message sent, and the keepers a retrieval hands messages to.
// Standard library only, so that every layer may include it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

enum class Security {
  Default,   // Tls on ports 465 and 995, StartTls on every other port
  Tls,       // TLS from the first byte
  StartTls,  // plain, then STARTTLS (SMTP) or STLS (POP3), required: a server
             // that does not offer it gets nothing (not even MAIL FROM or USER)
  None,      // no TLS at all; only when asked for by name
};

// Why a secure connection could not be made (Result::tls). The transport
// says all but NotOffered and Refused (None for a failure of the plain
// connection beneath TLS: resolution, refusal, reset, or for no failure);
// those two are the server's answer to the upgrade, which the session reads.
enum class TlsProblem {
  None,
  Handshake,            // the handshake broke off (closed, reset, an alert)
  Expired,              // a certificate of the chain has expired
  NotYetValid,          // a certificate of the chain is not valid yet
  WrongHost,            // the certificate is for another name or address
  UnknownIssuer,        // the chain ends at an issuer nobody trusts
  SelfSigned,           // the server's certificate signs itself, untrusted
  FingerprintMismatch,  // the certificate is not the one pinned
  Protocol,             // no common version or cipher, or another TLS error
  NotTls,               // a plain-text answer on a TLS port
  DataBeforeHandshake,  // the server sent data between the upgrade and its handshake
  NotOffered,           // StartTls asked for, the server does not offer it
  Refused,              // the server answered STARTTLS / STLS with a refusal
  BadChain,             // the chain breaks an issuer's rules: an issuer that is no CA or
                        // may not sign certificates, a chain longer than an issuer allows,
                        // a purpose a certificate is not for, a signature that is wrong
};

// How a secure session ended, or that it has not yet: the sessions end with
// these and Result::State is this enum, its names also Result's own
// (Result::Done).
struct SessionEnd {
  enum State {
    Idle,               // nothing asked yet
    Running,            // a session is under way
    Done,               // all was done: every message sent, or retrieved (and deleted)
    Refused,            // the server refused a command (command, detail: its reply); for
                        // sending, some message was refused (see SubmitResult::messages)
    Failed,             // the arguments, or an unexpected failure of this side; detail says why
    ConnectionLost,     // the connection failed or was closed; detail says how
    TimedOut,           // a time limit ran out; detail says which
    LimitExceeded,      // the server broke a size limit; detail says which
    NotKept,            // retrieving: the keeper could not keep a message
    TlsFailed,          // no secure connection: tls says why, detail in words
    LoginDenied,        // the server refused the credentials (detail: its reply)
    LoginUnavailable,   // no login is possible: no mechanism in common, or the
                        // server allows none on this connection (detail says why)
    Stopped,            // a stop signal ended the session cleanly (setStopSignals);
                        // `signal` says which, 0 for the window's Stop or Cancel
    ProtocolError,      // the server broke the protocol: a reply nobody asked for, a
                        // listing that does not match STAT, a login exchange that it
                        // does not end as the mechanism does; detail says what
    ServerUnproven,     // the login's SCRAM exchange did not prove the server: it does
                        // not know the password, so it may not be the server it claims
  };
  // For TimedOut: what was awaited when the time ran out (Result::waited).
  enum class Waited {
    Nothing,   // not TimedOut
    Greeting,  // the server's greeting, of which nothing came: on a plain
               // connection most likely a TLS port, which waits for the client
    Reply,     // a reply to a command (or the rest of one, or of the greeting)
    Message,   // the rest of a message's data under way
  };
};

// What the server says of a message before it is retrieved: LIST's size and
// UIDL's unique id.
struct MessageInfo {
  int32_t number = 0;
  uint64_t size = 0;  // octets on the server, as LIST gives them (saturated at 2^64-1)
  std::string uid;    // UIDL's id, 1 to 70 printable characters; empty when the server
                      // has no UIDL, or none that can be trusted
};

struct RetrieveProgress {
  int32_t done = 0;         // messages of this session received whole and kept so far
  int32_t count = 0;        // messages this session retrieves (those chosen)
  uint64_t bytes = 0;       // octets received of them so far (never past a LIST size)
  uint64_t totalBytes = 0;  // their sizes as LIST gives them, together
};

// What a retrieval does with one message, asked once for every message after
// LIST and UIDL and before anything is retrieved (RetrieveOptions::Choice).
enum class RetrieveChoice {
  Retrieve,  // retrieve it, and delete it once kept unless RetrieveOptions::keep
  Skip,      // leave it on the server untouched (fetched on an earlier run)
  Delete,    // delete it without retrieving it (kept earlier, and its time is up)
};

// One message waiting on the server, for a listing.
struct MailboxEntry : MessageInfo {
  std::string header;  // TOP n 0: the header lines, dot-stuffing undone, CR LF ends
};

// What became of one message given to send (SubmitResult::Message).
struct SubmittedMessage {
  bool sent = false;      // the server accepted its data (250)
  std::string reply;      // the reply that accepted or refused it, its line end left off
  std::string command;    // what was refused: "MAIL", "RCPT", "DATA", "SIZE", or ""
  // The recipients the server refused, and its reply to each. With
  // OutgoingMail::partial a message may be sent with some refused.
  std::vector<std::string> refusedRecipients;
  std::vector<std::string> recipientReplies;
};

// The keeper of checkMail and of the classic retrieval (setMessageKeeper in
// tavro/engine.h): called when message n has been received whole, with the
// text its list element will hold; false (or an exception) keeps it on the
// server.
using MessageKeeper = std::function<bool(int32_t n, std::string_view message)>;

// Called with each message once it has been received whole, before it is
// deleted: its info and the message as checkMail's list would hold it
// (status line, dot-stuffed lines and terminating line). False (or an
// exception) keeps it and every message not yet retrieved on the server and
// ends the session with QUIT (NotKept).
using InfoKeeper = std::function<bool(const MessageInfo& info, std::string_view message)>;

// Where one retrieved message goes while it arrives (RetrieveOptions::sink):
// made when the server starts sending it, it takes the message piece by
// piece and is told when it is whole.
class MessageSink {
 public:
  // Without commit(), or after a commit that failed, the message was not
  // kept: nothing of it may stay where it would be taken for kept (a file
  // half written, a command's input cut short: undo or end them here).
  virtual ~MessageSink() = default;
  // The next piece of the message, in order, cut anywhere. An exception:
  // not kept.
  virtual void take(std::string_view text) = 0;
  // The message is whole: keep it. True only once it is kept; false or an
  // exception keeps it and those not yet retrieved on the server.
  virtual bool commit() = 0;
};

}  // namespace tavro
