// The check-mail window against scripted servers: each case is the server's
// script, the exact bytes the window must send and the list it returns.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "ui/forms.h"
#include "platform/settings.h"
#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_host.h"

namespace tavro::pop3 {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;

// The reply to RETR for a message text (already dot-stuffed, ending in CR LF).
std::string retrReply(const std::string& text) {
  // The announced size covers the text alone, not the status line or the final ".\r\n". For
  // "hi\r\n" the reply is "+OK 4 octets\r\nhi\r\n.\r\n".
  return "+OK " + std::to_string(text.size()) + " octets\r\n" + text + ".\r\n";
}

// Ends with the client's STAT and leaves the answer open, because the tests that use it differ
// from that reply on.
Script login(Script s = Script()) {
  return s.send("+OK ready\r\n")
      .expect("USER ann\r\n")
      .send("+OK\r\n")
      .expect("PASS secret\r\n")
      .send("+OK logged in\r\n")
      .expect("STAT\r\n");
}

// A server holding `texts` (message n is texts[n-1]) that answers everything.
Script mailbox(const std::vector<std::string>& texts) {
  Script s = login();
  // The second figure is the mailbox's size in octets. It must not be smaller than the count,
  // since the window refuses such a reply (see BadCountsAndSizesTakeTheFailurePath).
  s.send("+OK " + std::to_string(texts.size()) + " 999\r\n");
  // Counts down because the window asks for the highest number first. With no texts the loop is
  // skipped and QUIT follows STAT; the test n >= 1 also ends the loop before the unsigned n could
  // wrap.
  for (size_t n = texts.size(); n >= 1; --n) {
    s.expect("RETR " + std::to_string(n) + "\r\n")
        .send(retrReply(texts[n - 1]))
        .expect("DELE " + std::to_string(n) + "\r\n")
        .send("+OK deleted\r\n");
  }
  return s.expect("QUIT\r\n").send("+OK bye\r\n");
}

// The client's half of mailbox(). For 2 messages it is USER, PASS, STAT, RETR 2, DELE 2, RETR 1,
// DELE 1 and QUIT, and for 0 QUIT comes right after STAT.
std::string dialogue(size_t count) {
  std::string d = "USER ann\r\nPASS secret\r\nSTAT\r\n";
  for (size_t n = count; n >= 1; --n)
    d += "RETR " + std::to_string(n) + "\r\nDELE " + std::to_string(n) + "\r\n";
  return d + "QUIT\r\n";
}

// Runs the real window against a scripted server on the same thread. The window belongs to the
// thread and not to the test, so TearDown unloads it and removes the observer; otherwise a window
// left open in debug mode would carry its state into the next test.
class CheckMail : public ::testing::Test {
 protected:
  void TearDown() override {
    window().Unload();
    ui::setFormObserver(nullptr);
  }
  static FrmCheckMail& window() { return FrmCheckMail::forThisThread(); }

  // What checkMail does: show the window, then run the session.
  static StringArray check(const ScriptedServer& srv, const Variant& debug = false,
                           std::string_view user = "ann", std::string_view pass = "secret") {
    window().Show();
    // Returns once the session is over. The wait after it is for the newest connection, whose
    // index is connections() - 1; with no connection that subtraction would wrap around, hence the
    // condition.
    StringArray list = tavroEngine().checkMail("127.0.0.1", user, pass, int32_t{srv.port()}, debug);
    // The last bytes (a QUIT sent on the way out) may still be on their way.
    if (srv.connections() > 0) srv.waitClosed(srv.connections() - 1, 2s);
    return list;
  }

  // Presses a button of the window as soon as the status line shows `status`.
  static void pressWhenStatus(std::string status, std::string button) {
    // The two strings are captured by value because the observer goes on living after this
    // function returns. The click happens inside the change event, so the session sees the button
    // pressed before it goes on.
    ui::setFormObserver([status, button](const ui::Form& f, ui::FormEvent e,
                                               const ui::Control* c) {
      // Changes of other controls come through here too, and c may be null, so both are ruled out
      // before the cast to Label.
      if (e != ui::FormEvent::ControlChanged || !c || c->name() != "lblMessage") return;
      // The whole caption is compared, so a command needs its line end: "STAT\r\n", not "STAT".
      if (static_cast<const ui::Label*>(c)->Caption() == status)
        const_cast<ui::Form&>(f).click(button);
    });
  }

