// retrieveMail against Dovecot serving as a provider does (STLS and POP3S on
// 127.0.0.2, no login in clear there): every way in, every way it must
// refuse, and what reaches the mailbox and the keeper.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "tavro/loop.h"
#include "tavro/mail.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/test_ca.h"

namespace tavro {
namespace {

using testing::DovecotServer;
using testing::TestCa;

// Collects what retrieveMail hands over, in call order, as pairs of message number and text. The
// keeper captures this object by pointer, so a Kept must outlive the retrieval. The text is copied
// because the keeper gets only a view, and the keeper returns true for every message.
struct Kept {
  std::vector<std::pair<int32_t, std::string>> messages;
  MessageKeeper keeper() {
    return [this](int32_t n, std::string_view m) {
      messages.emplace_back(n, std::string(m));
      return true;
    };
  }
};

// One TLS server serves a whole suite, since starting Dovecot for each test would be slow;
// clearing the mailbox in SetUp is what keeps the tests apart. LiveRetrieveWays inherits the
// static set-up, so googletest runs it for that suite too, and the null in the tear-down leaves no
// stale pointer between the two.
class LiveRetrieve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DovecotServer({.tls = true}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->clear(); }

  static ServerOptions options(Security security, uint16_t port) {
    ServerOptions o;
    o.host = server_->tlsAddress();
    o.port = port;
    o.security = security;
    // Without this CA the server's certificate is refused with UnknownIssuer, as the certificate
    // test below shows.
    o.caFile = TestCa::get().caCert().string();
    o.user = std::string(DovecotServer::kUser);
    o.secret = std::string(DovecotServer::kPassword);
    // The callback points at the static string, so it stays valid in any copy of the options. Text
    // piles up over calls and tests until a test clears it.
    o.transcript = [this_ = &transcript_](std::string_view l) { this_->append(l); };
    return o;
  }
  static ServerOptions pop3s() { return options(Security::Tls, server_->pop3sPort()); }
  static ServerOptions stls() { return options(Security::StartTls, server_->stlsPort()); }

  // Subjects m1 to m3 match the message numbers, which later tests rely on. The line ".dot" makes
  // each reply contain a doubled stop on the wire.
  static void deliverThree() {
    for (int i = 1; i <= 3; ++i)
      server_->deliver("Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) +
                       "\r\n.dot\r\n");
  }

  static inline DovecotServer* server_ = nullptr;
  static inline std::string transcript_;
};

// One way to log in. An empty mechanism leaves the choice to the client, which is then expected to
// take SCRAM-SHA-256.
struct Way {
  const char* name;
  bool implicitTls;
  const char* mechanism;
};

class LiveRetrieveWays : public LiveRetrieve, public ::testing::WithParamInterface<Way> {};

TEST_P(LiveRetrieveWays, RetrievesEveryMessageHighestFirstAndEmptiesTheMailbox) {
  deliverThree();
  // Must be read before the retrieval, which empties the mailbox; retrReplies itself deletes
  // nothing.
  const std::vector<std::string> expected = server_->retrReplies();
  ServerOptions o = GetParam().implicitTls ? pop3s() : stls();
  o.mechanism = GetParam().mechanism;
  transcript_.clear();
  Kept kept;

  RetrieveResult r = retrieveMail(o, kept.keeper());

  ASSERT_EQ(r.state, Result::Done) << r.detail << "\n" << transcript_ << server_->log();
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.retrieved, 3);
  EXPECT_EQ(r.deleted, 3);
  ASSERT_EQ(kept.messages.size(), 3u);
  // Messages come from the highest number down, while expected is indexed by message number: i = 0
  // is message 3 and expected[3], i = 2 is message 1 and expected[1].
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kept.messages[i].first, static_cast<int32_t>(3 - i));
    EXPECT_EQ(kept.messages[i].second, expected[3 - i]);
  }
  EXPECT_EQ(server_->count(), 0u);
  EXPECT_EQ(transcript_.find(DovecotServer::kPassword), std::string::npos) << transcript_;
  // The transcript is searched for the name in capitals, so the way given as "scram-sha-1" must
  // appear as "AUTH SCRAM-SHA-1". The cast to unsigned char is there because toupper is undefined
  // for negative values.
  std::string mech = GetParam().mechanism;
  for (char& c : mech) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // USER is a command pair of its own and not an AUTH mechanism, so its trace is the PASS line,
  // with the password masked.
  if (mech == "USER")
    EXPECT_NE(transcript_.find("PASS <secret>\r\n"), std::string::npos) << transcript_;
  else if (!mech.empty())
    EXPECT_NE(transcript_.find("AUTH " + mech), std::string::npos) << transcript_;
  else
    EXPECT_NE(transcript_.find("AUTH SCRAM-SHA-256"), std::string::npos) << transcript_;
}

