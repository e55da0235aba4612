// The submission session on a scripted transport and fake timers: each row
// is a server's side of the dialogue, the exact bytes the session must send
// and how it ends.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/loop.h"
#include "smtp/submit_session.h"
#include "tests/fuzz/scripted_transport.h"
#include "tests/support/fake_timers.h"

namespace tavro::smtp {
namespace {

using namespace std::chrono_literals;
using fuzz::ScriptedPeer;
using fuzz::ScriptedTransport;
using K = SubmitOutcome::Kind;
using Sec = SubmitOptions::Security;

struct FakeView final : SubmitView {
  std::string lines;
  std::vector<std::string> statuses;
  void transcript(std::string_view line) override { lines += line; }
  void status(std::string_view text) override { statuses.emplace_back(text); }
};

struct Mail {
  std::string from = "ann@a.test";
  std::vector<std::string> to = {"bob@b.test"};
  std::string message = "Subject: hi\r\n\r\n.dot\r\n";
};
// What the default message is on the wire after DATA.
const std::string kData = "Subject: hi\r\n\r\n..dot\r\n.\r\n";

std::string ehlo(std::vector<std::string> keywords) {
  std::string r = keywords.empty() ? "250 mx.test\r\n" : "250-mx.test\r\n";
  for (size_t i = 0; i < keywords.size(); ++i)
    r += (i + 1 < keywords.size() ? "250-" : "250 ") + keywords[i] + "\r\n";
  return r;
}

// One exchange: wait for the client to have sent `expect`, then answer.
struct Turn {
  std::string expect, reply;
};

struct Plan {
  Sec security = Sec::None;
  std::string user = {}, secret = "p", mechanism = {};
  std::vector<Mail> mails = {Mail{}};
  std::vector<Turn> talk = {};
  bool bytewise = false;  // every reply byte its own arrival
};

class SubmitSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setLocalHostNameForTesting("c.test"); }
  void TearDown() override { platform::setLocalHostNameForTesting(""); }

  const SubmitOutcome& run(const Plan& r) {
    ScriptedPeer::Steps steps;
    for (const Turn& t : r.talk) {
      if (!t.expect.empty()) steps.push_back(ScriptedPeer::Step::expect(t.expect));
      if (!r.bytewise) {
        steps.push_back(ScriptedPeer::Step::arrive(t.reply));
        continue;
      }
      for (char c : t.reply) steps.push_back(ScriptedPeer::Step::arrive(std::string(1, c)));
    }
    peer_->play(std::move(steps), true);
    mails_ = r.mails;
    envelopes_.clear();
    for (const Mail& m : mails_) envelopes_.push_back({m.from, m.to, m.message});
    session_.attach(&transport_);
    session_.start({.host = "mx.test",
                    .port = 25,
                    .security = r.security,
                    .user = r.user,
                    .secret = sasl::Secret(r.secret),
                    .mechanism = r.mechanism},
                   envelopes_);
    pump();
    return session_.outcome();
  }

  void pump() {
    auto& loop = platform::Loop::current();
    while (!session_.over() && loop.pumpOnce() > 0) {
    }
  }

  std::shared_ptr<ScriptedPeer> peer_ = ScriptedPeer::make();
  ScriptedTransport transport_{peer_};
  FakeView view_;
  SubmitSession session_{view_};
  testing::FakeTimers timers_;
  testing::TimersFor<SubmitSession> useTimers_{session_, timers_};
  std::vector<Mail> mails_;
  std::vector<SubmitMail> envelopes_;
};

struct Case {
  const char* name;
  Plan run;
  std::string sent;  // everything the session sent
  K kind;
  std::vector<bool> delivered;  // per message
  // What the row shows needs its reply in one arrival (bytes behind a 220).
  bool oneArrival = false;
};

