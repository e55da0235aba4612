// The secure retrieval session against a server whose every byte, and the
// cuts between its arrivals, come from the input (dialogue_input.h; its first
// byte picks the security and the login), over the scripted transport whose
// TLS always succeeds. Time limits run on fake timers, moved on once the
// input is used up, so the session must then end.
//
// What must hold, read from the record of the connection:
// - with STLS asked for, nothing of a login (USER, PASS, AUTH) and no byte of
//   the password goes out before the transport is secured;
// - the password shows in no transcript line and no status text;
// - DELE n goes out only once the keeper has kept message n, and each
//   message the keeper got is a whole reply (it ends with CR LF "." CR LF)
//   within the largest message;
// - after the keeper could not keep a message, no DELE goes out;
// - when the keeper gets message n no DELE n has gone out, and no more than
//   the window's RETRs are out (n's among them);
// - nothing goes out after QUIT;
// - deletions count only when QUIT was answered: deleted <= retrieved (and
//   the Delete choices), and deleted is 0 unless the session ended as done,
//   not kept, refused or stopped.
// With a plan (the first byte picks it, keep, a stop from the keeper, and
// sinks in place of the keeper):
// - a sink gets nothing after its commit, is committed at most once, and its
//   text (dot-stuffing undone) stays within the largest message; what the
//   keeper is checked for above holds for each commit;
// - no DELE for a message chosen Skip; with keep, none but for the Delete
//   choices; no RETR of a message not chosen Retrieve;
// - after a stop, no DELE and no RETR goes out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop.h"
#include "pop3/retrieve_session.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/dialogue_input.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/fake_timers.h"

