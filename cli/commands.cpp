#include "cli/commands.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <new>
#include <set>
#include <span>
#include <string>
#include <system_error>

#include "cli/delivery.h"
#include "cli/compose_command.h"
#include "cli/safe_text.h"
#include "cli/secret.h"
#include "cli/server_options.h"
#include "cli/terminal.h"
#include "cli/uid_state.h"
#include "platform/files.h"
#include "platform/wire_text.h"
#include "tavro/com.h"
#include "tavro/converter.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/loop.h"
#include "tavro/mail.h"
#include "tavro/message.h"
#include "tavro/typelib.h"
#include "tavro/windows.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

// A line of the program's own on standard error. What it says may quote a
// server or a message: it is escaped, as everything printed from mail is.
void say(std::string_view text) { std::fputs(("tavro: " + safeText(text) + "\n").c_str(), stderr); }

// The library file this program runs with, as the loader found it.
fs::path libraryFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname)
    return {};
  return fs::absolute(info.dli_fname).lexically_normal();
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd > STDIN_FILENO) ::close(fd);
  }
};

// The whole input, FILE or standard input ("-"), read once into one string: a
// message may be large, and each copy of it counts. Each bare LF becomes
// CR LF as it is read, as mail's line ends are; CR LF stays. More than the largest message
// (sessionLimits().maxMessageSize, 0: no limit) is refused before it is all
// read, so an endless input stops there.
std::optional<std::string> readInput(const std::string& file, int& status) {
  const bool standardInput = file == "-";
  const std::string name = standardInput ? "standard input" : file;
  if (!standardInput) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      say(file + ": " + (fs::exists(file, ec) ? "not a regular file" : "no such file"));
      status = EX_NOINPUT;
      return std::nullopt;
    }
  }
  Descriptor in{standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    say(name + ": cannot be read");
    status = EX_IOERR;
    return std::nullopt;
  }
  const uint64_t limit = sessionLimits().maxMessageSize;
  auto tooLarge = [&] {
    say(name + ": larger than the largest message, " + std::to_string(limit) +
        " bytes (see --max-message-size)");
    status = EX_IOERR;  // as an input too large for the memory left
    return std::nullopt;
  };
  std::string text;
  struct stat st{};
  if (::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Standard input may be a file read in part already.
    const off_t at = std::clamp<off_t>(::lseek(in.fd, 0, SEEK_CUR), 0, st.st_size);
    const uint64_t left = static_cast<uint64_t>(st.st_size - at);
    if (limit != 0 && left > limit) return tooLarge();
    // Room for the CR of one line in 32, as mail's lines are short; a text
    // with more bare LFs grows the string once more.
    text.reserve(left + left / 32);
  }
  char buf[1 << 16];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(name + ": cannot be read");
      status = EX_IOERR;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (limit != 0 && total > limit) return tooLarge();
    std::string_view chunk(buf, static_cast<size_t>(n));
    // The last byte kept tells whether an LF that opens this piece follows
    // a CR of the piece before.
    for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
      text.append(chunk.substr(0, lf));
      if (text.empty() || text.back() != '\r') text += '\r';
      text += '\n';
      chunk.remove_prefix(lf + 1);
    }
    text.append(chunk);
  }
  return text;
}

using platform::hasLineBreak;

// --timeout S: the server may stay silent for S, take 5 S to complete a
// reply, and must move a message at the floor's rate in every S.
void applyTimeout(double seconds) {
  SessionLimits limits = sessionLimits();
  const std::chrono::milliseconds s(std::llround(seconds * 1000));
  limits.idleTimeout = s;
  limits.replyTimeout = 5 * s;
  limits.floorTime = s;
  setSessionLimits(limits);
}

// What a command run for the user may take (a password command, a password
// file that is a pipe, --mda): 5 S, as a reply may.
std::chrono::milliseconds helperLimit(double seconds) {
  return 5 * std::chrono::milliseconds(std::llround(seconds * 1000));
}

// A session that a time limit ended: the limit, in words.
int timedOut(const std::string& detail) {
  say(detail);
  return EX_TEMPFAIL;
}

// The library fails a call only for a window that cannot load its saved
// position, or for a fault of its own.
int failure(const Error& e) {
  if (auto* damaged = dynamic_cast<const SettingsError*>(&e)) {
    say(std::string(e.what()) + ": a saved window position (MainLeft or MainTop) in " +
        damaged->file() + " is not a number; repair or remove it");
    return EX_CONFIG;
  }
  say(e.what());
  return EX_SOFTWARE;
}

TerminalOptions terminalOptions(const Common& common) {
  return {.verbose = common.verbose, .debug = common.debug, .windows = common.windows};
}