  testing::TempUserDirs dirs_;
  // Collects the texts of the message boxes in order. It is new for each test, but a test that
  // loops over cases has to clear it between them.
  testing::MessageBoxRecorder boxes_;
};

TEST_F(CheckMail, RetrievesEveryMessageFromTheHighestDownAndDeletesEach) {
  const std::vector<std::string> texts = {"Subject: one\r\n\r\nfirst\r\n",
                                          "Subject: two\r\n\r\n..dot-stuffed\r\n",
                                          "Subject: three\r\n\r\n\r\n"};
  ScriptedServer srv({mailbox(texts)});
  StringArray list = check(srv);
  EXPECT_EQ(srv.received(), dialogue(3));
  // Element n holds message n, and element 0 stays an empty string, so three messages make four
  // elements.
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_EQ(list.lbound, 0);
  EXPECT_EQ(list.at(0), "");
  // The elements are raw replies: status line, doubled dots and terminator are still in them.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(list.at(n), retrReply(texts[n - 1])) << "message " << n;
  EXPECT_FALSE(window().loaded()) << "outside debug mode the window unloads at the end";
  EXPECT_EQ(checkStatus().state, CheckStatus::Done);
  EXPECT_TRUE(boxes_.boxes.empty());
}

// A host's keeper sees each message whole before its DELE; a message it
// cannot keep is not deleted and the session ends there, leaving it and the
// ones below it on the server.
TEST_F(CheckMail, AMessageTheKeeperCannotKeepIsNotDeleted) {
  const std::vector<std::string> texts = {"Subject: one\r\n\r\n1\r\n", "Subject: two\r\n\r\n2\r\n",
                                          "Subject: three\r\n\r\n3\r\n"};
  struct Case {
    const char* why;
    int refuse;  // the message the keeper cannot keep; 0 keeps all
    bool throws;
    std::string sent;
    CheckStatus::State end;
    std::string quitReply = "+OK bye\r\n";
  };
  // What the client sends up to the moment message 2 has arrived and its DELE would be due.
  const std::string head = "USER ann\r\nPASS secret\r\nSTAT\r\nRETR 3\r\nDELE 3\r\nRETR 2\r\n";
  const Case cases[] = {
      {"all kept", 0, false, dialogue(3), CheckStatus::Done},
      {"message 2 refused", 2, false, head + "QUIT\r\n", CheckStatus::NotKept},
      {"the keeper throws at message 2", 2, true, head + "QUIT\r\n", CheckStatus::NotKept},
      {"the first message refused", 3, false,
       "USER ann\r\nPASS secret\r\nSTAT\r\nRETR 3\r\nQUIT\r\n", CheckStatus::NotKept},
      // The failure path's own QUIT follows; the status still tells the
      // message that stayed.
      {"message 2 refused, and the QUIT too", 2, false, head + "QUIT\r\nQUIT\r\n",
       CheckStatus::NotKept, "-ERR no\r\n"},
  };
  for (const Case& c : cases) {
    Script s = login().send("+OK 3 999\r\n");
    for (int n = 3; n >= 1; --n) {
      s.expect("RETR " + std::to_string(n) + "\r\n").send(retrReply(texts[n - 1]));
      // Leaves out the refused message's DELE and everything below it, so the script expects QUIT
      // next.
      if (n == c.refuse) break;
      s.expect("DELE " + std::to_string(n) + "\r\n").send("+OK deleted\r\n");
    }
    s.expect("QUIT\r\n").send(c.quitReply);
    // A QUIT answered with -ERR is an error reply like any other, and the failure path sends QUIT
    // once more.
    if (c.quitReply.starts_with("-ERR")) s.expect("QUIT\r\n");
    ScriptedServer srv({s});
    std::vector<std::pair<int32_t, std::string>> seen;
    // The keeper refers to seen and c, which end with this round of the loop, so it has to be
    // taken off again before then.
    setMessageKeeper([&](int32_t n, std::string_view text) {
      // Recorded before the refusal, so the message that was not kept is among those seen.
      seen.emplace_back(n, text);
      if (n == c.refuse && c.throws) throw std::runtime_error("disk full");
      return n != c.refuse;
    });
    StringArray list = check(srv);
    setMessageKeeper(nullptr);
    EXPECT_EQ(srv.received(), c.sent) << c.why;
    EXPECT_EQ(checkStatus().state, c.end) << c.why;
    // Refusing and throwing give the same detail; the exception's own text, "disk full", does not
    // appear in it.
    if (c.refuse) {
      EXPECT_EQ(checkStatus().detail, "Message " + std::to_string(c.refuse) + " was not kept");
    }
    for (const auto& [n, text] : seen) EXPECT_EQ(text, retrReply(texts[static_cast<size_t>(n) - 1])) << c.why;
    // The messages from 3 down to the refused one are seen, which is 3 - refuse + 1. Refusing 2
    // gives two calls, for 3 and 2, and refusing 3 gives one.
    EXPECT_EQ(seen.size(), c.refuse ? static_cast<size_t>(4 - c.refuse) : 3u) << c.why;
    // The list has the size that STAT announced, even when the session ends before message 1.
    ASSERT_EQ(list.items.size(), 4u) << c.why;
    // A message that was not kept opens no box by itself; the box comes from the -ERR to QUIT.
    EXPECT_EQ(boxes_.boxes.size(), c.quitReply.starts_with("-ERR") ? 1u : 0u) << c.why;
    boxes_.boxes.clear();
  }
}

TEST_F(CheckMail, EmptyMailboxQuitsAtOnce) {
  ScriptedServer srv({login().send("+OK 0 0\r\n").expect("QUIT\r\n").send("+OK bye\r\n")});
  StringArray list = check(srv);
  // dialogue(0) has no RETR or DELE, so the window must go from STAT straight to QUIT.
  EXPECT_EQ(srv.received(), dialogue(0));
  EXPECT_EQ(list.items, std::vector<std::string>{""});
}

TEST_F(CheckMail, AMessageIsCompleteOnlyAtItsTerminatorHoweverItArrives) {
  // These lines would be misread by a client that judged each arrival by its first characters. The
  // text is 40 + 29 + 5 = 74 octets long.
  const std::string text = "OK this line begins like a status line\r\n-ERR and this like an error\r\nend\r\n";
  const std::string reply = retrReply(text);
  // The index just after the status line's CR LF, where the message text begins.
  const size_t statusEnd = reply.find("\r\n") + 2;
  const size_t okLine = statusEnd;                            // an arrival that begins "OK"
  const size_t errLine = reply.find("-ERR");                  // one that begins "-ERR"
  const size_t inTerminator = reply.size() - 2;               // "\r\n.\r" | "\n"
  struct Case {
    // The same reply cut in different places. substr(0, 6) is "+OK 74", which parts the size from
    // the word after it, and the last five characters are the complete "\r\n.\r\n".
    std::vector<std::string> pieces;
    const char* why;
  } const cases[] = {
      {{reply.substr(0, statusEnd), reply.substr(statusEnd)}, "status line alone first"},
      {{reply.substr(0, 6), reply.substr(6)}, "status line cut in two"},
      {{reply.substr(0, okLine), reply.substr(okLine, errLine - okLine), reply.substr(errLine)},
       "arrivals that begin with OK and -ERR are message text"},
      {{reply.substr(0, inTerminator), reply.substr(inTerminator)}, "terminator split"},
      {{reply.substr(0, reply.size() - 5), reply.substr(reply.size() - 5)}, "terminator alone"},
  };
  for (const Case& c : cases) {
    Script s = login().send("+OK 1 99\r\n").expect("RETR 1\r\n").sendPieces(c.pieces);
    s.expect("DELE 1\r\n").send("+OK\r\n").expect("QUIT\r\n").send("+OK bye\r\n");
    ScriptedServer srv({s});
    StringArray list = check(srv);
    // However the reply is cut, there must be one RETR and one DELE: a DELE sent early or twice
    // would show here.
    EXPECT_EQ(srv.received(), dialogue(1)) << c.why;
    ASSERT_EQ(list.items.size(), 2u) << c.why;
    EXPECT_EQ(list.at(1), reply) << c.why;
    EXPECT_TRUE(boxes_.boxes.empty()) << c.why;
  }
}

TEST_F(CheckMail, AServerThatClosesInMidMessageLosesNothing) {
  const std::string reply = retrReply("Subject: long\r\n\r\nline one\r\nline two\r\n");
  // The last nine characters are " two", its CR LF and the ".\r\n", so the text breaks off after
  // the second "line" and the terminator never comes.
  const std::string cut = reply.substr(0, reply.size() - 9);
  ScriptedServer srv(
      {login().send("+OK 2 99\r\n").expect("RETR 2\r\n").send(retrReply("m2\r\n"))
           .expect("DELE 2\r\n").send("+OK\r\n").expect("RETR 1\r\n").send(cut).pause(50ms).close()});
  StringArray list = check(srv);
  EXPECT_EQ(srv.received(), "USER ann\r\nPASS secret\r\nSTAT\r\nRETR 2\r\nDELE 2\r\nRETR 1\r\n")
      << "no DELE for the message that was cut off, no hang";
  // Sized by STAT, as in a complete session, so message 2 keeps its place although message 1 was
  // cut off.
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.at(2), retrReply("m2\r\n"));
  EXPECT_EQ(list.at(1), cut) << "the element holds what had arrived";
  EXPECT_EQ(checkStatus().state, CheckStatus::ConnectionLost);
  EXPECT_EQ(checkStatus().detail, "The connection was closed by the remote host");
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"The connection was closed by the remote host"});
  EXPECT_FALSE(window().loaded());
}

