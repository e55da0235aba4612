// `tavro send` of several messages when the server refuses one of them: the
// others go on in the same session, and the refused one is named with its
// file and the recipients refused with the server's reply to each.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/tavro_program.h"
#include "tests/support/scripted_server.h"

namespace tavro::cli_test {
namespace {

using testing::Script;
using testing::ScriptedServer;

constexpr int kProtocol = 76;

// A plain server without PIPELINING: one reply for each command.
Script refusingTheSecondRecipientOfTheFirstMessage() {
  return Script()
      .send("220 smtp.test ready\r\n")
      .expect("\r\n")  // EHLO
      .send("250 smtp.test\r\n")
      .expect("\r\n")  // MAIL
      .send("250 ok\r\n")
      .expect("\r\n")  // RCPT
      .send("250 ok\r\n")
      .expect("\r\n")  // RCPT
      .send("550 5.1.1 no such user\r\n")
      .expect("\r\n")  // RSET
      .send("250 ok\r\n")
      .expect("\r\n")  // MAIL
      .send("250 ok\r\n")
      .expect("\r\n")
      .send("250 ok\r\n")
      .expect("\r\n")
      .send("250 ok\r\n")
      .expect("\r\n")  // DATA
      .send("354 go on\r\n")
      .expect("\r\n.\r\n")
      .send("250 queued\r\n")
      .expect("\r\n")  // QUIT
      .send("221 bye\r\n");
}

TEST(CliRefusedMessage, IsNamedAndTheOthersAreSent) {
  ScriptedServer srv({refusingTheSecondRecipientOfTheFirstMessage()});
  Tavro tavro;
  writeFile(tavro.dir() / "a.eml", "Subject: a\r\n\r\nfirst\r\n");
  writeFile(tavro.dir() / "b.eml", "Subject: b\r\n\r\nsecond\r\n");
  Outcome r = tavro({"send", "--security", "none", "--server", "127.0.0.1", "--port",
                     std::to_string(srv.port()), "--from", "ann@example.org", "--to",
                     "bob@example.net", "--bcc", "zed@example.net",
                     (tavro.dir() / "a.eml").string(), (tavro.dir() / "b.eml").string()});
  EXPECT_EQ(r.status, kProtocol) << r.err;
  EXPECT_EQ(r.out, "");
  // The server accepted bob@example.net: the line says that he gets nothing either.
  EXPECT_EQ(r.err, "tavro: message 1 (file " + (tavro.dir() / "a.eml").string() +
                       ") went to nobody: the server refused zed@example.net (550 5.1.1 no such "
                       "user), and a message goes to all its recipients or to none (--partial "
                       "sends it to the others)\n");
  const std::string got = srv.received();
  EXPECT_NE(got.find("RCPT TO:<zed@example.net>\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Subject: b\r\n\r\nsecond\r\n.\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Subject: a"), std::string::npos) << got;
}

}  // namespace
}  // namespace tavro::cli_test
