// The TCP transport's TLS against a real TLS server on 127.0.0.1 (OpenSSL in
// a thread) with throwaway certificates: what each kind of certificate and
// option comes to, implicit TLS and the upgrade, and the server that speaks
// out of turn.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/transport.h"
#include "tavro/error.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_host.h"
#include "tests/support/tls_server.h"

namespace tavro::net {
namespace {

using testing::TestCa;
using testing::TestCertificate;
using testing::TlsServer;

// The number of the tavro::Error that fn throws, 0 when it throws none.
template <class Fn>
int errorOf(Fn fn) {
  // Only tavro's Error is turned into a number; any other exception passes through and fails the
  // calling test.
  try {
    fn();
  } catch (const Error& e) {
    return e.number();
  }
  return 0;
}

// A transport and what it told: "connect", "secured", "close",
// "error:<description>"; the data joined apart.
struct Client {
  std::unique_ptr<Transport> t = makeTcpTransport();
  std::vector<std::string> events;
  std::string data;
  std::function<void(std::string_view)> onData;

  // The handlers capture this and stay in the transport, so a Client must remain where it was
  // built: a moved one would leave the transport writing into the old object. All handlers only
  // record, which lets a test compare the whole order of events afterwards.
  Client() {
    t->setEvents({
        .connected = [this] { events.push_back("connect"); },
        .received =
            [this](std::string_view b) {
              data += b;
              // The bytes are already in data when the hook runs, so a hook that sends or starts
              // TLS from inside the arrival finds the record complete.
              if (onData) onData(b);
            },
        .closedByPeer = [this] { events.push_back("close"); },
        .failed = [this](const std::string& d) { events.push_back("error:" + d); },
        .secured = [this] { events.push_back("secured"); },
    });
  }
  bool waitEvents(size_t n) {
    // Satisfied by n or more events, so a test that needs an exact number has to check the size or
    // the whole list itself.
    return testing::pumpUntil([&] { return events.size() >= n; });
  }
  bool waitData(const std::string& text) {
    return testing::pumpUntil([&] { return data.find(text) != std::string::npos; });
  }
};

// A certificate's SHA-256 (64 lower-case hex digits) in the spellings users
// write: pairs joined by colons, in either case, or digits alone.
std::string withColons(const std::string& hex, bool upper) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    // A colon goes before every even index but the first: "a1b2c3" becomes "a1:b2:c3", and 64
    // digits become 95 characters with 31 colons.
    if (i > 0 && i % 2 == 0) out += ':';
    // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
    // the step through unsigned char.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))) : hex[i];
  }
  return out;
}

