// The sending window against scripted servers: each case is the server's
// script and the exact bytes the window must send.
#include <gtest/gtest.h>

#include "platform/settings.h"
#include "net/transport.h"
#include "smtp/frm_send.h"
#include "tavro/engine.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"
#include "tests/support/test_host.h"

namespace tavro::smtp {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;

// SetUp installs this name as the local host name and wire() puts the same name into the expected
// bytes, so the HELO line the window sends can be compared exactly.
constexpr const char* kHost = "client.test";

// Expected bytes of a whole accepted dialogue. Pass data in its wire form, with dots already
// doubled and line ends as CR LF, but without the closing CR LF . CR LF, which the helper
// supplies.
std::string wire(std::string_view from, std::string_view to, std::string_view data) {
  return testing::smtpWire(kHost, from, to, data);
}

Script acceptingServer() { return testing::acceptingSmtpServer(); }

class SendWindow : public ::testing::Test {
 protected:
  void SetUp() override { net::setLocalHostNameForTesting(kHost); }
  void TearDown() override {
    window().Unload();
    net::setLocalHostNameForTesting("");
  }
  static FrmSend& window() { return FrmSend::forThisThread(); }

  // Takes the sender before the recipient, while sendMail wants the recipient first, so the two
  // are swapped in the call. The call returns before anything is sent; a case has to pump the loop
  // to move the dialogue on.
  void send(const ScriptedServer& srv, std::string_view body, const Variant& debug = false,
            std::string_view from = "ann@example.test", std::string_view to = "bob@example.test") {
    tavroEngine().sendMail(to, from, body, "127.0.0.1", int32_t{srv.port()}, debug);
  }
  // Pumps until the server has heard the client close the connection.
  static bool dialogueOver(const ScriptedServer& srv, size_t k = 0) {
    // Asks with a zero timeout because the window runs on this same thread: a blocking wait would
    // stop the loop that sends its commands, and the connection would never close. The index k
    // counts connections from 0.
    return testing::pumpUntil([&] { return srv.waitClosed(k, 0ms); });
  }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
};

TEST_F(SendWindow, PlaysTheScriptOneCommandPerReplyAndUnloads) {
  ScriptedServer srv({acceptingServer()});
  send(srv, "Subject: hi\r\n\r\nHello");
  EXPECT_EQ(sendStatus().state, SendStatus::Running);
  EXPECT_TRUE(window().loaded());
  // The window is 960 high in a normal call; with debug on it opens at 3630 instead, which the
  // debug case checks.
  EXPECT_EQ(window().Height(), 960);
  EXPECT_EQ(srv.received(), "") << "nothing is sent before the loop runs";
  ASSERT_TRUE(dialogueOver(srv));
  EXPECT_EQ(srv.received(), wire("ann@example.test", "bob@example.test", "Subject: hi\r\n\r\nHello"));
  EXPECT_FALSE(srv.timedOut());
  EXPECT_FALSE(window().loaded()) << "outside debug mode the window unloads after QUIT";
  EXPECT_EQ(sendStatus().state, SendStatus::Sent);
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(SendWindow, ResolvesAHostNameWithoutBlockingTheCall) {
  ScriptedServer srv({acceptingServer()});
  tavroEngine().sendMail("bob@example.test", "ann@example.test", "x", "localhost",
                         int32_t{srv.port()}, false);
  // Checked before any pumping, so it shows that sendMail came back without waiting for the name
  // lookup or the connection.
  EXPECT_EQ(srv.connections(), 0u);
  ASSERT_TRUE(dialogueOver(srv));
  EXPECT_EQ(srv.received(), wire("ann@example.test", "bob@example.test", "x"));
}

// A line holding a lone full stop ends the message, so a leading stop is doubled: "." goes out as
// ".." and "..x" as "...x". The addresses are inserted as given, so "<c@d>" yields RCPT TO:
// <<c@d>>.
TEST_F(SendWindow, SendsTheMessageAsGivenApartFromLineEndsAndDotStuffing) {
  struct Case {
    const char *from, *to, *body, *data, *why;
  } const cases[] = {
      {"a@b", "c@d", "", "", "an empty message is CR LF . CR LF alone"},
      {"a@b", "c@d", ".\r\n..x\r\nend", "..\r\n...x\r\nend", "lines that begin with a full stop"},
      {"a@b", "c@d", "x\n.y", "x\r\n..y", "a full stop after a bare LF, which goes as CR LF"},
      {"<a@b>", "<c@d>", "body", "body", "angle brackets are not removed: RCPT gets a second pair"},
      {"a@b", "c@d", "caf\xc3\xa9\r\n\x01\xff", "caf\xc3\xa9\r\n\x01\xff", "bytes pass unchanged"},
  };
  for (const Case& c : cases) {
    ScriptedServer srv({acceptingServer()});
    send(srv, c.body, false, c.from, c.to);
    ASSERT_TRUE(dialogueOver(srv)) << c.why;
    EXPECT_EQ(srv.received(), wire(c.from, c.to, c.data)) << c.why;
  }
}

// The bytes sent must not depend on how replies are split. "220-" announces a further line, so
// HELO waits for "220 ready"; "25", "0 hello\r" and "\n" make one reply, complete at the line
// feed. In the second script one piece holds two 250 replies, so RCPT and DATA follow without a
// pause, and the script waits straight for DATA.
TEST_F(SendWindow, TakesOneStepPerCompleteReplyHoweverTheDataArrives) {
  struct Case {
    Script script;
    const char* why;
  } cases[] = {
      {Script()
           .sendPieces({"220-smtp.test ESMTP\r\n", "220 ready\r\n"})
           .expect("\r\n")
           .sendPieces({"25", "0 hello\r", "\n"})
           .expect("\r\n")
           .send("250 ok\r\n")
           .expect("\r\n")
           .send("250 ok\r\n")
           .expect("\r\n")
           .send("354 go\r\n")
           .expect("\r\n.\r\n")
           .send("250 queued\r\n")
           .expect("QUIT \r\n\r\n"),
       "a multi-line greeting in two pieces and a reply cut inside its code"},
      {Script()
           .send("220 ready\r\n")
           .expect("\r\n")
           .send("250 hello\r\n")
           .expect("\r\n")
           .send("250 sender ok\r\n250 recipient ok\r\n")
           .expect("DATA\r\n")
           .send("354 go\r\n")
           .expect("\r\n.\r\n")
           .send("250 queued\r\n")
           .expect("QUIT \r\n\r\n"),
       "two replies in one piece are two steps"},
  };
  for (auto& c : cases) {
    ScriptedServer srv({c.script});
    send(srv, "body");
    ASSERT_TRUE(dialogueOver(srv)) << c.why;
    EXPECT_EQ(srv.received(), wire("ann@example.test", "bob@example.test", "body")) << c.why;
    EXPECT_TRUE(boxes_.boxes.empty()) << c.why;
  }
}

// The counter at is the number of replies accepted before the refusal: 0 refuses the greeting, 4
// the answer to DATA. With at = 2 the server accepts the greeting and HELO, then refuses MAIL
// FROM. "hello there" has no reply code and counts as a refusal too.
TEST_F(SendWindow, RefusedReplyAtEachStepSendsQuitAndKeepsTheWindow) {
  const char* accepted[] = {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
                            "354 go\r\n", "250 queued\r\n"};
  const char* terminators[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\r\n.\r\n"};
  const char* refusals[] = {"421 closing\r\n", "550 no such user\r\n", "hello there\r\n"};
  for (int at = 0; at <= 4; ++at) {
    for (const char* refusal : refusals) {
      Script s;
      for (int k = 0; k < at; ++k) s.send(accepted[k]).expect(terminators[k]);
      // The QUIT after a failure starts with its own CR LF and has no space after the word, unlike
      // the "QUIT " that ends an accepted dialogue, so the two can be told apart on the wire.
      s.send(refusal).expect("\r\nQUIT\r\n\r\n");
      ScriptedServer srv({s});
      // The recorder keeps adding boxes and the check below wants exactly one, so it is emptied
      // before each round.
      boxes_.boxes.clear();
      send(srv, "body");
      ASSERT_TRUE(dialogueOver(srv)) << "step " << at << " " << refusal;
      std::string sent = srv.received();
      EXPECT_TRUE(sent.ends_with("\r\nQUIT\r\n\r\n")) << sent;
      EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Communication Error,Exiting Program"});
      EXPECT_TRUE(window().loaded()) << "a refused dialogue leaves the window open";
      EXPECT_EQ(window().Label1().Caption(), refusal);
      // The session is back at its first step although the window is still open, so the next round
      // can start a new dialogue in the same window.
      EXPECT_EQ(window().session().step(), 0);
      EXPECT_EQ(sendStatus().state, SendStatus::Refused);
      EXPECT_EQ(sendStatus().detail, refusal);
    }
  }
}

// A reply over a cap at any step, over TCP and in the debug window: the
// refusal's box and failure QUIT, the window left open, and nothing of the
// reply in the status row or the transcript.
TEST_F(SendWindow, AReplyOverACapAtEachStepEndsAsLimitExceeded) {
  const char* accepted[] = {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
                            "354 go\r\n"};
  const char* commands[] = {"HELO client.test\r\n", "MAIL FROM: ann@example.test\r\n",
                            "RCPT TO: <bob@example.test>\r\n", "DATA\r\n", "body\r\n.\r\n"};
  // Each line is 25 bytes, so the loop stops at 8000 lines, far over the cap of 256. All of them
  // carry the "250-" of a continued reply, so the reply never completes and only the cap can end
  // it.
  std::string endless;
  while (endless.size() < 200'000) endless += "250-the same line again\r\n";
  // Runs to 5, so the answer to the message body is covered as well as the greeting and the four
  // commands.
  for (int at = 0; at <= 5; ++at) {
    Script s;
    for (int k = 0; k < at; ++k) s.send(accepted[k]).expect(commands[k]);
    s.send(endless).expect("\r\nQUIT\r\n\r\n");
    ScriptedServer srv({s});
    boxes_.boxes.clear();
    send(srv, "body", true);
    ASSERT_TRUE(dialogueOver(srv)) << "step " << at;
    EXPECT_TRUE(srv.received().ends_with("\r\nQUIT\r\n\r\n")) << srv.received();
    EXPECT_FALSE(srv.timedOut()) << "step " << at;
    EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Communication Error,Exiting Program"});
    EXPECT_TRUE(window().loaded());
    EXPECT_EQ(sendStatus().state, SendStatus::LimitExceeded) << "step " << at;
    EXPECT_EQ(sendStatus().detail, "The server sent a reply of more than 256 lines");
    // The label still shows the last command sent, because the oversized reply is not displayed.
    // For at = 3 that is commands[2], the RCPT line.
    EXPECT_EQ(window().Label1().Caption(), at == 0 ? "" : commands[at - 1]) << "step " << at;
    EXPECT_EQ(window().Text1().Text().find("the same line"), std::string::npos) << "step " << at;
    // A window left loaded would go on adding to the same transcript in the next round, so it is
    // unloaded here.
    window().Unload();
  }
}

TEST_F(SendWindow, DebugModeKeepsTheWindowWithTheWholeTranscript) {
  ScriptedServer srv({acceptingServer(), acceptingServer()});
  send(srv, "hi", true);
  EXPECT_EQ(window().Height(), 3630);
  ASSERT_TRUE(dialogueOver(srv));
  ASSERT_TRUE(window().loaded());
  // Each entry is the text as sent or received plus one more CR LF. "HELO client.test\r\n" thus
  // ends in two line breaks, and "QUIT \r\n\r\n" in three.
  const std::string transcript =
      "\r\n"  // the empty first slot, sent when the connection opens
      "220 smtp.test ready\r\n\r\n"
      "HELO client.test\r\n\r\n"
      "250 smtp.test\r\n\r\n"
      "MAIL FROM: ann@example.test\r\n\r\n"
      "250 sender ok\r\n\r\n"
      "RCPT TO: <bob@example.test>\r\n\r\n"
      "250 recipient ok\r\n\r\n"
      "DATA\r\n\r\n"
      "354 go ahead\r\n\r\n"
      "hi\r\n.\r\n\r\n"
      "250 queued\r\n\r\n"
      "QUIT \r\n\r\n\r\n";
  EXPECT_EQ(window().Text1().Text(), transcript);
  EXPECT_EQ(window().Label1().Caption(), "QUIT \r\n\r\n");

  // Debug mode carries over to a later call that does not ask for it.
  send(srv, "again", false);
  // Index 1 is the second connection, which plays the second script; index 0 closed long before
  // and would end the wait at once.
  ASSERT_TRUE(dialogueOver(srv, 1));
  EXPECT_TRUE(window().loaded());
  EXPECT_EQ(window().Height(), 3630);
  // The window was never unloaded between the calls, so the second transcript is appended to the
  // first.
  EXPECT_TRUE(window().Text1().Text().starts_with(transcript));
  EXPECT_TRUE(window().Text1().Text().ends_with("again\r\n.\r\n\r\n250 queued\r\n\r\nQUIT \r\n\r\n\r\n"));

  window().click("Command1");  // "Close Window"
  testing::pumpUntil([] { return !window().loaded(); });
  EXPECT_FALSE(window().loaded());
}

TEST_F(SendWindow, SecondCallDropsTheDialogueUnderWayWithoutQuit) {
  // After HELO the server stays silent for 300 ms, which holds the first dialogue halfway while
  // the second call is made.
  Script stalls = Script().send("220 first\r\n").expect("\r\n").pause(300ms);
  ScriptedServer srv({stalls, acceptingServer()});
  send(srv, "first");
  ASSERT_TRUE(testing::pumpUntil([&] { return srv.received(0) == "HELO client.test\r\n"; }));
  send(srv, "second");
  ASSERT_TRUE(dialogueOver(srv, 1));
  EXPECT_EQ(srv.received(0), "HELO client.test\r\n") << "no QUIT on the dropped connection";
  EXPECT_EQ(srv.received(1), wire("ann@example.test", "bob@example.test", "second"));
}

TEST_F(SendWindow, TwoCallsWithoutPumpingSendOnlyTheSecond) {
  ScriptedServer srv({acceptingServer()});
  send(srv, "first");
  send(srv, "second");
  ASSERT_TRUE(testing::pumpUntil([&] { return !window().loaded(); }));
  // The bytes of all connections are added up, so the case holds whether or not the server saw a
  // connection from the first call. What matters is that nothing of the first message was sent.
  std::string all;
  for (size_t k = 0; k < srv.connections(); ++k) {
    // A blocking wait will do here, since the window has already unloaded and needs no more
    // pumping.
    srv.waitClosed(k, 2s);
    all += srv.received(k);
  }
  EXPECT_EQ(all, wire("ann@example.test", "bob@example.test", "second"));
}

TEST_F(SendWindow, CancelClosesWithoutQuitAndUnloads) {
  ScriptedServer srv({Script().send("220 ready\r\n").expect("\r\n").pause(200ms)});
  send(srv, "body");
  // Waits for HELO to arrive, so that the cancel falls in the middle of a dialogue and not before
  // it has begun.
  ASSERT_TRUE(testing::pumpUntil([&] { return !srv.received().empty(); }));
  window().click("Command2");
  ASSERT_TRUE(dialogueOver(srv));
  EXPECT_EQ(srv.received(), "HELO client.test\r\n");
  EXPECT_FALSE(window().loaded());
  EXPECT_EQ(sendStatus().state, SendStatus::Cancelled);
}

TEST_F(SendWindow, ClosingTheWindowInMidDialogueCountsAsCancelled) {
  ScriptedServer srv({Script().send("220 ready\r\n").expect("\r\n").pause(200ms)});
  send(srv, "body");
  ASSERT_TRUE(testing::pumpUntil([&] { return !srv.received().empty(); }));
  // Closing by the window's own box must end in the same status as the Command2 button.
  window().closeBox();
  ASSERT_TRUE(testing::pumpUntil([] { return !window().loaded(); }));
  EXPECT_EQ(sendStatus().state, SendStatus::Cancelled);
}

TEST_F(SendWindow, RefusesLineBreaksThatWouldInjectCommands) {
  ScriptedServer srv({acceptingServer()});
  struct Case {
    const char *from, *to, *host, *box;
  } const cases[] = {
      {"a@b\r\nRCPT TO: <x@y>", "c@d", kHost,
       "Error in mail function The sender address contains a line break"},
      {"a@b", "c@d>\nDATA", kHost, "Error in mail function The recipient address contains a line break"},
      {"a@b", "c@d", "evil\rhost", "Error in mail function The local host name contains a line break"},
  };
  for (const auto& c : cases) {
    boxes_.boxes.clear();
    net::setLocalHostNameForTesting(c.host);
    send(srv, "body", false, c.from, c.to);
    testing::pumpFor(50ms);
    EXPECT_EQ(boxes_.boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(sendStatus().state, SendStatus::Failed);
  }
  EXPECT_EQ(srv.connections(), 0u) << "nothing is connected";
}

// "maybe" is no truth value and "not a port" no number, so both are type mismatches. 70000 is a
// number but exceeds 65535, the highest TCP port, and gets a different message. These errors end
// in a box and are not thrown to the caller.
TEST_F(SendWindow, ArgumentsTheWindowCannotUseEndInItsMessageBox) {
  ScriptedServer srv({acceptingServer()});
  tavroEngine().sendMail("c@d", "a@b", "x", "127.0.0.1", int32_t{srv.port()}, "maybe");
  tavroEngine().sendMail("c@d", "a@b", "x", "127.0.0.1", "not a port", false);
  tavroEngine().sendMail("c@d", "a@b", "x", "127.0.0.1", int32_t{70000}, false);
  testing::pumpFor(50ms);
  EXPECT_EQ(boxes_.boxes, (std::vector<std::string>{"Error in mail function Type mismatch",
                                                    "Error in mail function Type mismatch",
                                                    "Error in mail function Invalid property value"}));
  EXPECT_EQ(srv.connections(), 0u);
}

TEST_F(SendWindow, ConnectionFailuresShowTheirCauseAndLeaveTheWindow) {
  // The server is destroyed at the end of the inner block, leaving a port number on which nothing
  // listens, so the connection is refused.
  uint16_t deadPort;
  { ScriptedServer gone({}); deadPort = gone.port(); }
  tavroEngine().sendMail("c@d", "a@b", "x", "127.0.0.1", int32_t{deadPort}, false);
  ASSERT_TRUE(testing::pumpUntil([&] { return !boxes_.boxes.empty(); }));
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Connection refused"});
  EXPECT_TRUE(window().loaded());
  EXPECT_EQ(window().Label1().Caption(), "Connecting to server");
  EXPECT_EQ(sendStatus().state, SendStatus::ConnectionLost);
  EXPECT_EQ(sendStatus().detail, "Connection refused");

  boxes_.boxes.clear();
  // An orderly close after HELO. The label keeps the last command, as no reply replaced it, and
  // the message differs from that for the reset further down.
  ScriptedServer closing({Script().send("220 ready\r\n").expect("\r\n").close()});
  send(closing, "body");
  ASSERT_TRUE(testing::pumpUntil([&] { return !boxes_.boxes.empty(); }));
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"The connection was closed by the remote host"});
  EXPECT_TRUE(window().loaded()) << "the window waits for the user";
  EXPECT_EQ(window().Label1().Caption(), "HELO client.test\r\n");
  EXPECT_EQ(sendStatus().state, SendStatus::ConnectionLost);

  boxes_.boxes.clear();
  ScriptedServer resetting({Script().send("220 ready\r\n").expect("\r\n").reset()});
  send(resetting, "body");
  ASSERT_TRUE(testing::pumpUntil([&] { return !boxes_.boxes.empty(); }));
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Connection reset by peer"});
}

TEST_F(SendWindow, LoadsAtTheSavedPositionAndSavesItUnlessMinimised) {
  // Both values are stored before the first call because the position is read when the window
  // loads. The blanks around 3600 are accepted on reading and gone when the value is saved again.
  platform::saveSetting("tavro", "frmSend", "MainLeft", "2400");
  platform::saveSetting("tavro", "frmSend", "MainTop", " 3600 ");
  ScriptedServer srv({acceptingServer()});
  send(srv, "x");
  EXPECT_EQ(window().Left(), 2400);
  EXPECT_EQ(window().Top(), 3600);
  window().setLeft(1234);
  ASSERT_TRUE(dialogueOver(srv));
  ASSERT_FALSE(window().loaded());
  EXPECT_EQ(platform::getSetting("tavro", "frmSend", "MainLeft", ""), "1234");
  EXPECT_EQ(platform::getSetting("tavro", "frmSend", "MainTop", ""), "3600");

  // Loads the window again after its automatic unload. It is then minimised and moved to 99, a
  // value that must not replace the saved 1234.
  window().Show();
  window().setWindowState(ui::WindowState::Minimized);
  window().setLeft(99);
  window().Unload();
  EXPECT_EQ(platform::getSetting("tavro", "frmSend", "MainLeft", ""), "1234")
      << "a minimised window keeps the previously saved position";
}

TEST_F(SendWindow, FirstUseOpensAtTheDefaultPosition) {
  window().Show();
  EXPECT_EQ(window().Left(), 1000);
  EXPECT_EQ(window().Top(), 1000);
}

// Unlike unusable arguments, a bad stored position fails while the window loads, and the error
// leaves sendMail as an exception, with no box and no connection.
TEST_F(SendWindow, AStoredPositionThatIsNoNumberFailsTheCallAndSendsNothing) {
  platform::saveSetting("tavro", "frmSend", "MainTop", "middle");
  ScriptedServer srv({acceptingServer()});
  try {
    send(srv, "x");
    // Without this line the case would carry on past the try block if sendMail returned normally,
    // and the missing exception would go unreported.
    ADD_FAILURE() << "sendMail did not fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.description(), "Type mismatch");
  }
  EXPECT_FALSE(window().loaded());
  testing::pumpFor(50ms);
  EXPECT_EQ(srv.connections(), 0u);
  EXPECT_TRUE(boxes_.boxes.empty());
}

}  // namespace
}  // namespace tavro::smtp