std::vector<Case> dialogues() {
  const Turn greet{"", "220 mx.test ready\r\n"};
  const Turn quit{"QUIT\r\n", "221 bye\r\n"};
  const std::string env = "MAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\n";
  return {
      {"PlainOneMessage",
       {.talk = {greet,
                 {"EHLO c.test\r\n", ehlo({})},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"HeloWhenEhloIsUnknown",
       {.talk = {greet,
                 {"EHLO c.test\r\n", "502 what\r\n"},
                 {"HELO c.test\r\n", "250 hi\r\n"},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nHELO c.test\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"GreetingRefused",
       {.talk = {{"", "554 go away\r\n"}, quit}},
       "QUIT\r\n",
       K::Refused,
       {false}},
      {"StartTlsNotOffered",
       {.security = Sec::StartTls,
        .user = "u",
        .talk = {greet, {"EHLO c.test\r\n", ehlo({"AUTH PLAIN", "PIPELINING"})}, quit}},
       "EHLO c.test\r\nQUIT\r\n",
       K::TlsFailed,
       {false}},
      {"StartTlsAfterHeloIsNotOffered",
       {.security = Sec::StartTls,
        .talk = {greet, {"EHLO c.test\r\n", "500 no\r\n"}, {"HELO c.test\r\n", "250 hi\r\n"}, quit}},
       "EHLO c.test\r\nHELO c.test\r\nQUIT\r\n",
       K::TlsFailed,
       {false}},
      {"StartTlsRefused",
       {.security = Sec::StartTls,
        .talk = {greet, {"EHLO c.test\r\n", ehlo({"STARTTLS"})}, {"STARTTLS\r\n", "454 not now\r\n"},
                 quit}},
       "EHLO c.test\r\nSTARTTLS\r\nQUIT\r\n",
       K::TlsFailed,
       {false}},
      {"BytesInjectedBehindStartTlsReply",
       {.security = Sec::StartTls,
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"STARTTLS"})},
                 {"STARTTLS\r\n", "220 go ahead\r\n250-mx.test\r\n250 AUTH PLAIN\r\n"}}},
       "EHLO c.test\r\nSTARTTLS\r\n",
       K::TlsFailed,
       {false},
       true},
      // Only the second EHLO counts: it offers LOGIN alone, played with
      // challenges, and no PIPELINING.
      {"StartTlsThenLoginWithChallenges",
       {.security = Sec::StartTls,
        .user = "u",
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"STARTTLS", "PIPELINING", "AUTH PLAIN"})},
                 {"STARTTLS\r\n", "220 go ahead\r\n"},
                 {"EHLO c.test\r\n", ehlo({"AUTH LOGIN"})},
                 {"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
                 {"dQ==\r\n", "334 UGFzc3dvcmQ6\r\n"},
                 {"cA==\r\n", "235 ok\r\n"},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nSTARTTLS\r\nEHLO c.test\r\nAUTH LOGIN\r\ndQ==\r\ncA==\r\n" + env +
           "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"PlainWithInitialResponse",
       {.security = Sec::Tls,
        .user = "u",
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"AUTH LOGIN PLAIN"})},
                 {"AUTH PLAIN AHUAcA==\r\n", "235 ok\r\n"},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nAUTH PLAIN AHUAcA==\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"LoginDenied",
       {.security = Sec::Tls,
        .user = "u",
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"AUTH PLAIN"})},
                 {"AUTH PLAIN AHUAcA==\r\n", "535 5.7.8 bad credentials\r\n"},
                 quit}},
       "EHLO c.test\r\nAUTH PLAIN AHUAcA==\r\nQUIT\r\n",
       K::LoginDenied,
       {false}},
      {"LoginDeniedForNow",
       {.security = Sec::Tls,
        .user = "u",
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"AUTH PLAIN"})},
                 {"AUTH PLAIN AHUAcA==\r\n", "454 4.7.0 try later\r\n"},
                 quit}},
       "EHLO c.test\r\nAUTH PLAIN AHUAcA==\r\nQUIT\r\n",
       K::LoginDenied,
       {false}},
      {"NoAuthOffered",
       {.security = Sec::Tls, .user = "u", .talk = {greet, {"EHLO c.test\r\n", ehlo({"SIZE"})}, quit}},
       "EHLO c.test\r\nQUIT\r\n",
       K::LoginUnavailable,
       {false}},
      {"ForcedMechanismNotOffered",
       {.security = Sec::Tls,
        .user = "u",
        .mechanism = "login",
        .talk = {greet, {"EHLO c.test\r\n", ehlo({"AUTH PLAIN"})}, quit}},
       "EHLO c.test\r\nQUIT\r\n",
       K::LoginUnavailable,
       {false}},
      {"AuthRequiredWithoutUser",
       {.mails = {Mail{}, Mail{}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({})},
                 {"MAIL FROM:<ann@a.test>\r\n", "530 5.7.0 Authentication required\r\n"},
                 quit}},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test>\r\nQUIT\r\n",
       K::Refused,
       {false, false}},
      // The first message is larger than the server takes: nothing of it
      // goes out, the second goes with its size declared.
      {"LargerThanSize",
       {.mails = {Mail{.message = std::string(200, 'x')}, Mail{}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"SIZE 100"})},
                 {"MAIL FROM:<ann@a.test> SIZE=25\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test> SIZE=25\r\nRCPT TO:<bob@b.test>\r\nDATA\r\n" +
           kData + "QUIT\r\n",
       K::Refused,
       {false, true}},
      // 8-bit text gets BODY=8BITMIME; an address beyond ASCII needs
      // SMTPUTF8, and without it that message is refused unsent.
      {"EightBitParameters",
       {.mails = {Mail{.message = "caf\xc3\xa9\r\n"},
                  Mail{.to = {"j\xc3\xb6rg@b.test"}, .message = "x\r\n"}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"8BITMIME", "SMTPUTF8"})},
                 {"MAIL FROM:<ann@a.test> BODY=8BITMIME\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {"caf\xc3\xa9\r\n.\r\n", "250 queued\r\n"},
                 {"MAIL FROM:<ann@a.test> SMTPUTF8\r\n", "250 ok\r\n"},
                 {"RCPT TO:<j\xc3\xb6rg@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {"x\r\n.\r\n", "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test> BODY=8BITMIME\r\nRCPT TO:<bob@b.test>\r\n"
       "DATA\r\ncaf\xc3\xa9\r\n.\r\nMAIL FROM:<ann@a.test> SMTPUTF8\r\n"
       "RCPT TO:<j\xc3\xb6rg@b.test>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n",
       K::Done,
       {true, true}},
      {"EightBitAddressWithoutSmtpUtf8",
       {.mails = {Mail{.from = "\xc3\xa9@a.test"}},
        .talk = {greet, {"EHLO c.test\r\n", ehlo({"8BITMIME"})}, quit}},
       "EHLO c.test\r\nQUIT\r\n",
       K::Refused,
       {false}},
      // One recipient refused: the others are still asked, then RSET, and
      // the next message goes.
      {"RefusedRecipientResets",
       {.mails = {Mail{.to = {"bob@b.test", "eve@b.test", "cy@b.test"}}, Mail{}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({})},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<eve@b.test>\r\n", "550 no such user\r\n"},
                 {"RCPT TO:<cy@b.test>\r\n", "250 ok\r\n"},
                 {"RSET\r\n", "250 reset\r\n"},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\nRCPT TO:<eve@b.test>\r\n"
       "RCPT TO:<cy@b.test>\r\nRSET\r\n" +
           env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Refused,
       {false, true}},
      {"DataRefusedResets",
       {.mails = {Mail{}, Mail{}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({})},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "554 no data today\r\n"},
                 {"RSET\r\n", "250 reset\r\n"},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\n" + env + "DATA\r\nRSET\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Refused,
       {false, true}},
      // The data goes only once the server has answered the envelope, never
      // with it; the next envelope rides behind the data.
      {"PipelinedTwoRoundTripsPerMessage",
       {.mails = {Mail{.to = {"bob@b.test", "cy@b.test"}}, Mail{}, Mail{}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"PIPELINING"})},
                 {"RCPT TO:<cy@b.test>\r\n", "250 ok\r\n250 ok\r\n250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData + env, "250 queued\r\n250 ok\r\n250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData + env, "250 queued\r\n250 ok\r\n250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\nRCPT TO:<cy@b.test>\r\n"
       "DATA\r\n" +
           kData + env + "DATA\r\n" + kData + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true, true, true}},
      // A refused recipient in a pipelined envelope: no DATA, RSET, and the
      // next message's envelope after it.
      {"PipelinedRefusedRecipient",
       {.mails = {Mail{.to = {"bob@b.test", "eve@b.test"}}, Mail{}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"PIPELINING"})},
                 {"RCPT TO:<eve@b.test>\r\n", "250 ok\r\n250 ok\r\n550 unknown\r\n"},
                 {"RSET\r\n", "250 reset\r\n"},
                 {env, "250 ok\r\n250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 quit}},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\nRCPT TO:<eve@b.test>\r\n"
       "RSET\r\n" +
           env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Refused,
       {false, true}},
      // Only 250 says the data was taken: another 2xx leaves it unsent.
      {"DataAnsweredWithAnother2xx",
       {.talk = {greet,
                 {"EHLO c.test\r\n", ehlo({})},
                 {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                 {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "252 cannot say\r\n"},
                 quit}},
       "EHLO c.test\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Refused,
       {false}},
      // Cut after the data, before its 250: not sent.
      {"CutBeforeTheDataIsAccepted",
       {.talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"PIPELINING"})},
                 {env, "250 ok\r\n250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, ""}}},
       "EHLO c.test\r\n" + env + "DATA\r\n" + kData,
       K::ConnectionLost,
       {false}},
      {"ServerClosing",
       {.talk = {greet, {"EHLO c.test\r\n", "421 shutting down\r\n"}}},
       "EHLO c.test\r\n",
       K::ConnectionLost,
       {false}},
  };
}

