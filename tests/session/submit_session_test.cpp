// The submission session on a scripted transport and fake timers: each row
// is a server's side of the dialogue, the exact bytes the session must send
// and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/loop.h"
#include "smtp/message_data.h"
#include "smtp/submit_session.h"
#include "tests/support/fake_timers.h"
#include "tests/support/scram_impostor.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/smtp_script.h"

namespace tavro::smtp {
namespace {

using namespace std::chrono_literals;
using fuzz::ScriptedPeer;
using fuzz::ScriptedTransport;
using K = SubmitOutcome::Kind;
using Sec = Security;

struct FakeView final : SubmitView {
  std::string lines;
  std::vector<std::string> statuses;
  // Each message's figures of `sent`, and the totals they were told with.
  std::vector<std::vector<uint64_t>> sent, totals;
  std::vector<size_t> order;  // the message of each call
  void transcript(std::string_view line) override { lines += line; }
  void status(std::string_view text) override { statuses.emplace_back(text); }
  void sending(size_t m, uint64_t bytes, uint64_t total) override {
    if (sent.size() <= m) sent.resize(m + 1), totals.resize(m + 1);
    sent[m].push_back(bytes);
    totals[m].push_back(total);
    order.push_back(m);
  }
  // Each message told taken, with the transcript as it stood then.
  std::vector<std::pair<size_t, std::string>> accepts;
  void accepted(size_t m) override { accepts.emplace_back(m, lines); }
};

struct Mail {
  std::string from = "ann@a.test";
  std::vector<std::string> to = {"bob@b.test"};
  std::string message = "Subject: hi\r\n\r\n.dot\r\n";
  bool partial = false;
  MessageText* text = nullptr;  // read instead of `message`
  std::string notify = {}, ret = {}, envid = {};
};
// What the default message is on the wire after DATA.
const std::string kData = "Subject: hi\r\n\r\n..dot\r\n.\r\n";

// The text in a buffer of its own (never the string's small inner one) with
// room for any data on the wire it can make.
std::string roomy(std::string_view text) {
  std::string s;
  // A byte can at most double, a bare LF becoming CR LF or a leading stop becoming two, and the
  // end adds up to five bytes, CR LF, stop, CR LF. A text of 100 bytes thus reserves 205. The
  // floor of 64 keeps short texts out of the string's inner buffer, whose address changes when the
  // string is moved.
  s.reserve(std::max<size_t>(text.size() * 2 + 5, 64));
  s = text;
  return s;
}

using D = testing::SmtpDialogue;

std::string ehlo(std::vector<std::string> keywords) { return D::ehloReply(keywords); }

// One exchange: wait for the client to have sent `expect`, then answer.
struct Turn {
  std::string expect, reply;
  int waits = 0;  // turns of the loop that pass before the reply: a slow server
  // When set, the reply is made of what the client has sent by then.
  std::function<std::string(const std::string& sent)> make = {};
};

std::vector<Turn> talk(const D& d) {
  std::vector<Turn> turns;
  for (const testing::SmtpExchange& e : d.exchanges()) turns.push_back({e.expect, e.reply});
  return turns;
}

struct Plan {
  Sec security = Sec::None;
  // The rows without a user expect no AUTH command at all. With a user and an empty mechanism the
  // session chooses: offered "AUTH LOGIN PLAIN", it is expected to take PLAIN.
  std::string user = {}, secret = "p", mechanism = {};
  std::vector<Mail> mails = {Mail{}};
  std::vector<Turn> talk = {};
  bool bytewise = false;  // every reply byte its own arrival
  bool taken = false;     // each message handed over as its data on the wire
};

class SubmitSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { net::setLocalHostNameForTesting("c.test"); }
  void TearDown() override { net::setLocalHostNameForTesting(""); }

