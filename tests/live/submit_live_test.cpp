// tavro::submitMail against aiosmtpd playing a provider's submission server:
// STARTTLS or TLS from the first byte, certificates checked, AUTH required.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavro/limits.h"
#include "tavro/mail.h"
#include "tests/faults/cut_proxy.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_ca.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::MaildirSmtpServer;
using testing::SmtpOptions;
using testing::TestCa;

constexpr const char* kSender = "sender@example.org";

// A dialogue that hangs ends within these limits and fails the test.
class SubmitLive : public ::testing::Test {
 protected:
  // Starts from the limits in force, so that only the two timeouts change.
  void SetUp() override {
    saved_ = sessionLimits();
    SessionLimits limits = saved_;
    limits.idleTimeout = 30s;
    limits.replyTimeout = 60s;
    setSessionLimits(limits);
  }
  // Puts the old limits back, so that the short ones do not reach tests that run later in the same
  // program.
  void TearDown() override { setSessionLimits(saved_); }

  // Options that succeed against a server with auth set: the test CA is trusted, and user and
  // secret are the ones the server expects. Each test then changes just the field it is about.
  static ServerOptions options(const MaildirSmtpServer& server, Security security) {
    ServerOptions o;
    o.host = "127.0.0.1";
    // A test that goes through a proxy has to replace this port, or its dialogue would bypass the
    // proxy.
    o.port = server.port();
    o.security = security;
    o.caFile = TestCa::get().caCert().string();
    o.user = std::string(MaildirSmtpServer::kUser);
    o.secret = std::string(MaildirSmtpServer::kPassword);
    return o;
  }

  // Every message carries its index, so a test can tell them apart and check their order: mails(2)
  // gives "Subject: 0" with "message 0" and "Subject: 1" with "message 1", all to the same
  // recipients.
  static std::vector<OutgoingMail> mails(size_t n, std::vector<std::string> to = {"a@example.net"}) {
    std::vector<OutgoingMail> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back({kSender, to,
                     "Subject: " + std::to_string(i) + "\r\n\r\nmessage " + std::to_string(i) +
                         "\r\n"});
    return out;
  }

  SessionLimits saved_;
};

// One pairing of the server's side (tls) with the client's (security). An empty mechanism leaves
// the choice to submitMail.
struct SecureCase {
  const char* name;
  SmtpOptions::Tls tls;
  Security security;
  std::string mechanism;
};

class SubmitSecure : public SubmitLive, public ::testing::WithParamInterface<SecureCase> {};

// The server demands AUTH before MAIL, so a stored message also proves that the login worked.
TEST_P(SubmitSecure, StoresEveryMessageForEveryRecipient) {
  const SecureCase& c = GetParam();
  MaildirSmtpServer server(SmtpOptions{.tls = c.tls, .auth = true});
  ServerOptions o = options(server, c.security);
  o.mechanism = c.mechanism;
  std::string transcript;
  // The lambda holds a reference to transcript, which therefore has to outlive the call of
  // submitMail.
  o.transcript = [&](std::string_view line) { transcript += line; };
  const std::vector<OutgoingMail> sent = mails(3, {"a@example.net", "b@example.net"});

  const SubmitResult r = submitMail(o, sent);

  // ASSERT stops the test here, and the size checks below do the same, so that the loop never
  // indexes past the end.
  ASSERT_EQ(r.state, Result::Done) << r.detail << "\n" << transcript;
  ASSERT_EQ(r.messages.size(), 3u);
  for (const auto& m : r.messages) EXPECT_TRUE(m.sent) << m.reply;
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 3u);
  // messages() sorts by arrival, so index i is the same message on both sides only if they were
  // sent in the order given.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i].content, sent[i].message);
    EXPECT_EQ(stored[i].mailFrom, kSender);
    EXPECT_EQ(stored[i].rcptTos, sent[i].recipients);
  }
  EXPECT_EQ(transcript.find(MaildirSmtpServer::kPassword), std::string::npos);
  // Shows that the login did go into the transcript; without this the check above would also pass
  // on a transcript with no AUTH in it.
  EXPECT_NE(transcript.find("<secret>"), std::string::npos);
}