class Dialogue : public SubmitSessionTest, public ::testing::WithParamInterface<Case> {};

void checkCase(const Case& c, const SubmitOutcome& o, const ScriptedPeer& peer) {
  EXPECT_EQ(o.kind, c.kind) << o.detail;
  EXPECT_EQ(peer.sent(), c.sent);
  ASSERT_EQ(o.messages.size(), c.delivered.size());
  for (size_t i = 0; i < c.delivered.size(); ++i)
    EXPECT_EQ(o.messages[i].sent, c.delivered[i]) << "message " << i << ": " << o.messages[i].reply;
}

TEST_P(Dialogue, SendsExactlyTheseBytes) {
  const Case& c = GetParam();
  checkCase(c, run(c.run), *peer_);
  EXPECT_TRUE(session_.over());
}

TEST_P(Dialogue, SameWhenRepliesComeByteByByte) {
  Case c = GetParam();
  if (c.oneArrival) GTEST_SKIP() << "needs its reply in one arrival";
  c.run.bytewise = true;
  checkCase(c, run(c.run), *peer_);
}

INSTANTIATE_TEST_SUITE_P(Table, Dialogue, ::testing::ValuesIn(dialogues()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the rows above only count: why each ended, in the result's own terms.
TEST_F(SubmitSessionTest, RefusalsSayWhichCommandAndWho) {
  Plan r;
  r.mails = {Mail{.to = {"bob@b.test", "eve@b.test"}}, Mail{.message = std::string(300, 'y')}};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"PIPELINING", "SIZE 100"})},
            {"RCPT TO:<eve@b.test>\r\n", "250 ok\r\n250 ok\r\n550 5.1.1 unknown\r\n"},
            {"RSET\r\n", "250 ok\r\n"},
            {"QUIT\r\n", "221 bye\r\n"}};
  const SubmitOutcome& o = run(r);
  ASSERT_EQ(o.kind, K::Refused);
  EXPECT_EQ(o.command, "RCPT");
  EXPECT_EQ(o.messages[0].command, "RCPT");
  EXPECT_EQ(o.messages[0].reply, "550 5.1.1 unknown");
  EXPECT_EQ(o.messages[0].refusedRecipients, std::vector<std::string>{"eve@b.test"});
  EXPECT_EQ(o.messages[1].command, "SIZE");
}