TEST_F(CheckMail, ErrorRepliesEndTheSessionWithTheServersText) {
  ScriptedServer srv({Script()
                          .send("+OK ready\r\n")
                          .expect("USER ann\r\n")
                          .send("+OK\r\n")
                          .expect("PASS secret\r\n")
                          .send("-ERR [AUTH] Authentication failed.\r\n")
                          .expect("QUIT\r\n")});
  StringArray list = check(srv);
  // A fixed opening, then the server's line with its own CR LF, then one more CR LF.
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{
                              "Communication Error,Exiting Program  \r\n\r\nErr Desc= -ERR [AUTH] "
                              "Authentication failed.\r\n\r\n"});
  // The failed login is still followed by QUIT, unlike a connection that was lost.
  EXPECT_EQ(srv.received(), "USER ann\r\nPASS secret\r\nQUIT\r\n");
  EXPECT_EQ(list.items, std::vector<std::string>{""});
  EXPECT_EQ(checkStatus().state, CheckStatus::ServerError);
  EXPECT_EQ(checkStatus().command, "PASS") << "a host can tell a denied login";
  EXPECT_EQ(checkStatus().detail, "-ERR [AUTH] Authentication failed.");
}

TEST_F(CheckMail, BadCountsAndSizesTakeTheFailurePath) {
  struct Case {
    // In order: the reply to STAT, the reply to RETR 1 (empty if the session must not get that
    // far), the box's text after its fixed opening, the client's commands between STAT and QUIT,
    // and the reason for the case.
    std::string stat, retr, box, sent, why;
    // 1 when the STAT reply was refused, leaving just the empty element 0; 2 when the list had
    // been sized for one message.
    size_t elements;
    CheckStatus::State state = CheckStatus::Failed;
    bool boxIsPrefix = false;  // the rest of the box names figures of the machine
  } const cases[] = {
      {"+OK 3\r\n", "", "+OK 3\r\n\r\nInvalid procedure call or argument", "", "STAT without a second space", 1},
      {"+OK 4294967296 10\r\n", "", "+OK 4294967296 10\r\n\r\nOverflow", "", "a count beyond 32 bits", 1},
      {"+OK many 10\r\n", "", "+OK many 10\r\n\r\nType mismatch", "", "a count that is no number", 1},
      {"+OK 2147483647 4294967296\r\n", "",
       "+OK 2147483647 4294967296\r\n\r\nthe mailbox's 2147483647 messages would need 229375 MiB "
       "of memory for their list; ",
       "", "a count whose list could not be held", 1, CheckStatus::LimitExceeded, true},
      {"+OK 100000000 0\r\n", "", "+OK 100000000 0\r\n\r\nMore messages than octets in the mailbox",
       "", "a count above the mailbox's size", 1},
      {"+OK 1 10\r\n", "+OK -100 octets\r\nx\r\n.\r\n",
       "+OK -100 octets\r\nx\r\n.\r\n\r\nInvalid property value", "RETR 1\r\n",
       "a RETR size below zero", 2},
  };
  for (const Case& c : cases) {
    boxes_.boxes.clear();
    Script s = login().send(c.stat);
    if (!c.retr.empty()) s.expect("RETR 1\r\n").send(c.retr);
    // Expected in each case: the failure path says QUIT before it closes.
    s.expect("QUIT\r\n");
    ScriptedServer srv({s});
    StringArray list = check(srv);
    ASSERT_EQ(boxes_.boxes.size(), 1u) << c.why;
    const std::string box = "Communication Error,Exiting Program  \r\n\r\nErr Desc= " + c.box;
    if (c.boxIsPrefix) {
      EXPECT_TRUE(boxes_.boxes[0].starts_with(box)) << c.why << ": " << boxes_.boxes[0];
    } else {
      EXPECT_EQ(boxes_.boxes[0], box) << c.why;
    }
    EXPECT_EQ(srv.received(), "USER ann\r\nPASS secret\r\nSTAT\r\n" + c.sent + "QUIT\r\n") << c.why;
    EXPECT_EQ(list.items.size(), c.elements) << c.why;
    EXPECT_EQ(checkStatus().state, c.state) << c.why;
    if (c.elements == 2) {
      EXPECT_EQ(list.at(1), c.retr) << "the element holds the first arrival";
    }
  }
}

