// The sending session on its own: a fake view and a scripted transport, no
// window, no network. Each row is the server's script, the exact bytes the
// session must send, and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "smtp/message_data.h"
#include "smtp/send_session.h"
#include "tests/support/fake_timers.h"
#include "tests/support/pieces.h"
#include "tests/support/scripted_server.h"
#include "tests/support/scripted_transport.h"

namespace tavro::smtp {
namespace {

using fuzz::ScriptedPeer;
using fuzz::ScriptedTransport;
using testing::Script;
using K = Outcome::Kind;

// Records what the session shows. Unloading closes the connection, as the
// window's does.
struct FakeView final : SendView {
  std::vector<std::string> statuses, boxes;
  std::string transcript;
  int unloads = 0;
  bool debugHeight = false;
  net::Transport* transport = nullptr;

  void setStatus(std::string_view t) override { statuses.emplace_back(t); }
  void appendTranscript(std::string_view t) override { transcript += t; }
  void setDebugHeight() override { debugHeight = true; }
  void unload() override {
    ++unloads;
    if (transport) transport->close();
  }
  void messageBox(std::string_view t) override { boxes.emplace_back(t); }
};

const std::vector<std::string> kCommands = {"HELO client.test\r\n",
                                            "MAIL FROM: ann@a.test\r\n",
                                            "RCPT TO: <bob@b.test>\r\n",
                                            "DATA\r\n",
                                            "Subject: hi\r\n\r\n..dot\r\n.\r\n",
                                            "QUIT \r\n\r\n"};

// The commands of the script up to slot n, joined.
std::string commandsTo(size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s += kCommands[k];
  return s;
}

// The server accepting the first n commands after its greeting.
Script accepting(size_t n, Script s = Script().send("220 ready\r\n")) {
  for (size_t k = 0; k < n; ++k) s.expect(kCommands[k]).send(k == 3 ? "354 go\r\n" : "250 ok\r\n");
  return s;
}

class SmtpSession : public ::testing::Test {
 protected:
  void SetUp() override { net::setLocalHostNameForTesting("client.test"); }
  void TearDown() override { net::setLocalHostNameForTesting(""); }

  void run(const Script& script, bool debug = false, std::string_view from = "ann@a.test") {
    view_.transport = &transport_;
    session_.attach(&transport_);
    session_.onLoad();
    peer_->play(script);
    session_.sendMail("bob@b.test", from, "Subject: hi\r\n\r\n.dot", "smtp.test", int32_t{25},
                      debug);
    auto& loop = platform::Loop::current();
    while (loop.pumpOnce() > 0) {
    }
  }