TEST_F(SubmitSessionTest, TlsReasonsAreTold) {
  Plan r{.security = Sec::StartTls};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"STARTTLS"})},
            {"STARTTLS\r\n", "220 go\r\n250 injected\r\n"}};
  const SubmitOutcome& o = run(r);
  EXPECT_EQ(o.tls, SubmitOutcome::Tls::Transport);
  EXPECT_EQ(o.tlsFailure, platform::TlsFailure::DataBeforeHandshake);
}

TEST_F(SubmitSessionTest, TemporaryLoginRefusalSaysSo) {
  Plan r{.security = Sec::Tls, .user = "u"};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"AUTH PLAIN"})},
            {"AUTH PLAIN", "454 4.7.0 later\r\n"},
            {"QUIT\r\n", "221 bye\r\n"}};
  const SubmitOutcome& o = run(r);
  EXPECT_EQ(o.kind, K::LoginDenied);
  EXPECT_NE(o.detail.find("for now"), std::string::npos) << o.detail;
  EXPECT_NE(o.detail.find("454 4.7.0 later"), std::string::npos) << o.detail;
}

// The secret and its base64 never reach the transcript, whatever the
// mechanism; what a login sends shows as "<secret>".
TEST_F(SubmitSessionTest, TranscriptHoldsNoSecret) {
  Plan r{.security = Sec::Tls, .user = "u", .secret = "hunter2"};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"AUTH LOGIN"})},
            {"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
            {"dQ==\r\n", "334 UGFzc3dvcmQ6\r\n"},
            {"aHVudGVyMg==\r\n", "535 no\r\n"},
            {"QUIT\r\n", "221 bye\r\n"}};
  run(r);
  EXPECT_EQ(session_.outcome().kind, K::LoginDenied);
  EXPECT_EQ(view_.lines.find("hunter2"), std::string::npos);
  EXPECT_EQ(view_.lines.find("aHVudGVyMg=="), std::string::npos);
  EXPECT_NE(view_.lines.find("AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n<secret>\r\n"), std::string::npos)
      << view_.lines;
}

