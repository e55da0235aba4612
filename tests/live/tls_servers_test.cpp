// The secure servers that the secure dialogues are tested against, tried with
// clients other than ours (Python's ssl, the openssl program), so that a
// fault in a fixture cannot hide behind a fault in the client: the test CA's
// certificates verify as they claim, and Dovecot and aiosmtpd demand TLS and
// authentication as a provider does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/live/dovecot_server.h"
#include "tests/live/smtp_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_ca.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::MaildirSmtpServer;
using testing::RunResult;
using testing::SmtpOptions;
using testing::TestCa;
using testing::TestCertificate;

// Bounds a run that never ends; a working one takes a fraction of a second.
constexpr auto kRunLimit = 120s;

// Runs one child process until it ends or kRunLimit stops it, and hands back its output and
// status. A run that was stopped is recorded with EXPECT, which does not leave the function, so
// the caller still gets the result and can print what the child wrote. Callers pass searchPath as
// true for the bare name openssl.
RunResult run(std::vector<std::string> argv, bool searchPath) {
  RunResult r =
      testing::runChild({.argv = std::move(argv), .searchPath = searchPath, .limit = kRunLimit});
  EXPECT_FALSE(r.killed) << "still running after the limit";
  return r;
}

// The probe's transcript: one "STEP reply" line per step.
RunResult probe(std::vector<std::string> args) {
  // The interpreter and the script go in front, so a caller's list begins with the protocol,
  // "pop3" or "smtp". TAVRO_LIVE_MODULE_DIR has to be a string literal, since the compiler joins
  // it to the file name beside it.
  args.insert(args.begin(), {TAVRO_LIVE_PYTHON, TAVRO_LIVE_MODULE_DIR "/tavro_tls_probe.py"});
  return run(std::move(args), false);
}

// Each of `want` appears in `text` as a whole line, in this order.
::testing::AssertionResult hasLinesInOrder(const std::string& text,
                                           const std::vector<std::string>& want) {
  // Where the next search begins. It moves past each line found, which gives the order, and a line
  // wanted twice has to occur twice.
  size_t at = 0;
  for (const std::string& w : want) {
    size_t found = text.find(w, at);
    // A hit counts at the start of the text or just after a newline; otherwise the search goes on
    // one character further. Looking for "TLS ok" in "STARTTLS ok\nTLS ok\n", the hit at 5 follows
    // a T and is passed over, and the hit at 12 follows the newline and is taken.
    while (found != std::string::npos && found != 0 && text[found - 1] != '\n')
      found = text.find(w, found + 1);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "no line \"" << w << "\" (in order) in:\n" << text;
    // What follows the match on its line is not looked at, so an entry may be just the beginning
    // of a line, as "STAT +OK 1 " is in SmtpIntoDovecot.
    at = found + w.size();
  }
  return ::testing::AssertionSuccess();
}

// --- the test CA -----------------------------------------------------------