std::string upperNoColons(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

struct Case {
  const char* why;
  const TestCertificate& (TestCa::*cert)() const;
  bool trustCa;
  std::string verifyHost, fingerprint;
  bool insecure;
  TlsProblem failure;           // None: the connection is secure
  std::string said;             // what the failure's description contains
  std::string serverName = {};  // the SNI the server saw
};

// gtest finds this through the argument's namespace, so it has to stay beside Case; a failing row
// is then shown by its sentence instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.why; }

std::vector<Case> cases() {
  const TestCa& c = TestCa::get();
  return {
      {"a certificate of a trusted CA for the address; no SNI for an address", &TestCa::server,
       true, "", "", false, TlsProblem::None, "", ""},
      {"a name is checked against the DNS names and sent as SNI", &TestCa::server, true,
       "localhost", "", false, TlsProblem::None, "", "localhost"},
      {"a certificate for another name", &TestCa::otherName, true, "", "", false,
       TlsProblem::WrongHost, "the certificate is for mail.example.org, not 127.0.0.1"},
      {"a name the certificate does not have", &TestCa::server, true, "mail.example.org", "", false,
       TlsProblem::WrongHost,
       "the certificate is for 127.0.0.1, 127.0.0.2, localhost, not mail.example.org",
       "mail.example.org"},
      {"expired", &TestCa::expired, true, "", "", false, TlsProblem::Expired,
       "the certificate expired on 20"},
      {"not valid yet", &TestCa::notYetValid, true, "", "", false, TlsProblem::NotYetValid,
       "the certificate is not valid before 20"},
      {"the issuer is not among the trusted", &TestCa::server, false, "", "", false,
       TlsProblem::UnknownIssuer, "the certificate's issuer is not trusted (tavro test CA)"},
      {"self-signed", &TestCa::selfSigned, false, "", "", false, TlsProblem::SelfSigned,
       "the certificate is self-signed and not trusted"},
      {"a certificate for TLS clients only", &TestCa::clientOnly, true, "", "", false,
       TlsProblem::BadChain,
       "the certificate is not for a TLS server ("},
      {"issued by a certificate that is no CA", &TestCa::notCaIssued, true, "", "", false,
       TlsProblem::BadChain,
       "the certificate of tavro test server, no CA in its chain may not issue certificates, yet "
       "the chain has it as an issuer (invalid CA certificate)"},
      {"a chain longer than an issuer allows", &TestCa::pathTooLong, true, "", "", false,
       TlsProblem::BadChain,
       "the certificate of tavro test intermediate, pathlen 0 in its chain allows fewer issuers "
       "below it than the chain has"},
      {"a pin, lower case with colons, trusts a self-signed certificate", &TestCa::selfSigned,
       false, "", withColons(c.selfSigned().sha256, false), false, TlsProblem::None, ""},
      {"a pin, upper case without colons, needs no chain and no name", &TestCa::otherName, false,
       "", upperNoColons(c.otherName().sha256), false, TlsProblem::None, ""},
      {"a pin of another certificate, even with the CA trusted", &TestCa::server, true, "",
       c.otherName().sha256, false, TlsProblem::FingerprintMismatch,
       "the certificate's SHA-256 fingerprint is " + withColons(c.server().sha256, true) +
           ", not the one given"},
      {"a pin is checked also when insecure", &TestCa::server, false, "", c.otherName().sha256,
       true, TlsProblem::FingerprintMismatch, ", not the one given"},
      {"insecure takes an expired certificate", &TestCa::expired, false, "", "", true,
       TlsProblem::None, ""},
  };
}

class TlsCertificates : public ::testing::TestWithParam<Case> {};

TEST_P(TlsCertificates, ImplicitTlsJudgesTheCertificateAsTheOptionsSay) {
  const Case& k = GetParam();
  const TestCa& certs = TestCa::get();
  TlsServer server({.mode = TlsServer::Mode::Implicit,
                    .cert = (certs.*k.cert)().cert,
                    .key = (certs.*k.cert)().key});
  Client client;
  TlsOptions options{.verifyHost = k.verifyHost,
                     .caFile = k.trustCa ? certs.caCert().string() : "",
                     .fingerprint = k.fingerprint,
                     .insecure = k.insecure};
  client.t->connectTls("127.0.0.1", server.port(), options);
  EXPECT_EQ(client.t->state(), Transport::State::Connecting);
  ASSERT_TRUE(client.waitEvents(1)) << k.why;
  if (k.failure == TlsProblem::None) {
    ASSERT_EQ(client.events, std::vector<std::string>{"connect"}) << k.why;
    EXPECT_TRUE(client.t->secure());
    EXPECT_EQ(client.t->tlsFailure(), TlsProblem::None);
    ASSERT_TRUE(client.waitData("+OK hello\r\n"));
    client.t->send("ping\r\n");
    EXPECT_TRUE(client.waitData("+OK hello\r\nping\r\n"));
  } else {
    ASSERT_EQ(client.events.size(), 1u);
    EXPECT_EQ(client.events[0].rfind("error:", 0), 0u);
    EXPECT_NE(client.events[0].find(k.said), std::string::npos)
        << k.why << ": " << client.events[0];
    EXPECT_EQ(client.t->tlsFailure(), k.failure) << k.why;
    EXPECT_EQ(client.t->state(), Transport::State::Failed);
    EXPECT_FALSE(client.t->secure());
    EXPECT_EQ(client.data, "");
  }
  client.t->close();
  testing::pumpFor(std::chrono::milliseconds(0));
  EXPECT_EQ(server.serverName(), k.serverName) << k.why;
}

// gtest calls cases() while it registers the tests, before any of them runs, so the test CA must
// be obtainable by then.
INSTANTIATE_TEST_SUITE_P(Table, TlsCertificates, ::testing::ValuesIn(cases()));

TEST(TlsServers, APlainTextServerOrAnOldOneIsToldAtOnce) {
  const TestCa& certs = TestCa::get();
  struct Row {
    const char* why;
    TlsServer::Spec spec;
    TlsProblem failure;
    std::string said;
  };
  const Row rows[] = {
      {"a POP3 greeting on the TLS port",
       {.mode = TlsServer::Mode::Plain, .greeting = "+OK POP3 ready\r\n"},
       TlsProblem::NotTls,
       std::string(kTlsPlainTextAnswer)},
      {"an SMTP greeting on the TLS port",
       {.mode = TlsServer::Mode::Plain, .greeting = "220 mail.example.org ESMTP\r\n"},
       TlsProblem::NotTls,
       std::string(kTlsPlainTextAnswer)},
      {"a server of TLS 1.1 at most",
       {.mode = TlsServer::Mode::Implicit,
        .cert = certs.server().cert,
        .key = certs.server().key,
        .maxVersion = TLS1_1_VERSION},
       TlsProblem::Protocol,
       "the server speaks no TLS version of 1.2 or later"},
  };
  for (const Row& r : rows) {
    TlsServer server(r.spec);
    Client client;
    client.t->connectTls("127.0.0.1", server.port(), {.caFile = certs.caCert().string()});
    ASSERT_TRUE(client.waitEvents(1)) << r.why;
    EXPECT_EQ(client.events, std::vector<std::string>{"error:" + r.said}) << r.why;
    EXPECT_EQ(client.t->tlsFailure(), r.failure) << r.why;
  }
}

// The client of the upgrade: plain greeting, STLS, and at the server's
// consent the upgrade (inside that arrival, as a session does), with a
// command sent at once behind it.
struct Upgrader : Client {
  TlsOptions options;
  bool upgradeOnConsent = true;
  // Client's constructor has already installed the handlers; they look up onData at each arrival,
  // so setting it here is early enough. The options must be filled in before the server's consent
  // arrives, because they are read only then.
  Upgrader() {
    onData = [this](std::string_view b) {
      // The search is in the piece that just arrived, not in data: data keeps the greeting for
      // good, and searching it would send STLS again on every later arrival.
      if (b.find("+OK plain\r\n") != std::string_view::npos) t->send("STLS\r\n");
      if (upgradeOnConsent && b.find("+OK begin TLS\r\n") != std::string_view::npos) {
        t->startTls(options);
        // Sent while the handshake is still to come, so the transport has to hold it back and
        // encrypt it afterwards; the echo behind the TLS greeting shows that it did.
        t->send("ping\r\n");
      }
    };
  }
};

TEST(TlsUpgrade, TheUpgradeIsSecuredOrRefusedAsTheServerDoes) {
  const TestCa& certs = TestCa::get();
  struct Row {
    const char* why;
    TlsServer::Mode mode;
    const TestCertificate* cert;
    std::vector<std::string> events;
    TlsProblem failure;
  };
  const Row rows[] = {
      {"the handshake follows the consent; what was sent behind it goes encrypted",
       TlsServer::Mode::Upgrade,
       &certs.server(),
       {"connect", "secured"},
       TlsProblem::None},
      {"the certificate is judged as for implicit TLS",
       TlsServer::Mode::Upgrade,
       &certs.expired(),
       {"connect", "error:the certificate expired on "},
       TlsProblem::Expired},
      {"plain text in answer to the ClientHello is data before the handshake",
       TlsServer::Mode::InjectAfterHello,
       &certs.server(),
       {"connect", "error:" + std::string(kTlsDataBeforeHandshake)},
       TlsProblem::DataBeforeHandshake},
  };
  for (const Row& r : rows) {
    TlsServer server({.mode = r.mode, .cert = r.cert->cert, .key = r.cert->key});
    Upgrader client;
    client.options.caFile = certs.caCert().string();
    client.t->connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.waitEvents(2)) << r.why;
    ASSERT_EQ(client.events.size(), 2u) << r.why;
    EXPECT_EQ(client.events[1].rfind(r.events[1], 0), 0u) << r.why << ": " << client.events[1];
    EXPECT_EQ(client.t->tlsFailure(), r.failure) << r.why;
    EXPECT_EQ(client.t->secure(), r.failure == TlsProblem::None) << r.why;
    if (r.failure == TlsProblem::None) {
      EXPECT_TRUE(client.waitData("+OK begin TLS\r\n+OK hello\r\nping\r\n")) << client.data;
    } else {
      EXPECT_EQ(client.data, "+OK plain\r\n+OK begin TLS\r\n") << r.why;
    }
  }
}

