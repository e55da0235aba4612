// The retrieval session on its own: a fake view and a scripted transport, no
// window, no network. Each row is the server's script, the exact bytes the
// session must send, and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "pop3/check_session.h"
#include "tavro/error.h"
#include "tests/support/fake_timers.h"
#include "tests/support/pieces.h"
#include "tests/support/scripted_server.h"
#include "tests/support/scripted_transport.h"

namespace tavro::pop3 {
namespace {

using fuzz::ScriptedPeer;
using fuzz::ScriptedTransport;
using testing::Script;
using K = Outcome::Kind;

// Records what the session shows. Unloading closes the connection, as the
// window's does.
struct FakeView final : CheckView {
  std::vector<std::string> statuses, boxes;
  std::string raw;
  std::vector<float> maxes;
  std::vector<int32_t> advances;
  int unloads = 0;
  bool debugHeight = false;
  net::Transport* transport = nullptr;
  // Called after the status is recorded, from inside the session's own call to showStatus. The
  // Stop test uses it to act at an exact point of the dialogue.
  std::function<void(std::string_view)> onStatus;

  void showStatus(std::string_view t) override {
    statuses.emplace_back(t);
    if (onStatus) onStatus(t);
  }
  void appendRaw(std::string_view t) override { raw += t; }
  void setProgressMax(float m) override {
    // A negative maximum throws, which the session must turn into an ordinary failure. The
    // progress maximum is the announced size plus 60, so "+OK -100 octets" asks for -40 and ends
    // up as the "Invalid property value" text in the box.
    if (m < 0) throw Error(Error::kInvalidPropertyValue, "Invalid property value");
    maxes.push_back(m);
  }
  void advanceProgress(int32_t n) override { advances.push_back(n); }
  void resetProgress() override { advances.push_back(0); }
  void setDebugHeight() override { debugHeight = true; }
  void unload() override {
    ++unloads;
    // The null check lets the view be used without a transport, as in the test that calls start
    // directly and expects no connection.
    if (transport) transport->close();
  }
  void messageBox(std::string_view t) override { boxes.emplace_back(t); }
};

// Builds a whole RETR reply. The announced size counts the text alone, not the status line or the
// final dot line: "hi\r\n" gives 14 + 4 + 3 = 21 bytes and announces 4. The text must end in CR LF
// (or be empty) so that the dot stands on its own line, and lines starting with a dot must already
// have it doubled.
std::string retr(const std::string& text) {
  return "+OK " + std::to_string(text.size()) + " octets\r\n" + text + ".\r\n";
}

// Appends the login dialogue to a script and stops once STAT has arrived, so a row that uses it
// goes on with the server's answer to STAT.
Script login(Script s = Script()) {
  return s.send("+OK ready\r\n")
      .expect("USER ann\r\n")
      .send("+OK\r\n")
      .expect("PASS secret\r\n")
      .send("+OK in\r\n")
      .expect("STAT\r\n");
}

// What the session sends during login(). The two must be changed together, because rows compare
// the sent bytes exactly.
const std::string kLogin = "USER ann\r\nPASS secret\r\nSTAT\r\n";

class Pop3Session : public ::testing::Test {
 protected:
  // Runs the session against the script until it is over or nothing more
  // happens; the list when it ended.
  StringArray run(const Script& script, MessageKeeper keeper = {}, bool debug = false,
                  const SessionLimits& limits = {}) {
    view_.transport = &transport_;
    session_.attach(&transport_);
    session_.setLimits(limits);
    peer_->play(script);
    if (!session_.start("pop.test", "ann", "secret", int32_t{110}, debug, std::move(keeper)))
      return {};
    auto& loop = platform::Loop::current();
    while (!session_.over() && loop.pumpOnce() > 0) {
    }
    return session_.over() ? session_.finish() : StringArray{};
  }

