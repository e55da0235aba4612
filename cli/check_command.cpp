#include <signal.h>
#include <sysexits.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/delivery.h"
#include "cli/server_options.h"
#include "cli/terminal.h"
#include "cli/uid_state.h"
#include "platform/files.h"
#include "platform/wire_text.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/mail.h"

namespace tavro::cli {
using namespace detail;
namespace {

namespace fs = std::filesystem;

// The exit status of a stopped session, as the shells report an end by that
// signal; the window's stop, as an interrupt from the terminal.
int stoppedExit(const Result& r) { return stoppedByWindow(r) ? kEndedByUser : 128 + r.signal; }

// --keep writes its state after this many messages and at the end: a clean
// stop (a signal) writes it too, so only a crash can fetch a message again,
// at most this many, and never loses one.
constexpr int kSaveStateEvery = 50;

constexpr int64_t kSecondsPerDay = 86400;

int64_t secondsNow() { return static_cast<int64_t>(std::time(nullptr)); }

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

std::string messages(int64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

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

std::string plainMessage(std::string_view element) { return messageWithCrLf(element); }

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

}  // namespace tavro::cli