TEST(TlsUpgrade, BytesWaitingWhenTheUpgradeBeginsAreRefusedNotDelivered) {
  const TestCa& certs = TestCa::get();
  TlsServer server({.mode = TlsServer::Mode::UpgradeStalls});
  Upgrader client;
  client.upgradeOnConsent = false;
  client.t->connect("127.0.0.1", server.port());
  ASSERT_TRUE(client.waitData("+OK begin TLS\r\n"));
  // On the socket before the upgrade, not yet read: a plain read is still
  // outstanding when startTls comes.
  server.sendPlain("250 injected\r\n");
  client.t->startTls({.caFile = certs.caCert().string()});
  ASSERT_TRUE(client.waitEvents(2));
  EXPECT_EQ(client.events,
            (std::vector<std::string>{"connect", "error:" + std::string(kTlsDataBeforeHandshake)}));
  EXPECT_EQ(client.t->tlsFailure(), TlsProblem::DataBeforeHandshake);
  EXPECT_EQ(client.data.find("injected"), std::string::npos);
}

// Uses the plain Client, which answers nothing by itself, so each step of the dialogue is made by
// hand.
TEST(TlsUpgrade, CallsOutOfPlaceThrowAndLeaveTheConnectionAsItWas) {
  const TestCa& certs = TestCa::get();
  TlsServer server({.mode = TlsServer::Mode::UpgradeStalls});
  Client client;
  EXPECT_EQ(errorOf([&] { client.t->startTls({}); }), Error::kSocketWrongState);
  // "ab:cd" is valid hex but only two bytes of the 32 a SHA-256 has. A bad option is thrown by the
  // call itself and not told through the failed event.
  EXPECT_EQ(
      errorOf([&] { client.t->connectTls("127.0.0.1", server.port(), {.fingerprint = "ab:cd"}); }),
      Error::kInvalidPropertyValue);
  EXPECT_EQ(errorOf([&] {
              client.t->connectTls("127.0.0.1", server.port(), {.caFile = "/nonexistent/ca.pem"});
            }),
            Error::kFileNotFound);
  // The refused calls left nothing begun, which is what allows the same transport to connect next.
  EXPECT_EQ(client.t->state(), Transport::State::Closed);

  client.t->connect("127.0.0.1", server.port());
  ASSERT_TRUE(client.waitData("+OK plain\r\n"));
  // 65 digits are one too many. The options are refused before the upgrade begins, so the
  // connection goes on in plain text.
  EXPECT_EQ(errorOf([&] { client.t->startTls({.fingerprint = std::string(65, 'a')}); }),
            Error::kInvalidPropertyValue);
  // Still plain and open.
  client.t->send("STLS\r\n");
  ASSERT_TRUE(client.waitData("+OK begin TLS\r\n"));
  client.t->startTls({.caFile = certs.caCert().string()});
  // The first upgrade is still pending, and a second is told apart from one on an unconnected
  // transport by its error number.
  EXPECT_EQ(errorOf([&] { client.t->startTls({}); }), Error::kSocketInvalidOperation);
  EXPECT_EQ(client.events, std::vector<std::string>{"connect"});
}