TEST_F(CheckMail, AnAnnouncedSizeIsNoPromiseOfMemory) {
  // Status lines that announce hundreds of megabytes, then bring a few bytes: the
  // list holds the bytes, not the reservations.
  ScriptedServer srv({login().send("+OK 2 99\r\n").expect("RETR 2\r\n")
                          .send("+OK 200000000 octets\r\nsmall\r\n.\r\n").expect("DELE 2\r\n")
                          .send("+OK\r\n").expect("RETR 1\r\n").send("+OK 100000000 octets\r\ncut").close()});
  StringArray list = check(srv);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.at(2), "+OK 200000000 octets\r\nsmall\r\n.\r\n");
  // The limit is 1 MiB, far below the 200000000 octets announced, so a string still holding such a
  // reservation would fail.
  EXPECT_LT(list.at(2).capacity(), 1u << 20);
  EXPECT_EQ(list.at(1), "+OK 100000000 octets\r\ncut");
  EXPECT_LT(list.at(1).capacity(), 1u << 20);
}

TEST_F(CheckMail, CountsAbove32767AreRead) {
  // 32767 is the largest signed 16-bit number, and 40000 lies beyond it. The -ERR to the second
  // RETR ends the session, so the script need not serve the other messages.
  ScriptedServer srv({login().send("+OK 40000 4000000\r\n").expect("RETR 40000\r\n")
                          .send(retrReply("last\r\n")).expect("DELE 40000\r\n")
                          .send("+OK\r\n").expect("RETR 39999\r\n").send("-ERR no such message\r\n")
                          .expect("QUIT\r\n")});
  StringArray list = check(srv);
  // 40000 messages and the empty element 0.
  ASSERT_EQ(list.items.size(), 40001u);
  EXPECT_EQ(list.at(40000), retrReply("last\r\n"));
  EXPECT_EQ(list.at(39999), "") << "the -ERR reply is not stored as the message";
  EXPECT_EQ(boxes_.boxes.size(), 1u);
}

