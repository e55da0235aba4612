// Stopping a session from outside: the signals that do it, on the loop, and
// the submission session's stop on a scripted server.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/signals.h"
#include "smtp/submit_session.h"
#include "tests/support/scripted_transport.h"

namespace tavro {
namespace {

// A signal handler adds to this and may interrupt the test at any point, so it is atomic and not a
// plain int.
std::atomic<int> handled{0};
void countingHandler(int) { ++handled; }

// Runs the loop until `done` holds; a regression that never delivers ends
// by the test's kill limit, not by a time here.
template <typename Done>
void pumpUntil(Done done) {
  while (!done()) platform::Loop::current().wait(std::chrono::milliseconds(-1));
}

TEST(StopSignals, CatchSignalsOnTheLoopAndPutTheirHandlersBack) {
  struct sigaction ours {};
  ours.sa_handler = countingHandler;
  struct sigaction before1 {}, before2 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ours, &before1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ours, &before2), 0);
  handled = 0;
  std::vector<int> caught;
  {
    // SIGKILL cannot be caught, and 0 and 9999 are not signal numbers. The holder has to get past
    // them and still catch the two real ones.
    platform::StopSignals stops({SIGUSR1, SIGUSR2, SIGKILL, 0, 9999},
                                [&](int s) { caught.push_back(s); });
    ::raise(SIGUSR1);
    pumpUntil([&] { return caught.size() == 1; });
    ::raise(SIGUSR2);
    ::raise(SIGUSR1);
    pumpUntil([&] { return caught.size() == 3; });
  }
  // Only the first place is checked. SIGUSR2 and SIGUSR1 were raised with no turn of the loop
  // between them, so the test counts them and leaves their order open.
  EXPECT_EQ(caught[0], SIGUSR1);
  EXPECT_EQ(handled.load(), 0) << "the handler before was not called while caught";
  struct sigaction now {};
  for (int s : {SIGUSR1, SIGUSR2}) {
    ASSERT_EQ(::sigaction(s, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, countingHandler) << s;
  }
  ::raise(SIGUSR1);
  // raise returns after the handler has run in this thread, so the count can be read at once,
  // without pumping the loop.
  EXPECT_EQ(handled.load(), 1) << "the handler before is back";
  ::sigaction(SIGUSR1, &before1, nullptr);
  ::sigaction(SIGUSR2, &before2, nullptr);
}

// SIG_IGN is used as the earlier setting because it differs from both a caught signal and the
// default, so a holder that merely reset the signal to SIG_DFL would fail the last check.
TEST(StopSignals, NestedHoldersRestoreOnlyWhenTheLastGoes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
  struct sigaction now {};
  {
    platform::StopSignals outer({SIGUSR1}, [](int) {});
    {
      platform::StopSignals inner({SIGUSR1}, [](int) {});
    }
    ::sigaction(SIGUSR1, nullptr, &now);
    // If the inner holder put back what was there before both, this would already read SIG_IGN and
    // the outer one would miss its signal.
    EXPECT_NE(now.sa_handler, SIG_IGN) << "still caught for the outer one";
  }
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace

namespace smtp {
namespace {

using fuzz::ScriptedPeer;
using fuzz::ScriptedTransport;

struct View final : SubmitView {
  void transcript(std::string_view) override {}
  void status(std::string_view) override {}
};

// Two messages on a server without extensions; the dialogue stalls after
// `turns` exchanges and the session is stopped there. The message whose
// 250 has not come is not sent; the connection closes without a word more.
TEST(SubmitStop, AStopClosesAndKeepsOnlyTheAcceptedMessagesSent) {
  const std::vector<std::pair<std::string, std::string>> talk = {
      {"", "220 mx.test\r\n"},
      {"EHLO c.test\r\n", "250 mx.test\r\n"},
      {"MAIL FROM:<a@a.test>\r\n", "250 ok\r\n"},
      {"RCPT TO:<b@b.test>\r\n", "250 ok\r\n"},
      {"DATA\r\n", "354 go\r\n"},
      {"x\r\n.\r\n", "250 queued\r\n"},
      {"MAIL FROM:<a@a.test>\r\n", "250 ok\r\n"},
      {"RCPT TO:<b@b.test>\r\n", "250 ok\r\n"},
      {"DATA\r\n", "354 go\r\n"},
      {"x\r\n.\r\n", "250 queued\r\n"},
  };
  struct Case {
    const char* why;
    size_t turns;
    std::vector<bool> sent;
  };
  const Case cases[] = {
      {"before the greeting", 0, {false, false}},
      {"the second one's DATA awaits 354", 8, {true, false}},
      {"the second one's data is out, its 250 awaited", 9, {true, false}},
  };
  net::setLocalHostNameForTesting("c.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::shared_ptr<ScriptedPeer> peer = ScriptedPeer::make();
    ScriptedTransport transport(peer);
    View view;
    SubmitSession session(view);
    ScriptedPeer::Steps steps;
    for (size_t i = 0; i < c.turns; ++i) {
      if (!talk[i].first.empty()) steps.push_back(ScriptedPeer::Step::expect(talk[i].first));
      steps.push_back(ScriptedPeer::Step::arrive(talk[i].second));
    }
    // The stall: the next command is taken, then the server waits for
    // what never comes.
    if (!talk[c.turns].first.empty()) steps.push_back(ScriptedPeer::Step::expect(talk[c.turns].first));
    steps.push_back(ScriptedPeer::Step::expect("never sent"));
    peer->play(std::move(steps), true);
    const std::vector<std::string> to = {"b@b.test"};
    const std::vector<SubmitMail> mails = {{"a@a.test", to, "x\r\n"}, {"a@a.test", to, "x\r\n"}};
    session.attach(&transport);
    session.start({.host = "mx.test", .port = 25, .security = Security::None}, mails);
    auto& loop = platform::Loop::current();
    while (!session.over() && loop.pumpOnce() > 0) {
    }
    ASSERT_FALSE(session.over()) << session.outcome().detail;
    const std::string before = peer->sent();
    session.stop(SIGTERM);
    ASSERT_TRUE(session.over());
    while (loop.pumpOnce() > 0) {
    }
    const SubmitOutcome& o = session.outcome();
    EXPECT_EQ(o.kind, SubmitOutcome::Kind::Stopped);
    EXPECT_EQ(o.signal, SIGTERM);
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(o.messages[0].sent, c.sent[0]);
    EXPECT_EQ(o.messages[1].sent, c.sent[1]);
    EXPECT_EQ(peer->sent(), before) << "nothing after the stop, not even QUIT";
    EXPECT_EQ(transport.state(), net::Transport::State::Closed);
    session.attach(nullptr);
  }
  net::setLocalHostNameForTesting("");
}

}  // namespace
}  // namespace smtp
}  // namespace tavro
