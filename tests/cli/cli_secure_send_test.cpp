// `tavro send` over STARTTLS and TLS with AUTH against aiosmtpd as a provider
// runs it (tests/live/tavro_smtpd.py), with certificates from the test CA:
// what is accepted, what is refused and why, and what reaches the mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

using testing::MaildirSmtpServer;
using testing::SmtpOptions;
using testing::TestCa;
using testing::TestCertificate;
using Tls = SmtpOptions::Tls;

// Exit statuses as the cases below meet them: 77 for a denied login, 79 for a certificate that is
// not accepted, 80 where the server gives no TLS, 75 when the wait for the server runs out.
constexpr int kNoPerm = 77, kCertificate = 79, kNoTls = 80, kTempFail = 75;

// The tests make their wrong password as "not-" + kPassword. It contains the right one, so a
// search for kPassword in the output finds a leak of either.
const std::string kPassword(MaildirSmtpServer::kPassword);
// Compared with the whole of standard error, so a second warning, or any other line beside it,
// fails the case.
const std::string kWarning =
    "tavro: warning: the server's certificate is not verified: anyone on the way can read and "
    "change this session\n";

// "ab:cd:..." as a certificate viewer shows it.
std::string withColons(const std::string& hex) {
  // "abcd12" becomes "ab:cd:12": the test on i keeps a colon from going in front of the first
  // pair. An empty string stays empty.
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

enum class Cert { Server, Expired, OtherName, SelfSigned, NotCaIssued };
const TestCertificate& certificate(Cert c) {
  const TestCa& ca = TestCa::get();
  switch (c) {
    case Cert::Expired:
      return ca.expired();
    case Cert::OtherName:
      return ca.otherName();
    case Cert::SelfSigned:
      return ca.selfSigned();
    case Cert::NotCaIssued:
      return ca.notCaIssued();
    default:
      return ca.server();
  }
}

// One row: how the server is set up, the extra arguments, and the status and standard error that
// must follow. Without `whole`, err is searched for as a part of the output, so it must not be
// empty there: an empty string is found in anything.
struct SendCase {
  const char* name;
  Tls tls;
  bool auth;
  Cert cert;
  std::vector<std::string> args;  // after the server, port, sender and recipient
  int status;
  std::string err;  // what standard error holds (whole, when `whole`)
  bool whole = false;
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

const std::string kCa = "@ca";          // replaced by the test CA's file
const std::string kPinServer = "@pin";  // by the server certificate's SHA-256
const std::string kPinOther = "@pin-other";
const std::string kPasswordFile = "@pwfile";

const SendCase kSendCases[] = {
    {"StartTlsAndAuth",
     Tls::StartTls,
     true,
     Cert::Server,
     {"--cafile", kCa, "--user", std::string(MaildirSmtpServer::kUser), "--password-file",
      kPasswordFile},
     0,
     "",
     true},
    {"ImplicitTls",
     Tls::Implicit,
     true,
     Cert::Server,
     {"--security", "tls", "--cafile", kCa, "--user", std::string(MaildirSmtpServer::kUser),
      "--password-file", kPasswordFile},
     0,
     "",
     true},
    {"PlainServerIsNoDowngrade",
     Tls::None,
     false,
     Cert::Server,
     {"--cafile", kCa},
     kNoTls,
     "tavro: the server does not offer STARTTLS; nothing was sent\n",
     true},
    {"WrongHost",
     Tls::StartTls,
     false,
     Cert::OtherName,
     {"--cafile", kCa},
     kCertificate,
     "(use --tls-host for the name it is for, --fingerprint to pin it); nothing was sent"},
    {"TheRightNameGivenWithTlsHost",
     Tls::StartTls,
     false,
     Cert::OtherName,
     {"--cafile", kCa, "--tls-host", "mail.example.org"},
     0,
     "",
     true},
    // No --cafile can make an expired certificate good: the line says who can.
    {"Expired",
     Tls::StartTls,
     false,
     Cert::Expired,
     {"--cafile", kCa},
     kCertificate,
     " UTC (the server's administrator must renew it, unless this machine's clock is wrong); "
     "nothing was sent\n"},
    {"IssuedByNoCa",
     Tls::StartTls,
     false,
     Cert::NotCaIssued,
     {"--cafile", kCa},
     kCertificate,
     "may not issue certificates, yet the chain has it as an issuer (invalid CA certificate) "
     "(the server's administrator must fix the chain it sends; --fingerprint pins the "
     "certificate instead); nothing was sent\n"},
    {"UnknownCa",
     Tls::StartTls,
     false,
     Cert::Server,
     {},
     kCertificate,
     "(use --cafile for a private CA, --fingerprint to pin it)"},
    {"PinnedFingerprint",
     Tls::StartTls,
     false,
     Cert::Server,
     {"--fingerprint", kPinServer},
     0,
     "",
     true},
    {"WrongFingerprint",
     Tls::StartTls,
     false,
     Cert::Server,
     {"--fingerprint", kPinOther},
     kCertificate,
     "not the one given; nothing was sent"},
    {"InsecureSkipVerifyWarnsOnce",
     Tls::StartTls,
     false,
     Cert::SelfSigned,
     {"--insecure-skip-verify"},
     0,
     kWarning,
     true},
    {"WrongPassword",
     Tls::StartTls,
     true,
     Cert::Server,
     {"--cafile", kCa, "--user", std::string(MaildirSmtpServer::kUser)},
     kNoPerm,
     "tavro: login denied"},
    {"PlainPortWithTls",
     Tls::None,
     false,
     Cert::Server,
     {"--security", "tls", "--cafile", kCa},
     kNoTls,
     "is this a plain port? try --security starttls"},
    {"TlsPortWithStartTls",
     Tls::Implicit,
     false,
     Cert::Server,
     {"--security", "starttls", "--cafile", kCa, "--timeout", "1"},
     kTempFail,
     "try --security tls\n"},
};

class CliSecureSend : public ::testing::TestWithParam<SendCase> {
 protected:
  // Turns the row's arguments into a full command line. It names m.eml but does not write it, so
  // the test must do that before the program runs.
  std::vector<std::string> args(const MaildirSmtpServer& server) const {
    const SendCase& c = GetParam();
    std::vector<std::string> a = {
        "send",   "--server",        "127.0.0.1", "--port",          std::to_string(server.port()),
        "--from", "ann@example.org", "--to",      "bob@example.net", "--debug"};
    for (const std::string& s : c.args) {
      if (s == kCa) {
        a.push_back(TestCa::get().caCert().string());
      } else if (s == kPinServer) {
        // The pin is given with colons here and as the bare sha256 string for the wrong one below.
        a.push_back(withColons(certificate(c.cert).sha256));
      } else if (s == kPinOther) {
        // The digest of another certificate: well formed, but not that of the server in this row.
        a.push_back(TestCa::get().expired().sha256);
      } else if (s == kPasswordFile) {
        // The line end is not part of the password: the logins that use this file succeed with it
        // there.
        writeFile(tavro_.dir() / "pw", kPassword + "\n");
        std::filesystem::permissions(tavro_.dir() / "pw", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);  // as a password file should be
        a.push_back((tavro_.dir() / "pw").string());
      } else {
        a.push_back(s);
      }
    }
    a.push_back((tavro_.dir() / "m.eml").string());
    return a;
  }
  Tavro tavro_;
};

TEST_P(CliSecureSend, SendsOnlyOverAnAcceptedConnection) {
  const SendCase& c = GetParam();
  MaildirSmtpServer server(
      SmtpOptions{.tls = c.tls, .auth = c.auth, .certificate = &certificate(c.cert)});
  const std::string message =
      "From: ann@example.org\r\nDate: Sun, 3 Jan 2027 10:00:00 +0000\r\nMessage-ID: <s@example.org>\r\n"
      "Subject: secure\r\n\r\ntext\r\n";
  writeFile(tavro_.dir() / "m.eml", message);
  // Without --debug the output is checked whole; with it, the dialogue is
  // there too, and never the password.
  std::vector<std::string> a = args(server);
  Outcome debug = tavro_(a, "", {"TAVRO_PASSWORD=not-" + kPassword});
  EXPECT_EQ(debug.status, c.status) << debug.err << server.log();
  EXPECT_EQ((debug.out + debug.err).find(kPassword), std::string::npos) << debug.err;
  a.erase(std::find(a.begin(), a.end(), "--debug"));
  Outcome r = tavro_(a, "", {"TAVRO_PASSWORD=not-" + kPassword});
  EXPECT_EQ(r.status, c.status) << r.err << server.log();
  EXPECT_EQ(r.out, "");
  if (c.whole)
    EXPECT_EQ(r.err, c.err);
  else
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  const std::vector<testing::StoredMail> stored = server.messages();
  if (c.status != 0) {
    EXPECT_TRUE(stored.empty()) << "nothing is sent unless it all holds";
    return;
  }
  ASSERT_EQ(stored.size(), 2u) << server.log();
  for (const auto& m : stored) {
    EXPECT_EQ(m.content, message);
    EXPECT_EQ(m.mailFrom, "ann@example.org");
    EXPECT_EQ(m.rcptTos, std::vector<std::string>{"bob@example.net"});
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, CliSecureSend, ::testing::ValuesIn(kSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixture for sending with a login over STARTTLS. GoogleTest builds it anew for each test, so the
// server's mailbox starts without messages from another test.
class CliSubmission : public ::testing::Test {
 protected:
  // `more` goes last, so the message files at its end close the command line.
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"send",
                                  "--server",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(server_.port()),
                                  "--cafile",
                                  TestCa::get().caCert().string(),
                                  "--user",
                                  std::string(MaildirSmtpServer::kUser),
                                  "--from",
                                  "ann@example.org"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // For runs with the right password in the environment and nothing on standard input.
  Outcome run(std::vector<std::string> more) const {
    return tavro_(args(std::move(more)), "", {"TAVRO_PASSWORD=" + kPassword});
  }
  MaildirSmtpServer server_{SmtpOptions{.tls = Tls::StartTls, .auth = true}};
  Tavro tavro_;
};

// Every address is an envelope recipient; the message goes as it is, so the
// blind copy's address is in no header of it.
TEST_F(CliSubmission, ToCcAndBccAllReceiveAndBccIsNotInTheMessage) {
  const std::string message =
      "From: ann@example.org\r\nTo: bob@example.net, cid@example.net\r\n"
      "Cc: dan@example.net\r\nDate: Sun, 3 Jan 2027 10:00:00 +0000\r\nMessage-ID: <m@example.org>\r\n"
      "Subject: to many\r\n\r\ntext\r\n";
  writeFile(tavro_.dir() / "m.eml", message);
  Outcome r =
      run({"--to", "bob@example.net", "--to", "cid@example.net", "--cc", "dan@example.net", "--bcc",
           "eve@example.net", "--bcc", "fay@example.net", (tavro_.dir() / "m.eml").string()});
  ASSERT_EQ(r.status, 0) << r.err << server_.log();
  const auto stored = server_.messages();
  ASSERT_EQ(stored.size(), 1u);
  std::vector<std::string> rcpts = stored[0].rcptTos;
  std::sort(rcpts.begin(), rcpts.end());
  EXPECT_EQ(rcpts,
            (std::vector<std::string>{"bob@example.net", "cid@example.net", "dan@example.net",
                                      "eve@example.net", "fay@example.net"}));
  EXPECT_EQ(stored[0].content, message);
  EXPECT_EQ(stored[0].content.find("eve@"), std::string::npos);
}

// Each file is a message of its own, standard input among them, in the
// order given; the LF line ends of a file become CR LF. (Each is complete,
// so that it goes as it is.)
TEST_F(CliSubmission, SeveralFilesAreSeveralMessagesOfOneSession) {
  const std::string head = "From: a@x\nDate: D\nMessage-ID: <m@x>\n";
  const std::string crlfHead = "From: a@x\r\nDate: D\r\nMessage-ID: <m@x>\r\n";
  writeFile(tavro_.dir() / "a.eml", head + "Subject: a\n\nfirst\n");
  writeFile(tavro_.dir() / "c.eml", crlfHead + "Subject: c\r\n\r\nthird\r\n");
  Outcome r =
      tavro_(args({"--to", "bob@example.net", "--verbose", (tavro_.dir() / "a.eml").string(), "-",
                   (tavro_.dir() / "c.eml").string()}),
             head + "Subject: b\n\nsecond\n", {"TAVRO_PASSWORD=" + kPassword});
  ASSERT_EQ(r.status, 0) << r.err << server_.log();
  const auto stored = server_.messages();
  ASSERT_EQ(stored.size(), 3u) << server_.log();
  EXPECT_EQ(stored[0].content, crlfHead + "Subject: a\r\n\r\nfirst\r\n");
  EXPECT_EQ(stored[1].content, crlfHead + "Subject: b\r\n\r\nsecond\r\n");
  EXPECT_EQ(stored[2].content, crlfHead + "Subject: c\r\n\r\nthird\r\n");
  // One connection and one login for all three.
  auto times = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = r.err.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  EXPECT_EQ(times("Status : Connecting to"), 1u) << r.err;
  EXPECT_EQ(times("Status : Logging in"), 1u) << r.err;
  EXPECT_EQ(times("Status : Sending message 3 of 3"), 1u) << r.err;
  // With --verbose each message's data says once that it has gone out whole,
  // with its size on the wire (the final dot included).
  EXPECT_EQ(times("sending message 1 of 3, 63 bytes of 63 bytes\n"), 1u) << r.err;
  EXPECT_EQ(times("sending message 3 of 3, "), 1u) << r.err;
}

// A recipient refused by aiosmtpd: by default the message goes to nobody
// and the line says so; with --partial it goes to the others, and the line
// says who got it and who did not. Either way the status is 76.
TEST(CliRefusedRecipient, GoesToNobodyOrWithPartialToTheOthers) {
  struct Case {
    const char* why;
    bool partial;
    std::string err;
    std::vector<std::string> stored;  // the recipients of the message stored; empty: none
  } cases[] = {
      {"all or nothing", false,
       "went to nobody: the server refused no@refused.example (550 5.1.1 Recipient refused), "
       "and a message goes to all its recipients or to none (--partial sends it to the others)\n",
       {}},
      {"--partial", true,
       "went to bob@example.net, cid@example.net only: the server refused no@refused.example "
       "(550 5.1.1 Recipient refused)\n",
       {"bob@example.net", "cid@example.net"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MaildirSmtpServer server(SmtpOptions{.tls = Tls::StartTls, .refusedDomain = "refused.example"});
    Tavro tavro;
    writeFile(tavro.dir() / "m.eml", "Subject: some\r\n\r\ntext\r\n");
    std::vector<std::string> a = {"send",          "--server", "127.0.0.1", "--port",
                                  std::to_string(server.port()), "--cafile",
                                  TestCa::get().caCert().string(), "--from", "ann@example.org",
                                  "--to",          "bob@example.net", "--cc", "no@refused.example",
                                  "--bcc",         "cid@example.net", (tavro.dir() / "m.eml").string()};
    if (c.partial) a.push_back("--partial");
    Outcome r = tavro(a);
    EXPECT_EQ(r.status, 76) << r.err << server.log();
    EXPECT_EQ(r.err, "tavro: message 1 (file " + (tavro.dir() / "m.eml").string() + ") " + c.err);
    const std::vector<testing::StoredMail> stored = server.messages();
    if (c.stored.empty()) {
      EXPECT_TRUE(stored.empty()) << server.log();
      continue;
    }
    ASSERT_EQ(stored.size(), 1u) << server.log();
    std::vector<std::string> rcpts = stored[0].rcptTos;
    std::sort(rcpts.begin(), rcpts.end());
    EXPECT_EQ(rcpts, c.stored);
  }
}

// Here err is always compared with the whole of standard error.
struct PasswordCommand {
  const char* name;
  std::string command;
  int status;
  std::string err;
};
void PrintTo(const PasswordCommand& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam, which would bring in a second ::testing::Test
// beside the one from CliSubmission.
class CliPasswordCommand : public CliSubmission,
                           public ::testing::WithParamInterface<PasswordCommand> {};

// The command's first line is the password; its standard error passes
// through; it reads nothing from the terminal or our standard input.
TEST_P(CliPasswordCommand, GivesThePasswordOrStatus64) {
  const PasswordCommand& c = GetParam();
  writeFile(tavro_.dir() / "m.eml", "Subject: x\r\n\r\ntext\r\n");
  // The variable holds a wrong password, so a login that succeeds must have used the command's
  // output.
  Outcome r = tavro_(args({"--to", "bob@example.net", "--password-command", c.command,
                           (tavro_.dir() / "m.eml").string()}),
                     "", {"TAVRO_PASSWORD=not-" + kPassword});
  EXPECT_EQ(r.status, c.status) << r.err << server_.log();
  EXPECT_EQ(r.err, c.err);
  // A command that fails or prints nothing must leave the mailbox empty.
  EXPECT_EQ(server_.count(), c.status == 0 ? 1u : 0u) << server_.log();
}

// In the first case the password's line ends in CR LF and the login still succeeds, so the CR is
// dropped too; `cat` would hang if it were left reading a terminal. "Failing" prints the right
// password before exit 3: the status outweighs the output. kPassword stands inside a quoted printf
// format, so a quote or a percent sign in it would break the command.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliPasswordCommand,
    ::testing::Values(PasswordCommand{"FirstLineOfSeveral",
                                      "echo note >&2; printf '" + kPassword +
                                          "\\r\\nuser: ann\\nurl: x\\n'; cat",
                                      0, "note\n"},
                      PasswordCommand{"Failing", "echo " + kPassword + "; exit 3", 64,
                                      "tavro: the password command ended with status 3\n"},
                      PasswordCommand{"NoOutput", "true", 64,
                                      "tavro: the password command printed no password\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::cli_test
