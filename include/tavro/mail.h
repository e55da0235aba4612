// Mail sessions as providers want them: implicit TLS or the STARTTLS / STLS
// upgrade, certificates verified, a SASL login, and ESMTP submission of
// several messages to several recipients on one connection, or a pipelined
// POP3 retrieval. These stand beside tavroEngine's sendMail and checkMail,
// whose classic dialogues are unchanged.
//
// Both calls run their session on the calling thread's message loop and
// return when it is over (host events run inside the call, as in checkMail).
// They show no message box, and no window unless ServerOptions::window asks
// for one: the result says how the session ended, and the callbacks of
// ServerOptions let a host show its progress.
//
// The session limits of the calling thread apply (tavro/limits.h).
//
// No secret is ever sent over a connection that is not encrypted unless the
// caller asked for Security::None by name; no secret is ever in a transcript,
// a status text or a result's detail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/engine.h"
#include "tavro/export.h"
#include "tavro/mail_types.h"

namespace tavro {

// The ports used when ServerOptions::port is 0.
inline constexpr int32_t kSubmissionPort = 587;      // SMTP, STARTTLS
inline constexpr int32_t kSubmissionsPort = 465;     // SMTP over TLS
inline constexpr int32_t kPop3sPort = 995;           // POP3 over TLS

struct ServerOptions {
  std::string host;
  int32_t port = 0;  // 0: 587 (465 for Tls) to send, 110 (995 for Tls) to retrieve
  Security security = Security::Default;

  // The certificate. By default its chain is checked against the system's
  // trust anchors and its name against `host` (or the IP address).
  std::string verifyHost;   // the name to check instead of `host`
  std::string caFile;       // a PEM file of more trust anchors
  std::string fingerprint;  // SHA-256 of the server's certificate, hex, colons optional:
                            // when given it is the trust, chain and name unchecked
  bool insecure = false;    // no check of the certificate at all (warn the user)

  // The login. To send, an empty user sends without AUTH; to retrieve a user
  // is needed. The secret is a password, or with `token` an OAuth 2.0 bearer
  // token (OAUTHBEARER, XOAUTH2).
  std::string user;
  std::string secret;
  bool token = false;
  // One SASL mechanism to use (any case); empty: the strongest that the
  // server offers and that tavro speaks (SCRAM-SHA-256, SCRAM-SHA-1, PLAIN,
  // LOGIN; OAUTHBEARER, XOAUTH2 for a token). To retrieve, "USER" asks for
  // USER/PASS, which is also what a server without SASL gets.
  std::string mechanism;

  // The name given in EHLO; empty: this machine's name.
  std::string helloName;

  // The dialogue as it goes, one call per line sent or received (line end
  // included); what a login sends shows as "<secret>". Message text is left
  // out: the lines of a message's data, of a retrieved message.
  std::function<void(std::string_view line)> transcript;
  // The session's progress in words ("Connecting to ...", "Sending message 2 of 5").
  std::function<void(std::string_view text)> status;
  // Sending only: how far a message's data has gone out, for a progress bar.
  // `message` counts the messages given from 0; `sent` of `total` bytes of
  // its data as on the wire (dot-stuffed, the final dot included) have been
  // written to the connection. Each message whose data is sent gets a call
  // with 0 first, then rising figures as the data goes out (several while a
  // large message goes), the last with sent == total; a message refused
  // before its data (or skipped for SIZE) gets none. Written is not yet
  // accepted: SubmitResult::messages says which the server took.
  std::function<void(size_t message, uint64_t sent, uint64_t total)> sending;
  // Sending only: the server answered 250 to the data of `message` (counted
  // from 0), so it has the message; called at once, before any later reply
  // is read, so that a host keeping a copy until then (a queue) can let it
  // go while the session goes on.
  std::function<void(size_t message)> accepted;

