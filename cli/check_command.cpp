#include <signal.h>
#include <sysexits.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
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

// A retrieved message on its way into the destination: a failure to keep it
// is said once, and its status stands for the run's.
class ToDestination final : public MessageSink {
 public:
  using Refused = std::function<void(const DeliveryError&)>;
  using Kept = std::function<bool(const std::string& written)>;
  ToDestination(std::unique_ptr<Arrival> arrival, const Refused& refused, Kept kept)
      : arrival_(std::move(arrival)), refused_(refused), kept_(std::move(kept)) {}
  void take(std::string_view text) override {
    try {
      arrival_->take(text);
    } catch (const DeliveryError& e) {
      refused_(e);
      throw;
    }
  }
  bool commit() override {
    std::string written;
    try {
      written = arrival_->commit();
    } catch (const DeliveryError& e) {
      refused_(e);
      return false;
    }
    return kept_(written);
  }

 private:
  std::unique_ptr<Arrival> arrival_;  // dropped uncommitted: nothing of the message is left
  const Refused& refused_;
  Kept kept_;  // once it is kept there: false undoes nothing, and keeps it on the server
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
  // In clear check logs in with USER and PASS unless a mechanism or a token
  // is asked for, as --security none has always meant for it.
  if (options->security == Security::None && options->mechanism.empty() && !options->token)
    options->mechanism = "USER";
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
    auto summary = [&](int32_t left) {
      term.showSummary(messages(kept) + ", " + humanBytes(keptBytes) + ", kept in " + dest->name() +
                       "; " + std::to_string(left) + " left on the server");
    };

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
    // What --keep retrieves stays on the server: its messages need not be
    // on the disk one by one before the next is asked for, only all of them
    // before the state says they were fetched.
    if (args.keep) dest->flushEachCommit(false);
    auto saveState = [&]() -> bool {
      if (!state) return true;
      try {
        dest->flush();
      } catch (const DeliveryError& e) {
        term.finish();
        say(std::string(e.what()) + ": the next run fetches again what this one delivered");
        status = e.status();
        return false;
      }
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
    // A message that cannot be delivered stays on the server, with the ones
    // not yet retrieved.
    const ToDestination::Refused refused = [&](const DeliveryError& e) {
      term.finish();
      say(std::string(e.what()) +
          "; it stays on the server, and so do the messages not yet retrieved");
      status = e.status();
    };
    // Each message is written into the destination as it arrives, so that
    // it is never held whole, and kept there before the server deletes it.
    retrieve.element = dest->wantsElement();
    retrieve.sink = [&](const MessageInfo& info) -> std::unique_ptr<MessageSink> {
      std::unique_ptr<Arrival> arrival;
      try {
        arrival = dest->receive(info.number);
      } catch (const DeliveryError& e) {
        refused(e);
        return nullptr;
      }
      ToDestination::Kept done = [&, info](const std::string& written) {
        ++kept;
        keptBytes += info.size;
        const std::string n = std::to_string(info.number);
        if (!args.out.empty() && fs::path(written).filename() != n + ".eml") {
          term.finish();
          say("message " + n + " written to " + written + ", since " + n + ".eml exists");
        }
        if (state && !info.uid.empty()) {
          state->fetched(info.uid, now);
          if (++unsaved >= kSaveStateEvery && !saveState()) return false;
        }
        return true;
      };
      return std::make_unique<ToDestination>(std::move(arrival), refused, std::move(done));
    };

    RetrieveResult r;
    {
      StopSignals stop;
      r = retrieveMail(*options, retrieve, {});
    }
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