// The session windows loaded on the desktop, as the renderer passes their
// changes on to the observer it found installed.
std::set<std::string>& openWindows() {
  static std::set<std::string> open;
  return open;
}

// A debug window stays open after its session, showing the transcript, until
// the user closes it: the program ends only then, as a window that vanished
// with the process could not be read.
void waitWhileOpen(const Common& common, const char* window) {
  if (!common.windows || !common.debug) return;
  while (openWindows().contains(window)) {
    waitMessage();
    pumpMessages();
  }
}

// A session that the user ended from its window (Stop, Cancel, the close
// box) ends the program as an interrupt from the terminal does.
constexpr int kEndedByUser = 128 + SIGINT;

// A secure session that its window's Stop, Cancel or close box ended: the
// window passes no signal on.
bool stoppedByWindow(const Result& r) { return r.state == Result::Stopped && r.signal == 0; }

// The exit status of a stopped session, as the shells report an end by that
// signal; the window's stop, as an interrupt from the terminal.
int stoppedExit(const Result& r) { return stoppedByWindow(r) ? kEndedByUser : 128 + r.signal; }

// The exit status of the conversion that has just ended.
int conversionExit() {
  switch (conversionStatus().state) {
    case ConversionStatus::Done:
      return EX_OK;
    case ConversionStatus::FileNotFound:
      return EX_NOINPUT;
    default:
      return EX_IOERR;
  }
}

}  // namespace

bool showWindows() {
  // Installed first, so that the renderer, which passes every change on to
  // the observer it finds, keeps it informed.
  setWindowObserver([](const WindowView& w, WindowChange change, const ControlView*) {
    if (change == WindowChange::Loaded) openWindows().emplace(w.name);
    if (change == WindowChange::Unloaded) openWindows().erase(std::string(w.name));
  });
  if (useRealWindows()) return true;
  setWindowObserver(nullptr);
  say("no display: showing no windows");
  return false;
}

std::string plainMessage(std::string_view element) { return messageWithCrLf(element); }