// StartTlsChosen leaves both choices open: Security::Default has to get along with a server that
// requires STARTTLS, and the mechanism is picked by submitMail. The names become part of the gtest
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Dialogues, SubmitSecure,
    ::testing::Values(SecureCase{"StartTlsPlain", SmtpOptions::Tls::StartTls, Security::StartTls,
                                 "PLAIN"},
                      SecureCase{"StartTlsLogin", SmtpOptions::Tls::StartTls, Security::StartTls,
                                 "LOGIN"},
                      SecureCase{"StartTlsChosen", SmtpOptions::Tls::StartTls, Security::Default,
                                 ""},
                      SecureCase{"ImplicitTls", SmtpOptions::Tls::Implicit, Security::Tls, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Encodes three bytes as four characters, so that a test can search the wire for the coded
// password. "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==": for "M", 77 << 16 yields
// the indexes 19 (T) and 16 (Q), and the two missing bytes become two signs of padding. Empty
// input gives an empty string.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps a byte above 0x7F from being sign-extended, which would set bits outside its
    // own eight.
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // A missing second byte also means a missing third, so one leftover byte gets "==" and two get
    // "=".
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The certificate's checks, on TLS from the first byte: nothing is stored
// unless the certificate passes.
struct CertCase {
  const char* name;
  // A pointer to the TestCa getter, so the table names a certificate without needing the CA; the
  // test calls it on TestCa::get().
  const testing::TestCertificate& (testing::TestCa::*certificate)() const;
  bool trustCa;
  // A function and not a string, so the fingerprint is worked out only when the test runs. nullptr
  // leaves the option unset.
  std::string (*pin)();  // the fingerprint to pin, or none
  bool insecure;
  TlsProblem problem;  // None: the mail goes
};

std::string serverPin() { return TestCa::get().server().sha256; }
// The real fingerprint of another certificate: well formed, but not that of the server shown.
std::string otherPin() { return TestCa::get().expired().sha256; }

class SubmitCertificate : public SubmitLive, public ::testing::WithParamInterface<CertCase> {};

// Runs one submission per row against a server that shows the row's certificate. A row that names
// a problem must report exactly that problem, and its mail must not be stored.
TEST_P(SubmitCertificate, IsCheckedAsAsked) {
  const CertCase& c = GetParam();
  // The parentheses around the .* expression are needed because a call binds tighter than .*. The
  // server's options keep only the address of the certificate.
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::Implicit,
                                       .auth = true,
                                       .certificate = &(TestCa::get().*c.certificate)()});
  ServerOptions o = options(server, Security::Tls);
  // Without the CA file the test CA is unknown to the client, so the certificate can pass only by
  // a pin or by insecure.
  if (!c.trustCa) o.caFile.clear();
  if (c.pin) o.fingerprint = c.pin();
  o.insecure = c.insecure;

  const SubmitResult r = submitMail(o, mails(1));

  if (c.problem == TlsProblem::None) {
    EXPECT_EQ(r.state, Result::Done) << r.detail;
    EXPECT_EQ(server.count(), 1u);
  } else {
    EXPECT_EQ(r.state, Result::TlsFailed) << r.detail;
    EXPECT_EQ(r.tls, c.problem) << r.detail;
    // at() throws when the result lists no message, which fails the test instead of reading past
    // the end.
    EXPECT_FALSE(r.messages.at(0).sent);
    EXPECT_EQ(server.count(), 0u);
  }
}