TEST_F(CheckMail, StopSendsQuitAtTheNextReply) {
  {  // before the connection opens: the greeting is answered with QUIT
    ScriptedServer srv({Script().send("+OK ready\r\n").expect("QUIT\r\n").send("+OK bye\r\n")});
    window().Show();
    window().click("cmdStop");
    // Called directly, because check() would show the window again after the button was pressed.
    StringArray list = tavroEngine().checkMail("127.0.0.1", "ann", "secret", int32_t{srv.port()}, false);
    srv.waitClosed(0, 2s);
    EXPECT_EQ(srv.received(), "QUIT\r\n");
    EXPECT_EQ(list.items, std::vector<std::string>{""});
  }
  {  // while STAT is awaited: its reply is not acted upon
    ScriptedServer srv({login().send("+OK 2 99\r\n", 100ms).expect("QUIT\r\n").send("+OK bye\r\n")});
    // The label shows the command when it is sent, so the press comes before the reply "+OK 2 99",
    // which would otherwise lead to RETR 2.
    pressWhenStatus("STAT\r\n", "cmdStop");
    StringArray list = check(srv);
    EXPECT_EQ(srv.received(), "USER ann\r\nPASS secret\r\nSTAT\r\nQUIT\r\n");
    EXPECT_EQ(list.items, std::vector<std::string>{""});
  }
  {  // in mid-message: QUIT, and the message stays on the server (no DELE)
    const std::string reply = retrReply("Subject: x\r\n\r\nbody\r\n");
    ScriptedServer srv({login().send("+OK 1 99\r\n").expect("RETR 1\r\n")
                            .sendPieces({reply.substr(0, 20), reply.substr(20)}, 100ms)
                            .expect("QUIT\r\n").send("+OK bye\r\n")});
    // The label shows the first arrival as it came. Its 20 characters are the 15 of "+OK 20
    // octets\r\n" and then "Subje".
    pressWhenStatus(reply.substr(0, 20), "cmdStop");
    StringArray list = check(srv);
    EXPECT_EQ(srv.received(), "USER ann\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
    ASSERT_EQ(list.items.size(), 2u);
    // The second piece is not added once Stop has been pressed.
    EXPECT_EQ(list.at(1), reply.substr(0, 20));
  }
  // Stopping is no error, so none of the three sessions may have opened a box.
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(CheckMail, CloseEndsAWaitingSessionWithoutQuit) {
  // No reply to STAT is scripted, only a pause, so the window is still waiting when the button is
  // pressed.
  ScriptedServer srv({login().pause(300ms)});
  pressWhenStatus("STAT\r\n", "Command3");
  StringArray list = check(srv);
  srv.waitClosed(0, 2s);
  EXPECT_EQ(srv.received(), "USER ann\r\nPASS secret\r\nSTAT\r\n");
  // The list is as it was before STAT was answered: element 0 and nothing more.
  EXPECT_EQ(list.items, std::vector<std::string>{""});
  EXPECT_FALSE(window().loaded());
  EXPECT_EQ(checkStatus().state, CheckStatus::Closed);
}

TEST_F(CheckMail, ARefusedConnectionEndsTheSessionInsteadOfHanging) {
  // The server in the inner block lives just long enough to be given a port; once it is gone,
  // nothing of this test listens there.
  uint16_t deadPort;
  { ScriptedServer gone({}); deadPort = gone.port(); }
  window().Show();
  StringArray list = tavroEngine().checkMail("127.0.0.1", "ann", "secret", int32_t{deadPort}, false);
  // No connection was made, so even the empty element 0 is missing, which sets this apart from a
  // session that ended early.
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Connection refused"});
  EXPECT_EQ(checkStatus().state, CheckStatus::ConnectionLost);
  EXPECT_EQ(checkStatus().detail, "Connection refused");
}

TEST_F(CheckMail, LineBreaksInTheLoginFailBeforeAnythingIsConnected) {
  ScriptedServer srv({mailbox({})});
  struct Case {
    // Sent as it stands, either value would put "DELE 1" on a line of its own, which a server
    // would take for a command. One case uses CR LF and the other a lone LF.
    const char *user, *pass, *box;
  } const cases[] = {
      {"ann\r\nDELE 1", "secret", "The user name contains a line break"},
      {"ann", "secret\nDELE 1", "The password contains a line break"},
  };
  for (const auto& c : cases) {
    boxes_.boxes.clear();
    window().Show();
    StringArray list = tavroEngine().checkMail("127.0.0.1", c.user, c.pass, int32_t{srv.port()}, false);
    EXPECT_TRUE(list.items.empty());
    EXPECT_EQ(boxes_.boxes, std::vector<std::string>{c.box});
  }
  // Lets pending events run, so that a connection begun late would be counted below.
  testing::pumpFor(50ms);
  EXPECT_EQ(srv.connections(), 0u);
}

TEST_F(CheckMail, DebugModeKeepsBothTranscriptsWithinTheirLimitsAndNeverThePassword) {
  // Longer than the 2000 characters at which the raw transcript is emptied. As message 2 it is
  // retrieved first, so message 1 shows what is written after the emptying.
  const std::string big(2100, 'x');
  const std::vector<std::string> texts = {"small\r\n", big + "\r\n"};
  // One script for each connection, in order, for the two sessions below.
  ScriptedServer srv({mailbox(texts), mailbox({"again\r\n"})});
  StringArray list = check(srv, true);
  ASSERT_EQ(list.items.size(), 3u);
  ASSERT_TRUE(window().loaded()) << "the debug window stays open";
  // The size with the transcripts in view; LoadsAtTheSavedPosition finds 1440 without debug mode.
  EXPECT_EQ(window().Height(), 5475);
  const std::string& status = window().Text5().Text();
  EXPECT_FALSE(status.starts_with("+OK ready")) << "emptied once it passed 1000 characters";
  // The text is emptied after it has passed 1000 characters, not before, so it may grow to that
  // limit plus the longest single entry and the CR LF added to it.
  EXPECT_LE(status.size(), 1000u + retrReply(big + "\r\n").size() + 2);
  EXPECT_EQ(status.find("secret"), std::string::npos);
  EXPECT_EQ(window().lblMessage().Caption(), "+OK bye\r\n");
  // The raw transcript: message 2, longer than 2000 characters, emptied it;
  // message 1 followed.
  EXPECT_EQ(window().Text3().Text(), retrReply("small\r\n"));

  // A second session with the window left open returns only its own messages.
  StringArray second = check(srv, false);
  // The list starts afresh with the second session, while the transcript in Text3 goes on from the
  // first.
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.at(1), retrReply("again\r\n"));
  EXPECT_TRUE(window().loaded()) << "debug mode carries over while the window stays open";
  EXPECT_EQ(window().Text3().Text(), retrReply("small\r\n") + retrReply("again\r\n"));
}

TEST_F(CheckMail, StatusTranscriptHoldsEachStatusTextWithALineEnd) {
  ScriptedServer srv({mailbox({"hi\r\n"})});
  check(srv, true);
  // A CR LF is added to each entry, so one that brings its own is followed by a blank line. PASS
  // is shown without the password. "Bytes Left" is the announced size less everything received: 4
  // - 21 = -17, as the reply has 14 characters of status line, 4 of text and 3 of terminator.
  EXPECT_EQ(window().Text5().Text(),
            "+OK ready\r\n\r\nUSER ann\r\n\r\n+OK\r\n\r\nPASS \r\n+OK logged in\r\n\r\nSTAT\r\n\r\n"
            "+OK 1 999\r\n\r\nRETR 1\r\n+OK 4 octets\r\nhi\r\n.\r\n\r\nBytes Left : -17\r\n"
            "DELE 1\r\n+OK deleted\r\n\r\nQUIT\r\n+OK bye\r\n\r\n");
}

TEST_F(CheckMail, ProgressFollowsTheMessageAndStaysBelowItsMaximum) {
  const std::string reply = retrReply(std::string(500, 'y') + "\r\n");
  std::vector<float> values;
  float max = 0;
  ui::setFormObserver([&](const ui::Form&, ui::FormEvent e, const ui::Control* c) {
    // The name is checked before the cast, which would be wrong for a control that is not a
    // progress bar.
    if (e == ui::FormEvent::ControlChanged && c && c->name() == "pb") {
      auto* pb = static_cast<const ui::ProgressBar*>(c);
      values.push_back(pb->Value());
      max = std::max(max, pb->Max());
    }
  });
  ScriptedServer srv({login().send("+OK 1 99\r\n").expect("RETR 1\r\n")
                          .sendPieces({reply.substr(0, 300), reply.substr(300)})
                          .expect("DELE 1\r\n").send("+OK\r\n").expect("QUIT\r\n").send("+OK bye\r\n")});
  check(srv);
  // 500 letters and a CR LF make the 502 octets announced, so Max is 562.
  EXPECT_EQ(max, 502 + 60) << "Max is the announced size plus 60";
  // Load sets 0; the first piece moves it; the second would pass Max and
  // leaves it; the end of the message sets it back to 0.
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values.front(), 0);
  // The first piece is 300 characters long, status line included, and that is the value it sets.
  EXPECT_NE(std::find(values.begin(), values.end(), 300.0f), values.end());
  EXPECT_EQ(values.back(), 0);
  for (float v : values) EXPECT_LE(v, max);
}

TEST_F(CheckMail, LoadsAtTheSavedPosition) {
  // Stored before the window is shown, because the position is read as it loads.
  platform::saveSetting("tavro", "frmCheckMail", "MainLeft", "300");
  window().Show();
  EXPECT_EQ(window().Left(), 300);
  // Nothing was saved for the top, so this is the default.
  EXPECT_EQ(window().Top(), 1000);
  EXPECT_EQ(window().Height(), 1440);
  window().setTop(4500);
  window().Unload();
  // Unloading writes the position back, as text.
  EXPECT_EQ(platform::getSetting("tavro", "frmCheckMail", "MainTop", ""), "4500");
  // The window was unloaded above, so the next Show loads it again and meets a saved position that
  // is no number.
  platform::saveSetting("tavro", "frmCheckMail", "MainTop", "high");
  EXPECT_THROW(window().Show(), Error);
}

}  // namespace
}  // namespace tavro::pop3