struct VerifyCase {
  const char* name;
  const TestCertificate& (TestCa::*leaf)() const;
  std::vector<std::string> target;  // what openssl verify checks the name against
  const char* verdict;              // a line of its output
  bool chain = false;               // the file's issuers are offered as untrusted ones
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it a failure would show the struct as raw bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

const VerifyCase kVerify[] = {
    {"ServerFor127001", &TestCa::server, {"-verify_ip", "127.0.0.1"}, ": OK"},
    {"ServerFor127002", &TestCa::server, {"-verify_ip", "127.0.0.2"}, ": OK"},
    {"ServerForLocalhost", &TestCa::server, {"-verify_hostname", "localhost"}, ": OK"},
    {"ServerNotForOtherAddress",
     &TestCa::server,
     {"-verify_ip", "127.0.0.3"},
     "error 64 at 0 depth lookup: IP address mismatch"},
    {"ExpiredHasExpired",
     &TestCa::expired,
     {"-verify_ip", "127.0.0.1"},
     "error 10 at 0 depth lookup: certificate has expired"},
    {"OtherNameForItsName", &TestCa::otherName, {"-verify_hostname", "mail.example.org"}, ": OK"},
    {"OtherNameNotForLocalhost",
     &TestCa::otherName,
     {"-verify_hostname", "localhost"},
     "error 62 at 0 depth lookup: hostname mismatch"},
    {"SelfSignedUnvouched",
     &TestCa::selfSigned,
     {"-verify_ip", "127.0.0.1"},
     "error 18 at 0 depth lookup: self-signed certificate"},
    {"ClientOnlyIsForNoServer",
     &TestCa::clientOnly,
     {"-verify_ip", "127.0.0.1", "-purpose", "sslserver"},
     "error 26 at 0 depth lookup: "},
    {"IssuedByNoCa",
     &TestCa::notCaIssued,
     {"-verify_ip", "127.0.0.1"},
     "at 1 depth lookup: invalid CA certificate",
     true},
    {"PathTooLong",
     &TestCa::pathTooLong,
     {"-verify_ip", "127.0.0.1"},
     "at 2 depth lookup: path length constraint exceeded",
     true},
};

class TestCaVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TestCaVerify, OpensslSaysWhatTheCertificateClaims) {
  const VerifyCase& c = GetParam();
  const TestCa& ca = TestCa::get();
  std::vector<std::string> argv = {"openssl", "verify", "-CAfile", ca.caCert().string()};
  argv.insert(argv.end(), c.target.begin(), c.target.end());
  if (c.chain) argv.insert(argv.end(), {"-untrusted", (ca.*c.leaf)().cert.string()});
  argv.push_back((ca.*c.leaf)().cert.string());
  RunResult r = run(argv, true);
  EXPECT_NE((r.out + r.err).find(c.verdict), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.status == 0, std::string_view(c.verdict) == ": OK") << r.out << r.err;
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores; that is why the addresses are written without dots.
INSTANTIATE_TEST_SUITE_P(Leaves, TestCaVerify, ::testing::ValuesIn(kVerify),
                         [](const auto& info) { return std::string(info.param.name); });

// Has openssl compute the digest from the certificate file, so that the fixture's sha256 field is
// compared with a value obtained independently of it.
TEST(TestCaFingerprint, IsTheSha256OfEachLeafAndTheyDiffer) {
  const TestCa& ca = TestCa::get();
  std::set<std::string> seen;
  for (const TestCertificate* leaf :
       {&ca.server(), &ca.expired(), &ca.otherName(), &ca.selfSigned()}) {
    RunResult r = run(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", leaf->cert.string()}, true);
    // Without openssl's output there is no fingerprint to read, so the test stops here.
    ASSERT_EQ(r.status, 0) << r.err;
    // "sha256 Fingerprint=AB:CD:...": the hex digits, lower case, no colons.
    std::string hex;
    // Reading starts after the "=" because the label has hex digits of its own, such as the "a256"
    // in sha256. The casts to unsigned char matter where char is signed: isxdigit and tolower are
    // undefined for negative values other than EOF.
    for (char ch : r.out.substr(r.out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(ch)))
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(leaf->sha256, hex) << leaf->cert;
    // SHA-256 gives 32 bytes, two hex digits each. The length also rules out that the two strings
    // agree because both are empty.
    EXPECT_EQ(leaf->sha256.size(), 64u);
    seen.insert(leaf->sha256);
  }
  // A set drops duplicates, so a size of four means that no two leaves share a fingerprint.
  EXPECT_EQ(seen.size(), 4u);
}

// --- Dovecot -----------------------------------------------------------------

enum class Pop3Port { Stls, Pop3s, Plain };

// One dialogue with Dovecot: the listener to reach, the probe's --tls, --login and --password
// values, and the outcome.
struct Pop3Case {
  const char* name;
  Pop3Port port;
  std::string tls, login;
  std::string password;
  std::vector<std::string> want;  // transcript lines, in order
  // Whether the session must get in, tested as strictly when false as when true.
  bool loggedIn;
};
void PrintTo(const Pop3Case& c, std::ostream* os) { *os << c.name; }

// Objects in one file are initialised in the order they are defined, so kPw and kRefused have to
// stand above kPop3, whose rows copy them.
const std::string kPw(DovecotServer::kPassword);
// The reply comes to USER, before the client has given a password.
const std::string kRefused =
    "-ERR [AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS) connections.";

// The rows cover the three ports, the four login methods and the refusals. SERVER-SIGNATURE
// belongs to SCRAM, in which the server also proves to the client that it knows the password; the
// want lists put it before the final +OK.
const Pop3Case kPop3[] = {
    {"Pop3sUserPass",
     Pop3Port::Pop3s,
     "implicit",
     "user",
     kPw,
     {"TLS ok", "PASS +OK Logged in."},
     true},
    {"StlsAuthPlain",
     Pop3Port::Stls,
     "stls",
     "plain",
     kPw,
     {"STLS +OK Begin TLS negotiation now.", "TLS ok", "AUTH +OK Logged in."},
     true},
    {"StlsAuthLogin",
     Pop3Port::Stls,
     "stls",
     "login",
     kPw,
     {"TLS ok", "AUTH +OK Logged in."},
     true},
    {"StlsScramSha1",
     Pop3Port::Stls,
     "stls",
     "scram-sha-1",
     kPw,
     {"TLS ok", "SERVER-SIGNATURE ok", "AUTH +OK Logged in."},
     true},
    {"Pop3sScramSha256",
     Pop3Port::Pop3s,
     "implicit",
     "scram-sha-256",
     kPw,
     {"TLS ok", "SERVER-SIGNATURE ok", "AUTH +OK Logged in."},
     true},
    {"Pop3sWrongPassword",
     Pop3Port::Pop3s,
     "implicit",
     "user",
     "wrong",
     {"PASS -ERR [AUTH] Authentication failed."},
     false},
    // Refused though the client speaks from 127.0.0.1 to 127.0.0.2: were the
    // addresses equal, Dovecot would count the connection as secure.
    {"StlsPortUserPassInClear", Pop3Port::Stls, "none", "user", kPw, {"USER " + kRefused}, false},
    {"StlsPortAuthPlainInClear",
     Pop3Port::Stls,
     "none",
     "plain",
     kPw,
     {"AUTH -ERR [AUTH] Plaintext authentication disabled."},
     false},
    // SCRAM sends no password, so Dovecot allows it in clear: a client must
    // itself refuse to log in without TLS.
    {"StlsPortScramInClear", Pop3Port::Stls, "none", "scram-sha-256", kPw,
     {"SERVER-SIGNATURE ok", "AUTH +OK Logged in."}, true},
    // The classic port stays as it was.
    {"PlainPortUserPass", Pop3Port::Plain, "none", "user", kPw, {"PASS +OK Logged in."}, true},
};

class DovecotTls : public ::testing::TestWithParam<Pop3Case> {};

TEST_P(DovecotTls, ActsAsAProviderDoes) {
  const Pop3Case& c = GetParam();
  // Each row gets a server of its own, so the one message delivered next is what STAT has to
  // count. TLS is switched on for the plain row too, which tests the classic port alongside the
  // secure listeners.
  DovecotServer server(DovecotOptions{.tls = true});
  server.deliver("Subject: one\r\n\r\nbody\r\n");
  const std::string host(c.port == Pop3Port::Plain ? "127.0.0.1" : DovecotServer::kTlsHost);
  const uint16_t port = c.port == Pop3Port::Stls    ? server.stlsPort()
                        : c.port == Pop3Port::Pop3s ? server.pop3sPort()
                                                    : server.port();
  RunResult r = probe({"pop3", host, std::to_string(port), "--tls", c.tls, "--login", c.login,
                       "--user", std::string(DovecotServer::kUser), "--password", c.password,
                       "--cafile", TestCa::get().caCert().string()});
  // Zero is expected of the refused rows as well: a denied login is a line of the transcript, not
  // a failure of the probe. A certificate that does not verify gives 1, as ShowsTheOneItIsGiven
  // checks.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(hasLinesInOrder(r.out, c.want)) << server.log();
  // Logged in, the mailbox is the one delivered to.
  EXPECT_EQ(r.out.find("STAT +OK 1 ") != std::string::npos, c.loggedIn) << r.out;
  // A refused row must not contain this text anywhere, so a server that sent the expected -ERR and
  // then let the client in would still fail.
  EXPECT_EQ(r.out.find("Logged in") != std::string::npos, c.loggedIn) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Dialogues, DovecotTls, ::testing::ValuesIn(kPop3),
                         [](const auto& info) { return std::string(info.param.name); });

// What a client chooses its login by: in clear, only what sends no password.
TEST(DovecotTlsCapabilities, OfferPasswordsOnlyOverTls) {
  struct Row {
    const char* name;
    bool implicit;
    std::string tls;
    // Lines that must be there, in order, and lines that must not be there at all.
    std::vector<std::string> want, absent;
  };
  const Row rows[] = {
      {"InClear", false, "none", {"CAPA STLS", "CAPA SASL SCRAM-SHA-1 SCRAM-SHA-256"},
       {"CAPA USER"}},
      {"AfterStls", false, "stls", {"CAPA USER", "CAPA SASL PLAIN LOGIN SCRAM-SHA-1 SCRAM-SHA-256"},
       {"CAPA STLS"}},
      {"Pop3s", true, "implicit",
       {"CAPA USER", "CAPA SASL PLAIN LOGIN SCRAM-SHA-1 SCRAM-SHA-256"}, {"CAPA STLS"}},
  };
  // One server does for the three dialogues, because the probe is given no login and asks for the
  // capabilities alone.
  DovecotServer server(DovecotOptions{.tls = true});
  for (const Row& row : rows) {
    // The rows share one test, so the trace adds the row's name to a failure inside the loop.
    SCOPED_TRACE(row.name);
    RunResult r = probe({"pop3", std::string(DovecotServer::kTlsHost),
                         std::to_string(row.implicit ? server.pop3sPort() : server.stlsPort()),
                         "--tls", row.tls, "--capa", "--cafile", TestCa::get().caCert().string()});
    EXPECT_TRUE(hasLinesInOrder(r.out, row.want));
    // The newline ties the entry to the end of a line, so "CAPA USER" is not found in a longer
    // line that begins the same way.
    for (const std::string& line : row.absent)
      EXPECT_EQ(r.out.find(line + "\n"), std::string::npos) << r.out;
  }
}

TEST(DovecotTlsCertificate, ShowsTheOneItIsGiven) {
  DovecotServer server(DovecotOptions{.tls = true, .certificate = &TestCa::get().expired()});
  RunResult r =
      probe({"pop3", std::string(DovecotServer::kTlsHost), std::to_string(server.pop3sPort()),
             "--tls", "implicit", "--login", "user", "--user", std::string(DovecotServer::kUser),
             "--password", kPw, "--cafile", TestCa::get().caCert().string()});
  // User and password are the right ones, so the certificate alone accounts for the failure.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(hasLinesInOrder(r.out, {"TLS certificate has expired"}));
}

TEST(DovecotPlain, HasNoSecureListeners) {
  DovecotServer server;
  // Port 0 stands for a listener that was not asked for.
  EXPECT_EQ(server.stlsPort(), 0);
  EXPECT_EQ(server.pop3sPort(), 0);
  // The first element is the answer to STLS, not the greeting, and it keeps its CR LF.
  EXPECT_EQ(server.talk({"STLS"}).at(0), "-ERR TLS support isn't enabled.\r\n");
}

// --- aiosmtpd ----------------------------------------------------------------

struct SmtpCase {
  const char* name;
  SmtpOptions options;
  std::vector<std::string> args;  // the probe's, after host and port
  std::vector<std::string> want;  // transcript lines, in order
  // How many messages the Maildir must hold when the probe has ended.
  size_t delivered;
};
void PrintTo(const SmtpCase& c, std::ostream* os) { *os << c.name; }

const std::string kUser(MaildirSmtpServer::kUser);
const std::string kSmtpPw(MaildirSmtpServer::kPassword);
// TLS and the demand for a login are separate options, and both constants set both. A client
// therefore meets two refusals numbered 530, first for the missing STARTTLS and then for the
// missing login, and the rows tell them apart by their text.
constexpr SmtpOptions kStartTls{.tls = SmtpOptions::Tls::StartTls, .auth = true};
constexpr SmtpOptions kImplicit{.tls = SmtpOptions::Tls::Implicit, .auth = true};

// The row with otherName() calls TestCa::get() while this table is being initialised, before the
// tests run, so the CA has to be obtainable that early.
const SmtpCase kSmtp[] = {
    {"StartTlsRequired",
     kStartTls,
     {"--tls", "none"},
     {"MAIL 530 Must issue a STARTTLS command first"},
     0},
    {"AuthRequiredAfterStartTls",
     kStartTls,
     {"--tls", "starttls"},
     {"TLS ok", "MAIL 530 5.7.0 Authentication required"},
     0},
    {"StartTlsAuthPlain",
     kStartTls,
     {"--tls", "starttls", "--login", "plain"},
     {"STARTTLS 220 Ready to start TLS", "TLS ok", "AUTH 235 2.7.0 Authentication successful",
      "MAIL 250 OK", "SENT 250 Message accepted for delivery"},
     1},
    {"StartTlsAuthLogin",
     kStartTls,
     {"--tls", "starttls", "--login", "login"},
     {"TLS ok", "AUTH 235 2.7.0 Authentication successful",
      "SENT 250 Message accepted for delivery"},
     1},
    {"StartTlsWrongPassword",
     kStartTls,
     {"--tls", "starttls", "--login", "plain", "--password", "wrong"},
     {"AUTH 535 5.7.8 Authentication credentials invalid",
      "MAIL 530 5.7.0 Authentication required"},
     0},
    {"ImplicitAuthPlain",
     kImplicit,
     {"--tls", "implicit", "--login", "plain"},
     {"TLS ok", "AUTH 235 2.7.0 Authentication successful",
      "SENT 250 Message accepted for delivery"},
     1},
    {"ImplicitAuthRequired",
     kImplicit,
     {"--tls", "implicit"},
     {"TLS ok", "MAIL 530 5.7.0 Authentication required"},
     0},
    {"ImplicitShowsTheCertificateGiven",
     {.tls = SmtpOptions::Tls::Implicit, .auth = true, .certificate = &TestCa::get().otherName()},
     {"--tls", "implicit"},
     {"TLS IP address mismatch, certificate is not valid for '127.0.0.1'."},
     0},
    // AUTH offered in clear, for a client that must refuse to use it.
    {"AuthWithoutTls",
     {.auth = true},
     {"--login", "plain"},
     {"AUTH 235 2.7.0 Authentication successful", "SENT 250 Message accepted for delivery"},
     1},
};

class SmtpTls : public ::testing::TestWithParam<SmtpCase> {};

TEST_P(SmtpTls, ActsAsAProviderDoes) {
  const SmtpCase& c = GetParam();
  // A fresh server for each row starts the count of delivered messages from nothing.
  MaildirSmtpServer server(c.options);
  std::vector<std::string> args = {"smtp",   "127.0.0.1", std::to_string(server.port()),
                                   "--user", kUser,       "--password",
                                   kSmtpPw,  "--cafile",  TestCa::get().caCert().string()};
  args.insert(args.end(), c.args.begin(), c.args.end());  // a later --password wins
  RunResult r = probe(args);
  EXPECT_TRUE(hasLinesInOrder(r.out, c.want)) << r.err << server.log();
  // Catches what the transcript cannot show: mail stored in spite of a 530, or a 250 after which
  // nothing was stored.
  EXPECT_EQ(server.count(), c.delivered) << r.out;
  // Where nothing was delivered the loop does nothing. Otherwise the envelope sender must be the
  // --user address, and the content must match byte for byte, with no header added on the way.
  for (const auto& m : server.messages()) {
    EXPECT_EQ(m.mailFrom, kUser);
    EXPECT_EQ(m.content, "Subject: probe\r\n\r\nsent by the probe\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialogues, SmtpTls, ::testing::ValuesIn(kSmtp),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpStartTls, OffersAuthOnlyOnceTlsIsUp) {
  MaildirSmtpServer server(kStartTls);
  RunResult r = probe({"smtp", "127.0.0.1", std::to_string(server.port()), "--tls", "starttls",
                       "--cafile", TestCa::get().caCert().string()});
  // The newlines on both sides make this a whole line, so "STARTTLS ok" or a longer reply would
  // not pass for it.
  const size_t tls = r.out.find("\nTLS ok\n");
  // Has to stop the test: substr throws when it is given npos as its start.
  ASSERT_NE(tls, std::string::npos) << r.out;
  // Cuts the transcript at the handshake. STARTTLS must be offered before the cut and be gone
  // after it, and AUTH the other way round, so a client that logs in by what it is offered sends
  // no password in clear.
  const std::string before = r.out.substr(0, tls), after = r.out.substr(tls);
  EXPECT_NE(before.find("STARTTLS"), std::string::npos) << before;
  EXPECT_EQ(before.find("AUTH"), std::string::npos) << before;
  EXPECT_NE(after.find("AUTH LOGIN PLAIN"), std::string::npos) << after;
  EXPECT_EQ(after.find(" | STARTTLS"), std::string::npos) << after;
}

// Submission into the mailbox that Dovecot serves, read back over POP3S.
TEST(SmtpIntoDovecot, SubmittedMailIsRetrievedOverTls) {
  // The POP3 server comes first because the SMTP server writes into its Maildir. Destruction runs
  // in reverse, so the writer is gone before the mailbox's owner.
  DovecotServer pop3(DovecotOptions{.tls = true});
  MaildirSmtpServer smtp(pop3.maildir(), kStartTls);
  RunResult sent = probe({"smtp", "127.0.0.1", std::to_string(smtp.port()), "--tls", "starttls",
                          "--login", "plain", "--user", kUser, "--password", kSmtpPw, "--cafile",
                          TestCa::get().caCert().string()});
  // If submission failed, the second half could only report an empty mailbox, so the test ends
  // here with the SMTP log.
  ASSERT_TRUE(hasLinesInOrder(sent.out, {"SENT 250 Message accepted for delivery"})) << smtp.log();
  RunResult got = probe({"pop3", std::string(DovecotServer::kTlsHost),
                         std::to_string(pop3.pop3sPort()), "--tls", "implicit", "--login",
                         "scram-sha-256", "--user", std::string(DovecotServer::kUser), "--password",
                         kPw, "--cafile", TestCa::get().caCert().string()});
  // The space after the 1 ends the count, so 10 or 12 messages would not match; the size that
  // follows is left open.
  EXPECT_TRUE(hasLinesInOrder(got.out, {"AUTH +OK Logged in.", "STAT +OK 1 "})) << pop3.log();
}

}  // namespace
}  // namespace tavro