using testing::TestCa;
// Verified is the base, and the next rows each spoil one thing. The pin is tried both ways:
// PinnedWithoutCa passes on the fingerprint alone, while PinMismatch fails although the CA vouches
// for the certificate.
INSTANTIATE_TEST_SUITE_P(
    Checks, SubmitCertificate,
    ::testing::Values(
        CertCase{"Verified", &TestCa::server, true, nullptr, false, TlsProblem::None},
        CertCase{"WrongHost", &TestCa::otherName, true, nullptr, false, TlsProblem::WrongHost},
        CertCase{"Expired", &TestCa::expired, true, nullptr, false, TlsProblem::Expired},
        CertCase{"UnknownCa", &TestCa::server, false, nullptr, false, TlsProblem::UnknownIssuer},
        CertCase{"PinnedWithoutCa", &TestCa::server, false, serverPin, false, TlsProblem::None},
        CertCase{"PinMismatch", &TestCa::server, true, otherPin, false,
                 TlsProblem::FingerprintMismatch},
        CertCase{"InsecureSelfSigned", &TestCa::selfSigned, false, nullptr, true,
                 TlsProblem::None}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that does not offer STARTTLS gets EHLO and QUIT, nothing else: no
// AUTH, no MAIL FROM.
TEST_F(SubmitLive, NoStartTlsMeansNothingIsSent) {
  MaildirSmtpServer server;
  // Stands between client and server and records what the client sends. Declared after the server,
  // it is destroyed first, while the server still runs.
  faults::CutProxy proxy(server.port());
  ServerOptions o = options(server, Security::StartTls);
  o.port = proxy.port();
  // A fixed name, so that the EHLO line can be compared byte for byte.
  o.helloName = "client.test";

  const SubmitResult r = submitMail(o, mails(2));

  EXPECT_EQ(r.state, Result::TlsFailed) << r.detail;
  EXPECT_EQ(r.tls, TlsProblem::NotOffered);
  // The record is read only after the proxy has finished, or the last bytes, such as QUIT, could
  // still be on their way.
  ASSERT_TRUE(proxy.waitFinished(30s));
  EXPECT_EQ(proxy.latest().serverBytes, "EHLO client.test\r\nQUIT\r\n");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(SubmitLive, WrongPasswordIsDenied) {
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
  ServerOptions o = options(server, Security::StartTls);
  // Replaces the right password that options() filled in; the user stays valid.
  o.secret = "not-the-password";
  const SubmitResult r = submitMail(o, mails(1));
  EXPECT_EQ(r.state, Result::LoginDenied) << r.detail;
  // 535 is SMTP's reply for failed credentials. Finding it at the start of detail shows that the
  // server refused the login, not the client.
  EXPECT_EQ(r.detail.substr(0, 3), "535") << r.detail;
  EXPECT_EQ(server.count(), 0u);
}

// What crosses the wire holds the password in no form a listener could read.
TEST_F(SubmitLive, PasswordNeverCrossesTheWireInClear) {
  const std::string password(MaildirSmtpServer::kPassword);
  const std::string user(MaildirSmtpServer::kUser);
  // These two mechanisms send the password itself, merely coded in base64, so only TLS hides it.
  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
    faults::CutProxy proxy(server.port());
    ServerOptions o = options(server, Security::StartTls);
    o.port = proxy.port();
    o.mechanism = mechanism;
    const SubmitResult r = submitMail(o, mails(1));
    ASSERT_EQ(r.state, Result::Done) << mechanism << ": " << r.detail;
    ASSERT_TRUE(proxy.waitFinished(30s));
    const std::string wire = proxy.latest().serverBytes;
    // Proves that the record holds this dialogue up to STARTTLS; on an empty record the searches
    // below would pass without testing anything.
    ASSERT_NE(wire.find("STARTTLS\r\n"), std::string::npos);
    // The password as it is, as LOGIN codes it, and as PLAIN codes it: a NUL, the user, a NUL, the
    // password. std::string(1, '\0') is needed because a "\0" literal would turn into an empty
    // string.
    for (const std::string& secret :
         {password, base64(password), base64(std::string(1, '\0') + user + '\0' + password)})
      EXPECT_EQ(wire.find(secret), std::string::npos) << mechanism << " showed " << secret;
  }
}

TEST_F(SubmitLive, ThousandMessagesOnOneConnection) {
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
  const std::vector<OutgoingMail> sent = mails(1000);
  const SubmitResult r = submitMail(options(server, Security::StartTls), sent);
  ASSERT_EQ(r.state, Result::Done) << r.detail;
  // Counts the messages reported as sent; the server's own count is checked separately below, so
  // that neither side is taken at its word.
  EXPECT_EQ(std::count_if(r.messages.begin(), r.messages.end(), [](auto& m) { return m.sent; }),
            1000);
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 1000u);
  // Only the ends are compared: "message 0" has to be the first to arrive and "message 999" the
  // last.
  EXPECT_EQ(stored.front().content, sent.front().message);
  EXPECT_EQ(stored.back().content, sent.back().message);
}

// A message of 8 MiB is told written while it goes, not only at its end;
// the small one behind it after it.
TEST_F(SubmitLive, TellsHowFarEachMessageHasGone) {
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < (8u << 20)) big += std::string(76, 'x') + "\r\n";
  std::vector<OutgoingMail> sent = mails(2);
  sent[0].message = big;
  std::vector<std::vector<uint64_t>> told(2), totals(2);
  std::vector<size_t> order;
  ServerOptions o = options(server, Security::StartTls);
  o.sending = [&](size_t m, uint64_t bytes, uint64_t total) {
    ASSERT_LT(m, 2u);
    told[m].push_back(bytes);
    totals[m].push_back(total);
    order.push_back(m);
  };
  const SubmitResult r = submitMail(o, sent);
  ASSERT_EQ(r.state, Result::Done) << r.detail;
  for (size_t m = 0; m < 2; ++m) {
    // On the wire: the message and the final dot.
    const uint64_t size = sent[m].message.size() + 3;
    ASSERT_FALSE(told[m].empty()) << m;
    EXPECT_EQ(told[m].front(), 0u);
    EXPECT_EQ(told[m].back(), size) << m;
    EXPECT_TRUE(std::is_sorted(told[m].begin(), told[m].end())) << m;
    EXPECT_EQ(std::count(totals[m].begin(), totals[m].end(), size),
              static_cast<std::ptrdiff_t>(totals[m].size()));
  }
  EXPECT_GE(told[0].size(), 8u) << "several figures while the large message goes";
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].content == big);
}