  const SubmitOutcome& run(const Plan& r) {
    ScriptedPeer::Steps steps;
    for (const Turn& t : r.talk) {
      if (!t.expect.empty()) steps.push_back(ScriptedPeer::Step::expect(t.expect));
      for (int i = 0; i < t.waits; ++i) steps.push_back(ScriptedPeer::Step::at([] {}));
      if (t.make) {
        steps.push_back(ScriptedPeer::Step::at(
            [this, make = t.make] { peer_->arrive(make(peer_->sent())); }));
        continue;
      }
      if (!r.bytewise) {
        steps.push_back(ScriptedPeer::Step::arrive(t.reply));
        continue;
      }
      for (char c : t.reply) steps.push_back(ScriptedPeer::Step::arrive(std::string(1, c)));
    }
    peer_->play(std::move(steps), true);
    mails_ = r.mails;
    envelopes_.clear();
    wires_.clear();
    for (const Mail& m : mails_) wires_.push_back(r.taken ? wireData(roomy(m.message)) : "");
    for (size_t i = 0; i < mails_.size(); ++i) {
      const Mail& m = mails_[i];
      if (r.taken)
        envelopes_.push_back({m.from, m.to, wires_[i], &wires_[i], m.partial, nullptr, m.notify, m.ret, m.envid});
      else
        envelopes_.push_back({m.from, m.to, m.message, nullptr, m.partial, m.text, m.notify, m.ret, m.envid});
    }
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

  // Stops when the session is over or when a turn finds nothing to do. A dialogue that stalls
  // therefore comes back here and fails its checks instead of hanging the test, and
  // SilentServerIsTakenForATlsPort relies on this to get a session that is still waiting.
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
  // Declared after both the session and the timers it ties together, so it is built once they
  // exist and is destroyed before either of them.
  testing::TimersFor<SubmitSession> useTimers_{session_, timers_};
  std::vector<Mail> mails_;
  std::vector<SubmitMail> envelopes_;
  std::vector<std::string> wires_;  // what each envelope takes, when taken
};

struct Case {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores, as GoogleTest demands.
  const char* name;
  Plan run;
  std::string sent;  // everything the session sent
  K kind;
  // Needs one entry for each mail of the plan, delivered or not; checkCase stops at a difference
  // in size. One false entry is enough to keep the row from ending as Done, even when the other
  // messages went.
  std::vector<bool> delivered;  // per message
  // What the row shows needs its reply in one arrival (bytes behind a 220).
  bool oneArrival = false;
};

std::vector<Case> dialogues() {
  const Turn greet{"", "220 mx.test ready\r\n"};
  const Turn quit{"QUIT\r\n", "221 bye\r\n"};
  const testing::SmtpExchange helo{"HELO c.test\r\n", "250 hi\r\n"};
  const std::string plain = "AUTH PLAIN AHUAcA==\r\n";
  const std::string env = "MAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\n";
  return {
      {"PlainOneMessage",
       {.talk = talk(D())},
       "EHLO c.test\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"HeloWhenEhloIsUnknown",
       {.talk = talk(D().reply(D::Ehlo, "502 what\r\n").after(D::Ehlo, {helo}))},
       "EHLO c.test\r\nHELO c.test\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"GreetingRefused",
       {.talk = talk(D().reply(D::Greeting, "554 go away\r\n").quitAfter(D::Greeting))},
       "QUIT\r\n",
       K::Refused,
       {false}},
      {"StartTlsNotOffered",
       {.security = Sec::StartTls,
        .user = "u",
        .talk = talk(D({"AUTH PLAIN", "PIPELINING"}).quitAfter(D::Ehlo))},
       "EHLO c.test\r\nQUIT\r\n",
       K::TlsFailed,
       {false}},
      {"DefaultIsStartTls",
       {.security = Sec::Default,
        .user = "u",
        .talk = talk(D({"AUTH PLAIN", "PIPELINING"}).quitAfter(D::Ehlo))},
       "EHLO c.test\r\nQUIT\r\n",
       K::TlsFailed,
       {false}},
      {"StartTlsAfterHeloIsNotOffered",
       {.security = Sec::StartTls,
        .talk = talk(D().reply(D::Ehlo, "500 no\r\n").after(D::Ehlo, {helo}).quitAfter(D::Ehlo))},
       "EHLO c.test\r\nHELO c.test\r\nQUIT\r\n",
       K::TlsFailed,
       {false}},
      {"StartTlsRefused",
       {.security = Sec::StartTls,
        .talk = talk(D({"STARTTLS"})
                         .after(D::Ehlo, {{"STARTTLS\r\n", "454 not now\r\n"}})
                         .quitAfter(D::Ehlo))},
       "EHLO c.test\r\nSTARTTLS\r\nQUIT\r\n",
       K::TlsFailed,
       {false}},
      {"BytesInjectedBehindStartTlsReply",
       {.security = Sec::StartTls,
        .talk = talk(D({"STARTTLS"})
                         .after(D::Ehlo, {{"STARTTLS\r\n",
                                           "220 go ahead\r\n250-mx.test\r\n250 AUTH PLAIN\r\n"}})
                         .cutAfter(D::Ehlo))},
       "EHLO c.test\r\nSTARTTLS\r\n",
       K::TlsFailed,
       {false},
       true},
      // Only the second EHLO counts: it offers LOGIN alone, played with
      // challenges, and no PIPELINING.
      {"StartTlsThenLoginWithChallenges",
       {.security = Sec::StartTls,
        .user = "u",
        .talk = talk(D({"AUTH LOGIN"})
                         .after(D::Greeting, {{"EHLO c.test\r\n",
                                               ehlo({"STARTTLS", "PIPELINING", "AUTH PLAIN"})},
                                              {"STARTTLS\r\n", "220 go ahead\r\n"}})
                         .after(D::Ehlo, {{"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
                                          {"dQ==\r\n", "334 UGFzc3dvcmQ6\r\n"},
                                          {"cA==\r\n", "235 ok\r\n"}}))},
       "EHLO c.test\r\nSTARTTLS\r\nEHLO c.test\r\nAUTH LOGIN\r\ndQ==\r\ncA==\r\n" + env +
           "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"PlainWithInitialResponse",
       {.security = Sec::Tls,
        .user = "u",
        .talk = talk(D({"AUTH LOGIN PLAIN"}).after(D::Ehlo, {{plain, "235 ok\r\n"}}))},
       "EHLO c.test\r\nAUTH PLAIN AHUAcA==\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"LoginDenied",
       {.security = Sec::Tls,
        .user = "u",
        .talk = talk(D({"AUTH PLAIN"})
                         .after(D::Ehlo, {{plain, "535 5.7.8 bad credentials\r\n"}})
                         .quitAfter(D::Ehlo))},
       "EHLO c.test\r\nAUTH PLAIN AHUAcA==\r\nQUIT\r\n",
       K::LoginDenied,
       {false}},
      {"LoginDeniedForNow",
       {.security = Sec::Tls,
        .user = "u",
        .talk = talk(D({"AUTH PLAIN"})
                         .after(D::Ehlo, {{plain, "454 4.7.0 try later\r\n"}})
                         .quitAfter(D::Ehlo))},
       "EHLO c.test\r\nAUTH PLAIN AHUAcA==\r\nQUIT\r\n",
       K::LoginDenied,
       {false}},
      {"PartialGoesToTheAcceptedRecipients",
       {.mails = {Mail{.to = {"bob@b.test", "no@c.test"}, .partial = true},
                  Mail{.to = {"no@c.test"}, .partial = true}},
        .talk = talk(D().after(D::Rcpt, {{"RCPT TO:<no@c.test>\r\n", "550 no\r\n"}})
                         .after(D::Message, {D::accepted(D::Mail),
                                             {"RCPT TO:<no@c.test>\r\n", "550 no\r\n"},
                                             {"RSET\r\n", "250 ok\r\n"}}))},
       "EHLO c.test\r\n" + env + "RCPT TO:<no@c.test>\r\nDATA\r\n" + kData +
           "MAIL FROM:<ann@a.test>\r\nRCPT TO:<no@c.test>\r\nRSET\r\nQUIT\r\n",
       K::Refused,
       {true, false}},
      {"ChallengeAfterTheCancel",
       {.security = Sec::Tls,
        .user = "u",
        .talk = talk(D({"AUTH PLAIN"})
                         .after(D::Ehlo, {{plain, "334 \r\n"}, {"*\r\n", "334 \r\n"}})
                         .quitAfter(D::Ehlo))},
       "EHLO c.test\r\nAUTH PLAIN AHUAcA==\r\n*\r\nQUIT\r\n",
       K::ProtocolError,
       {false}},
      {"NoAuthOffered",
       {.security = Sec::Tls, .user = "u", .talk = talk(D({"SIZE"}).quitAfter(D::Ehlo))},
       "EHLO c.test\r\nQUIT\r\n",
       K::LoginUnavailable,
       {false}},
      {"ForcedMechanismNotOffered",
       {.security = Sec::Tls,
        .user = "u",
        .mechanism = "login",
        .talk = talk(D({"AUTH PLAIN"}).quitAfter(D::Ehlo))},
       "EHLO c.test\r\nQUIT\r\n",
       K::LoginUnavailable,
       {false}},
      {"AuthRequiredWithoutUser",
       {.mails = {Mail{}, Mail{}},
        .talk =
            talk(D().reply(D::Mail, "530 5.7.0 Authentication required\r\n").quitAfter(D::Mail))},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test>\r\nQUIT\r\n",
       K::Refused,
       {false, false}},
      // The first message is larger than the server takes: nothing of it
      // goes out, the second goes with its size declared.
      {"LargerThanSize",
       {.mails = {Mail{.message = std::string(200, 'x')}, Mail{}},
        .talk = talk(D({"SIZE 100"}).expect(D::Mail, "MAIL FROM:<ann@a.test> SIZE=25\r\n"))},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test> SIZE=25\r\nRCPT TO:<bob@b.test>\r\nDATA\r\n" + kData +
           "QUIT\r\n",
       K::Refused,
       {false, true}},
      // 8-bit text gets BODY=8BITMIME; an address beyond ASCII needs
      // SMTPUTF8, and without it that message is refused unsent.
      {"EightBitParameters",
       {.mails = {Mail{.message = "caf\xc3\xa9\r\n"},
                  Mail{.to = {"j\xc3\xb6rg@b.test"}, .message = "x\r\n"}},
        .talk = talk(D({"8BITMIME", "SMTPUTF8"})
                         .expect(D::Mail, "MAIL FROM:<ann@a.test> BODY=8BITMIME\r\n")
                         .expect(D::Message, "caf\xc3\xa9\r\n.\r\n")
                         .after(D::Message, {{"MAIL FROM:<ann@a.test> SMTPUTF8\r\n", "250 ok\r\n"},
                                             {"RCPT TO:<j\xc3\xb6rg@b.test>\r\n", "250 ok\r\n"},
                                             D::accepted(D::Data),
                                             {"x\r\n.\r\n", "250 queued\r\n"}}))},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test> BODY=8BITMIME\r\nRCPT TO:<bob@b.test>\r\n"
       "DATA\r\ncaf\xc3\xa9\r\n.\r\nMAIL FROM:<ann@a.test> SMTPUTF8\r\n"
       "RCPT TO:<j\xc3\xb6rg@b.test>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n",
       K::Done,
       {true, true}},
      // Delivery status notifications go only to a server that offers DSN:
      // RET and ENVID (as xtext) on MAIL FROM, NOTIFY on each RCPT TO, with
      // PIPELINING in one write, without it a command at a time.
      {"DsnWhenOffered",
       {.mails = {Mail{.to = {"bob@b.test", "cid@b.test"},
                       .notify = "success,failure",
                       .ret = "hdrs",
                       .envid = "id+1=x y"}},
        .talk = talk(D({"DSN"})
                         .expect(D::Mail, "MAIL FROM:<ann@a.test> RET=hdrs ENVID=id+2B1+3Dx+20y\r\n")
                         .expect(D::Rcpt, "RCPT TO:<bob@b.test> NOTIFY=success,failure\r\n")
                         .after(D::Rcpt, {{"RCPT TO:<cid@b.test> NOTIFY=success,failure\r\n", "250 ok\r\n"}}))},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test> RET=hdrs ENVID=id+2B1+3Dx+20y\r\n"
       "RCPT TO:<bob@b.test> NOTIFY=success,failure\r\nRCPT TO:<cid@b.test> NOTIFY=success,failure\r\n"
       "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"DsnNotOffered",
       {.mails = {Mail{.notify = "never", .ret = "full", .envid = "id"}}, .talk = talk(D())},
       "EHLO c.test\r\n" + env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"DsnPipelined",
       {.mails = {Mail{.notify = "never", .ret = "full", .envid = "id"}},
        .talk = {greet,
                 {"EHLO c.test\r\n", ehlo({"DSN", "PIPELINING"})},
                 {"MAIL FROM:<ann@a.test> RET=full ENVID=id\r\nRCPT TO:<bob@b.test> NOTIFY=never\r\n",
                  "250 ok\r\n250 ok\r\n"},
                 {"DATA\r\n", "354 go\r\n"},
                 {kData, "250 queued\r\n"},
                 {"QUIT\r\n", "221 bye\r\n"}}},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test> RET=full ENVID=id\r\nRCPT TO:<bob@b.test> NOTIFY=never\r\n"
       "DATA\r\n" + kData + "QUIT\r\n",
       K::Done,
       {true}},
      {"EightBitAddressWithoutSmtpUtf8",
       {.mails = {Mail{.from = "\xc3\xa9@a.test"}},
        .talk = talk(D({"8BITMIME"}).quitAfter(D::Ehlo))},
       "EHLO c.test\r\nQUIT\r\n",
       K::Refused,
       {false}},
      // One recipient refused: the others are still asked, then RSET, and
      // the next message goes.
      {"RefusedRecipientResets",
       {.mails = {Mail{.to = {"bob@b.test", "eve@b.test", "cy@b.test"}}, Mail{}},
        .talk = talk(D().after(D::Rcpt, {{"RCPT TO:<eve@b.test>\r\n", "550 no such user\r\n"},
                                         {"RCPT TO:<cy@b.test>\r\n", "250 ok\r\n"},
                                         {"RSET\r\n", "250 reset\r\n"},
                                         D::accepted(D::Mail),
                                         D::accepted(D::Rcpt)}))},
       "EHLO c.test\r\nMAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\nRCPT TO:<eve@b.test>\r\n"
       "RCPT TO:<cy@b.test>\r\nRSET\r\n" +
           env + "DATA\r\n" + kData + "QUIT\r\n",
       K::Refused,
       {false, true}},
      {"DataRefusedResets",
       {.mails = {Mail{}, Mail{}},
        .talk = talk(D().reply(D::Data, "554 no data today\r\n")
                         .after(D::Data, {{"RSET\r\n", "250 reset\r\n"},
                                          D::accepted(D::Mail),
                                          D::accepted(D::Rcpt),
                                          D::accepted(D::Data)}))},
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
       {.talk = talk(D().reply(D::Message, "252 cannot say\r\n"))},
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
       {.talk = talk(D().reply(D::Ehlo, "421 shutting down\r\n").cutAfter(D::Ehlo))},
       "EHLO c.test\r\n",
       K::ConnectionLost,
       {false}},
  };
}

// Each row in each of the tests below gets a fixture of its own, so no session, peer or recorded
// figure carries over from one row to the next.
class Dialogue : public SubmitSessionTest, public ::testing::WithParamInterface<Case> {};

void checkCase(const Case& c, const SubmitOutcome& o, const ScriptedPeer& peer) {
  EXPECT_EQ(o.kind, c.kind) << o.detail;
  EXPECT_EQ(peer.sent(), c.sent);
  // An ASSERT leaves this helper and not the calling test, but that is enough to keep the loop
  // below from indexing past the end of the messages.
  ASSERT_EQ(o.messages.size(), c.delivered.size());
  for (size_t i = 0; i < c.delivered.size(); ++i)
    EXPECT_EQ(o.messages[i].sent, c.delivered[i]) << "message " << i << ": " << o.messages[i].reply;
}

TEST_P(Dialogue, SendsExactlyTheseBytes) {
  const Case& c = GetParam();
  // The run is an argument, so it has finished before checkCase begins. The peer is passed by
  // reference and its bytes are read in there, after the dialogue.
  checkCase(c, run(c.run), *peer_);
  EXPECT_TRUE(session_.over());
}

TEST_P(Dialogue, SameWhenRepliesComeByteByByte) {
  Case c = GetParam();
  // Split into single bytes, the 220 would be complete before anything had arrived behind it, and
  // the row is about finding those bytes there already.
  if (c.oneArrival) GTEST_SKIP() << "needs its reply in one arrival";
  c.run.bytewise = true;
  checkCase(c, run(c.run), *peer_);
}

TEST_P(Dialogue, SameWhenTheSessionTakesEachMessagesWireData) {
  Case c = GetParam();
  c.run.taken = true;
  // The same expected bytes serve here, SIZE=25 included: the declared size must not depend on
  // whether the session makes the wire data or is given it.
  checkCase(c, run(c.run), *peer_);
  // A message whose data went out was handed over, not copied.
  for (size_t i = 0; i < c.delivered.size(); ++i) {
    // Nothing is claimed for the others, because false covers both cases: after a refused greeting
    // the data never went out, while after the 252 reply it had gone and was not accepted.
    if (c.delivered[i]) {
      EXPECT_TRUE(wires_[i].empty()) << "message " << i;
    }
  }
}

// The row's name replaces its number in the test's name, as in
// Table/Dialogue.SendsExactlyTheseBytes/PlainOneMessage, so adding a row does not rename those
// behind it.
INSTANTIATE_TEST_SUITE_P(Table, Dialogue, ::testing::ValuesIn(dialogues()),
                         [](const auto& info) { return std::string(info.param.name); });

// The data made in the message's buffer is the data made from a view of it,
// for every kind of line end and stop, at the ends too; with room it stays
// in that buffer, without it comes whole all the same.
TEST(WireData, IsTheMessagesDataInItsOwnBufferWhenThereIsRoom) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of the text that has a zero byte in it; as a plain C string
  // it would end at that byte.
  const std::string texts[] = {
      ""s, "\r\n"s, "\n"s, "\r"s, "a\r\nb\r\n"s, "a\r\nb"s, ".x\r\n"s, "a\r\n.\r\nb"s,
      "a\n.\nb\n"s, "a\r.\rb\r"s, "a\r\n.\nb"s, "a\n.\r\nb"s, "a\r\r\n.\n"s, "a\n\r."s,
      "..\n..."s, "a.b\n x.\r\0.\r\n"s, ".\r\n.\r\n.\r\n"s, "\n\n\r\r"s, "a\r\n\r\n"s};
  for (const std::string& t : texts) {
    std::string_view body = t;
    // messageData always ends the last line itself, so one line end is taken off first:
    // "a\r\nb\r\n" becomes "a\r\nb" and gives "a\r\nb\r\n.\r\n". Left on, it would give an empty
    // line more. CR LF is tried first, since removing its LF alone would leave a CR that counts as
    // another line end.
    if (body.ends_with("\r\n"))
      body.remove_suffix(2);
    else if (body.ends_with('\n') || body.ends_with('\r'))
      body.remove_suffix(1);
    const std::string expected = messageData(body);
    std::string buffer = roomy(t);
    // Taken before the move. A string on the heap hands its buffer over when moved, so an equal
    // address afterwards shows that the data was made in place.
    const char* const before = buffer.data();
    const std::string inPlace = wireData(std::move(buffer));
    EXPECT_EQ(inPlace, expected) << ::testing::PrintToString(t);
    EXPECT_EQ(inPlace.data(), before) << ::testing::PrintToString(t) << " was copied";
    std::string tight = t;
    // Shrinking is a request that the library may ignore, and short texts sit in the string's
    // inner buffer, so just the content is compared here and not the address.
    tight.shrink_to_fit();
    EXPECT_EQ(wireData(std::move(tight)), expected) << ::testing::PrintToString(t);
  }
}

// What the rows above only count: why each ended, in the result's own terms.
TEST_F(SubmitSessionTest, RefusalsSayWhichCommandAndWho) {
  Plan r;
  // Two kinds of refusal in one run: the server turns down a recipient of the first message, while
  // the second, over 300 bytes against SIZE 100, is refused by the session itself. That is why no
  // MAIL FROM stands between RSET and QUIT in the talk.
  r.mails = {Mail{.to = {"bob@b.test", "eve@b.test"}}, Mail{.message = std::string(300, 'y')}};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"PIPELINING", "SIZE 100"})},
            {"RCPT TO:<eve@b.test>\r\n", "250 ok\r\n250 ok\r\n550 5.1.1 unknown\r\n"},
            {"RSET\r\n", "250 ok\r\n"},
            {"QUIT\r\n", "221 bye\r\n"}};
  const SubmitOutcome& o = run(r);
  ASSERT_EQ(o.kind, K::Refused);
  // Both messages were refused for different reasons; the result as a whole carries the first
  // one's, RCPT, and not SIZE.
  EXPECT_EQ(o.command, "RCPT");
  EXPECT_EQ(o.messages[0].command, "RCPT");
  // The reply is kept without its CR LF, though the script sends it with one.
  EXPECT_EQ(o.messages[0].reply, "550 5.1.1 unknown");
  EXPECT_EQ(o.messages[0].refusedRecipients, std::vector<std::string>{"eve@b.test"});
  // No such command was sent. The word names the limit that the message went over, in the place
  // where a refused command would stand.
  EXPECT_EQ(o.messages[1].command, "SIZE");
}