// The client's own choice and USER are each tried over both POP3S and STLS; the four named SASL
// mechanisms run once each, over one or the other.
INSTANTIATE_TEST_SUITE_P(
    All, LiveRetrieveWays,
    ::testing::Values(Way{"Pop3sStrongest", true, ""}, Way{"StlsStrongest", false, ""},
                      Way{"Pop3sScramSha256", true, "SCRAM-SHA-256"},
                      Way{"StlsScramSha1", false, "scram-sha-1"}, Way{"Pop3sPlain", true, "PLAIN"},
                      Way{"StlsLogin", false, "LOGIN"}, Way{"Pop3sUser", true, "USER"},
                      Way{"StlsUser", false, "USER"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveRetrieve, AWrongPasswordIsDeniedAndTheMailStays) {
  deliverThree();
  ServerOptions o = pop3s();
  o.secret = "not-the-password";
  RetrieveResult r = retrieveMail(o, {});
  EXPECT_EQ(r.state, Result::LoginDenied) << r.detail;
  EXPECT_NE(r.detail.find("-ERR"), std::string::npos) << r.detail;
  EXPECT_EQ(server_->count(), 3u);
}

TEST_F(LiveRetrieve, ALoginInClearThatTheServerForbidsIsUnavailableNotDenied) {
  deliverThree();
  // The STLS port, never upgraded: Dovecot allows no plaintext login there.
  ServerOptions o = options(Security::None, server_->stlsPort());
  // The mechanism has to be forced: Dovecot offers SCRAM in clear as well, so a client free to
  // choose could log in here without TLS.
  o.mechanism = "USER";
  RetrieveResult r = retrieveMail(o, {});
  EXPECT_EQ(r.state, Result::LoginUnavailable) << r.detail;
  EXPECT_NE(r.detail.find("TLS"), std::string::npos) << r.detail;
  EXPECT_EQ(server_->count(), 3u);
}

TEST_F(LiveRetrieve, ACertificateThatIsNotTheRightOneGetsNothing) {
  deliverThree();
  // One change to otherwise good options and the outcome it must lead to. The refused rows come
  // first because each expects all three messages to be there still; the row that succeeds is
  // last, and the mailbox is not counted after it.
  struct Case {
    const char* why;
    std::function<void(ServerOptions&)> change;
    Result::State state;
    TlsProblem tls;
  };
  const Case cases[] = {
      {"a name the certificate is not for", [](ServerOptions& o) { o.verifyHost = "mail.example.org"; },
       Result::TlsFailed, TlsProblem::WrongHost},
      {"another certificate pinned",
       [](ServerOptions& o) { o.fingerprint = TestCa::get().expired().sha256; }, Result::TlsFailed,
       TlsProblem::FingerprintMismatch},
      {"no CA that vouches for it", [](ServerOptions& o) { o.caFile.clear(); }, Result::TlsFailed,
       TlsProblem::UnknownIssuer},
      {"its own certificate pinned, no CA",
       [](ServerOptions& o) {
         // The same missing CA fails in the row before; here the pinned fingerprint alone is
         // enough to accept the certificate.
         o.caFile.clear();
         o.fingerprint = TestCa::get().server().sha256;
         o.mechanism = "USER";
       },
       Result::Done, TlsProblem::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (bool implicitTls : {true, false}) {
      ServerOptions o = implicitTls ? pop3s() : stls();
      // Applied after the helper has filled in the options, so a row can take away the CA that the
      // helper set.
      c.change(o);
      transcript_.clear();
      RetrieveResult r = retrieveMail(o, {});
      EXPECT_EQ(r.state, c.state) << r.detail;
      EXPECT_EQ(r.tls, c.tls) << r.detail;
      if (c.state != Result::Done) {
        EXPECT_EQ(server_->count(), 3u);
        // The CR LF in front and the space behind limit the match to a command with an argument at
        // the start of a line.
        EXPECT_EQ(transcript_.find("\r\nUSER "), std::string::npos) << transcript_;
        EXPECT_EQ(transcript_.find("\r\nAUTH "), std::string::npos) << transcript_;
      }
    }
  }
}

TEST(LiveRetrieveCertificates, AnExpiredCertificateIsRefused) {
  // Needs a server of its own, because the certificate is fixed when the server is constructed.
  // The options hold only a pointer to it. The right CA is given below, so expiry is the one thing
  // left to refuse.
  DovecotServer server({.tls = true, .certificate = &TestCa::get().expired()});
  server.deliver("Subject: x\r\n\r\nx\r\n");
  ServerOptions o;
  o.host = server.tlsAddress();
  o.port = server.pop3sPort();
  o.security = Security::Tls;
  o.caFile = TestCa::get().caCert().string();
  o.user = std::string(DovecotServer::kUser);
  o.secret = std::string(DovecotServer::kPassword);
  RetrieveResult r = retrieveMail(o, {});
  EXPECT_EQ(r.state, Result::TlsFailed) << r.detail;
  EXPECT_EQ(r.tls, TlsProblem::Expired) << r.detail;
  EXPECT_EQ(server.count(), 1u);
}

// StartTls is a demand and not a preference: when the server does not offer STLS, the client must
// give up with NotOffered and not go on in clear.
TEST(LiveRetrieveDowngrade, AServerWithoutStlsHearsNoLogin) {
  DovecotServer plain;
  plain.deliver("Subject: x\r\n\r\nx\r\n");
  std::string transcript;
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = plain.port();
  o.security = Security::StartTls;
  o.user = std::string(DovecotServer::kUser);
  o.secret = std::string(DovecotServer::kPassword);
  o.transcript = [&](std::string_view l) { transcript += l; };
  int kept = 0;
  // The comma expression counts the call and then returns true.
  RetrieveResult r = retrieveMail(o, [&](int32_t, std::string_view) { return ++kept, true; });
  EXPECT_EQ(r.state, Result::TlsFailed) << r.detail;
  EXPECT_EQ(r.tls, TlsProblem::NotOffered);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(plain.count(), 1u);
  EXPECT_EQ(transcript.find("\r\nUSER "), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("\r\nAUTH "), std::string::npos) << transcript;
  EXPECT_EQ(plain.log().find("tavro"), std::string::npos) << "no login reached the server";
}

TEST_F(LiveRetrieve, AThousandMessagesAreRetrievedAndDeleted) {
  std::string body;
  // The body reaches at least 10 * 1024 bytes, and each reply adds a subject and a terminator, so
  // the total checked below must be strictly greater than 1000 times that.
  for (int line = 0; body.size() < 10 * 1024; ++line)
    body += "line " + std::to_string(line) + " of a message of ten kilobytes, more or less\r\n";
  for (int i = 0; i < 1000; ++i) server_->deliver("Subject: " + std::to_string(i) + "\r\n\r\n" + body);
  int32_t next = 1000;
  bool inOrder = true;
  size_t bytes = 0;
  RetrieveResult r = retrieveMail(pop3s(), [&](int32_t n, std::string_view m) {
    // Compares first and decrements afterwards, so the expected numbers run 1000, 999, down to 1.
    // Since &= does not short-circuit, next moves on even after a mismatch, and one mismatch
    // leaves inOrder false for good.
    inOrder &= n == next--;
    bytes += m.size();
    // A message without the terminating line is reported as not kept.
    return m.ends_with("\r\n.\r\n");
  });
  EXPECT_EQ(r.state, Result::Done) << r.detail;
  EXPECT_EQ(r.count, 1000);
  EXPECT_EQ(r.retrieved, 1000);
  EXPECT_EQ(r.deleted, 1000);
  EXPECT_TRUE(inOrder);
  EXPECT_GT(bytes, 1000u * 10 * 1024);
  EXPECT_EQ(server_->count(), 0u);
}


// The subject of a message the keeper got or a listing shows.
std::string subjectOf(std::string_view text) {
  // "Subject: " is 9 characters long: for "Subject: m1\r\n" at 0 the line ends at 11, and 11 - 0 -
  // 9 = 2 characters give "m1". If no CR LF follows, the length becomes huge and substr stops at
  // the end of the text.
  const size_t at = text.find("Subject: ");
  if (at == std::string_view::npos) return {};
  const size_t end = text.find("\r\n", at);
  return std::string(text.substr(at + 9, end - at - 9));
}

TEST_F(LiveRetrieve, KeepLeavesEveryMessageAndTheIdsHoldAcrossSessions) {
  deliverThree();
  // One list of ids for each session, declared outside the loop so the two can be compared;
  // subjects start afresh in each round.
  std::vector<std::vector<std::string>> ids(2);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> subjects;
    RetrieveOptions keep;
    keep.keep = true;
    RetrieveResult r = retrieveMail(pop3s(), keep, [&](const MessageInfo& m, std::string_view text) {
      ids[round].push_back(m.uid);
      subjects.push_back(subjectOf(text));
      return true;
    });
    ASSERT_EQ(r.state, Result::Done) << r.detail << "\n" << server_->log();
    EXPECT_EQ(r.retrieved, 3);
    EXPECT_EQ(r.deleted, 0);
    EXPECT_EQ(subjects, (std::vector<std::string>{"m1", "m2", "m3"})) << "from message 1 up";
  }
  EXPECT_EQ(server_->count(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  for (const std::string& id : ids[0]) EXPECT_FALSE(id.empty());
}

TEST_F(LiveRetrieve, ADeleteChoiceDeletesOnlyThoseAndTheListingShowsTheRest) {
  deliverThree();
  RetrieveOptions options;
  // Message 2 is deleted without being retrieved, so the keeper must never be called; the other
  // two are only counted as skipped.
  options.choose = [](const MessageInfo& m) {
    return m.number == 2 ? RetrieveOptions::Choice::Delete : RetrieveOptions::Choice::Skip;
  };
  int kept = 0;
  RetrieveResult r = retrieveMail(stls(), options, [&](const MessageInfo&, std::string_view) {
    ++kept;
    return true;
  });
  ASSERT_EQ(r.state, Result::Done) << r.detail << "\n" << server_->log();
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(r.deleted, 1);
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(server_->count(), 2u);

  // A new session numbers what is left afresh, so m3 is now the second entry. Subjects tell the
  // messages apart where numbers cannot.
  ListResult listed = listMail(pop3s());
  ASSERT_EQ(listed.state, Result::Done) << listed.detail;
  ASSERT_EQ(listed.messages.size(), 2u);
  EXPECT_EQ(subjectOf(listed.messages[0].header), "m1");
  EXPECT_EQ(subjectOf(listed.messages[1].header), "m3");
  for (const MailboxEntry& e : listed.messages) {
    EXPECT_FALSE(e.uid.empty());
    EXPECT_GT(e.size, 0u);
    EXPECT_EQ(e.header.find("body"), std::string::npos) << "the header only";
  }
  EXPECT_EQ(server_->count(), 2u) << "a listing deletes nothing";
}

// SIGINT in the middle of a retrieval of 1000 messages: what the keeper got
// and what the server still holds are every message, once; what was deleted
// is what was acknowledged; SIGINT's own disposition is back afterwards.
TEST_F(LiveRetrieve, ASigintInTheMiddleLosesNothing) {
  for (int i = 0; i < 1000; ++i)
    server_->deliver("Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(2000, 'b') + "\r\n");
  // SIG_IGN is put in place first as a known disposition to look for after the retrieval; the one
  // found here is saved in before and restored at the end.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
  setStopSignals({SIGINT, SIGTERM});

  std::vector<std::string> kept;
  RetrieveResult r = retrieveMail(pop3s(), {}, [&](const MessageInfo&, std::string_view text) {
    kept.push_back(subjectOf(text));
    // The signal is raised from a timer, not inside the keeper, so message 300 is still accepted.
    // Testing for equality sets the timer just once. More messages may arrive before the stop
    // takes effect, hence the range checked below.
    if (kept.size() == 300) setTimer(std::chrono::milliseconds(0), [] { ::raise(SIGINT); });
    return true;
  });
  setStopSignals({});
  // The next call does two things: it restores the disposition from before the test and reports
  // the one that the retrieval left behind.
  struct sigaction after {};
  ::sigaction(SIGINT, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the disposition before the call is back";

  ASSERT_EQ(r.state, Result::Stopped) << r.detail << "\n" << server_->log();
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.retrieved, static_cast<int32_t>(kept.size()));
  EXPECT_GE(r.retrieved, 300);
  EXPECT_LT(r.retrieved, 1000);
  EXPECT_GT(r.deleted, 0) << "the deletions acknowledged before the stop took effect";
  EXPECT_LE(r.deleted, r.retrieved);
  EXPECT_EQ(server_->count(), 1000u - static_cast<size_t>(r.deleted));

  ListResult rest = listMail(pop3s());
  ASSERT_EQ(rest.state, Result::Done) << rest.detail;
  std::set<std::string> all(kept.begin(), kept.end());
  EXPECT_EQ(all.size(), kept.size()) << "each message kept once";
  size_t both = 0;
  // insert reports false for a subject that was already kept, so both counts the overlap while all
  // grows into the union. With 310 kept and 290 deleted, 710 remain on the server, 20 of them
  // already kept, and 310 + 710 - 20 = 1000.
  for (const MailboxEntry& e : rest.messages) both += all.insert(subjectOf(e.header)).second ? 0 : 1;
  EXPECT_EQ(all.size(), 1000u) << "nothing lost";
  EXPECT_EQ(both, kept.size() - static_cast<size_t>(r.deleted))
      << "kept and still on the server: exactly those not deleted";
}

}  // namespace
}  // namespace tavro
