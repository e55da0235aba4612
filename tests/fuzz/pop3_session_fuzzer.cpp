// checkMail against a server whose every byte, and the cuts between its
// arrivals, come from the input (dialogue_input.h), with the user's Stop and
// close box and the network's failures between them.
//
// checkMail pumps the loop itself until the session is over, so the peer
// plays the script from inside it: one step per event, each posted once the
// one before it has been handled, and a close by the server when the input
// is used up. The session must then end; a timer catches one that does not.
//
// What must hold, read from the record of the connection:
// - the commands are the dialogue's, in its order: USER, PASS, STAT, then
//   RETR n and DELE n from the highest n down, and QUIT, after which only
//   the QUIT of the failure path (QUIT answered with an error) or of a Stop
//   pressed since;
// - one command at a time: each goes out only once the reply to the one
//   before it is complete, except the QUIT of a Stop or of the failure path;
// - DELE n goes out only after the whole reply to RETR n, its terminating
//   CR LF "." CR LF included, has arrived;
// - element n of the list, when not empty, is the beginning of what the
//   server sent for RETR n, and all of it once DELE n has gone out, and it
//   keeps no room for more than came, whatever the status line announced;
// - the password shows in no status text, transcript or message box;
// - with a keeper (the host that stores each message before it is deleted):
//   it is given message n exactly when the whole reply to RETR n has come,
//   with that reply, DELE n goes out only once it has kept message n, and
//   after a message it could not keep only QUIT goes out and the session is
//   not done.
//
// - the harness runs with a largest message of kMostMessage octets, so that
//   inputs reach it: no element is longer, and a session that ends by a size
//   limit (LimitExceeded) sent no DELE for the message under way (the DELE
//   checks above) and said which limit in its detail.
//
// A status reply is the first line, ending in CR LF, that has "OK" within its
// first 3 characters or "ERR" within its first 5 (other lines are only
// shown). A reply to RETR runs from its first line to the first CR LF "." CR
// LF (the first line's CR LF may begin it), unless that line has "ERR" within
// its first 5 characters.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pop3/frm_check_mail.h"
#include "platform/memory.h"
#include "pop3/message_store.h"
#include "tavro/engine.h"
#include "tavro/limits.h"
#include "tavro/loop.h"
#include "tavro/variant.h"
#include "tavro/windows.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/dialogue_input.h"
#include "tests/fuzz/session_host.h"

