// The command-line host against scripted servers that talk slowly: a server
// that is slow but within its limits is served to the end, one that trickles
// a reply or a message past them ends the run with 75 and the limit in words,
// and nothing is deleted or QUIT in the meantime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/faults/child_process.h"
#include "tests/support/pieces.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_server.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;

// Bounds a run that never ends; no result depends on how long one takes.
constexpr auto kRunBound = 60s;

Script smtpAcceptingAfter(Script s) {
  s.expect("\r\n").send("250 hello\r\n").expect("\r\n").send("250 sender ok\r\n");
  s.expect("\r\n").send("250 recipient ok\r\n").expect("\r\n").send("354 go ahead\r\n");
  return s.expect("\r\n.\r\n").send("250 queued\r\n").expect("QUIT");
}

class SlowServers : public ::testing::Test {
 protected:
  Outcome run(const std::string& command, uint16_t port, const std::string& timeout) {
    writeFile(dir_ / "m.eml", "Subject: slow\r\n\r\ntext\r\n");
    RunOptions options;
    options.env = {"TAVRO_PASSWORD=secret", "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                   "XDG_DATA_HOME=" + (dir_ / "data").string()};
    options.limit = std::chrono::duration_cast<std::chrono::seconds>(kRunBound);
    std::vector<std::string> argv = {programPath("TAVRO_CLI"),
                                     command,
                                     "--security",
                                     "none",
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "--timeout",
                                     timeout};
    if (command == "send") {
      for (const char* a : {"--from", "me@example.org", "--to", "rcpt@example.net"})
        argv.push_back(a);
      argv.push_back((dir_ / "m.eml").string());
    } else {
      for (const std::string& a : {std::string("--user"), std::string("ann"), std::string("--out"),
                                   dir_.path().string()})
        argv.push_back(a);
    }
    return runProgram(argv, options);
  }
  TempDir dir_;
};

TEST_F(SlowServers, SlowIsServedAndTooSlowIsStatus75) {
  using testing::Pop3Dialogue;
  const Pop3Dialogue kOneMessage({std::string(18, 'x') + "\r\n"});
  struct Case {
    const char* why;
    const char* command;
    Script script;
    const char* timeout;
    int status;
    std::string errEnd;  // how standard error ends
    std::string sent;    // all the client sent (empty: not checked)
  };
  const Case cases[] = {
      {"an SMTP greeting a byte every 0.5 s, 2 s of silence allowed", "send",
       smtpAcceptingAfter(Script().sendPieces(testing::pieces("220 ready\r\n", 1), 500ms)), "2", 0,
       "", ""},
      {"an SMTP reply of many lines, each within the silence, past the reply's time", "send",
       Script()
           .send("220 ready\r\n")
           .expect("\r\n")
           .sendPieces(std::vector<std::string>(16, "250-more\r\n"), 400ms),
       "1", 75, "tavro: the reply to EHLO was not complete after 5 s\n", ""},
      // Half the silence between bytes, so that only the floor can end it
      // however late a loaded machine delivers them.
      {"a POP3 message a byte every 0.5 s, below the floor", "check",
       kOneMessage.upTo(Pop3Dialogue::Retr)
           .send("+OK 20 octets\r\n")
           .sendPieces(testing::pieces("Subject: x", 1), 500ms),
       "1", 75, "tavro: the message moved less than 16384 bytes in 1 s\n",
       kOneMessage.sentUpTo(Pop3Dialogue::Retr)},
      {"USER's reply a byte within the silence each, past the reply's time", "check",
       Pop3Dialogue().upTo(Pop3Dialogue::User).sendPieces(testing::pieces("+OK go on, slowly\r\n", 1), 400ms),
       "1", 75, "tavro: the reply to USER was not complete after 5 s\n",
       Pop3Dialogue().sentUpTo(Pop3Dialogue::User)},
  };
  for (const Case& c : cases) {
    ScriptedServer srv({c.script}, 30s);
    Outcome o = run(c.command, srv.port(), c.timeout);
    EXPECT_FALSE(o.killed) << c.why;
    EXPECT_EQ(o.status, c.status) << c.why << ": " << o.err;
    EXPECT_TRUE(o.err.ends_with(c.errEnd)) << c.why << ": " << o.err;
    if (!c.sent.empty()) {
      EXPECT_EQ(srv.received(), c.sent) << c.why;
    }
  }
}

// Times that are no number of seconds, or that no clock could count, are
// refused before anything is connected.
TEST_F(SlowServers, ATimeOutOutsideItsRangeIsRefused) {
  for (const char* t :
       {"nan", "inf", "-inf", "1e10", "1e300", "0", "0.0001", "-1", "86401", "2s", ""}) {
    Outcome o = run("send", 9, t);
    EXPECT_EQ(o.status, 64) << t << ": " << o.err;
    EXPECT_NE(o.err.find("from 0.001 to 86400"), std::string::npos) << t << ": " << o.err;
  }
}

}  // namespace
}  // namespace tavro::faults