// Each mechanism the server offers logs in; with none asked for the strongest
// is taken. The transcript shows which one went.
struct LoginCase {
  const char* name;
  std::string mechanism;  // asked for; empty: chosen
  std::string authLine;   // how AUTH shows in the transcript
};

class SubmitLogin : public SubmitLive, public ::testing::WithParamInterface<LoginCase> {};

// The server demands AUTH before MAIL, so the stored message shows that the login was accepted,
// and the transcript shows by which mechanism.
TEST_P(SubmitLogin, LogsInAndSends) {
  const LoginCase& c = GetParam();
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
  ServerOptions o = options(server, Security::StartTls);
  o.mechanism = c.mechanism;
  std::string transcript;
  o.transcript = [&](std::string_view line) { transcript += line; };

  const SubmitResult r = submitMail(o, mails(1));

  ASSERT_EQ(r.state, Result::Done) << r.detail << "\n" << transcript;
  EXPECT_NE(transcript.find(c.authLine), std::string::npos) << transcript;
  EXPECT_EQ(server.count(), 1u);
}

// ScramSha1 asks in small letters and expects capitals in the command, so the name is matched
// without regard to case. The LOGIN line ends without a secret because that mechanism sends user
// and password on later lines.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, SubmitLogin,
    ::testing::Values(LoginCase{"Chosen", "", "AUTH SCRAM-SHA-256 <secret>\r\n"},
                      LoginCase{"ScramSha256", "SCRAM-SHA-256", "AUTH SCRAM-SHA-256 <secret>\r\n"},
                      LoginCase{"ScramSha1", "scram-sha-1", "AUTH SCRAM-SHA-1 <secret>\r\n"},
                      LoginCase{"Plain", "PLAIN", "AUTH PLAIN <secret>\r\n"},
                      LoginCase{"Login", "LOGIN", "AUTH LOGIN\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// SCRAM sends no password, but the server still knows a wrong one.
TEST_F(SubmitLive, WrongPasswordUnderScramIsDenied) {
  for (const char* mechanism : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::Implicit, .auth = true});
    ServerOptions o = options(server, Security::Tls);
    o.mechanism = mechanism;
    // The letter differs only in case, so a comparison blind to case would let it in.
    o.secret = "smtp-9Vw#kt";  // one letter off
    const SubmitResult r = submitMail(o, mails(2));
    EXPECT_EQ(r.state, Result::LoginDenied) << mechanism << ": " << r.detail;
    EXPECT_EQ(r.detail.substr(0, 3), "535") << r.detail;
    EXPECT_EQ(server.count(), 0u) << mechanism;
  }
}