  // Declaration order matters from here on: transport_ is built from peer_ and session_ from
  // view_, so each must follow the member it uses. Destruction runs the other way, ending the
  // session before its view.
  std::shared_ptr<ScriptedPeer> peer_ = ScriptedPeer::make();
  ScriptedTransport transport_{peer_};
  FakeView view_;
  CheckSession session_{view_};
};

TEST_F(Pop3Session, DialoguesEndAsTheServerAnswers) {
  // The second text holds a line with a doubled dot. The expected list contains the reply exactly
  // as received, so the doubling, the status line and the terminator all stay in.
  const std::string one = "Subject: one\r\n\r\nfirst\r\n", two = "Subject: two\r\n\r\n..x\r\n";
  struct Case {
    const char* why;
    Script script;
    std::string sent;
    K end;
    std::string detail, command;
    // Indexed by message number, with element 0 left empty. Messages arrive highest first, yet
    // message 1 is expected at index 1 and message 2 at index 2.
    std::vector<std::string> list;  // empty: not checked
  };
  // Each row fixes the order of commands as well as their bytes: a DELE follows the complete reply
  // to its RETR, and the next RETR waits for the answer to DELE. In the row answering STAT with
  // "+OK 5 4", 5 messages cannot fit in 4 octets, so QUIT comes straight after STAT. After a lost
  // connection no QUIT is expected, as there is nobody to send it to.
  const Case cases[] = {
      {"two messages, highest first, each deleted once whole",
       login()
           .send("+OK 2 99\r\n")
           .expect("RETR 2\r\n")
           .send(retr(two))
           .expect("DELE 2\r\n")
           .send("+OK\r\n")
           .expect("RETR 1\r\n")
           .send(retr(one))
           .expect("DELE 1\r\n")
           .send("+OK\r\n")
           .expect("QUIT\r\n")
           .send("+OK bye\r\n"),
       kLogin + "RETR 2\r\nDELE 2\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n",
       K::Done,
       "",
       "",
       {"", retr(one), retr(two)}},
      {"an empty mailbox: QUIT at once, the list holds element 0",
       login().send("+OK 0 0\r\n").expect("QUIT\r\n").send("+OK bye\r\n"),
       kLogin + "QUIT\r\n",
       K::Done,
       "",
       "",
       {""}},
      {"an empty message: the status line's CR LF comes before the dot",
       login()
           .send("+OK 1 1\r\n")
           .expect("RETR 1\r\n")
           .send("+OK 0 octets\r\n.\r\n")
           .expect("DELE 1\r\n")
           .send("+OK\r\n")
           .expect("QUIT\r\n")
           .send("+OK bye\r\n"),
       kLogin + "RETR 1\r\nDELE 1\r\nQUIT\r\n",
       K::Done,
       "",
       "",
       {"", "+OK 0 octets\r\n.\r\n"}},
      {"the password refused: QUIT follows the error",
       Script()
           .send("+OK ready\r\n")
           .expect("USER ann\r\n")
           .send("+OK\r\n")
           .expect("PASS secret\r\n")
           .send("-ERR denied\r\n")
           .expect("QUIT\r\n"),
       "USER ann\r\nPASS secret\r\nQUIT\r\n",
       K::ServerError,
       "-ERR denied",
       "PASS",
       {}},
      {"RETR refused",
       login().send("+OK 1 9\r\n").expect("RETR 1\r\n").send("-ERR gone\r\n").expect("QUIT\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       K::ServerError,
       "-ERR gone",
       "RETR",
       {}},
      {"more messages than octets fails before any RETR",
       login().send("+OK 5 4\r\n").expect("QUIT\r\n"),
       kLogin + "QUIT\r\n",
       K::Failed,
       "More messages than octets in the mailbox",
       "",
       {}},
      {"a RETR status line without a size: retrieved all the same",
       login()
           .send("+OK 1 9\r\n")
           .expect("RETR 1\r\n")
           .send("+OK\r\nab\r\n.\r\n")
           .expect("DELE 1\r\n")
           .send("+OK\r\n")
           .expect("QUIT\r\n")
           .send("+OK bye\r\n"),
       kLogin + "RETR 1\r\nDELE 1\r\nQUIT\r\n",
       K::Done,
       "",
       "",
       {"", "+OK\r\nab\r\n.\r\n"}},
      {"the server closes in mid-dialogue",
       login().close(),
       kLogin,
       K::ConnectionLost,
       "The connection was closed by the remote host",
       "",
       {}},
      {"the connection is reset",
       login().reset(),
       kLogin,
       K::ConnectionLost,
       "Connection reset by peer",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    // Assigned in place, so the reference given to session_ stays valid while the records of the
    // previous row disappear.
    view_ = FakeView{};
    StringArray list = run(c.script);
    // Tells a finished session from one that merely ran out of events in run.
    EXPECT_TRUE(session_.over());
    EXPECT_EQ(peer_->sent(), c.sent);
    EXPECT_EQ(session_.outcome().kind, c.end);
    EXPECT_EQ(session_.outcome().detail, c.detail);
    EXPECT_EQ(session_.outcome().command, c.command);
    // Rows that end in an error leave the list empty, which skips this check rather than demanding
    // an empty list.
    if (!c.list.empty()) {
      EXPECT_EQ(list.items, c.list);
    }
    // Checked in each row, failures included: the password goes to the server but must not reach a
    // status or a box.
    for (const auto& s : view_.statuses) EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    for (const auto& b : view_.boxes) EXPECT_EQ(b.find("secret"), std::string::npos) << b;
  }
}

// What a failure shows: the data, the status line hosts parse, and one box.
TEST_F(Pop3Session, AFailureShowsTheErrorLineAndOneBox) {
  struct Case {
    const char* why;
    Script script;
    std::string errorLine, box;
  };
  // The error line carries whether a message was being retrieved, its number, and a figure that
  // matches the one-based place of "OK" in the reply: 2 for "+OK -100 octets", 0 for "-ERR no".
  // The box has the prompt, the received data with its own line ends, one more CR LF, and then the
  // reason. A plain -ERR has no further reason, so its box stops after that CR LF.
  const Case cases[] = {
      {"refused during login: not retrieving, no message, no OK",
       Script().send("-ERR no\r\n").expect("QUIT\r\n"), "!!ERROR-False 0 0",
       "Communication Error,Exiting Program  \r\n\r\nErr Desc= -ERR no\r\n\r\n"},
      {"a RETR announced past the largest message: the limit is named",
       login()
           .send("+OK 1 9\r\n")
           .expect("RETR 1\r\n")
           .send("+OK 300000000 octets\r\n")
           .expect("QUIT\r\n"),
       "!!ERROR-True 1 2",
       "Communication Error,Exiting Program  \r\n\r\nErr Desc= +OK 300000000 octets\r\n\r\n"
       "message 1 is announced as 300000000 octets, more than the largest message retrieved "
       "(268435456 octets)"},
      {"a RETR reply that cannot be read: retrieving message 1, OK at 2",
       login()
           .send("+OK 1 9\r\n")
           .expect("RETR 1\r\n")
           .send("+OK -100 octets\r\n.\r\n")
           .expect("QUIT\r\n"),
       "!!ERROR-True 1 2",
       "Communication Error,Exiting Program  \r\n\r\nErr Desc= +OK -100 octets\r\n.\r\n\r\n"
       "Invalid property value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = FakeView{};
    run(c.script);
    // back() on an empty vector is undefined, so this must stop the row instead of just recording
    // a failure.
    ASSERT_GE(view_.statuses.size(), 2u);
    // The error line has to be the last status. QUIT is still sent after a failure, but showing it
    // would push this line out of last place.
    EXPECT_EQ(view_.statuses.back(), c.errorLine);
    // Comparing the whole vector also proves that exactly one box appeared.
    EXPECT_EQ(view_.boxes, std::vector<std::string>{c.box});
  }
}

TEST_F(Pop3Session, ShowsEachStepAndMovesTheProgressPerArrival) {
  // Split after 16 bytes, the first piece is the 14-byte status line plus "hi" and the second is
  // the 5 bytes "\r\n.\r\n". The terminator therefore arrives apart from the text it ends.
  const std::string reply = retr("hi\r\n");  // "+OK 4 octets\r\nhi\r\n.\r\n"
  StringArray list = run(login()
                             .send("+OK 1 4\r\n")
                             .expect("RETR 1\r\n")
                             .sendPieces({reply.substr(0, 16), reply.substr(16)})
                             .expect("DELE 1\r\n")
                             .send("+OK\r\n")
                             .expect("QUIT\r\n")
                             .send("+OK bye\r\n"),
                         {}, /*debug=*/true);
  // The statuses show PASS without its argument. "Bytes Left" is the announced size less all bytes
  // of the reply, 4 - 21 = -17, so a negative figure is normal for a sized message.
  EXPECT_EQ(view_.statuses,
            (std::vector<std::string>{"+OK ready\r\n", "USER ann\r\n", "+OK\r\n", "PASS ",
                                      "+OK in\r\n", "STAT\r\n", "+OK 1 4\r\n", "RETR 1",
                                      reply.substr(0, 16), reply.substr(16), "Bytes Left : -17",
                                      "DELE 1", "+OK\r\n", "QUIT", "+OK bye\r\n"}));
  EXPECT_EQ(view_.maxes, std::vector<float>{64}) << "the announced size plus 60";
  EXPECT_EQ(view_.advances, (std::vector<int32_t>{16, 5, 0})) << "one move per arrival, then back";
  // The raw text holds the RETR reply alone; login, DELE and QUIT answers appear as statuses but
  // are not appended.
  EXPECT_EQ(view_.raw, reply);
  EXPECT_TRUE(view_.debugHeight);
  EXPECT_EQ(view_.unloads, 0) << "debug mode keeps the window";
  EXPECT_EQ(list.items, (std::vector<std::string>{"", reply}));
}

// What a server may make the session hold. Each row breaks one limit; the
// session must end as LimitExceeded with the limit in words, QUIT, and send
// no DELE for the message under way (the exact bytes sent say so).
TEST_F(Pop3Session, ALimitEndsTheSessionAndDeletesNothing) {
  SessionLimits small;
  small.maxMessageSize = 4096;
  // With neither a line end nor a terminator, the message can end by a limit only, not by being
  // complete.
  const std::string stream(5000, 'x');  // no line end, no terminator
  struct Case {
    const char* why;
    Script script;
    std::string sent;
    std::string detail;
    SessionLimits limits = {};
    bool detailIsPrefix = false;  // the rest names the machine's free memory
  };
  // The boundary row adds up to 17 bytes of status line + 4077 + 3 of terminator = 4097, one more
  // than 4096; 4076 would just fit. The list row works out at 112 bytes per message: 2000000000 *
  // 112 bytes is 213623 MiB, rounded down. Its octets equal its count so that the check for more
  // messages than octets does not fire first. For 100 announced octets the cut is 2 * 100 + 4096 =
  // 4296 bytes, which the 5000-byte stream passes. The 20021-byte reply is far below the default
  // message size, so there STAT's total is what stops it.
  const Case cases[] = {
      {"a status line that never ends",
       Script().send("+OK " + std::string(9000, 'g')).expect("QUIT\r\n"), "QUIT\r\n",
       "the server sent a status line longer than 8192 bytes"},
      {"a STAT count whose list no memory holds",
       login().send("+OK 2000000000 2000000000\r\n").expect("QUIT\r\n"),
       kLogin + "QUIT\r\n",
       "the mailbox's 2000000000 messages would need 213623 MiB of memory for their list; ",
       {},
       true},
      {"a RETR announced past the largest message: refused before its text",
       login()
           .send("+OK 1 9000\r\n")
           .expect("RETR 1\r\n")
           .send("+OK 5000 octets\r\n")
           .expect("QUIT\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       "message 1 is announced as 5000 octets, more than the largest message retrieved (4096 "
       "octets)",
       small},
      {"a RETR announced as just over: its status line and terminator count",
       login()
           .send("+OK 1 9000\r\n")
           .expect("RETR 1\r\n")
           .send("+OK 4077 octets\r\n")
           .expect("QUIT\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       "message 1 is announced as 4077 octets, more than the largest message retrieved (4096 "
       "octets)",
       small},
      {"a RETR announced past any 64-bit size: said as the largest, never converted",
       login()
           .send("+OK 1 9000\r\n")
           .expect("RETR 1\r\n")
           .send("+OK 1" + std::string(96, '4') + " octets\r\n")
           .expect("QUIT\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       "message 1 is announced as 18446744073709551615 octets, more than the largest message "
       "retrieved (4096 octets)",
       small},
      {"a RETR without a size that grows past the largest message",
       login()
           .send("+OK 1 9000\r\n")
           .expect("RETR 1\r\n")
           .sendPieces({"+OK message follows\r\n", stream})
           .expect("QUIT\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       "message 1 grew past the largest message retrieved (4096 octets)", small},
      {"a reply that goes on past twice its announced size and the slack",
       login()
           .send("+OK 1 9000\r\n")
           .expect("RETR 1\r\n")
           .sendPieces({"+OK 100 octets\r\n", stream})
           .expect("QUIT\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       "message 1 went on past twice the size its status line announced and 4096 bytes more"},
      {"messages that outgrow what STAT's octets allow",
       login()
           .send("+OK 1 10\r\n")
           .expect("RETR 1\r\n")
           .sendPieces({"+OK message follows\r\n", std::string(20000, 'y')})
           .expect("QUIT\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       "the messages came to more than the mailbox's size as STAT announced it allows (12313 "
       "bytes)"},
      {"the second message breaks the limit: the first one stays deleted, the second is kept",
       login()
           .send("+OK 2 9000\r\n")
           .expect("RETR 2\r\n")
           .send(retr("small\r\n"))
           .expect("DELE 2\r\n")
           .send("+OK\r\n")
           .expect("RETR 1\r\n")
           .sendPieces({"+OK 100 octets\r\n", stream})
           .expect("QUIT\r\n"),
       kLogin + "RETR 2\r\nDELE 2\r\nRETR 1\r\nQUIT\r\n",
       "message 1 went on past twice the size its status line announced and 4096 bytes more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = FakeView{};
    // Rows that name no limits run with the session's defaults, so their limits are the ones a
    // change of default would move.
    StringArray list = run(c.script, {}, false, c.limits);
    EXPECT_TRUE(session_.over());
    EXPECT_EQ(peer_->sent(), c.sent);
    EXPECT_EQ(session_.outcome().kind, K::LimitExceeded);
    // The text after the prefix depends on the machine running the test, so just the fixed part is
    // compared.
    if (c.detailIsPrefix) {
      EXPECT_TRUE(session_.outcome().detail.starts_with(c.detail)) << session_.outcome().detail;
    } else {
      EXPECT_EQ(session_.outcome().detail, c.detail);
    }
    // Must be an ASSERT, because the next checks index the first box.
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_TRUE(view_.boxes[0].starts_with(CheckSession::kFailurePrompt)) << view_.boxes[0];
    EXPECT_NE(view_.boxes[0].find(session_.outcome().detail), std::string::npos) << view_.boxes[0];
    // What was kept of a message under way never passes the limit it broke.
    for (const std::string& m : list.items) EXPECT_LE(m.size(), 12313u);
  }
}

// A RETR status line without a size ("+OK message follows", as RFC 1939
// allows): the message is retrieved and deleted, the bar follows the bytes
// received, growing as the message outgrows it, and nothing is left to count.
TEST_F(Pop3Session, AMessageWithoutASizeIsRetrievedWhole) {
  // The 23-byte lines take the text just past 100000 bytes. The whole reply still fits in 131072,
  // so the third piece arrives without another growth of the bar.
  std::string text = "Subject: big\r\n\r\n";
  while (text.size() < 100000) text += "a line of the message\r\n";
  const std::string reply = "+OK message follows\r\n" + text + ".\r\n";
  const std::vector<std::string> pieces = {reply.substr(0, 30000), reply.substr(30000, 50000),
                                           reply.substr(80000)};
  StringArray list = run(login()
                             .send("+OK 2 200000\r\n")
                             .expect("RETR 2\r\n")
                             .sendPieces(pieces)
                             .expect("DELE 2\r\n")
                             .send("+OK\r\n")
                             .expect("RETR 1\r\n")
                             .send(retr("hi\r\n"))
                             .expect("DELE 1\r\n")
                             .send("+OK\r\n")
                             .expect("QUIT\r\n")
                             .send("+OK bye\r\n"));
  EXPECT_EQ(session_.outcome().kind, K::Done);
  EXPECT_EQ(peer_->sent(), kLogin + "RETR 2\r\nDELE 2\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
  EXPECT_EQ(list.items, (std::vector<std::string>{"", retr("hi\r\n"), reply}));
  // 30000 fits 64 KiB, 80000 needs 128 KiB; then the sized message's own max.
  EXPECT_EQ(view_.maxes, (std::vector<float>{65536, 131072, 64}));
  // The pieces add up to the whole reply, and each message is followed by a 0 for the reset,
  // including the one that had no announced size.
  EXPECT_EQ(view_.advances,
            (std::vector<int32_t>{30000, 50000, static_cast<int32_t>(reply.size() - 80000), 0,
                                  static_cast<int32_t>(retr("hi\r\n").size()), 0}));
  // This status can come from the unsized message alone: the sized one that follows shows -17.
  EXPECT_NE(std::find(view_.statuses.begin(), view_.statuses.end(), "Bytes Left : 0"),
            view_.statuses.end());
}

// The keeper gets each whole message before its DELE, and its false answer ends the session. An
// empty keeper, as most tests here pass, lets the DELE go ahead.
TEST_F(Pop3Session, AMessageTheKeeperRefusesStaysOnTheServer) {
  std::vector<int32_t> offered;
  run(login()
          .send("+OK 2 9\r\n")
          .expect("RETR 2\r\n")
          .send(retr("a\r\n"))
          .expect("QUIT\r\n")
          .send("+OK bye\r\n"),
      [&](int32_t n, std::string_view) {
        offered.push_back(n);
        return false;
      });
  EXPECT_EQ(peer_->sent(), kLogin + "RETR 2\r\nQUIT\r\n");
  // Message 1 is neither requested nor offered: a refusal stops the run instead of moving on to
  // the next message.
  EXPECT_EQ(offered, std::vector<int32_t>{2});
  EXPECT_EQ(session_.outcome().kind, K::NotKept);
  EXPECT_EQ(session_.outcome().detail, "Message 2 was not kept");
}

// Stop: QUIT at the next reply; a message under way keeps what had come and
// the rest of its reply is skipped.
TEST_F(Pop3Session, StopQuitsAtTheNextReply) {
  struct Case {
    const char* why;
    // Compared for equality, so it must match the status byte for byte. "USER ann\r\n" is shown
    // with its line end but "RETR 1" without one.
    std::string stopAt;  // the status shown when Stop is pressed
    Script script;
    std::string sent;
    std::vector<std::string> list;
  };
  // The reply is 38 bytes: 15 of status line, 20 of text, 3 of terminator. Its first 20 bytes end
  // inside "line one", so Stop falls in the middle of a line.
  const std::string reply = retr("line one\r\nline two\r\n");
  // In the last row the final piece holds both the end of the message and the answer to QUIT. The
  // session has to skip up to the terminator and still recognise "+OK bye" behind it. That script
  // does not wait for QUIT, so the check on the sent bytes is what proves it went out.
  const Case cases[] = {
      {"during login: the reply that meets it is not acted upon",
       "USER ann\r\n",
       Script()
           .send("+OK ready\r\n")
           .expect("USER ann\r\n")
           .send("+OK\r\n")
           .expect("QUIT\r\n")
           .send("+OK bye\r\n"),
       "USER ann\r\nQUIT\r\n",
       {""}},
      {"at a RETR status line: the message never came",
       "RETR 1",
       login()
           .send("+OK 1 9\r\n")
           .expect("RETR 1\r\n")
           .send(reply)
           .expect("QUIT\r\n")
           .send("+OK bye\r\n"),
       kLogin + "RETR 1\r\nQUIT\r\n",
       {""}},
      {"in mid-message: what came stays, the rest is skipped",
       reply.substr(0, 20),
       login()
           .send("+OK 1 9\r\n")
           .expect("RETR 1\r\n")
           .sendPieces(
               {reply.substr(0, 20), reply.substr(20, 10), reply.substr(30) + "+OK bye\r\n"}),
       kLogin + "RETR 1\r\nQUIT\r\n",
       {"", reply.substr(0, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = FakeView{};
    // Has to come after the view is replaced, which would drop the callback. stop is then called
    // while the session is still inside showStatus, so it must cope with being entered from its
    // own callback.
    view_.onStatus = [&](std::string_view s) {
      if (s == c.stopAt) session_.stop();
    };
    StringArray list = run(c.script);
    EXPECT_EQ(peer_->sent(), c.sent);
    // A stopped session counts as Done, not as a failure, even when a message was cut short.
    EXPECT_EQ(session_.outcome().kind, K::Done);
    EXPECT_EQ(list.items, c.list);
  }
}

TEST_F(Pop3Session, ArgumentsWithALineBreakStartNothing) {
  session_.attach(&transport_);
  EXPECT_FALSE(session_.start("pop.test", "ann\r\nDELE 1", "secret", int32_t{110}, false, {}));
  EXPECT_EQ(session_.outcome().kind, K::Failed);
  EXPECT_EQ(view_.boxes, std::vector<std::string>{"The user name contains a line break"});
  EXPECT_EQ(transport_.state(), net::Transport::State::Closed);
}

// Time limits on timers the test moves: the server's script says when time
// passes. An expiry ends the session as "Close" does (the window unloads, no
// QUIT, no box), with TimedOut and the limit in words; the messages already
// whole are in the list.
TEST_F(Pop3Session, ATimeLimitEndsTheSessionAsCloseDoes) {
  using Step = ScriptedPeer::Step;
  using Steps = ScriptedPeer::Steps;
  testing::FakeTimers timers;
  testing::TimersFor timersFor(session_, timers);
  // 2 s of silence, 10 s per reply, 100 bytes in every second of a message.
  session_.setLimits(
      {std::chrono::seconds(2), std::chrono::seconds(10), 100, std::chrono::seconds(1), 0});
  auto arrive = Step::arrive;
  auto expect = Step::expect;
  auto wait = [&timers](int ms) {
    return Step::at([&timers, ms] { timers.advance(std::chrono::milliseconds(ms)); });
  };
  auto join = ScriptedPeer::join;
  // Each byte of `text` after its own pause; or pieces of it, `size` bytes each.
  auto trickle = [&](const std::string& text, int ms, size_t size = 1) {
    Steps steps;
    for (const std::string& piece : testing::pieces(text, size)) {
      steps.push_back(wait(ms));
      steps.push_back(arrive(piece));
    }
    return steps;
  };
  const Steps loginSteps = {arrive("+OK ready\r\n"),   expect("USER ann\r\n"), arrive("+OK\r\n"),
                            expect("PASS secret\r\n"), arrive("+OK in\r\n"),   expect("STAT\r\n")};
  const std::string one = "Subject: one\r\n\r\nfirst\r\n";
  const std::string big = std::string(3000, 'x') + "\r\n";
  struct Case {
    const char* why;
    Steps steps;
    std::string sent;
    K end;
    std::string detail;
    std::vector<std::string> list;  // the elements that must be whole
  };
  const Case cases[] = {
      {"silence after the greeting",
       {arrive("+OK ready\r\n"), expect("USER ann\r\n"), wait(60000)},
       "USER ann\r\n",
       K::TimedOut,
       "the server sent nothing for 2 s",
       {""}},
      {"junk status lines do not complete the reply",
       join({{arrive("+OK ready\r\n"), expect("USER ann\r\n")},
             trickle(std::string(30, 'j'), 1000),
             {wait(60000)}}),
       "USER ann\r\n",
       K::TimedOut,
       "the reply to USER was not complete after 10 s",
       {""}},
      {"a greeting trickled past the reply's time, counted from the connect call",
       join({trickle("+OK " + std::string(30, '.') + "\r\n", 500)}),
       "",
       K::TimedOut,
       "the greeting was not complete after 10 s",
       {""}},
      {"a message trickled below the floor stays; the one before it is in the list",
       join({loginSteps,
             {arrive("+OK 2 99\r\n"), expect("RETR 2\r\n"), arrive(retr(one)), expect("DELE 2\r\n"),
              arrive("+OK\r\n"), expect("RETR 1\r\n"), arrive("+OK 50 octets\r\n")},
             trickle(std::string(50, 'y'), 500)}),
       kLogin + "RETR 2\r\nDELE 2\r\nRETR 1\r\n",
       K::TimedOut,
       "the message moved less than 100 bytes in 1 s",
       {"", "", retr(one)}},
      {"a greeting byte by byte within the reply's time, and a message above the floor "
       "for longer than the reply's time, end well",
       join({trickle("+OK ready\r\n", 500),
             Steps(loginSteps.begin() + 1, loginSteps.end()),
             {arrive("+OK 1 3002\r\n"), expect("RETR 1\r\n")},
             trickle(retr(big), 500, 150),
             {expect("DELE 1\r\n"), arrive("+OK\r\n"), expect("QUIT\r\n"), arrive("+OK bye\r\n")}}),
       kLogin + "RETR 1\r\nDELE 1\r\nQUIT\r\n",
       K::Done,
       "",
       {"", retr(big)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = FakeView{};
    view_.transport = &transport_;
    session_.attach(&transport_);
    peer_->play(c.steps, false);
    ASSERT_TRUE(session_.start("pop.test", "ann", "secret", int32_t{110}, false, {}));
    auto& loop = platform::Loop::current();
    while (!session_.over() && loop.pumpOnce() > 0) {
    }
    ASSERT_TRUE(session_.over());
    StringArray list = session_.finish();
    EXPECT_EQ(peer_->sent(), c.sent);
    EXPECT_EQ(session_.outcome().kind, c.end);
    EXPECT_EQ(session_.outcome().detail, c.detail);
    EXPECT_EQ(view_.boxes, std::vector<std::string>{});
    ASSERT_GE(list.items.size(), c.list.size());
    for (size_t n = 1; n < c.list.size(); ++n)
      if (!c.list[n].empty()) {
        EXPECT_EQ(list.items[n], c.list[n]) << "message " << n;
      }
    EXPECT_EQ(timers.pending(), 0u) << "a timer outlives the session";
    transport_.close();
  }
}

}  // namespace
}  // namespace tavro::pop3
