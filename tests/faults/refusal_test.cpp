// Servers that refuse at every step of the dialogue, and servers that close
// right after their greeting, against the library and the command-line host:
// the refusal is told (status and exit status), nothing more is sent than a
// QUIT, and no message is deleted that did not arrive whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "net/transport.h"
#include "pop3/frm_check_mail.h"
#include "smtp/frm_send.h"
#include "tavro/engine.h"
#include "tests/faults/child_process.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"
#include "tests/support/test_host.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;

constexpr auto kDialogueBound = 20s;  // a dialogue that never ends; not a measurement

// ---------------------------------------------------------------------------
// SMTP: the accepting server's replies (smtp_script.h), a refusal in the
// place of reply `at`.

constexpr const char* kStepNames[] = {"greeting", "HELO", "MAIL FROM",
                                      "RCPT TO",  "DATA", "message"};

struct Refusal {
  const char* reply;
  const char* firstLine;  // what the host shows of it
  const char* why;
};
const Refusal kRefusals[] = {
    {"554 no service\r\n", "554 no service", "a plain refusal"},
    {"421-closing\r\n421 down for maintenance\r\n", "421-closing", "a refusal of two lines"},
    {"452 insufficient storage\r\n", "452 insufficient storage", "a temporary refusal"},
    {"hello there\r\n", "hello there", "a reply that is no reply"},
};

Script smtpRefusingAt(int at, const char* refusal) {
  return testing::acceptingSmtpSteps(static_cast<size_t>(at))
      .send(refusal)
      .expect("\r\nQUIT\r\n\r\n");
}

// The same refusal as `tavro send` meets it: a refused MAIL, RCPT or DATA is
// followed by RSET, every other by QUIT, both answered; a 421 closes.
Script submissionRefusingAt(int at, const char* refusal) {
  Script s = testing::acceptingSubmissionSteps(static_cast<size_t>(at)).send(refusal);
  if (at >= 2 && at <= 4) s.expect("RSET\r\n").send("250 ok\r\n");
  return s.expect("QUIT\r\n").send("221 bye\r\n");
}

class SmtpRefusals : public ::testing::Test {
 protected:
  void SetUp() override { net::setLocalHostNameForTesting("client.test"); }
  void TearDown() override {
    smtp::FrmSend::forThisThread().Unload();
    net::setLocalHostNameForTesting("");
  }
  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  TempDir dir_;
};

TEST_F(SmtpRefusals, ARefusalAtAnyStepIsToldAndNothingFollowsButQuit) {
  const std::string body = "Subject: refused\r\n\r\ntext\r\n";
  for (int at = 0; at <= 5; ++at) {
    for (const Refusal& r : kRefusals) {
      ScriptedServer srv({smtpRefusingAt(at, r.reply)});
      tavroEngine().sendMail("rcpt@example.net", "me@example.org", body, "127.0.0.1",
                             Variant(int32_t{srv.port()}));
      ASSERT_TRUE(testing::pumpUntil([] { return sendStatus().state != SendStatus::Running; },
                                     kDialogueBound));
      ASSERT_TRUE(testing::pumpUntil([&] { return srv.waitClosed(0, 0ms); }, kDialogueBound));
      const std::string sent = srv.received();
      EXPECT_EQ(sendStatus().state, SendStatus::Refused) << kStepNames[at] << ", " << r.why;
      EXPECT_TRUE(sent.ends_with("\r\nQUIT\r\n\r\n")) << kStepNames[at] << ", " << r.why;
      // The message goes out only once DATA has been accepted.
      EXPECT_EQ(sent.find("Subject: refused") != std::string::npos, at >= 5)
          << kStepNames[at] << ", " << r.why << ": " << sent;
      EXPECT_FALSE(srv.timedOut()) << kStepNames[at] << ", " << r.why;
      smtp::FrmSend::forThisThread().Unload();
    }
  }
}