// In clear, so that the proxy sees what crossed the wire.
ServerOptions plainOptions(uint16_t port) {
  // Sets no user and no secret, so it fits only servers that run without auth.
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.security = Security::None;
  return o;
}

// Takes its arguments by value and moves them on, so the lists in the tests below can be written
// with temporaries.
OutgoingMail mail(std::string from, std::vector<std::string> to, std::string message) {
  return {std::move(from), std::move(to), std::move(message)};
}

// A message over the server's SIZE goes nowhere, not even its MAIL FROM;
// the next one of the session goes.
TEST_F(SubmitLive, MessageOverSizeIsRefusedBeforeItsData) {
  // The second message below has 18 bytes of header and blank line, 3000 letters and a CR LF: 3020
  // bytes against a limit of 2000. The other two stay far below it.
  MaildirSmtpServer server(SmtpOptions{.sizeLimit = 2000});
  faults::CutProxy proxy(server.port());
  // Each message has its own sender, so the one held back can be looked for on the wire by its
  // address.
  const std::vector<OutgoingMail> sent = {
      mail("a@example.org", {"x@example.net"}, "Subject: small\r\n\r\nfirst\r\n"),
      mail("b@example.org", {"y@example.net"},
           "Subject: large\r\n\r\n" + std::string(3000, 'L') + "\r\n"),
      mail("c@example.org", {"z@example.net"}, "Subject: small\r\n\r\nthird\r\n")};

  const SubmitResult r = submitMail(plainOptions(proxy.port()), sent);

  // One refused message is enough for Refused overall, though the other two were sent; the outcome
  // of each one is in r.messages.
  EXPECT_EQ(r.state, Result::Refused) << r.detail;
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_TRUE(r.messages[0].sent);
  EXPECT_FALSE(r.messages[1].sent);
  // Names the limit as the cause, not an SMTP command: the checks on the wire below show that no
  // command was sent for this message.
  EXPECT_EQ(r.messages[1].command, "SIZE");
  EXPECT_TRUE(r.messages[2].sent) << r.messages[2].reply;
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, sent[0].message);
  // The second message stored is the third one given, since the one between never arrived.
  EXPECT_EQ(stored[1].content, sent[2].message);
  EXPECT_EQ(stored[1].mailFrom, "c@example.org");
  ASSERT_TRUE(proxy.waitFinished(30s));
  const std::string wire = proxy.latest().serverBytes;
  EXPECT_EQ(wire.find("b@example.org"), std::string::npos) << wire;
  // The body is a run of L's, so four in a row on the wire would mean that part of it was sent.
  EXPECT_EQ(wire.find("LLLL"), std::string::npos);
}