// The echo server sends back what it reads, so what comes back shows that
// the bytes went out whole and in order; the wrote events show that they were
// told slice by slice as they were encrypted, never ahead of the sends.
TEST(TlsTransfer, ALargeSendIsToldSliceBySliceAsItIsEncrypted) {
  const TestCa& certs = TestCa::get();
  std::string message(8u << 20, 'm');
  // Marks every 997th byte so that a lost or misplaced slice shows, which a uniform run of 'm'
  // would hide. 997 leaves 9 when divided by 26, so the marks run 'a', 'j', 's', 'b' and repeat
  // only after 26 of them, 25922 bytes.
  for (size_t i = 0; i < message.size(); i += 997) message[i] = static_cast<char>('a' + i % 26);
  const TlsOptions options{.caFile = certs.caCert().string()};
  for (bool upgrade : {false, true}) {
    const char* why = upgrade ? "sent right behind startTls" : "implicit TLS";
    TlsServer server({.mode = upgrade ? TlsServer::Mode::Upgrade : TlsServer::Mode::Implicit,
                      .cert = certs.server().cert,
                      .key = certs.server().key});
    std::unique_ptr<Transport> t = makeTcpTransport();
    std::string data;
    std::vector<std::string> ends;
    size_t sent = 0, written = 0, slices = 0;
    bool ahead = false;
    auto send = [&](std::string bytes) {
      // Counted before the transport gets the bytes, so a wrote event raised from within send
      // would still find them in sent.
      sent += bytes.size();
      t->send(std::move(bytes));
    };
    t->setEvents({
        .connected = {},
        .received =
            [&](std::string_view b) {
              data += b;
              if (b.find("+OK plain\r\n") != std::string_view::npos) send("STLS\r\n");
              if (b.find("+OK begin TLS\r\n") != std::string_view::npos) {
                t->startTls(options);
                send(message);
              }
              // The upgraded connection is greeted with the same hello after its handshake;
              // without the check on upgrade the message would go out a second time there.
              if (!upgrade && b.find("+OK hello\r\n") != std::string_view::npos) send(message);
            },
        .closedByPeer = [&] { ends.push_back("close"); },
        .failed = [&](const std::string& d) { ends.push_back("error:" + d); },
        .secured = {},
        .wrote =
            [&](size_t n) {
              ++slices;
              written += n;
              // Kept once true, since written may run ahead for a moment and be level again by the
              // end.
              ahead = ahead || written > sent;
            },
    });
    if (upgrade)
      t->connect("127.0.0.1", server.port());
    else
      t->connectTls("127.0.0.1", server.port(), options);
    const std::string expected =
        (upgrade ? "+OK plain\r\n+OK begin TLS\r\n+OK hello\r\n" : "+OK hello\r\n") + message;
    // Also stops on a close or an error, so a broken connection fails at once instead of using up
    // the 30 seconds.
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return data.size() >= expected.size() || !ends.empty(); }, std::chrono::seconds(30)))
        << why << ": " << data.size();
    EXPECT_TRUE(ends.empty()) << why << ": " << ends.front();
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both strings of more than 8 MiB
    // on a mismatch.
    EXPECT_TRUE(data == expected) << why << ": what came back differs";
    // The echo can be complete before the last wrote event has been told, so this waits again. In
    // the upgrade run the total includes the 6 plain bytes of "STLS\r\n": 8388608 + 6 = 8388614.
    ASSERT_TRUE(testing::pumpUntil([&] { return written == sent; })) << why;
    EXPECT_FALSE(ahead) << why;
    // A lower bound: slices may be shorter than kWriteSlice, which only raises their number, while
    // one event for the whole message would fall below it.
    EXPECT_GE(slices, message.size() / Transport::kWriteSlice) << why;
    EXPECT_TRUE(t->secure()) << why;
  }
}