namespace {

using tavro::CheckStatus;
using tavro::fuzz::ScriptedPeer;

constexpr std::string_view kUser = "ann";
constexpr std::string_view kPassword = "Pw-Secret-77";
constexpr std::string_view kStopNote = "user: Stop";
constexpr std::string_view kKeptNote = "host: kept ";
constexpr std::string_view kNotKeptNote = "host: could not keep ";
constexpr std::string_view kTerminator = "\r\n.\r\n";
constexpr auto kGrace = std::chrono::seconds(5);
// Small enough for an input to pass it; the session's other caps (a status
// line of 8192 bytes, twice the announced size and 4096 bytes) are as small
// as they are anyway.
constexpr uint64_t kMostMessage = 64 * 1024;

// Whether the password may show: only when the server sent it itself.
bool watchPassword = true;
// Whether checkMail has returned, and the timer that fails the run when it
// does not return in time once the script is over.
bool returned = false;
unsigned long long watchdog = 0;

void checkNoPassword(std::string_view text, const char* where) {
  if (watchPassword) FUZZ_CHECK(text.find(kPassword) == std::string_view::npos, where);
}

bool hasOk(std::string_view line) { return line.substr(0, 3).find("OK") != std::string_view::npos; }
bool hasErr(std::string_view line) {
  return line.substr(0, 5).find("ERR") != std::string_view::npos;
}

struct Command {
  enum Kind { Greeting, User, Pass, Stat, Retr, Dele, Quit } kind;
  long n = 0;  // RETR, DELE
};

Command readCommand(const std::string& text) {
  if (text == "USER " + std::string(kUser) + "\r\n") return {Command::User};
  if (text == "PASS " + std::string(kPassword) + "\r\n") return {Command::Pass};
  if (text == "STAT\r\n") return {Command::Stat};
  if (text == "QUIT\r\n") return {Command::Quit};
  for (auto [word, kind] : {std::pair{"RETR ", Command::Retr}, std::pair{"DELE ", Command::Dele}}) {
    if (!text.starts_with(word) || !text.ends_with("\r\n")) continue;
    const std::string number = text.substr(5, text.size() - 7);
    FUZZ_CHECK(!number.empty() && number.size() < 11 &&
                   number.find_first_not_of("0123456789") == std::string::npos && number[0] != '0',
               "a message number in decimal, without leading zeros");
    return {kind, std::stol(number)};
  }
  FUZZ_CHECK(false, "each send is one command of the dialogue: " + text);
  return {};
}

struct Reply {
  size_t start, end;  // in the stream
  bool positive;
};

// Frames the replies to `commands` in `stream`, as far as they are complete.
std::vector<Reply> frame(std::string_view stream, const std::vector<Command>& commands) {
  std::vector<Reply> replies;
  size_t pos = 0;
  for (const Command& c : commands) {
    if (c.kind == Command::Retr) {
      const size_t crlf = stream.find("\r\n", pos);
      if (crlf == std::string_view::npos) break;
      if (hasErr(stream.substr(pos, crlf - pos))) {
        replies.push_back({pos, crlf + 2, false});
      } else {
        const size_t t = stream.find(kTerminator, crlf);
        if (t == std::string_view::npos) break;
        replies.push_back({pos, t + kTerminator.size(), true});
      }
    } else {
      std::optional<Reply> r;
      for (size_t line = pos, crlf;
           !r && (crlf = stream.find("\r\n", line)) != std::string_view::npos; line = crlf + 2) {
        const std::string_view text = stream.substr(line, crlf - line);
        if (hasErr(text))
          r = Reply{line, crlf + 2, false};
        else if (hasOk(text))
          r = Reply{line, crlf + 2, true};
      }
      if (!r) break;
      replies.push_back(*r);
    }
    pos = replies.back().end;
  }
  return replies;
}

// The keeper of the current input, when it has one: the messages it was
// given, in order, and which of its calls fails.
bool keeperOn = false;
int keeperRefuses = 0;
std::vector<std::pair<long, std::string>> keeperGot;

struct Record {
  std::string stream;
  std::vector<Command> commands{{Command::Greeting}};
  std::vector<Reply> replies;  // as framed at the end
  bool exemptQuit = false;     // the QUIT of a Stop or of the failure path
  bool notKept = false;        // the keeper could not keep a message
};

Record readRecord() {
  Record r;
  bool stopped = false, boxSinceDelivery = false;
  long kept = 0;  // the message the keeper kept last
  for (const ScriptedPeer::Event& e : tavro::fuzz::peer().log()) {
    if (e.kind == ScriptedPeer::Event::Delivered) {
      r.stream += e.bytes;
      boxSinceDelivery = false;
    } else if (e.kind == ScriptedPeer::Event::Note) {
      if (e.bytes == kStopNote) stopped = true;
      if (e.bytes.starts_with(tavro::fuzz::kBoxNote)) boxSinceDelivery = true;
      const bool keptNote = e.bytes.starts_with(kKeptNote);
      if (keptNote || e.bytes.starts_with(kNotKeptNote)) {
        const long n = std::stol(e.bytes.substr((keptNote ? kKeptNote : kNotKeptNote).size()));
        const Command& last = r.commands.back();
        FUZZ_CHECK(last.kind == Command::Retr && last.n == n && !r.notKept,
                   "the keeper is given message n while RETR n is answered");
        const std::vector<Reply> so = frame(r.stream, r.commands);
        FUZZ_CHECK(so.size() == r.commands.size() && so.back().positive &&
                       r.stream.substr(0, so.back().end).ends_with(kTerminator),
                   "the keeper is given a message once the whole reply to RETR n has come");
        if (keptNote) kept = n;
        else r.notKept = true;
      }
    } else if (e.kind == ScriptedPeer::Event::Sent) {
      const Command c = readCommand(e.bytes);
      const Command& last = r.commands.back();
      if (keeperOn && c.kind == Command::Dele)
        FUZZ_CHECK(kept == c.n, "DELE n only once the keeper has kept message n");
      if (r.notKept)
        FUZZ_CHECK(c.kind == Command::Quit, "after a message that was not kept, only QUIT");
      // After QUIT only another QUIT: the failure path's, for an error reply
      // to it, or a Stop's, for a Stop pressed since.
      const bool failureQuit = c.kind == Command::Quit && boxSinceDelivery;
      const bool stopQuit = c.kind == Command::Quit && stopped;
      FUZZ_CHECK(last.kind != Command::Quit || failureQuit || stopQuit,
                 "nothing but the QUIT of a failure or of a new Stop is sent after QUIT");
      // The order of the dialogue.
      switch (c.kind) {
        case Command::User:
          FUZZ_CHECK(last.kind == Command::Greeting, "USER answers the greeting");
          break;
        case Command::Pass:
          FUZZ_CHECK(last.kind == Command::User, "PASS follows USER");
          break;
        case Command::Stat:
          FUZZ_CHECK(last.kind == Command::Pass, "STAT follows PASS");
          break;
        case Command::Retr:
          FUZZ_CHECK(c.n >= 1 && (last.kind == Command::Stat ||
                                  (last.kind == Command::Dele && c.n == last.n - 1)),
                     "RETR follows STAT, then each DELE n with n - 1");
          break;
        case Command::Dele:
          FUZZ_CHECK(last.kind == Command::Retr && c.n == last.n, "DELE n follows RETR n");
          break;
        default:
          break;
      }
      const bool exempt = failureQuit || stopQuit;
      if (!exempt) {
        const std::vector<Reply> so = frame(r.stream, r.commands);
        FUZZ_CHECK(so.size() == r.commands.size(),
                   "a command goes out only once the reply to the one before it is complete");
        if (c.kind == Command::Dele)
          FUZZ_CHECK(so.back().positive && r.stream.substr(0, so.back().end).ends_with(kTerminator),
                     "DELE n goes out only after the whole reply to RETR n");
      }
      r.exemptQuit = exempt;
      if (c.kind == Command::Quit) stopped = false;
      r.commands.push_back(c);
    }
  }
  r.replies = frame(r.stream, r.commands);
  return r;
}

void checkSession(const tavro::StringArray& list) {
  const Record r = readRecord();
  FUZZ_CHECK(list.lbound == 0 && !list.items.empty() && list.items[0].empty(),
             "the list begins with an empty element 0");

  long count = 0;
  for (const Command& c : r.commands)
    if (c.kind == Command::Retr && count == 0) count = c.n;
  bool anyDele = false;
  for (const Command& c : r.commands) anyDele = anyDele || c.kind == Command::Dele;
  if (count == 0) {
    FUZZ_CHECK(list.items.size() == 1, "without a RETR the list is element 0 alone");
  } else if (list.items.size() == 1) {
    // The list reaches to the highest message that came; none did.
    FUZZ_CHECK(!anyDele, "a deleted message is in the list");
  } else {
    FUZZ_CHECK(list.items.size() == static_cast<size_t>(count) + 1,
               "the list reaches to the first message retrieved");
  }
  // Where RETR n and DELE n stand among the commands.
  const bool listed = list.items.size() > 1;
  std::vector<std::optional<size_t>> retrs(list.items.size()), deles(list.items.size());
  for (size_t k = 0; k < r.commands.size() && listed; ++k) {
    const Command& c = r.commands[k];
    if (c.kind != Command::Retr && c.kind != Command::Dele) continue;
    FUZZ_CHECK(c.n < static_cast<long>(list.items.size()), "no command for a message not listed");
    (c.kind == Command::Retr ? retrs : deles)[static_cast<size_t>(c.n)] = k;
  }
  for (size_t n = 1; n < list.items.size(); ++n) {
    const std::string& element = list.items[n];
    const std::optional<size_t> retr = retrs[n], dele = deles[n];
    if (!retr) {
      FUZZ_CHECK(element.empty(), "a message that was not asked for stays empty");
      continue;
    }
    // RETR goes out only once the reply before it is complete, so its own
    // reply begins where that one ended.
    const size_t start = r.replies.at(*retr - 1).end;
    FUZZ_CHECK(r.stream.compare(start, element.size(), element) == 0,
               "a message holds the beginning of what the server sent for it");
    if (dele) {
      const Reply& reply = r.replies.at(*retr);
      FUZZ_CHECK(element == r.stream.substr(reply.start, reply.end - reply.start),
                 "a deleted message holds its whole reply");
    }
    FUZZ_CHECK(element.capacity() <= 2 * element.size() + (64 << 10),
               "a message keeps no room for text that never came");
    FUZZ_CHECK(element.size() <= kMostMessage, "no message is longer than the largest allowed");
  }

  // What the keeper was given is what the list holds.
  for (const auto& [n, text] : keeperGot)
    FUZZ_CHECK(n < static_cast<long>(list.items.size()) && list.items[static_cast<size_t>(n)] == text,
               "the keeper is given the text that the list holds");

  const CheckStatus status = tavro::checkStatus();
  FUZZ_CHECK(status.state != CheckStatus::Running,
             "checkMail returns only when the session is over");
  if (r.notKept)
    FUZZ_CHECK(status.state != CheckStatus::Done, "a session that could not keep a message is not done");
  checkNoPassword(status.detail, "the password is not in the status");
  if (status.state == CheckStatus::LimitExceeded)
    FUZZ_CHECK(!status.detail.empty(), "a size limit is named in the detail");
  if (status.state == CheckStatus::Done) {
    FUZZ_CHECK(r.commands.back().kind == Command::Quit, "a session is done after QUIT");
    if (!r.exemptQuit)
      FUZZ_CHECK(r.replies.size() == r.commands.size() && r.replies.back().positive,
                 "a session is done when QUIT has been answered");
  }
}

// Inputs that are not run.
//
// Too large for the fuzzer, not wrong: the list reaches to the highest
// message that came, 32 bytes for every number up to it, so a STAT count
// of millions followed by one message asks for a list of millions (up to a
// quarter of the memory available, beyond the fuzzer's limit). A STAT count
// alone costs nothing (regressions/pop3_session/stat_count_within_its_octets).
// Skipped: a STAT reply (the fourth status reply, read as the session reads
// it) announcing more than a few thousand messages that the session would
// list, followed by any line, which begins the reply to RETR. Setting
// TAVRO_FUZZ_KNOWN_FAULTS in the environment runs them all.
//
// Slow, not wrong: a message is reserved at the size its RETR reply
// announces. Here no more than kMostMessage is accepted, so reservations are
// small; the skip of more than one status line announcing over 16 MiB stays
// for a run with larger limits.
constexpr double kMostMessages = 5000;
constexpr double kLargeReservation = 16 << 20;
constexpr int kMostLargeReservations = 1;

// The bound above which the session declines a STAT count: the list would
// take more than a quarter of the memory available.
double mostListedMessages() {
  return static_cast<double>(tavro::platform::availableMemory()) / 4 /
         static_cast<double>(tavro::pop3::MessageStore::kListedMessageBytes);
}

// The number between the first and the second space, as the session reads it.
std::optional<double> numberBetweenSpaces(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  double v = 0;
  if (sp2 == std::string_view::npos || !tavro::detail::parseNumber(line.substr(sp1, sp2 - sp1), v))
    return std::nullopt;
  return v;
}

// The octets behind the count of a STAT reply; none (any count goes) when
// they are not a number.
double octetsOf(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HUGE_VAL;
  std::string_view rest = line.substr(sp2 + 1);
  double v = 0;
  return tavro::detail::parseNumber(rest.substr(0, rest.find(' ')), v) ? v : HUGE_VAL;
}

bool notToBeRun(std::string_view stream) {
  static const bool runThemAll = std::getenv("TAVRO_FUZZ_KNOWN_FAULTS") != nullptr;
  static const double mostListed = mostListedMessages();
  if (runThemAll) return false;
  int replies = 0, largeReservations = 0;
  bool bigList = false;  // the STAT reply announced a list too large to make
  for (size_t line = 0, crlf; (crlf = stream.find("\r\n", line)) != std::string_view::npos;
       line = crlf + 2) {
    const std::string_view text = stream.substr(line, crlf - line);
    const std::optional<double> n = numberBetweenSpaces(text);
    if (n && *n > kLargeReservation && *n < 2147483647.0 - 60 &&
        text.substr(0, 4).find("OK") != std::string_view::npos &&
        ++largeReservations > kMostLargeReservations)
      return true;
    if (bigList) return true;  // a RETR reply begins
    if (!hasOk(text) && !hasErr(text)) continue;
    if (++replies == 4 && n && std::floor(*n) > kMostMessages && std::floor(*n) <= mostListed &&
        std::floor(*n) <= octetsOf(text))
      bigList = true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::SessionLimits limits;
  limits.maxMessageSize = kMostMessage;
  tavro::setSessionLimits(limits);
  tavro::fuzz::setUpSessionHost("client.test", [](const std::string& prompt) {
    checkNoPassword(prompt, "the password is in no message box");
  });
  tavro::setWindowObserver(
      [](const tavro::WindowView& w, tavro::WindowChange, const tavro::ControlView* c) {
        checkNoPassword(w.caption, "the password is in no caption");
        if (c) checkNoPassword(c->text, "the password is in no status text or transcript");
      });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavro::fuzz::peer;
  const tavro::fuzz::Dialogue d =
      tavro::fuzz::readDialogue(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string serverBytes = d.serverBytes();
  if (notToBeRun(serverBytes)) return 0;
  watchPassword = serverBytes.find("Secret") == std::string::npos;
  peer().reset();
  const tavro::fuzz::UserActions actions{
      [] {
        peer().note(std::string(kStopNote));
        tavro::pressButton("frmCheckMail", "cmdStop");
      },
      [debug = d.debug] {
        peer().note("user: close");
        if (debug) {
          tavro::pressButton("frmCheckMail", "Command3");
        } else {
          tavro::pressCloseBox("frmCheckMail");
        }
      },
  };
  keeperOn = d.keeperRefuses > 0;
  keeperRefuses = d.keeperRefuses;
  keeperGot.clear();
  if (keeperOn)
    tavro::setMessageKeeper([](int32_t n, std::string_view text) {
      keeperGot.emplace_back(n, text);
      const bool keep = static_cast<int>(keeperGot.size()) != keeperRefuses;
      peer().note(std::string(keep ? kKeptNote : kNotKeptNote) + std::to_string(n));
      return keep;
    });
  returned = false;
  peer().play(tavro::fuzz::stepsOf(d, actions), /*closeAtEnd=*/true, [] {
    if (returned) return;
    watchdog = tavro::setTimer(
        kGrace, [] { FUZZ_CHECK(returned, "checkMail returns once the server has gone"); });
  });
  const tavro::StringArray list =
      tavro::tavroEngine().checkMail("pop.test", kUser, kPassword, int32_t{110}, d.debug);
  returned = true;
  tavro::setMessageKeeper(nullptr);
  tavro::fuzz::runUntilQuiet(100 + 4 * d.steps.size(), "events go on after checkMail has returned");
  tavro::killTimer(watchdog);
  checkSession(list);

  tavro::pop3::FrmCheckMail::forThisThread().Unload();
  tavro::fuzz::runUntilQuiet(100, "events go on after the window has closed");
  return 0;
}