// Messages named by their files: each stored as the file holds it, one
// over the server's SIZE refused before its data, as for texts; a file that
// cannot be opened fails the call before anything is connected.
TEST_F(SubmitLive, FilesAreSentAsTheyAreRead) {
  char folder[] = "/tmp/tavro-submit-files-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path dir = folder;
  const std::string texts[] = {"Subject: file\r\n\r\n.a stop\nbare LF\r\n",
                               "Subject: large\r\n\r\n" + std::string(3000, 'L') + "\r\n",
                               "Subject: last\r\n\r\nno line end"};
  std::vector<OutgoingMail> sent;
  for (size_t i = 0; i < std::size(texts); ++i) {
    const std::filesystem::path file = dir / ("m" + std::to_string(i) + ".eml");
    std::ofstream(file, std::ios::binary) << texts[i];
    sent.push_back({.from = "a@example.org", .recipients = {"x@example.net"}, .file = file});
  }
  {
    MaildirSmtpServer server(SmtpOptions{.sizeLimit = 2000});
    const SubmitResult r = submitMail(plainOptions(server.port()), sent);
    EXPECT_EQ(r.state, Result::Refused) << r.detail;
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_TRUE(r.messages[0].sent) << r.messages[0].reply;
    EXPECT_EQ(r.messages[1].command, "SIZE");
    EXPECT_TRUE(r.messages[2].sent) << r.messages[2].reply;
    const auto stored = server.messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].content, "Subject: file\r\n\r\n.a stop\r\nbare LF\r\n");
    EXPECT_EQ(stored[1].content, texts[2] + "\r\n");
  }
  {
    MaildirSmtpServer server;
    sent[1].file = (dir / "missing.eml").string();
    const SubmitResult r = submitMail(plainOptions(server.port()), sent);
    EXPECT_EQ(r.state, Result::Failed);
    EXPECT_NE(r.detail.find(sent[1].file), std::string::npos) << r.detail;
    EXPECT_TRUE(server.messages().empty()) << "nothing is sent";
  }
  std::filesystem::remove_all(dir);
}

// One refused recipient among several: the message goes to nobody, and the
// next message of the session goes to all of its recipients.
TEST_F(SubmitLive, RefusedRecipientKeepsTheWholeMessageBack) {
  // The refused address below stands between two accepted ones, so the server has already said yes
  // to one recipient when the refusal comes.
  MaildirSmtpServer server(SmtpOptions{.refusedDomain = "refused.example"});
  const std::vector<OutgoingMail> sent = {
      mail("a@example.org", {"one@example.net", "no@refused.example", "two@example.net"},
           "Subject: held back\r\n\r\nnobody gets this\r\n"),
      mail("a@example.org", {"three@example.net", "four@example.net"},
           "Subject: goes\r\n\r\neverybody gets this\r\n")};

  const SubmitResult r = submitMail(plainOptions(server.port()), sent);

  EXPECT_EQ(r.state, Result::Refused) << r.detail;
  EXPECT_EQ(r.command, "RCPT");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_FALSE(r.messages[0].sent);
  EXPECT_EQ(r.messages[0].command, "RCPT");
  EXPECT_EQ(r.messages[0].reply.substr(0, 3), "550") << r.messages[0].reply;
  // Lists only the address that was refused, not the two that were held back with it.
  EXPECT_EQ(r.messages[0].refusedRecipients, std::vector<std::string>{"no@refused.example"});
  EXPECT_TRUE(r.messages[1].sent) << r.messages[1].reply;
  const auto stored = server.messages();
  // Had the message gone on to the accepted recipients, there would be two stored here.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, sent[1].message);
  EXPECT_EQ(stored[0].rcptTos, sent[1].recipients);
}