// A message is told taken on its 250, before the replies behind it in the
// same arrival are read; one refused after its data is not.
TEST_F(SubmitSessionTest, TellsEachMessageTakenOnItsDataReply) {
  Plan r;
  r.mails = {Mail{}, Mail{}, Mail{}};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"PIPELINING"})},
            {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n250 ok\r\n"},
            {"DATA\r\n", "354 go\r\n"},
            {kData + "MAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\n",
             "250 queued as A\r\n250 ok\r\n250 ok\r\n"},
            {"DATA\r\n", "354 go\r\n"},
            {kData + "MAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\n",
             "554 no\r\n250 ok\r\n250 ok\r\n"},
            {"DATA\r\n", "354 go\r\n"},
            {kData, "250 queued as C\r\n"},
            {"QUIT\r\n", "221 bye\r\n"}};
  const SubmitOutcome& o = run(r);
  ASSERT_EQ(o.kind, K::Refused) << o.detail;
  ASSERT_EQ(view_.accepts.size(), 2u);
  EXPECT_EQ(view_.accepts[0].first, 0u);
  EXPECT_TRUE(view_.accepts[0].second.ends_with("250 queued as A\r\n")) << view_.accepts[0].second;
  EXPECT_EQ(view_.accepts[1].first, 2u);
  EXPECT_TRUE(view_.accepts[1].second.ends_with("250 queued as C\r\n")) << view_.accepts[1].second;
  EXPECT_EQ(o.messages[1].reply, "554 no");
}