// A 421 is the server closing the connection, whatever it answers: 69.
TEST_F(SmtpRefusals, TheCommandLineHostExits76WithTheServersWords) {
  writeFile(dir_ / "m.eml", "Subject: refused\r\n\r\ntext\r\n");
  for (int at = 0; at <= 5; ++at) {
    for (const Refusal& r : kRefusals) {
      ScriptedServer srv({submissionRefusingAt(at, r.reply)});
      RunOptions options;
      options.env = {"XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                     "XDG_DATA_HOME=" + (dir_ / "data").string()};
      Outcome o =
          runProgram({programPath("TAVRO_CLI"), "send", "--security", "none", "--server",
                      "127.0.0.1", "--port", std::to_string(srv.port()), "--from", "me@example.org",
                      "--to", "rcpt@example.net", (dir_ / "m.eml").string()},
                     options);
      const bool closing = std::string_view(r.reply).starts_with("421");
      EXPECT_EQ(o.status, closing ? 69 : 76) << kStepNames[at] << ", " << r.why << ": " << o.err;
      // The session's own refusals (greeting, EHLO) as the server's words;
      // those of the message's steps name the message.
      const std::string said = closing  ? "the server is closing the connection: "
                               : at < 2 ? "the server refused: "
                               : at == 3 ? "the server refused rcpt@example.net ("
                                         : "message 1 (file " + (dir_ / "m.eml").string() +
                                               ") was refused: ";
      EXPECT_NE(o.err.find(said + r.firstLine), std::string::npos)
          << kStepNames[at] << ", " << r.why << ": " << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
}

// ---------------------------------------------------------------------------
// POP3: a mailbox of two messages; an error reply takes the place of reply
// `at` of the dialogue. The client must answer it with QUIT alone.

std::string retrReply(const std::string& text) {
  return "+OK " + std::to_string(text.size()) + " octets\r\n" + text + ".\r\n";
}
const std::string kTexts[] = {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\n..second\r\n"};

struct Pop3Step {
  const char* command;  // what the error answers ("" for the greeting)
  const char* expect;   // what the client sends before the reply
  std::string reply;    // the reply that works
};
const std::vector<Pop3Step> kPop3Steps = {
    {"", "", "+OK ready\r\n"},
    {"USER", "USER ann\r\n", "+OK\r\n"},
    {"PASS", "PASS secret\r\n", "+OK logged in\r\n"},
    {"STAT", "STAT\r\n", "+OK 2 99\r\n"},
    {"RETR", "RETR 2\r\n", retrReply(kTexts[1])},
    {"DELE", "DELE 2\r\n", "+OK deleted\r\n"},
    {"RETR", "RETR 1\r\n", retrReply(kTexts[0])},
    {"DELE", "DELE 1\r\n", "+OK deleted\r\n"},
    {"QUIT", "QUIT\r\n", "+OK bye\r\n"},
};

Script pop3ErrorAt(size_t at, const std::string& error) {
  Script s;
  for (size_t k = 0; k <= at; ++k) {
    if (*kPop3Steps[k].expect) s.expect(kPop3Steps[k].expect);
    if (k < at) s.send(kPop3Steps[k].reply);
  }
  return s.send(error).expect("QUIT\r\n");
}

// What the client sends up to and including command `at`.
std::string pop3SentBefore(size_t at) {
  std::string s;
  for (size_t k = 0; k <= at; ++k) s += kPop3Steps[k].expect;
  return s;
}

class Pop3Refusals : public ::testing::Test {
 protected:
  void TearDown() override { pop3::FrmCheckMail::forThisThread().Unload(); }
  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  TempDir dir_;
};

TEST_F(Pop3Refusals, AnErrorAtAnyStepEndsWithQuitAndDeletesNothingUnreceived) {
  for (size_t at = 0; at < kPop3Steps.size(); ++at) {
    const std::string error = "-ERR refused at step " + std::to_string(at) + "\r\n";
    ScriptedServer srv({pop3ErrorAt(at, error)});
    StringArray list =
        tavroEngine().checkMail("127.0.0.1", "ann", "secret", Variant(int32_t{srv.port()}));
    srv.waitClosed(0, 5s);
    const std::string sent = srv.received();
    CheckStatus s = checkStatus();
    EXPECT_EQ(s.state, CheckStatus::ServerError) << "step " << at;
    EXPECT_EQ(s.command, kPop3Steps[at].command) << "step " << at;
    EXPECT_EQ(s.detail, error.substr(0, error.size() - 2)) << "step " << at;
    // The failure's QUIT follows the refused command (a refused QUIT too).
    EXPECT_EQ(sent, pop3SentBefore(at) + "QUIT\r\n") << "step " << at;
    // A message is in the list exactly when its reply came whole; a DELE went
    // out only for those (checked by the exact bytes sent above). The list
    // reaches to the highest message that came.
    std::vector<std::string> want = {""};
    if (at > 4) want = {"", "", retrReply(kTexts[1])};
    if (at > 6) want[1] = retrReply(kTexts[0]);
    EXPECT_EQ(list.items, want) << "step " << at;
  }
}

// FAULT (pop3/check_session.cpp: lastCommand_ is not cleared when a session
// starts): an error greeting is reported with the command that the thread's
// previous session sent last. Expected: checkStatus().command "" for an error
// greeting; seen: "PASS" after a session whose server went away on PASS
// ("QUIT" after any session that ended normally), so a host that tells a
// denied login by the command (as the command-line host does) calls a refused
// greeting a denied login.
TEST_F(Pop3Refusals, AnErrorGreetingIsNotBlamedOnThePreviousSession) {
  ScriptedServer first({Script()
                            .send("+OK ready\r\n")
                            .expect("USER ann\r\n")
                            .send("+OK\r\n")
                            .expect("PASS secret\r\n")
                            .close()});
  tavroEngine().checkMail("127.0.0.1", "ann", "secret", Variant(int32_t{first.port()}));
  ASSERT_EQ(checkStatus().state, CheckStatus::ConnectionLost);
  ScriptedServer second({pop3ErrorAt(0, "-ERR not now\r\n")});
  tavroEngine().checkMail("127.0.0.1", "ann", "secret", Variant(int32_t{second.port()}));
  EXPECT_EQ(checkStatus().state, CheckStatus::ServerError);
  EXPECT_EQ(checkStatus().command, "") << "the greeting answers no command";
}

// The command-line host's retrieval in clear, refused at each step of a
// dialogue of two messages, one command at a time (no CAPA): a refused USER
// or PASS is a denied login, any other refusal says the command; what came
// whole before is written all the same, and nothing is deleted unreceived.
TEST_F(Pop3Refusals, TheCommandLineHostTellsADeniedLoginFromARefusal) {
  using testing::Pop3Dialogue;
  const Pop3Dialogue d({kTexts[0], kTexts[1]});
  // After the listing: RETR 1, DELE 1, RETR 2, DELE 2, QUIT.
  const std::vector<testing::Pop3Exchange> walk = {
      {"RETR 1\r\n", Pop3Dialogue::retrReply(kTexts[0])}, {"DELE 1\r\n", "+OK\r\n"},
      {"RETR 2\r\n", Pop3Dialogue::retrReply(kTexts[1])}, {"DELE 2\r\n", "+OK\r\n"},
      {"QUIT\r\n", "+OK\r\n"}};
  struct Row {
    std::string command;  // refused
    Script script;
    int status;
    int written;  // messages whose file is there
  };
  std::vector<Row> rows = {
      {"USER", d.upTo(Pop3Dialogue::User), 77, 0},
      {"PASS", d.upTo(Pop3Dialogue::Pass), 77, 0},
      {"STAT", d.upTo(Pop3Dialogue::Stat), 76, 0},
      {"LIST", d.upTo(Pop3Dialogue::List), 76, 0},
  };
  for (size_t k = 0; k < walk.size(); ++k) {
    Script s = d.through(Pop3Dialogue::Uidl);
    for (size_t before = 0; before < k; ++before) s.expect(walk[before].expect).send(walk[before].reply);
    s.expect(walk[k].expect);
    rows.push_back({walk[k].expect.substr(0, 4), s, 76, static_cast<int>(k + 1) / 2});
  }
  for (Row& row : rows) {
    const std::string error = "-ERR refused at " + row.command + "\r\n";
    ScriptedServer srv({row.script.send(error).expect("QUIT\r\n").send("+OK\r\n")});
    TempDir out("tavro-faults-out");
    RunOptions options;
    options.env = {"TAVRO_PASSWORD=secret", "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                   "XDG_DATA_HOME=" + (dir_ / "data").string()};
    Outcome o = runProgram(
        {programPath("TAVRO_CLI"), "check", "--security", "none", "--server", "127.0.0.1", "--port",
         std::to_string(srv.port()), "--user", "ann", "--out", out.path().string()},
        options);
    EXPECT_EQ(o.status, row.status) << row.command << ": " << o.err;
    EXPECT_NE(o.err.find("-ERR refused at " + row.command), std::string::npos)
        << row.command << ": " << o.err;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::exists(out / "1.eml", ec), row.written >= 1) << row.command;
    EXPECT_EQ(std::filesystem::exists(out / "2.eml", ec), row.written >= 2) << row.command;
    srv.waitClosed(0, 5s);
    EXPECT_EQ(srv.received().find("DELE 2"), row.written >= 2 || row.command == "DELE"
                                                 ? srv.received().find("DELE 2")
                                                 : std::string::npos)
        << "nothing is deleted unreceived: " << row.command;
  }
}

// ---------------------------------------------------------------------------
// Servers that greet and go.

struct Goodbye {
  const char* name;
  Script script;
  const char* told;  // what the command line's message says happened
};

// The command line's message names how the connection ended, once.
void expectToldOnce(const Goodbye& c, const Outcome& o) {
  EXPECT_NE(o.err.find(c.told), std::string::npos) << c.name << ": " << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.name << ": told once\n" << o.err;
}

TEST(ServersThatCloseAfterTheGreeting, SmtpReportsALostConnection) {
  testing::TempUserDirs dirs;
  testing::MessageBoxRecorder boxes;
  TempDir dir;
  writeFile(dir / "m.eml", "Subject: x\r\n\r\ntext\r\n");
  const Goodbye cases[] = {{"close", Script().send("220 ready\r\n").close(), "closed"},
                           {"reset", Script().send("220 ready\r\n").reset(), "reset"},
                           {"close before greeting", Script().close(), "closed"}};
  for (const Goodbye& c : cases) {
    ScriptedServer lib({c.script});
    tavroEngine().sendMail("rcpt@example.net", "me@example.org", "Subject: x\r\n\r\ntext\r\n",
                           "127.0.0.1", Variant(int32_t{lib.port()}));
    ASSERT_TRUE(testing::pumpUntil([] { return sendStatus().state != SendStatus::Running; },
                                   kDialogueBound))
        << c.name;
    EXPECT_EQ(sendStatus().state, SendStatus::ConnectionLost) << c.name;
    smtp::FrmSend::forThisThread().Unload();

    ScriptedServer cli({c.script});
    RunOptions options;
    options.env = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
                   "XDG_DATA_HOME=" + (dir / "data").string()};
    Outcome o = runProgram({programPath("TAVRO_CLI"), "send", "--security", "none", "--server",
                            "127.0.0.1", "--port", std::to_string(cli.port()), "--from",
                            "me@example.org", "--to", "rcpt@example.net", (dir / "m.eml").string()},
                           options);
    EXPECT_EQ(o.status, 69) << c.name << ": " << o.err;
    expectToldOnce(c, o);
  }
}

TEST(ServersThatCloseAfterTheGreeting, Pop3ReportsALostConnection) {
  testing::TempUserDirs dirs;
  testing::MessageBoxRecorder boxes;
  TempDir dir;
  const Goodbye cases[] = {{"close", Script().send("+OK ready\r\n").close(), "closed"},
                           {"reset", Script().send("+OK ready\r\n").reset(), "reset"},
                           {"close before greeting", Script().close(), "closed"}};
  for (const Goodbye& c : cases) {
    ScriptedServer lib({c.script});
    StringArray list =
        tavroEngine().checkMail("127.0.0.1", "ann", "secret", Variant(int32_t{lib.port()}));
    EXPECT_EQ(checkStatus().state, CheckStatus::ConnectionLost) << c.name;
    EXPECT_EQ(list.items, std::vector<std::string>{""}) << c.name;
    pop3::FrmCheckMail::forThisThread().Unload();

    ScriptedServer cli({c.script});
    RunOptions options;
    options.env = {"TAVRO_PASSWORD=secret", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                   "XDG_DATA_HOME=" + (dir / "data").string()};
    Outcome o = runProgram({programPath("TAVRO_CLI"), "check", "--security", "none", "--server",
                            "127.0.0.1", "--port", std::to_string(cli.port()), "--user", "ann",
                            "--out", dir.path().string()},
                           options);
    EXPECT_EQ(o.status, 69) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    expectToldOnce(c, o);
  }
}

}  // namespace
}  // namespace tavro::faults