// With `partial` the message goes to the recipients accepted; the result
// is Refused all the same, naming each refused one with the server's reply.
TEST_F(SubmitLive, PartialSendsToTheAcceptedAndNamesTheRefused) {
  MaildirSmtpServer server(SmtpOptions{.refusedDomain = "refused.example"});
  std::vector<OutgoingMail> sent = {
      mail("a@example.org", {"one@example.net", "no@refused.example", "two@example.net"},
           "Subject: partly\r\n\r\nsome get this\r\n"),
      mail("a@example.org", {"no@refused.example", "nor@refused.example"},
           "Subject: nobody\r\n\r\nnobody gets this\r\n")};
  for (OutgoingMail& m : sent) m.partial = true;

  const SubmitResult r = submitMail(plainOptions(server.port()), sent);

  EXPECT_EQ(r.state, Result::Refused) << r.detail;
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_TRUE(r.messages[0].sent) << r.messages[0].reply;
  EXPECT_EQ(r.messages[0].refusedRecipients, std::vector<std::string>{"no@refused.example"});
  ASSERT_EQ(r.messages[0].recipientReplies.size(), 1u);
  EXPECT_EQ(r.messages[0].recipientReplies[0], "550 5.1.1 Recipient refused");
  // Every recipient refused: nothing to send it to.
  EXPECT_FALSE(r.messages[1].sent);
  EXPECT_EQ(r.messages[1].refusedRecipients.size(), 2u);
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, sent[0].message);
  EXPECT_EQ(stored[0].rcptTos, (std::vector<std::string>{"one@example.net", "two@example.net"}));
}

// The server sees BODY=8BITMIME exactly on the message with 8-bit text.
TEST_F(SubmitLive, EightBitMessageIsDeclaredSo) {
  // The first message has UTF-8 bytes above 0x7F in its subject and text, the second is pure
  // ASCII. Both go in one session, so a declaration carried over from the first would show on the
  // second.
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
  const std::vector<OutgoingMail> sent = {
      mail(kSender, {"a@example.net"}, "Subject: caf\xc3\xa9\r\n\r\nna\xc3\xafve\r\n"),
      mail(kSender, {"a@example.net"}, "Subject: plain\r\n\r\nascii\r\n")};

  const SubmitResult r = submitMail(options(server, Security::StartTls), sent);

  ASSERT_EQ(r.state, Result::Done) << r.detail;
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, sent[0].message);
  EXPECT_NE(std::find(stored[0].mailOptions.begin(), stored[0].mailOptions.end(), "BODY=8BITMIME"),
            stored[0].mailOptions.end());
  // Only BODY= is ruled out; other parameters of MAIL FROM may be there.
  for (const std::string& option : stored[1].mailOptions)
    EXPECT_NE(option.substr(0, 5), "BODY=") << option;
}

// Every message keeps its own envelope: sender and recipients differ from
// one message to the next.
TEST_F(SubmitLive, SeveralEnvelopesAreKeptApart) {
  MaildirSmtpServer server(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
  const std::vector<OutgoingMail> sent = {
      mail("one@example.org", {"a@example.net"}, "Subject: 1\r\n\r\none\r\n"),
      mail("two@example.org", {"b@example.net", "c@example.net", "d@example.net"},
           "Subject: 2\r\n\r\ntwo\r\n"),
      mail("", {"e@example.net", "a@example.net"}, "Subject: 3\r\n\r\nthree\r\n")};

  const SubmitResult r = submitMail(options(server, Security::StartTls), sent);

  ASSERT_EQ(r.state, Result::Done) << r.detail;
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i].content, sent[i].message) << i;
    // An empty sender is stored as "<>", the form it has in MAIL FROM.
    EXPECT_EQ(stored[i].mailFrom, sent[i].from.empty() ? "<>" : sent[i].from) << i;
    EXPECT_EQ(stored[i].rcptTos, sent[i].recipients) << i;
  }
}

}  // namespace
}  // namespace tavro