// An address or name that would end its command line early is refused
// before anything is connected.
TEST_F(SubmitSessionTest, LineBreaksInAddressesAreRefusedUnsent) {
  const std::vector<Mail> bad = {Mail{.from = "a@a.test>\r\nRCPT TO:<x@evil"},
                                 Mail{.to = {"b@b.test\r\nDATA"}},
                                 Mail{.to = {std::string("b@b\0.test", 9)}},
                                 Mail{.to = {"b@b.test> NOTIFY=NEVER"}},
                                 Mail{.to = {}}};
  for (const Mail& m : bad) {
    Plan r;
    r.mails = {m};
    EXPECT_EQ(run(r).kind, K::Failed);
    EXPECT_TRUE(peer_->log().empty());
    EXPECT_TRUE(session_.over());
  }
}

// Silence from the first byte on is what a TLS port says to a plain client.
TEST_F(SubmitSessionTest, SilentServerIsTakenForATlsPort) {
  for (auto idle : {120s, 4s}) {
    SessionLimits limits;
    limits.idleTimeout = idle;
    session_.setLimits(limits);
    Plan r;
    peer_->play({}, false);
    mails_ = r.mails;
    envelopes_ = {{mails_[0].from, mails_[0].to, mails_[0].message}};
    session_.attach(&transport_);
    session_.start({.host = "mx.test", .port = 25, .security = Sec::StartTls}, envelopes_);
    pump();
    ASSERT_FALSE(session_.over());
    timers_.advance(11s);
    pump();
    ASSERT_TRUE(session_.over());
    EXPECT_EQ(session_.outcome().kind, K::TimedOut);
    const std::string said = idle < 10s ? "no greeting after 4 s: is this a TLS port?"
                                        : "no greeting after 10 s: is this a TLS port?";
    EXPECT_EQ(session_.outcome().detail, said);
    peer_->reset();
  }
}

}  // namespace
}  // namespace tavro::smtp