  // Show the session in the library's own window while it runs, as sendMail
  // and checkMail do (tavro/windows.h): submitMail in the sending window,
  // retrieveMail and listMail in the check-mail window, with the status in
  // words and, to retrieve, the bar over the mailbox (bytes where LIST gave
  // them, else messages). With `transcript` set the window is in debug mode:
  // it shows the transcript too ("<secret>" for what a login sends) and stays
  // open after the session until the user closes it; otherwise it unloads at
  // the end. Its Cancel, Stop, Close and close box end the session as a stop
  // signal does, once: the result is Stopped with `signal` 0. While the
  // window's own sendMail or checkMail has it, the session shows none. The
  // callbacks above are called all the same. A saved window position that
  // is not a number fails the call with tavro::SettingsError, as for the
  // classic calls, before anything is connected.
  bool window = false;
};

struct Result {
  // How the session ended (tavro/mail_types.h): Result::Done, Result::TlsFailed, ...
  using State = SessionEnd::State;
  using enum SessionEnd::State;
  State state = Idle;
  std::string detail;
  std::string command;  // the command a refusal answered ("RCPT", "PASS", ...)
  TlsProblem tls = TlsProblem::None;
  int signal = 0;  // for Stopped: the signal's number
  // For TimedOut: what was awaited when the time ran out (tavro/mail_types.h).
  using Waited = SessionEnd::Waited;
  Waited waited = Waited::Nothing;
};

// One message to send.
struct OutgoingMail {
  std::string from;                     // the envelope sender; empty: "<>"
  std::vector<std::string> recipients;  // at least one
  // The complete message, header lines and text; CR LF, bare LF and bare CR
  // all end lines, and it is dot-stuffed on the wire as sendMail does.
  std::string message = {};
  // When the server refuses some of the recipients: false (the default)
  // sends the message to nobody; true sends it to those accepted, and its
  // result names the others (refusedRecipients).
  bool partial = false;
  // When not empty, the message is the content of this file instead, and
  // `message` must be empty. Every file is opened once before anything is
  // connected: one that cannot be opened, or is no regular file, fails the
  // call (Failed, detail naming it) with nothing sent. When its turn comes
  // it is opened again (one file open at a time, whatever their number),
  // read once through before its MAIL, for SIZE (its size on the wire,
  // dot-stuffed) and BODY=8BITMIME, and again while its data goes out, a
  // piece at a time as the connection takes them: it is never held whole.
  // A failure to open or read it then, or a file that reads otherwise the
  // second time (it changed), ends the session as Failed, that message left
  // unfinished and so not sent, the messages before it sent.
  std::string file = {};
  // Delivery status notifications, asked for when the server offers DSN:
  // notify ("never", or "success", "failure", "delay" joined by commas) on
  // every recipient, ret ("full" or "hdrs") and envid (an id of the sender's
  // own, of printable ASCII) for the message. Empty: the server's default.
  std::string notify = {}, ret = {}, envid = {};
};

struct SubmitResult : Result {
  // One per message given, in order (tavro/mail_types.h).
  using Message = SubmittedMessage;
  std::vector<Message> messages;
};

// Sends the messages, in order, on one connection: EHLO (HELO for a server
// without it), the TLS upgrade and AUTH as asked, then for each message
// MAIL FROM:<from> (with SIZE, 8BITMIME and SMTPUTF8 as it needs and the
// server offers), RCPT TO:<...> for each recipient and DATA, pipelined where
// the server offers PIPELINING. A message is sent only when every one of its
// recipients is accepted (with OutgoingMail::partial: at least one); else it
// is refused (RSET) and the next goes on. The result is Done only when every
// message reached every one of its recipients, else Refused. A
// message larger than the server's SIZE is refused before anything of it is
// sent.
TAVRO_API SubmitResult submitMail(const ServerOptions& server, std::span<const OutgoingMail> mails);
// The same, with the messages taken rather than read: each message becomes
// its data on the wire in its own buffer, which goes to the connection as it
// is, so that a large message is held once and not twice. `mails` keeps its
// entries, their messages emptied. A message of a `file` is read as above.
TAVRO_API SubmitResult submitMail(const ServerOptions& server, std::vector<OutgoingMail>&& mails);

struct RetrieveResult : Result {
  int32_t count = 0;      // the messages that STAT announced
  int32_t retrieved = 0;  // those received whole and kept
  int32_t deleted = 0;    // those the server has deleted (QUIT answered)
  int32_t skipped = 0;    // those that RetrieveOptions::choose left alone
};

// Logs in (STLS first, or TLS from the start, as asked), retrieves every
// message from the highest number down and deletes each once it has been
// received whole and the keeper has kept it, pipelined where the server
// offers PIPELINING: DELE n goes out with RETR n-1 only after RETR n's reply
// is whole and kept. The keeper gets each message as checkMail's list would
// hold it (status line, dot-stuffed lines and terminating line); false (or
// an exception) keeps that message and those below it on the server and ends
// the session with QUIT (NotKept). An empty keeper keeps everything.
TAVRO_API RetrieveResult retrieveMail(const ServerOptions& server, const MessageKeeper& keeper);

struct RetrieveOptions {
  // Delete nothing that was retrieved (a Delete choice below still deletes).
  bool keep = false;
  // Asked once for every message, after LIST and UIDL and before anything is
  // retrieved. Empty: Retrieve every one.
  using Choice = RetrieveChoice;
  std::function<Choice(const MessageInfo&)> choose;
  // After each arrival of message data and each message kept.
  std::function<void(const RetrieveProgress&)> progress;
  // When set, each message retrieved goes to a sink of its own, made when
  // the server starts sending it, and is never held whole: take() gets the
  // message as its sender wrote it, dot-stuffing undone, without the status
  // line and the terminating line, CR LF line ends as on the wire; commit()
  // comes once it is whole, and it is deleted only once commit() returned
  // true. A message cut off or dropped on the way gets no commit: its sink
  // is destroyed without one. A factory that returns null or throws: not
  // kept. The keeper of retrieveMail is then not called.
  std::function<std::unique_ptr<MessageSink>(const MessageInfo& info)> sink;
  // The sinks get the element as the keeper does (status line, dot-stuffed
  // lines and terminating line) instead of the message's text.
  bool element = false;
};

// InfoKeeper (tavro/mail_types.h) takes each message retrieved whole.

// The retrieval above with the choices of `options` (and its sinks, when it
// has them, instead of the keeper): LIST and UIDL (when the
// server has it) first, then the messages chosen, from message 1 up, so that
// a mailbox written in order of arrival stays in that order. A message is
// deleted only once the keeper has kept it, or when choose said Delete;
// the deletions take effect when QUIT is answered. Memory stays that of one
// message, whatever the mailbox holds.
TAVRO_API RetrieveResult retrieveMail(const ServerOptions& server, const RetrieveOptions& options,
                                      const InfoKeeper& keeper);

// MailboxEntry (tavro/mail_types.h) is one message waiting on the server.
struct ListResult : Result {
  std::vector<MailboxEntry> messages;
};

// What the mailbox holds, deleting nothing: LIST, UIDL and, with `headers`,
// TOP n 0 for each message (pipelined where the server offers PIPELINING).
TAVRO_API ListResult listMail(const ServerOptions& server, bool headers = true);

// While a submitMail, retrieveMail or listMail of the calling thread runs,
// each of these signals (SIGINT, SIGTERM, ...) stops it cleanly instead of
// taking its usual action: a message being retrieved is neither kept nor
// deleted, QUIT is sent so that the deletions already answered take effect,
// a message being sent is not finished (and so not sent); the result is
// Stopped with the signal's number. checkMail (tavro/engine.h) is stopped
// the same way: the signal presses its window's Stop, and checkStatus() is
// then Stopped. A second signal ends any of them at once. Outside those calls
// every signal keeps its disposition. Empty (the default): no signal is
// caught.
TAVRO_API void setStopSignals(std::vector<int> stopSignals);  // not "signals", which Qt defines

// The port that `server` connects to for sending (smtp) or retrieving, and
// the security it gets, with the defaults resolved.
TAVRO_API int32_t effectivePort(const ServerOptions& server, bool smtp);
TAVRO_API Security effectiveSecurity(const ServerOptions& server, bool smtp);

}  // namespace tavro