namespace {

using tavro::fuzz::ScriptedPeer;
using tavro::fuzz::ScriptedTransport;
using tavro::pop3::RetrieveOutcome;
using tavro::pop3::RetrieveRequest;
using tavro::pop3::RetrieveSession;

constexpr std::string_view kPassword = "Pw-Secret-77";
constexpr uint64_t kMostMessage = 64 * 1024;

struct View final : tavro::pop3::RetrieveView {
  std::string shown;
  void transcript(std::string_view l) override { shown += l; }
  void status(std::string_view t) override { shown += t; }
  void progress(int32_t, int32_t) override {}
};

std::string withoutPlaceholders(std::string t) {
  for (size_t p; (p = t.find("<secret>")) != std::string::npos;) t.erase(p, 8);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned pick = static_cast<unsigned char>(input[0]);
  const tavro::fuzz::Dialogue dialogue = tavro::fuzz::readDialogue(input.substr(1));

  RetrieveRequest request;
  request.host = "pop.test";
  request.port = 110;
  request.security = pick % 3 == 0   ? tavro::Security::Tls
                     : pick % 3 == 1 ? tavro::Security::StartTls
                                     : tavro::Security::None;
  static const char* kMechanisms[] = {"", "USER", "PLAIN", "LOGIN", "SCRAM-SHA-256", "SCRAM-SHA-1"};
  request.mechanism = kMechanisms[(pick / 3) % 6];
  const bool planned = (pick / 18) % 2 == 1;
  const bool keep = (pick / 36) % 2 == 1;
  const bool stopInKeeper = (pick / 72) % 2 == 1;
  const bool sinks = planned && pick >= 144;
  request.user = "ann";
  request.secret = std::string(kPassword);

  std::vector<ScriptedPeer::Step> steps;
  for (const tavro::fuzz::DialogueStep& s : dialogue.steps) {
    switch (s.kind) {
      case tavro::fuzz::DialogueStep::Arrive:
        steps.push_back(ScriptedPeer::Step::arrive(s.bytes));
        break;
      case tavro::fuzz::DialogueStep::Fail:
        steps.push_back({ScriptedPeer::Step::Fail, "Connection reset by peer", {}});
        break;
      case tavro::fuzz::DialogueStep::PeerClose:
        steps.push_back({ScriptedPeer::Step::Close, {}, {}});
        break;
      default:
        break;
    }
  }

  std::shared_ptr<ScriptedPeer> peer = ScriptedPeer::make();
  ScriptedTransport transport(peer);
  View view;
  tavro::testing::FakeTimers timers;
  RetrieveSession session(view);
  session.setTimers(&timers);
  tavro::SessionLimits limits;
  limits.maxMessageSize = kMostMessage;
  session.setLimits(limits);
  session.attach(&transport);

  std::set<int32_t> kept;
  int calls = 0;
  size_t given = 0;  // messages the keeper got
  bool refused = false;
  peer->play(std::move(steps), true);
  size_t sentAtRefusal = std::string::npos;
  size_t sentAtStop = std::string::npos;
  // Message n's choice in a plan.
  const auto choiceOf = [](int32_t n) {
    return n % 3 == 1 ? tavro::RetrieveChoice::Skip
           : n % 3 == 2 ? tavro::RetrieveChoice::Delete
                        : tavro::RetrieveChoice::Retrieve;
  };
  std::set<int32_t> chosenDelete;
  const auto keeper = [&](int32_t n, std::string_view m) {
    FUZZ_CHECK(m.ends_with("\r\n.\r\n"), "the keeper gets whole replies only");
    const std::string now = peer->sent();
    FUZZ_CHECK(now.find("DELE " + std::to_string(n) + "\r\n") == std::string::npos,
               "no DELE before its message is kept");
    size_t retrs = 0;
    for (size_t at = 0; (at = now.find("RETR ", at)) != std::string::npos; ++at) ++retrs;
    FUZZ_CHECK(retrs <= given++ + RetrieveSession::kRetrWindow,
               "no more RETRs out than the window");
    FUZZ_CHECK(m.size() <= kMostMessage, "no message past the largest");
    if (dialogue.keeperRefuses != 0 && ++calls == dialogue.keeperRefuses) {
      refused = true;
      sentAtRefusal = now.size();
      return false;
    }
    if (planned) FUZZ_CHECK(choiceOf(n) == tavro::RetrieveChoice::Retrieve, "RETR only if chosen");
    if (stopInKeeper && sentAtStop == std::string::npos) {
      sentAtStop = now.size();
      session.stop(2);
    }
    kept.insert(n);
    return true;
  };
  if (planned) {
    tavro::pop3::RetrievePlan plan;
    plan.keep = keep;
    plan.choose = [&](const tavro::MessageInfo& info) {
      FUZZ_CHECK(info.uid.size() <= RetrieveSession::kMaxUid, "ids within 70 characters");
      for (char c : info.uid) FUZZ_CHECK(c >= 0x21 && c <= 0x7e, "ids printable");
      const tavro::RetrieveChoice c = choiceOf(info.number);
      if (c == tavro::RetrieveChoice::Delete) chosenDelete.insert(info.number);
      return c;
    };
    plan.keeper = [&](const tavro::MessageInfo& info, std::string_view m) {
      return keeper(info.number, m);
    };
    if (sinks) {
      // The keeper's checks at each commit, on the message as the keeper
      // would have had it: the text alone says nothing of its terminating line.
      struct Sink final : tavro::MessageSink {
        std::function<bool(std::string_view)> kept;
        std::string text;
        bool committed = false;
        void take(std::string_view piece) override {
          FUZZ_CHECK(!committed, "nothing after a commit");
          text += piece;
          FUZZ_CHECK(text.size() <= kMostMessage, "no text past the largest message");
        }
        bool commit() override {
          FUZZ_CHECK(!committed, "one commit a message");
          committed = true;
          return kept(text);
        }
      };
      plan.sink = [&](const tavro::MessageInfo& info) {
        auto sink = std::make_unique<Sink>();
        sink->kept = [&, n = info.number](std::string_view) { return keeper(n, "\r\n.\r\n"); };
        return sink;
      };
    }
    session.start(request, std::move(plan));
  } else {
    session.start(request, keeper);
  }
  auto& loop = tavro::platform::Loop::current();
  for (int round = 0; round < 4 && !session.over(); ++round) {
    while (!session.over() && loop.pumpOnce() > 0) {
    }
    timers.advance(std::chrono::hours(24));
  }
  FUZZ_CHECK(session.over(), "the session ends once the server is used up");

  // The record, in order: nothing of a login before the upgrade.
  bool secured = request.security != tavro::Security::StartTls;
  std::string sentSoFar;
  std::set<int32_t> deleted;
  for (const ScriptedPeer::Event& e : peer->log()) {
    if (e.kind == ScriptedPeer::Event::Secured) secured = true;
    if (e.kind != ScriptedPeer::Event::Sent) continue;
    if (!secured) {
      FUZZ_CHECK(e.bytes.find(kPassword) == std::string::npos, "no password before TLS");
      for (std::string_view cmd : {"USER", "PASS", "AUTH"})
        FUZZ_CHECK(e.bytes.find(cmd) == std::string::npos, "no login before TLS");
    }
    sentSoFar += e.bytes;
  }
  for (size_t at = 0; (at = sentSoFar.find("DELE ", at)) != std::string::npos; at += 5) {
    const int32_t n = std::atoi(sentSoFar.c_str() + at + 5);
    if (planned) {
      FUZZ_CHECK(choiceOf(n) != tavro::RetrieveChoice::Skip, "no DELE for a skipped message");
      if (keep) FUZZ_CHECK(chosenDelete.count(n) == 1, "with keep, DELE only for a Delete choice");
      FUZZ_CHECK(kept.count(n) == 1 || chosenDelete.count(n) == 1,
                 "DELE only for a message kept or chosen Delete");
    } else {
      FUZZ_CHECK(kept.count(n) == 1, "DELE only for a message kept");
    }
    deleted.insert(n);
  }
  if (sentAtRefusal != std::string::npos)
    FUZZ_CHECK(sentSoFar.find("DELE ", sentAtRefusal) == std::string::npos,
               "no DELE after the keeper's refusal");
  if (sentAtStop != std::string::npos) {
    FUZZ_CHECK(sentSoFar.find("DELE ", sentAtStop) == std::string::npos, "no DELE after a stop");
    FUZZ_CHECK(sentSoFar.find("RETR ", sentAtStop) == std::string::npos, "no RETR after a stop");
  }
  if (const size_t quit = sentSoFar.find("QUIT\r\n"); quit != std::string::npos)
    FUZZ_CHECK(quit + 6 == sentSoFar.size(), "nothing after QUIT");
  const RetrieveOutcome& o = session.outcome();
  FUZZ_CHECK(o.deleted <= o.retrieved + static_cast<int32_t>(chosenDelete.size()),
             "no more deleted than kept");
  FUZZ_CHECK(o.deleted == 0 || o.kind == RetrieveOutcome::Kind::Done ||
                 o.kind == RetrieveOutcome::Kind::NotKept || o.kind == RetrieveOutcome::Kind::Refused ||
                 o.kind == RetrieveOutcome::Kind::Stopped,
             "deletions count only with QUIT answered");
  FUZZ_CHECK(!refused || o.kind == RetrieveOutcome::Kind::NotKept ||
                 o.kind == RetrieveOutcome::Kind::Stopped ||
                 o.kind == RetrieveOutcome::Kind::ConnectionLost ||
                 o.kind == RetrieveOutcome::Kind::TimedOut,
             "a refusal of the keeper ends the session");
  const std::string shown = withoutPlaceholders(view.shown);
  // A server may echo the password itself; the transcript shows what it sent.
  if (dialogue.serverBytes().find(kPassword) == std::string::npos)
    FUZZ_CHECK(shown.find(kPassword) == std::string::npos, "no password shown");
  session.attach(nullptr);
  return 0;
}