TEST_F(SubmitSessionTest, TlsReasonsAreTold) {
  Plan r{.security = Sec::StartTls};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"STARTTLS"})},
            {"STARTTLS\r\n", "220 go\r\n250 injected\r\n"}};
  const SubmitOutcome& o = run(r);
  EXPECT_EQ(o.tls, TlsProblem::DataBeforeHandshake);
}

TEST_F(SubmitSessionTest, TemporaryLoginRefusalSaysSo) {
  Plan r{.security = Sec::Tls, .user = "u"};
  r.talk = {{"", "220 hi\r\n"},
            {"EHLO c.test\r\n", ehlo({"AUTH PLAIN"})},
            {"AUTH PLAIN", "454 4.7.0 later\r\n"},
            {"QUIT\r\n", "221 bye\r\n"}};
  const SubmitOutcome& o = run(r);
  EXPECT_EQ(o.kind, K::LoginDenied);
  // A final 535 and a temporary 454 both end as LoginDenied, so the words in `detail` are what
  // tells a caller that trying again later may help.
  EXPECT_NE(o.detail.find("for now"), std::string::npos) << o.detail;
  EXPECT_NE(o.detail.find("454 4.7.0 later"), std::string::npos) << o.detail;
}

// A SCRAM server that does not know the password takes the client's nonce
// and makes up its signature, or declares the login without any. However it
// answers the client's "*", the session ends as ServerUnproven after QUIT,
// and no message goes.
TEST_F(SubmitSessionTest, AScramServerThatCannotProveItselfIsNotBelieved) {
  struct Case {
    const char* why;
    bool signature;       // a server-final with a made-up signature, else none
    std::string verdict;  // the server's reply after it (or after the client-final)
    std::string detail;
  };
  const Case cases[] = {
      {"a made-up signature, the cancel refused", true, "501 5.7.0 cancelled\r\n",
       "the server's SCRAM proof is wrong"},
      {"a made-up signature, the cancel taken for a login", true, "235 ok\r\n",
       "the server's SCRAM proof is wrong"},
      {"success declared without a signature", false, "235 ok\r\n", "without proving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    Plan r{.security = Sec::Tls, .user = "u", .secret = "secret", .mechanism = "SCRAM-SHA-256"};
    r.talk = {{"", "220 hi\r\n"},
              {"EHLO c.test\r\n", ehlo({"AUTH SCRAM-SHA-256"})},
              {"\r\n", "",  0,
               [](const std::string& sent) {
                 return "334 " + testing::impostorServerFirst(sent) + "\r\n";
               }}};
    if (c.signature) {
      r.talk.push_back({"\r\n", "334 " + testing::impostorServerFinal() + "\r\n"});
      r.talk.push_back({"*\r\n", c.verdict});
    } else {
      r.talk.push_back({"\r\n", c.verdict});
    }
    r.talk.push_back({"QUIT\r\n", "221 bye\r\n"});
    const SubmitOutcome& o = run(r);
    EXPECT_EQ(o.kind, K::ServerUnproven) << o.detail;
    EXPECT_NE(o.detail.find(c.detail), std::string::npos) << o.detail;
    const std::string sent = peer_->sent();
    EXPECT_TRUE(sent.ends_with(c.signature ? "\r\n*\r\nQUIT\r\n" : "\r\nQUIT\r\n")) << sent;
    EXPECT_EQ(sent.find("MAIL FROM"), std::string::npos) << sent;
  }
}

// The secret and its base64 never reach the transcript, whatever the
// mechanism; what a login sends shows as "<secret>".
TEST_F(SubmitSessionTest, TranscriptHoldsNoSecret) {
  // The plan's default secret is the single letter p, which ordinary lines may well contain. A
  // longer word gives the searches below something definite to look for.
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
  // The two searches above would also pass on an empty transcript; this one shows that the login
  // was recorded. The answer to the first challenge is masked as well, not just the one with the
  // secret.
  EXPECT_NE(view_.lines.find("AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n<secret>\r\n"), std::string::npos)
      << view_.lines;
}

// An address or name that would end its command line early is refused
// before anything is connected.
TEST_F(SubmitSessionTest, LineBreaksInAddressesAreRefusedUnsent) {
  // In turn: a line break that would start a second command, the same in a recipient, a zero byte
  // (the length 9 is given because a C string would end there), a ">" that closes the address
  // early and adds a parameter, and no recipient at all.
  const std::vector<Mail> bad = {Mail{.from = "a@a.test>\r\nRCPT TO:<x@evil"},
                                 Mail{.to = {"b@b.test\r\nDATA"}},
                                 Mail{.to = {std::string("b@b\0.test", 9)}},
                                 Mail{.to = {"b@b.test> NOTIFY=NEVER"}},
                                 Mail{.to = {}}};
  for (const Mail& m : bad) {
    // The talk stays empty, without even a greeting: the refusal has to come from start itself,
    // before the peer has any part in it.
    Plan r;
    r.mails = {m};
    EXPECT_EQ(run(r).kind, K::Failed);
    EXPECT_TRUE(peer_->log().empty());
    EXPECT_TRUE(session_.over());
  }
}

// Two messages whose data the transport tells written 100 bytes a turn. A
// server slow to answer the data lets every slice be told; one quick to
// answer ends the figures with its 250, since no reply can come before all
// of the data.
TEST_F(SubmitSessionTest, TellsEachMessagesDataAsItIsWrittenEndingAtItsSize) {
  const std::string a = "Subject: a\r\n\r\n" + std::string(200, 'a') + "\r\n";
  const std::string b = "Subject: b\r\n\r\n" + std::string(100, 'b') + "\r\n";
  // The head is 14 bytes, so a is 14 + 200 + 2 = 216 and goes out as 219, and b is 116 and goes
  // out as 119. No line begins with a stop, so nothing is doubled. In slices of 100 the figures
  // are 0, 100, 200, 219 and 0, 100, 119.
  const uint64_t sizeA = a.size() + 3, sizeB = b.size() + 3;  // and ".\r\n"
  const Turn greet{"", "220 mx.test ready\r\n"};
  const std::string env = "MAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\n";
  struct Row {
    const char* why;
    std::vector<std::string> keywords;
    int waits;
    std::vector<std::string> firstRcpts;
    std::vector<std::vector<uint64_t>> sent;  // empty inner: only rising, from 0 to the size
  };
  const Row rows[] = {
      {"one command at a time, a slow server", {}, 4, {"bob@b.test"},
       {{0, 100, 200, sizeA}, {0, 100, sizeB}}},
      {"pipelined, a slow server", {"PIPELINING"}, 4, {"bob@b.test"},
       {{0, 100, 200, sizeA}, {0, 100, sizeB}}},
      {"pipelined, a quick server", {"PIPELINING"}, 0, {"bob@b.test"}, {{}, {}}},
      {"the first refused before its data", {"PIPELINING"}, 4, {"eve@b.test"},
       {{}, {0, 100, sizeB}}},
  };
  for (const Row& r : rows) {
    // The row is recognised by its recipient, and this one flag then decides the server's replies,
    // the expected kind and whether the first message has figures.
    const bool refused = r.firstRcpts[0] == "eve@b.test";
    const bool piped = !r.keywords.empty();
    Plan plan{.mails = {Mail{.to = r.firstRcpts, .message = a}, Mail{.message = b}}};
    const std::string dataA = a + ".\r\n", dataB = b + ".\r\n";
    plan.talk = {greet, {"EHLO c.test\r\n", ehlo(r.keywords)}};
    if (piped) {
      // MAIL and RCPT go out together, so the script waits for the last of them and answers both
      // in one arrival.
      plan.talk.push_back({"RCPT TO:<" + r.firstRcpts[0] + ">\r\n",
                           refused ? "250 ok\r\n550 unknown\r\n" : "250 ok\r\n250 ok\r\n"});
      if (refused) {
        plan.talk.push_back({"RSET\r\n", "250 reset\r\n"});
        // After a refusal no data goes out for the next envelope to ride behind, so it is sent by
        // itself once RSET is answered.
        plan.talk.push_back({env, "250 ok\r\n250 ok\r\n"});
      } else {
        plan.talk.push_back({"DATA\r\n", "354 go\r\n"});
        // The second envelope's 46 bytes follow the first message's data directly. They must not
        // be counted: the figures end at 219, not at 265.
        plan.talk.push_back({dataA + env, "250 queued\r\n250 ok\r\n250 ok\r\n", r.waits});
      }
    } else {
      for (const std::string& env1 : {std::string("MAIL FROM:<ann@a.test>\r\n"),
                                      std::string("RCPT TO:<bob@b.test>\r\n")})
        plan.talk.push_back({env1, "250 ok\r\n"});
      plan.talk.push_back({"DATA\r\n", "354 go\r\n"});
      plan.talk.push_back({dataA, "250 queued\r\n", r.waits});
      for (const std::string& env1 : {std::string("MAIL FROM:<ann@a.test>\r\n"),
                                      std::string("RCPT TO:<bob@b.test>\r\n")})
        plan.talk.push_back({env1, "250 ok\r\n"});
    }
    // Whichever branch was taken, the second envelope has been answered by now, so this tail is
    // the same for all the rows.
    plan.talk.push_back({"DATA\r\n", "354 go\r\n"});
    plan.talk.push_back({dataB, "250 queued\r\n", r.waits});
    plan.talk.push_back({"QUIT\r\n", "221 bye\r\n"});
    // The figures and their order are collected over a whole run, so what the row before recorded
    // has to go first.
    view_ = {};
    peer_->writeInSlices(100);
    const SubmitOutcome& o = run(plan);
    ASSERT_EQ(o.kind, refused ? K::Refused : K::Done) << r.why << ": " << o.detail;
    const std::vector<uint64_t> sizes = {sizeA, sizeB};
    // Holds for the refused row too: the call for message 1 makes room for both, and message 0
    // keeps an empty list.
    ASSERT_EQ(view_.sent.size(), 2u) << r.why;
    for (size_t m = 0; m < 2; ++m) {
      const std::vector<uint64_t>& told = view_.sent[m];
      if (m == 0 && refused) {
        EXPECT_TRUE(told.empty()) << r.why << ": no data, no figures";
        continue;
      }
      // The quick server's row gives no figures, because how many slices are told before its 250
      // comes is not fixed. The general rules below still apply to it.
      if (!r.sent[m].empty()) {
        EXPECT_EQ(told, r.sent[m]) << r.why << ", message " << m;
      }
      ASSERT_GE(told.size(), 2u) << r.why;
      EXPECT_EQ(told.front(), 0u) << r.why;
      EXPECT_EQ(told.back(), sizes[m]) << r.why;
      // Looks for a neighbour that is not larger than the one before it. Finding none means
      // strictly rising, so a figure told twice, such as 0, 100, 100, fails as well.
      EXPECT_TRUE(std::adjacent_find(told.begin(), told.end(), std::greater_equal<>()) ==
                  told.end())
          << r.why << ": rising, message " << m;
      // The total has to be the full wire size from the first call on, not a number that grows
      // with the data.
      for (uint64_t t : view_.totals[m]) EXPECT_EQ(t, sizes[m]) << r.why;
    }
    // Sorted allows repeats, so 0, 0, 0, 1, 1 passes and 0, 1, 0 does not. It matters when
    // pipelining, where the second envelope is already out while the first message's data awaits
    // its 250.
    EXPECT_TRUE(std::is_sorted(view_.order.begin(), view_.order.end()))
        << r.why << ": the first message's figures all come before the second's";
    peer_->reset();
  }
}

// A text read where the session asks, counting the passes over it: the
// second may read otherwise (a file that changed) or fail.
struct PassesText final : MessageText {
  std::string text, later;
  bool failLater = false;
  int passes = 0;
  std::string_view read(uint64_t offset, size_t max) override {
    if (offset == 0) ++passes;
    if (passes > 1 && failLater) throw std::runtime_error("cannot read m.eml: Input/output error");
    const std::string& t = passes > 1 && !later.empty() ? later : text;
    return offset >= t.size() ? std::string_view() : std::string_view(t).substr(offset, max);
  }
};

// A text of several pieces, read once for its size and again as it goes
// out: a CR ends the first piece and an LF begins the second, a stop begins
// the third, lines end in LF alone. The data is that of the text whole; a
// text that reads otherwise the second time, or not at all, goes without
// its final dot, and the session ends there.
TEST_F(SubmitSessionTest, AMessagesTextIsReadInPiecesAsItGoesOut) {
  constexpr size_t kPiece = SubmitSession::kDataPiece;
  std::string text = "Subject: pieces\r\n\r\n";
  text += std::string(kPiece - 1 - text.size(), 'a') + "\r\nb\n";
  text += std::string(2 * kPiece - 1 - text.size(), 'c') + "\n.dot\n";
  while (text.size() < 4 * kPiece + 100) text += std::string(70, 'd') + "\n";
  ASSERT_EQ(text[kPiece - 1], '\r');
  ASSERT_EQ(text[2 * kPiece], '.');
  std::string body = text;
  body.pop_back();  // the final dot's line takes the last line end
  const std::string data = messageData(body);
  const std::string env = "MAIL FROM:<ann@a.test>\r\nRCPT TO:<bob@b.test>\r\n";
  const std::vector<Turn> upToData = {{"", "220 mx.test ready\r\n"},
                                      {"EHLO c.test\r\n", ehlo({})},
                                      {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"},
                                      {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"},
                                      {"DATA\r\n", "354 go\r\n"}};
  struct Row {
    const char* why;
    std::string later;
    bool failLater;
    K kind;
    std::string detail;
  } const rows[] = {
      {"read twice alike", "", false, K::Done, ""},
      {"changed", text + "more\n", false, K::Failed,
       "message 1 of 1 changed while it was sent: it was not finished"},
      {"unreadable", "", true, K::Failed, "cannot read m.eml: Input/output error"},
  };
  for (const Row& r : rows) {
    PassesText source;
    source.text = text;
    source.later = r.later;
    source.failLater = r.failLater;
    Plan plan{.mails = {Mail{.message = {}, .text = &source}}, .talk = upToData};
    if (r.kind == K::Done) {
      plan.talk.push_back({data.substr(data.size() - 100), "250 queued\r\n"});
      plan.talk.push_back({"QUIT\r\n", "221 bye\r\n"});
    }
    view_ = {};
    peer_->writeInSlices(64 << 10);
    const SubmitOutcome& o = run(plan);
    EXPECT_EQ(o.kind, r.kind) << r.why << ": " << o.detail;
    EXPECT_EQ(o.detail, r.detail) << r.why;
    EXPECT_EQ(source.passes, 2) << r.why;
    const std::string sent = peer_->sent();
    const std::string head = "EHLO c.test\r\n" + env + "DATA\r\n";
    ASSERT_TRUE(sent.starts_with(head)) << r.why;
    if (r.kind == K::Done) {
      EXPECT_TRUE(sent == head + data + "QUIT\r\n") << r.why << ": the data differs";
      ASSERT_FALSE(view_.sent.empty()) << r.why;
      EXPECT_EQ(view_.sent[0].back(), data.size()) << r.why;
      EXPECT_GT(view_.sent[0].size(), 2u) << r.why << ": told while it goes";
    } else {
      const std::string_view out = std::string_view(sent).substr(head.size());
      EXPECT_TRUE(data.starts_with(out)) << r.why << ": what went is the data's beginning";
      EXPECT_LT(out.size(), data.size()) << r.why << ": no final dot";
    }
    EXPECT_EQ(o.messages[0].sent, r.kind == K::Done) << r.why;
    peer_->reset();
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
    EXPECT_EQ(session_.outcome().waited, SessionEnd::Waited::Greeting);
    peer_->reset();
  }
}

// A server that greets and then falls silent is waited for as one that is
// slow to reply, not taken for a TLS port.
TEST_F(SubmitSessionTest, SilenceAfterTheGreetingIsAReplyAwaited) {
  using namespace std::chrono_literals;
  SessionLimits limits;
  limits.idleTimeout = 4s;
  session_.setLimits(limits);
  Plan r;
  peer_->play({ScriptedPeer::Step::arrive("220 mx.test ESMTP\r\n")}, false);
  mails_ = r.mails;
  envelopes_ = {{mails_[0].from, mails_[0].to, mails_[0].message}};
  session_.attach(&transport_);
  session_.start({.host = "mx.test", .port = 25, .security = Sec::None}, envelopes_);
  pump();
  timers_.advance(5s);
  pump();
  ASSERT_TRUE(session_.over());
  EXPECT_EQ(session_.outcome().kind, K::TimedOut);
  EXPECT_EQ(session_.outcome().detail.find("is this a TLS port"), std::string::npos)
      << session_.outcome().detail;
  EXPECT_EQ(session_.outcome().waited, SessionEnd::Waited::Reply);
}

}  // namespace
}  // namespace tavro::smtp