  std::shared_ptr<ScriptedPeer> peer_ = ScriptedPeer::make();
  ScriptedTransport transport_{peer_};
  FakeView view_;
  SendSession session_{view_};
};

TEST_F(SmtpSession, PlaysTheScriptOneCommandPerAcceptedReply) {
  struct Case {
    const char* why;
    Script script;
    std::string sent;
    K end;
    std::string detail;
    int unloads;
  };
  const Case cases[] = {
      {"every reply accepted: QUIT, closed at once, the window goes", accepting(5), commandsTo(6),
       K::Sent, "", 1},
      {"two replies in one arrival take two steps",
       Script().send("220 ready\r\n250 hello\r\n").expect(kCommands[1]).send("550 no\r\n"),
       commandsTo(2) + "\r\nQUIT\r\n\r\n", K::Refused, "550 no\r\n", 0},
      {"a multi-line greeting is one reply",
       accepting(0, Script().sendPieces({"220-one\r\n", "220 two\r\n"}))
           .expect(kCommands[0])
           .send("421 bye\r\n"),
       commandsTo(1) + "\r\nQUIT\r\n\r\n", K::Refused, "421 bye\r\n", 0},
      {"the server closes: the window stays", accepting(2).close(), commandsTo(3),
       K::ConnectionLost, "The connection was closed by the remote host", 0},
      {"the connection is reset", accepting(1).reset(), commandsTo(2), K::ConnectionLost,
       "Connection reset by peer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = FakeView{};
    run(c.script);
    EXPECT_EQ(peer_->sent(), c.sent);
    EXPECT_EQ(session_.outcome().kind, c.end);
    EXPECT_EQ(session_.outcome().detail, c.detail);
    EXPECT_EQ(view_.unloads, c.unloads);
    transport_.close();
  }
}

// A refusal at any step: its box, the failure QUIT, the close, step 0.
TEST_F(SmtpSession, ARefusalAtAnyStepQuitsAndCloses) {
  for (size_t step = 0; step < 5; ++step) {
    SCOPED_TRACE("the reply to command " + std::to_string(step + 1) + " refused");
    peer_->reset();
    view_ = FakeView{};
    run(accepting(step).expect(step == 0 ? "" : kCommands[step]).send("500 what\r\n"));
    EXPECT_EQ(peer_->sent(), commandsTo(step + 1) + "\r\nQUIT\r\n\r\n");
    EXPECT_EQ(session_.outcome().kind, K::Refused);
    EXPECT_EQ(view_.boxes, std::vector<std::string>{"Communication Error,Exiting Program"});
    EXPECT_EQ(session_.step(), 0);
    EXPECT_EQ(transport_.state(), net::Transport::State::Closed);
    EXPECT_EQ(view_.statuses.back(), "500 what\r\n");
  }
}

TEST_F(SmtpSession, DebugModeKeepsTheWholeTranscript) {
  run(accepting(5), /*debug=*/true);
  // The empty slot 0 goes out when the connection opens; every line gets a
  // line break of its own.
  std::string want = "\r\n220 ready\r\n\r\n";
  for (size_t k = 0; k < 6; ++k) {
    want += kCommands[k] + "\r\n";
    if (k < 5) want += std::string(k == 3 ? "354 go\r\n" : "250 ok\r\n") + "\r\n";
  }
  EXPECT_EQ(view_.transcript, want);
  EXPECT_TRUE(view_.debugHeight);
  EXPECT_EQ(view_.unloads, 0);
  EXPECT_EQ(session_.outcome().kind, K::Sent);
}

TEST_F(SmtpSession, CancelClosesWithoutQuit) {
  view_.transport = &transport_;
  session_.attach(&transport_);
  peer_->play(Script().send("220 ready\r\n").expect(kCommands[0]));
  session_.sendMail("bob@b.test", "ann@a.test", "x", "smtp.test", int32_t{25}, false);
  auto& loop = platform::Loop::current();
  while (loop.pumpOnce() > 0) {
  }
  session_.cancel();
  EXPECT_EQ(peer_->sent(), kCommands[0]);
  EXPECT_EQ(session_.outcome().kind, K::Cancelled);
  EXPECT_EQ(view_.unloads, 1);
}

TEST_F(SmtpSession, AnAddressWithALineBreakSendsNothing) {
  run(accepting(5), false, "ann@a.test\r\nRCPT TO: <x@y>");
  EXPECT_EQ(peer_->sent(), "");
  EXPECT_EQ(session_.outcome().kind, K::Failed);
  EXPECT_EQ(view_.boxes, std::vector<std::string>{
                             "Error in mail function The sender address contains a line break"});
}

// Time limits on timers the test moves: the server's script says when time
// passes. An expiry ends the session as "Cancel" does (closed without QUIT,
// the window unloads, no box), with TimedOut and the limit in words.
TEST_F(SmtpSession, ATimeLimitEndsTheSessionAsCancelDoes) {
  using Step = ScriptedPeer::Step;
  using Steps = ScriptedPeer::Steps;
  testing::FakeTimers timers;
  testing::TimersFor timersFor(session_, timers);
  // 2 s of silence, 10 s per reply.
  session_.setLimits(
      {std::chrono::seconds(2), std::chrono::seconds(10), 100, std::chrono::seconds(1), 0});
  auto arrive = Step::arrive;
  auto expect = Step::expect;
  auto wait = [&timers](int ms) {
    return Step::at([&timers, ms] { timers.advance(std::chrono::milliseconds(ms)); });
  };
  // The pieces, each after its own pause.
  auto trickle = [&](Steps steps, const std::vector<std::string>& pieces, int ms) {
    for (const std::string& p : pieces) {
      steps.push_back(wait(ms));
      steps.push_back(arrive(p));
    }
    return steps;
  };
  // The server accepting the first n commands at once after the steps, then
  // the steps of `then`.
  auto acceptingAfter = [&](Steps steps, size_t n = 5, const Steps& then = {}) {
    for (size_t k = 0; k < n; ++k) {
      steps.push_back(expect(kCommands[k]));
      steps.push_back(arrive(k == 3 ? "354 go\r\n" : "250 ok\r\n"));
    }
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
  };
  struct Case {
    const char* why;
    Steps steps;
    std::string sent;
    K end;
    std::string detail;
  };
  const Case cases[] = {
      {"silence after HELO",
       {arrive("220 ready\r\n"), expect(kCommands[0]), wait(60000)},
       commandsTo(1),
       K::TimedOut,
       "the server sent nothing for 2 s"},
      {"no greeting at all", {wait(60000)}, "", K::TimedOut, "the server sent nothing for 2 s"},
      {"a reply of many lines, one a second, past the reply's time",
       trickle({arrive("220 ready\r\n"), expect(kCommands[0])},
               std::vector<std::string>(30, "250-more\r\n"), 1000),
       commandsTo(1), K::TimedOut, "the reply to HELO was not complete after 10 s"},
      {"a greeting byte by byte past the reply's time",
       trickle({}, testing::pieces("220 " + std::string(30, '.') + "\r\n", 1), 500), "",
       K::TimedOut, "the greeting was not complete after 10 s"},
      {"the message's reply withheld",
       acceptingAfter(
           {arrive("220 ready\r\n")}, 4,
           {expect(kCommands[4]), wait(1500), arrive("2"), wait(1500), arrive("5"), wait(60000)}),
       commandsTo(5), K::TimedOut, "the server sent nothing for 2 s"},
      {"a greeting byte by byte within the reply's time is no time-out",
       acceptingAfter(trickle({}, testing::pieces("220 ready\r\n", 1), 500)), commandsTo(6),
       K::Sent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = FakeView{};
    view_.transport = &transport_;
    session_.attach(&transport_);
    session_.onLoad();
    peer_->play(c.steps, false);
    session_.sendMail("bob@b.test", "ann@a.test", "Subject: hi\r\n\r\n.dot", "smtp.test",
                      int32_t{25}, false);
    auto& loop = platform::Loop::current();
    while (loop.pumpOnce() > 0) {
    }
    EXPECT_EQ(peer_->sent(), c.sent);
    EXPECT_EQ(session_.outcome().kind, c.end);
    EXPECT_EQ(session_.outcome().detail, c.detail);
    EXPECT_EQ(view_.boxes, std::vector<std::string>{});
    EXPECT_EQ(view_.unloads, 1);
    EXPECT_EQ(transport_.state(), net::Transport::State::Closed);
    EXPECT_EQ(timers.pending(), 0u) << "a timer outlives the session";
    transport_.close();
  }
}

// A reply that breaks a cap ends the session as a refusal does: its box, the
// failure QUIT, the close; whatever came after it is not looked at.
TEST_F(SmtpSession, AReplyOverACapEndsTheSessionAsLimitExceeded) {
  const std::string longLine = "250 " + std::string(8189, 'x') + "\r\n";
  std::string manyLines;
  for (int i = 0; i < 300; ++i) manyLines += "250-x\r\n";
  std::string longReply;
  while (longReply.size() <= 65536) longReply += "250-" + std::string(8000, 'y') + "\r\n";
  struct Case {
    const char* why;
    Script script;
    std::string sent;
    std::string detail;
  } const cases[] = {
      {"a greeting line without CR LF",
       Script().send("220 " + std::string(9000, 'x')), "",
       "The server sent a reply line longer than 8192 bytes"},
      {"a line too long after HELO", accepting(0).expect(kCommands[0]).send(longLine),
       commandsTo(1), "The server sent a reply line longer than 8192 bytes"},
      {"too many lines after MAIL FROM, a good reply behind them",
       accepting(1).expect(kCommands[1]).send(manyLines + "250 ok\r\n"), commandsTo(2),
       "The server sent a reply of more than 256 lines"},
      {"too many bytes after the message, in pieces",
       accepting(4).expect(kCommands[4]).sendPieces({longReply.substr(0, 30000),
                                                     longReply.substr(30000)}),
       commandsTo(5), "The server sent a reply longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = FakeView{};
    run(c.script);
    EXPECT_EQ(peer_->sent(), c.sent + "\r\nQUIT\r\n\r\n");
    EXPECT_EQ(session_.outcome().kind, K::LimitExceeded);
    EXPECT_EQ(session_.outcome().detail, c.detail);
    EXPECT_EQ(view_.boxes, std::vector<std::string>{"Communication Error,Exiting Program"});
    EXPECT_EQ(transport_.state(), net::Transport::State::Closed);
    EXPECT_EQ(session_.state(), SendSession::State::Closed);
    EXPECT_EQ(view_.unloads, 0) << "the window stays, as after a refusal";
  }
}

// The message slot, which is what goes out after DATA: whatever mix of line
// ends the message has, every line ends in CR LF and every line that begins
// with a full stop has a second one, so no reading of line ends finds the end
// of the data before its end.
TEST(MessageData, LineEndsBecomeCrLfAndStopsAreDoubled) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
    const char* why;
  } const cases[] = {
      {""s, "\r\n.\r\n"s, "an empty message"},
      {"a\r\nb"s, "a\r\nb\r\n.\r\n"s, "CR LF lines stay"},
      {".x"s, "..x\r\n.\r\n"s, "a stop at the very start"},
      {"a\r\n.\r\nb"s, "a\r\n..\r\nb\r\n.\r\n"s, "a line of a stop alone"},
      {"a\n.\nb"s, "a\r\n..\r\nb\r\n.\r\n"s, "LF . LF"},
      {"a\r.\rb"s, "a\r\n..\r\nb\r\n.\r\n"s, "CR . CR"},
      {"a\r\n.\nb"s, "a\r\n..\r\nb\r\n.\r\n"s, "CR LF . LF"},
      {"a\n.\r\nb"s, "a\r\n..\r\nb\r\n.\r\n"s, "LF . CR LF"},
      {"a\r\n.\rb"s, "a\r\n..\r\nb\r\n.\r\n"s, "CR LF . CR"},
      {"a\r\r\n.\n"s, "a\r\n\r\n..\r\n\r\n.\r\n"s, "a CR before CR LF is a line end of its own"},
      {"a\n\r."s, "a\r\n\r\n..\r\n.\r\n"s, "LF CR is two line ends"},
      {"a\r\n."s, "a\r\n..\r\n.\r\n"s, "a last line of a stop alone"},
      {"a\r"s, "a\r\n\r\n.\r\n"s, "a final bare CR"},
      {"..\n..."s, "...\r\n....\r\n.\r\n"s, "stops already doubled get one more"},
      {"a.b\n x.\r\0."s, "a.b\r\n x.\r\n\0.\r\n.\r\n"s, "stops inside lines stay, and other bytes"},
  };
  for (const auto& c : cases) {
    const std::string out = messageData(c.in);
    EXPECT_EQ(out, c.out) << c.why;
    // The property the table is for, in every reading: no bare CR or LF, and
    // the only line of a stop alone is the last.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\r') {
        EXPECT_TRUE(i + 1 < out.size() && out[i + 1] == '\n') << c.why << " at " << i;
      } else if (out[i] == '\n') {
        EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << c.why << " at " << i;
      }
    }
    EXPECT_EQ(out.find("\n.\r"), out.size() - 4) << c.why;
    EXPECT_EQ(out.find("\n.\n"), std::string::npos) << c.why;
  }
}

// The message is shown in the status row and then given to the transport; the
// session keeps no copy of it afterwards.
TEST_F(SmtpSession, TheMessageGoesOutWholeAndTheSlotIsEmptyAfter) {
  run(accepting(5));
  EXPECT_EQ(peer_->sent(), commandsTo(6));
  EXPECT_TRUE(session_.command(kMessage).empty());
  EXPECT_NE(std::find(view_.statuses.begin(), view_.statuses.end(), kCommands[4]),
            view_.statuses.end());
  EXPECT_EQ(session_.command(kQuit), kCommands[5]) << "the other slots stay";
}

}  // namespace
}  // namespace tavro::smtp