namespace {

// Whatever goes into a command line on the wire: a CR or LF in it would end
// that command early and send the rest as a command of its own.
bool anyLineBreak(std::initializer_list<const std::vector<std::string>*> lists) {
  for (const auto* list : lists)
    for (const std::string& s : *list)
      if (hasLineBreak(s)) return true;
  return false;
}

// What is wrong with the connection options, before anything is read or
// connected to; empty: nothing.
std::string connectionProblem(const ConnectionArgs& c) {
  // An empty host name would reach the resolver as no name at all, which
  // connects to this machine: it is no server.
  if (c.server.empty()) return "--server needs a host name or an address";
  if (hasLineBreak(c.server) || hasLineBreak(c.tlsHost) || hasLineBreak(c.mechanism))
    return "the server name, --tls-host and --mechanism cannot contain line breaks";
  if (!c.fingerprint.empty() && !isFingerprint(c.fingerprint))
    return "--fingerprint takes the SHA-256 of the certificate: 64 hex digits, colons optional";
  return {};
}

// Said once, before the connection, whenever the certificate goes unchecked.
void warnIfUnverified(const ConnectionArgs& c) {
  if (c.insecure && securityOf(c) != Security::None)
    say("warning: the server's certificate is not verified: anyone on the way can read and "
        "change this session");
}

// The session's callbacks, into the terminal; with the windows on the
// desktop the session shows in its own window instead, the transcript too
// with --debug (a transcript callback is what puts it in debug mode).
void attach(ServerOptions& options, Terminal& term, const Common& common) {
  if (common.windows) {
    options.window = true;
    if (common.debug) options.transcript = [](std::string_view) {};
    return;
  }
  options.status = [&term](std::string_view text) { term.showStatus(text); };
  if (common.debug)
    options.transcript = [&term](std::string_view line) { term.showTranscript(line); };
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The classic dialogue: one message to one recipient, no TLS and no login.
int sendClassic(const Common& common, const SendArgs& args, const std::string& to,
                const std::string& file) {
  int status = EX_OK;
  auto message = readInput(file, status);
  if (!message) return status;
  Terminal term(terminalOptions(common));
  applyTimeout(common.timeout);
  // The library ends the message with CR LF "." CR LF: the file's own last
  // line end is that CR LF, not an empty line before it.
  if (message->ends_with("\r\n")) message->resize(message->size() - 2);
  // In brackets, as strict servers want the sender.
  const int32_t port = args.connection.port != 0 ? args.connection.port : kSmtpPort;
  tavroEngine().sendMail(to, "<" + args.from + ">", *message, args.connection.server, Variant(port),
                         Variant(common.debug));
  // The library has its own copy now; ours would only double the memory
  // for as long as the dialogue lasts.
  message.reset();
  while (sendStatus().state == SendStatus::Running) {
    waitMessage();
    pumpMessages();
  }
  term.finish();
  waitWhileOpen(common, "frmSend");
  SendStatus s = sendStatus();
  switch (s.state) {
    case SendStatus::Sent:
      if (common.verbose) say("sent");
      return EX_OK;
    case SendStatus::Refused:
      say("the server refused: " + firstLine(s.detail));
      return EX_PROTOCOL;
    case SendStatus::TimedOut:
      return timedOut(s.detail);
    case SendStatus::LimitExceeded:
      say(s.detail);
      return EX_PROTOCOL;
    case SendStatus::Cancelled:
      say("cancelled: the message was not sent");
      return kEndedByUser;
    default:
      return EX_UNAVAILABLE;
  }
}

std::string fileName(const std::string& file) { return file == "-" ? "standard input" : file; }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// "a@x (550 no such user), b@y (550 ...)": the recipients refused, each
// with the server's reply.
std::string refusals(const SubmitResult::Message& m) {
  std::string out;
  for (size_t i = 0; i < m.refusedRecipients.size(); ++i) {
    out += (out.empty() ? "" : ", ") + m.refusedRecipients[i];
    if (i < m.recipientReplies.size()) out += " (" + firstLine(m.recipientReplies[i]) + ")";
  }
  return out;
}

// How each message that was not sent to all its recipients fared, a line
// each. A refused recipient keeps the message from every other one unless
// --partial: the line says so, since the others might think it sent.
void sayRefused(const SubmitResult& r, const std::vector<std::string>& files,
                const std::vector<std::string>& recipients, bool partial) {
  for (size_t i = 0; i < r.messages.size() && i < files.size(); ++i) {
    const SubmitResult::Message& m = r.messages[i];
    const std::string which = "message " + std::to_string(i + 1) + " (file " + fileName(files[i]) + ")";
    if (m.sent && !m.refusedRecipients.empty()) {
      std::vector<std::string> reached;
      for (const std::string& to : recipients)
        if (std::find(m.refusedRecipients.begin(), m.refusedRecipients.end(), to) ==
            m.refusedRecipients.end())
          reached.push_back(to);
      say(which + " went to " + joined(reached) + " only: the server refused " + refusals(m));
      continue;
    }
    if (m.sent || (m.reply.empty() && m.command.empty())) continue;
    if (m.command == "RCPT" && !m.refusedRecipients.empty()) {
      say(which + " went to nobody: the server refused " + refusals(m) +
          (partial ? std::string(", and accepted no other recipient")
                   : ", and a message goes to all its recipients or to none (--partial sends "
                     "it to the others)"));
      continue;
    }
    std::string line = which + " was refused: " + (m.reply.empty() ? m.command : firstLine(m.reply));
    if (!m.refusedRecipients.empty()) line += " (refused: " + joined(m.refusedRecipients) + ")";
    say(line);
  }
}

}  // namespace

int runSend(const Common& common, const SendArgs& args) {
  const ConnectionArgs& c = args.connection;
  if (std::string why = connectionProblem(c); !why.empty()) {
    say(why);
    return EX_USAGE;
  }
  std::vector<std::string> recipients = args.to;
  recipients.insert(recipients.end(), args.cc.begin(), args.cc.end());
  recipients.insert(recipients.end(), args.bcc.begin(), args.bcc.end());
  const std::vector<std::string> one = {args.from, args.user, args.hello};
  if (anyLineBreak({&one, &recipients})) {
    say("addresses, --user and --hello cannot contain line breaks");
    return EX_USAGE;
  }
  if (recipients.empty()) {
    say("send needs a recipient: --to, --cc or --bcc");
    return EX_USAGE;
  }
  if (composing(args) && !args.files.empty()) {
    say("a message FILE goes as it is: it cannot have --subject, --attach or --body");
    return EX_USAGE;
  }
  const std::vector<std::string> files =
      args.files.empty() ? std::vector<std::string>{"-"} : args.files;
  if (std::count(files.begin(), files.end(), "-") > 1) {
    say("standard input (-) can be one message only");
    return EX_USAGE;
  }
  if (args.user.empty() &&
      (c.oauth2 || !c.mechanism.empty() || !c.passwordFile.empty() || !c.passwordCommand.empty())) {
    say("--mechanism, --oauth2 and the password options need --user");
    return EX_USAGE;
  }
  try {
    // Composed before any password is asked for: a missing attachment ends it.
    std::optional<std::string> composed;
    if (composing(args)) {
      if (int s = composeForSend(args, composed.emplace()); s != EX_OK) return s;
    } else if (securityOf(c) == Security::None && recipients.size() == 1 && files.size() == 1 &&
        args.user.empty() && args.hello.empty())
      return sendClassic(common, args, recipients[0], files[0]);

    int status = EX_OK;
    std::string secret;
    if (!args.user.empty()) {
      auto s = readSecret({c.passwordFile, c.passwordCommand, args.user, c.server, c.oauth2,
                           helperLimit(common.timeout)},
                          status);
      if (!s) return status;
      secret = std::move(*s);
    }
    std::vector<OutgoingMail> mails;
    mails.reserve(files.size());
    if (composed)
      mails.push_back({.from = args.from,
                       .recipients = recipients,
                       .message = std::move(*composed),
                       .partial = args.partial});
    for (const std::string& file : composed ? std::vector<std::string>{} : files) {
      auto message = readInput(file, status);
      if (!message) return status;
      mails.push_back({.from = args.from,
                       .recipients = recipients,
                       .message = std::move(*message),
                       .partial = args.partial});
    }
    warnIfUnverified(c);
    Terminal term(terminalOptions(common));
    applyTimeout(common.timeout);
    ServerOptions options = serverOptions(c, args.user, std::move(secret));
    options.helloName = args.hello;
    attach(options, term, common);
    if (!common.windows)
      options.sending = [&term, count = mails.size()](size_t message, uint64_t sent,
                                                      uint64_t total) {
        term.showSending(message, count, sent, total);
      };
    const SubmitResult r = submitMail(options, std::move(mails));
    term.finish();
    waitWhileOpen(common, "frmSend");
    sayRefused(r, files, recipients, args.partial);
    if (stoppedByWindow(r)) {
      const auto sent = std::count_if(r.messages.begin(), r.messages.end(),
                                      [](const SubmitResult::Message& m) { return m.sent; });
      say(sent == 0 && r.messages.size() == 1
              ? std::string("cancelled: the message was not sent")
              : "cancelled: " + std::to_string(sent) + " of " + std::to_string(r.messages.size()) +
                    " messages were sent");
      return kEndedByUser;
    }
    const Verdict v = verdict(r, effectiveSecurity(options, true), true);
    if (!v.message.empty()) say(v.message);
    const auto sent = std::count_if(r.messages.begin(), r.messages.end(),
                                    [](const SubmitResult::Message& m) { return m.sent; });
    if (r.state != Result::Done && r.state != Result::Refused && sent > 0)
      say(std::to_string(sent) + " of " + std::to_string(r.messages.size()) +
          " messages were sent before that");
    if (v.status == EX_OK && common.verbose) say("sent");
    return v.status;
  } catch (const Error& e) {
    return failure(e);
  }
}

namespace {

// --keep writes its state after this many messages and at the end: a clean
// stop (a signal) writes it too, so only a crash can fetch a message again,
// at most this many, and never loses one.
constexpr int kSaveStateEvery = 50;

constexpr int64_t kSecondsPerDay = 86400;

int64_t secondsNow() { return static_cast<int64_t>(std::time(nullptr)); }

// What the common part of check and list leaves for the session: the
// options, or the exit status that ends it before.
std::optional<ServerOptions> sessionOptions(const Common& common, const ConnectionArgs& c,
                                            const std::string& user, int& status) {
  if (std::string why = connectionProblem(c); !why.empty()) {
    say(why);
    status = EX_USAGE;
    return std::nullopt;
  }
  if (hasLineBreak(user)) {
    say("the user name cannot contain line breaks");
    status = EX_USAGE;
    return std::nullopt;
  }
  auto pass = readSecret(
      {c.passwordFile, c.passwordCommand, user, c.server, c.oauth2, helperLimit(common.timeout)},
      status);
  if (!pass) return std::nullopt;
  warnIfUnverified(c);
  return serverOptions(c, user, std::move(*pass));
}

// The signals stop the session cleanly while it runs, and only then.
struct StopSignals {
  StopSignals() { setStopSignals({SIGINT, SIGTERM}); }
  ~StopSignals() { setStopSignals({}); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

// Holds SIGINT, SIGTERM and SIGHUP back from the end of a retrieval until
// its state is written: the session stops cleanly on them only while it runs,
// and one that came just after would otherwise end the program with the
// last messages delivered but not yet recorded as fetched. The signal still
// comes, once the work is done.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// A sender or subject is the sender's own choice of bytes: decoded, then
// escaped, a field holds no TAB or line break and the terminal sees no
// control, also none that an encoded word held.
struct Listed {
  std::string from, subject;
};
Listed listed(const MailboxEntry& m) {
  return {decodeHeaderText(headerField(m.header, "From")),
          decodeHeaderText(headerField(m.header, "Subject"))};
}

// The mailbox as listMail reports it; `withUid` adds UIDL's id as the third
// column, `json` makes each an object of its own.
int listMailbox(const Common& common, ServerOptions options, bool withUid, bool json) {
  Terminal term(terminalOptions(common));
  applyTimeout(common.timeout);
  attach(options, term, common);
  ListResult r;
  {
    StopSignals stop;
    r = listMail(options, true);
  }
  term.finish();
  waitWhileOpen(common, "frmCheckMail");
  for (const MailboxEntry& m : r.messages) {
    const Listed l = listed(m);
    std::string line;
    if (json) {
      line = "{\"number\": " + std::to_string(m.number) + ", \"size\": " + std::to_string(m.size) +
             ", \"uid\": " + (m.uid.empty() ? "null" : jsonString(m.uid)) +
             ", \"from\": " + jsonString(l.from) + ", \"subject\": " + jsonString(l.subject) + "}\n";
    } else {
      line = std::to_string(m.number) + "\t" + std::to_string(m.size) + "\t" +
             (withUid ? safeText(m.uid) + "\t" : "") + safeText(l.from) + "\t" +
             safeText(l.subject) + "\n";
    }
    std::fputs(line.c_str(), stdout);
  }
  std::fflush(stdout);
  const Verdict v = verdict(r, effectiveSecurity(options, false), false);
  if (!v.message.empty()) say(v.message);
  return stoppedByWindow(r) ? kEndedByUser : v.status;
}

std::string messages(int64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

}  // namespace

int runList(const Common& common, const ListArgs& args) {
  int status = EX_OK;
  auto options = sessionOptions(common, args.connection, args.user, status);
  if (!options) return status;
  try {
    return listMailbox(common, std::move(*options), true, args.json);
  } catch (const Error& e) {
    return failure(e);
  }
}

namespace {

bool containsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (platform::equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
  return false;
}

// The resp-code [AUTH] with words that name the kind of login, not the
// credentials, as what the server refuses.
bool refusesLoginInClear(std::string_view reply) {
  if (!containsNoCase(reply, "[AUTH]")) return false;
  for (std::string_view w : {"disallowed", "not allowed", "plaintext", "disabled"})
    if (containsNoCase(reply, w)) return true;
  return false;
}

// The octets of the message in a retrieved element, as LIST counts them:
// without its status line and its terminating line (dot-stuffing aside).
uint64_t messageOctets(std::string_view element) {
  const size_t status = element.find("\r\n");
  if (status == std::string_view::npos) return 0;
  const size_t body = element.size() - status - 2;
  return body >= 3 ? body - 3 : 0;
}

}  // namespace

std::string sharedFolderWarning(const std::string& dir) {
  const std::string what = " can be written by every user, who can rename, replace or remove what "
                           "is written there; make it yours alone (chmod o-w ";
  return dir + what + dir + ") or set its sticky bit (chmod +t " + dir + ")";
}

namespace {

// Whether files can be made in the folder: checked before any message is
// retrieved, since a retrieved message is deleted on the server. The probe is
// never committed, so it leaves nothing behind.
bool canWriteInto(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  try {
    platform::AtomicFile probe(dir / ".tavro-probe");
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The exit status of a classic dialogue as checkStatus() tells how it ended.
int classicStatus(const CheckStatus& s) {
  switch (s.state) {
    case CheckStatus::Done:
      return EX_OK;
    case CheckStatus::ServerError:
      // A server that takes no login in clear says so to USER, before any
      // password was sent ("-ERR [AUTH] Plaintext authentication
      // disallowed ..."); any other refusal of USER or PASS is a denied login.
      if (s.command == "USER" && refusesLoginInClear(s.detail)) {
        say("no login is possible: the server refused USER: " + s.detail +
            "; try --security starttls");
        return kExitNoLogin;
      }
      if (s.command == "USER" || s.command == "PASS") {
        say("login denied: " + s.detail);
        return EX_NOPERM;
      }
      say("the server refused " + s.command + ": " + s.detail);
      return EX_PROTOCOL;
    case CheckStatus::Failed:
      return EX_PROTOCOL;
    case CheckStatus::TimedOut:
      return timedOut(s.detail);
    case CheckStatus::NotKept:
      return EX_IOERR;
    case CheckStatus::LimitExceeded:
      say(s.detail);
      return EX_PROTOCOL;
    default:
      return EX_UNAVAILABLE;
  }
}

// What a stopped classic dialogue leaves, after "stopped: ". The server
// deletes at QUIT: unanswered, the messages kept may be there still. Before
// the mailbox was counted nothing was deleted, whatever it holds.
std::string classicStopLeft(int kept, const std::string& where, int32_t counted,
                            int32_t deleted) {
  const std::string head = messages(kept) + " kept in " + where + ", ";
  if (counted <= 0) return head + "none deleted on the server";
  const std::string left = std::to_string(std::max(0, counted - deleted));
  if (deleted >= kept) return head + left + " left on the server";
  return head + std::to_string(std::max(0, counted - kept)) + " or " + left +
         " left on the server: it did not answer QUIT";
}

// checkMail's list holds no kept message while this lives: each one is in
// its destination already, and the session holds one at a time.
struct KeptMessagesDropped {
  KeptMessagesDropped() { setRetainKeptMessages(false); }
  ~KeptMessagesDropped() {
    setMessageKeeper(nullptr);
    setRetainKeptMessages(true);
  }
  KeptMessagesDropped(const KeptMessagesDropped&) = delete;
  KeptMessagesDropped& operator=(const KeptMessagesDropped&) = delete;
};

}  // namespace

int runCheck(const Common& common, const CheckArgs& given) {
  CheckArgs args = given;
  // The account's destination and keep, where the command line says nothing.
  if (args.out.empty() && args.maildir.empty() && args.mbox.empty() && args.mda.empty()) {
    args.maildir = args.delivery.maildir;
    args.mbox = args.delivery.mbox;
    args.mda = args.delivery.mda;
  }
  if (!args.keep && args.delivery.keep) args.keep = *args.delivery.keep;

  const int destinations = !args.out.empty() + !args.maildir.empty() + !args.mbox.empty() +
                           !args.mda.empty();
  if (destinations > 1) {
    say("--out, --maildir, --mbox and --mda: one destination at most");
    return EX_USAGE;
  }
  if (args.deleteAfterDays && !args.keep) {
    say("--delete-after needs --keep");
    return EX_USAGE;
  }
  if (destinations == 0 && (args.keep || args.raw)) {
    say("--keep and --raw need a destination: --maildir, --mbox, --mda or --out");
    return EX_USAGE;
  }
  int status = EX_OK;
  auto options = sessionOptions(common, args.connection, args.user, status);
  if (!options) return status;
  try {
    if (destinations == 0) {
      say("no destination (--maildir, --mbox, --mda or --out): listing the mailbox, deleting "
          "nothing");
      return listMailbox(common, std::move(*options), false, false);
    }
    // What --keep remembers decides what is deleted unread: a state that
    // cannot be trusted or read stops the run before the server is asked.
    std::optional<UidState> state;
    if (args.keep) {
      const int32_t port = effectivePort(*options, false);
      try {
        state.emplace(uidStateFolder() / accountKey(options->host, port, options->user));
      } catch (const UidStateError& e) {
        say(std::string(e.what()) + "; the state of --keep is not used, and nothing was "
                                    "retrieved or deleted");
        return e.status();
      }
      if (state->damaged() > 0)
        say("warning: " + state->file().string() + ": " + std::to_string(state->damaged()) +
            (state->damaged() == 1 ? " line is" : " lines are") +
            " no record of a fetched message and left out: the messages they stood for count "
            "as new, fetched again and not deleted");
    }
    // Opened before anything is retrieved: a destination that cannot take
    // mail fails before the server is even asked.
    std::unique_ptr<Destination> dest;
    try {
      if (!args.maildir.empty()) dest = openMaildir(args.maildir);
      if (!args.mbox.empty()) dest = openMbox(args.mbox);
      if (!args.mda.empty()) dest = openMda(args.mda, helperLimit(common.timeout));
      if (!args.out.empty()) {
        if (!canWriteInto(args.out))
          throw DeliveryError(EX_IOERR, args.out + ": not a folder that files can be written into");
        if (const auto mode = platform::fileMode(args.out); mode && platform::openToAll(*mode))
          say("warning: " + sharedFolderWarning(args.out));
        dest = openOutFolder(args.out, args.raw);
      }
    } catch (const DeliveryError& e) {
      say(std::string(e.what()) + "; nothing was retrieved");
      return e.status();
    }

    Terminal term(terminalOptions(common));
    applyTimeout(common.timeout);

    int kept = 0, unsaved = 0;
    uint64_t keptBytes = 0;
    // Delivers one message before the server deletes it; one that cannot be
    // delivered stays there, with the ones not yet retrieved.
    // The message that arrives in pieces, when the destination takes it so:
    // dropped unnamed if its retrieval ends before it is whole.
    std::unique_ptr<Arrival> arrival;
    int32_t arriving = 0;
    auto deliver = [&](int32_t number, std::string_view element, uint64_t size) {
      std::string written;
      try {
        if (arrival && arriving == number) {
          std::unique_ptr<Arrival> whole = std::move(arrival);
          written = whole->commit();
        } else {
          written = dest->deliver({number, element});
        }
      } catch (const DeliveryError& e) {
        term.finish();
        say(std::string(e.what()) +
            "; it stays on the server, and so do the messages not yet retrieved");
        status = e.status();
        return false;
      }
      ++kept;
      keptBytes += size;
      if (!args.out.empty() && fs::path(written).filename() != std::to_string(number) + ".eml") {
        term.finish();
        say("message " + std::to_string(number) + " written to " + written + ", since " +
            std::to_string(number) + ".eml exists");
      }
      return true;
    };
    auto summary = [&](int32_t left) {
      term.showSummary(messages(kept) + ", " + humanBytes(keptBytes) + ", kept in " + dest->name() +
                       "; " + std::to_string(left) + " left on the server");
    };

    const ConnectionArgs& c = args.connection;
    const bool userPass =
        c.mechanism.empty() || platform::equalsIgnoringCase(c.mechanism, "USER");
    if (securityOf(c) == Security::None && !args.keep && !c.oauth2 && userPass) {
      // The classic dialogue, which is what --security none has always meant
      // for check.
      const tavroEngine engine;
      KeptMessagesDropped dropped;
      setMessageKeeper([&](int32_t n, std::string_view element) {
        return deliver(n, element, messageOctets(element));
      });
      const int32_t port = c.port != 0 ? c.port : kPop3Port;
      StringArray list;
      {
        StopSignals stop;
        list = engine.checkMail(c.server, args.user, options->secret, Variant(port),
                                Variant(common.debug));
      }
      term.finish();
      waitWhileOpen(common, "frmCheckMail");
      if (const CheckStatus s = checkStatus(); s.state == CheckStatus::Stopped) {
        say("stopped: " + classicStopLeft(kept, dest->name(), list.ubound(), s.deleted));
        return 128 + s.signal;
      }
      for (int32_t n = 1; n <= list.ubound(); ++n) {
        const std::string& element = list.at(n);
        // A message cut off in mid-reply was not deleted: it stays on the
        // server, and no file stands for a part of it.
        if (!element.empty() && !element.ends_with("\r\n.\r\n"))
          say("message " + std::to_string(n) + " was cut off; it stays on the server");
      }
      if (status != EX_OK) return status;
      const CheckStatus s = checkStatus();
      const int32_t listed = std::max(0, list.ubound());
      if (s.state == CheckStatus::Done && kept < listed) {
        // QUIT was answered before the last message: Stop was pressed. The
        // message under way then is not deleted, nor those after it.
        say("stopped: " + messages(kept) + " kept in " + dest->name() + ", " +
            std::to_string(listed - kept) + " left on the server");
        return kEndedByUser;
      }
      if (s.state == CheckStatus::Closed) {
        // Without QUIT the server deletes nothing: what was kept is on the
        // server still, and the next check fetches it again.
        say("the window was closed: " + messages(kept) + " kept in " + dest->name() +
            ", all of them still on the server (it deletes nothing without QUIT)");
        return kEndedByUser;
      }
      status = classicStatus(s);
      // Done: every message listed was retrieved, kept and deleted.
      if (status == EX_OK) summary(0);
      return status;
    }

    attach(*options, term, common);

    RetrieveOptions retrieve;
    retrieve.keep = args.keep;
    bool sawList = false, noUidl = false;
    const int64_t now = secondsNow();
    if (state) {
      retrieve.choose = [&](const MessageInfo& info) {
        sawList = true;
        if (info.uid.empty()) {
          noUidl = true;
          return RetrieveOptions::Choice::Retrieve;
        }
        state->onServer(info.uid);
        const int64_t first = state->firstFetched(info.uid);
        if (first < 0) return RetrieveOptions::Choice::Retrieve;
        if (args.deleteAfterDays && now - first >= *args.deleteAfterDays * kSecondsPerDay)
          return RetrieveOptions::Choice::Delete;
        return RetrieveOptions::Choice::Skip;
      };
    }
    if (!common.windows)
      retrieve.progress = [&](const RetrieveProgress& p) {
        term.showProgress(p.done, p.count, p.bytes, p.totalBytes);
      };
    // A Maildir or a folder of files is written as the message arrives, so
    // that it is never held whole; an mbox or a command takes it whole.
    if (dest->takesArrivals()) {
      retrieve.pieces = [&](const MessageInfo& info, std::string_view piece) {
        try {
          if (!arrival || arriving != info.number) {
            arrival.reset();  // the one before was not whole
            arrival = dest->receive(info.number);
            arriving = info.number;
          }
          arrival->take(piece);
          return true;
        } catch (const DeliveryError& e) {
          arrival.reset();
          term.finish();
          say(std::string(e.what()) +
              "; it stays on the server, and so do the messages not yet retrieved");
          status = e.status();
          return false;
        }
      };
    }

    auto saveState = [&]() -> bool {
      if (!state) return true;
      try {
        state->save();
        unsaved = 0;
        return true;
      } catch (const std::system_error& e) {
        term.finish();
        say(std::string(e.what()) + ": the next run may fetch again what this one delivered");
        status = EX_IOERR;
        return false;
      }
    };
    const InfoKeeper keeper = [&](const MessageInfo& info, std::string_view element) {
      if (!deliver(info.number, element, info.size)) return false;
      if (state && !info.uid.empty()) {
        state->fetched(info.uid, now);
        if (++unsaved >= kSaveStateEvery && !saveState()) return false;
      }
      return true;
    };

    RetrieveResult r;
    {
      StopSignals stop;
      r = retrieveMail(*options, retrieve, keeper);
    }
    arrival.reset();  // a message cut off leaves nothing of itself
    const SignalsHeld held;
    term.finish();
    waitWhileOpen(common, "frmCheckMail");
    // The state of what was delivered, whatever ended the session; the
    // records of messages gone from the server go only once the list was
    // seen whole.
    if (state && (sawList || (r.state == Result::Done && r.count == 0)))
      saveState();
    if (noUidl)
      say("the server has no UIDL: with --keep every message is fetched again on each run");

    const int32_t left = std::max(0, r.count - r.deleted);
    if (r.state == Result::Stopped) {
      // Stopped before the mailbox was counted: what it holds is not known,
      // and none of it was deleted.
      say("stopped: " + messages(kept) + " kept in " + dest->name() + ", " +
          (r.count > 0 ? std::to_string(left) + " left" : std::string("none deleted")) +
          " on the server");
      return stoppedExit(r);
    }
    if (status != EX_OK) return status;
    const Verdict v = verdict(r, effectiveSecurity(*options, false), false);
    if (!v.message.empty()) say(v.message);
    if (v.status == EX_OK) summary(left);
    return v.status;
  } catch (const Error& e) {
    return failure(e);
  }
}

int runParse(const Common&, const std::string& file, bool json, bool raw) {
  int status = EX_OK;
  // Lines end in CR LF in mail; a file may have them as LF alone.
  auto text = readInput(file, status);
  if (!text) return status;
  if (!raw) return printSummary(*text, json);
  const parsed r = tavroEngine().parseMail(*text);
  text.reset();
  if (json) {
    std::printf("{\"from\": %s, \"subject\": %s, \"attachment\": %s}\n", jsonString(r.from).c_str(),
                jsonString(r.subj).c_str(), r.atch == "1" ? "true" : "false");
  } else {
    std::printf("From: %s\nSubject: %s\nAttachment: %s\n", safeText(r.from).c_str(),
                safeText(r.subj).c_str(), r.atch == "1" ? "yes" : "no");
  }
  return EX_OK;
}

int runEncode(const Common& common, const std::string& file) {
  Terminal term(terminalOptions(common));
  b64convert().b64FileEncode(file);
  term.finish();
  int status = conversionExit();
  if (status == EX_OK && common.verbose) say("wrote " + file + "_64enc");
  return status;
}

int runDecode(const Common& common, const std::string& file, const std::string& saveAs) {
  Terminal term(terminalOptions(common));
  b64convert().b64FileDecode(file, saveAs);
  term.finish();
  return conversionExit();
}

int runPrep(const Common& common, const std::optional<std::string>& file,
            const std::optional<std::string>& text) {
  Terminal term(terminalOptions(common));
  try {
    if (text) {
      std::printf("%s\n", b64convert().prepMIME(*text, isString).toString().c_str());
      return EX_OK;
    }
    b64convert().prepMIME(*file, isPath);
    return EX_OK;
  } catch (const Error& e) {
    say(e.what());
    return e.number() == Error::kFileNotFound ? EX_NOINPUT : EX_IOERR;
  } catch (const std::bad_alloc&) {
    say("Out of memory");
    return EX_IOERR;
  }
}

// "tavro.tavroEngine, tavro.b64convert, ... and tavro.tavroMail": the classes
// that the library file registers, as its type library lists them, so that a
// class added there is named here too.
std::string classNames() {
  const std::span<const ClassDesc> classes = tavroGetTypeLibrary()->classes;
  std::string names;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) names += i + 1 == classes.size() ? " and " : ", ";
    names += classes[i].progId;
  }
  return names;
}

int runRegister(const Common&, bool unregister) {
  HResult h = unregister ? DllUnregisterServer() : DllRegisterServer();
  if (hr::failed(h)) {
    say(std::string("cannot ") + (unregister ? "remove the registrations" : "register") +
        ": the registry file cannot be written");
    return EX_IOERR;
  }
  std::printf("%s %s (%s)\n", unregister ? "unregistered" : "registered", classNames().c_str(),
              libraryFile().c_str());
  return EX_OK;
}

}  // namespace tavro::cli