TEST(TlsFingerprints, ParseTakesHexOfEitherCaseWithOrWithoutColons) {
  const std::string lower(64, 'a');
  struct Row {
    std::string text;
    bool ok;
    const char* why;
  };
  // Colons are optional one by one: the second row has 64 digits and a single colon. What decides
  // is the number of digits, exactly 64, and that each is hex.
  const Row rows[] = {
      {lower, true, "64 digits"},
      {"AA:" + std::string(62, 'A'), true, "upper case, a colon"},
      {std::string(62, 'a'), false, "one byte short"},
      {lower + "aa", false, "one byte long"},
      {std::string(63, 'a') + "g", false, "not hex"},
      {"", false, "empty"},
  };
  for (const Row& r : rows) EXPECT_EQ(parseFingerprint(r.text).has_value(), r.ok) << r.why;
  // Different values in the first and last byte with zeros between them, so a reversed order or a
  // dropped zero would break the round trip.
  Sha256 h{};
  h[0] = 0xAB;
  h[31] = 0x01;
  EXPECT_EQ(parseFingerprint(formatFingerprint(h)), h);
  // The second byte is zero and must still be written as two digits; the output is upper case with
  // colons.
  EXPECT_EQ(formatFingerprint(h).substr(0, 6), "AB:00:");
}

}  // namespace
}  // namespace tavro::net
