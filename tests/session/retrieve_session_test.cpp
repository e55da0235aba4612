// The secure retrieval session on its own: a fake view and a scripted
// transport whose TLS always succeeds. Each row is the server's script, the
// exact bytes the session must send and how it ends.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "pop3/retrieve_session.h"
#include "tests/fuzz/scripted_transport.h"
#include "tests/support/fake_timers.h"
#include "tests/support/scripted_server.h"

namespace tavro::pop3 {
namespace {

using fuzz::ScriptedPeer;
using fuzz::ScriptedTransport;
using testing::Script;
using K = RetrieveOutcome::Kind;
using Sec = RetrieveRequest::Security;
using U = RetrieveOutcome::Upgrade;

struct FakeView final : RetrieveView {
  std::string transcriptText;
  std::vector<std::string> statuses;
  std::vector<std::pair<int32_t, int32_t>> progresses;
  void transcript(std::string_view l) override { transcriptText += l; }
  void status(std::string_view t) override { statuses.emplace_back(t); }
  void progress(int32_t n, int32_t count) override { progresses.emplace_back(n, count); }
};

std::string retr(const std::string& text) {
  return "+OK " + std::to_string(text.size()) + " octets\r\n" + text + ".\r\n";
}
std::string capa(const std::string& lines) { return "+OK\r\n" + lines + ".\r\n"; }

const std::string kPlainAuth = "AUTH PLAIN AGFubgBzZWNyZXQ=\r\n";  // \0ann\0secret
const std::string kMsg2 = "Subject: two\r\n\r\n..x\r\n", kMsg1 = "Subject: one\r\n\r\nfirst\r\n";

// On TLS, a greeting, CAPA offering PLAIN and `after` once logged in, and
// the AUTH PLAIN login.
Script loggedIn(const std::string& after = "") {
  return Script()
      .send("+OK ready\r\n")
      .expect("CAPA\r\n")
      .send(capa("SASL PLAIN\r\nUSER\r\n"))
      .expect(kPlainAuth)
      .send("+OK in\r\n")
      .expect("CAPA\r\n")
      .send(capa(after))
      .expect("STAT\r\n");
}
const std::string kLoggedIn = "CAPA\r\n" + kPlainAuth + "CAPA\r\nSTAT\r\n";

RetrieveRequest req(Sec security, std::string mechanism = {}, std::string user = {},
                    std::string secret = {}) {
  RetrieveRequest r;
  r.security = security;
  r.mechanism = std::move(mechanism);
  r.user = std::move(user);
  r.secret = std::move(secret);
  return r;
}

// The transcript with its placeholders taken out: what is left must hold no
// secret.
std::string withoutPlaceholders(std::string t) {
  for (size_t p; (p = t.find("<secret>")) != std::string::npos;) t.erase(p, 8);
  return t;
}

class RetrieveSessionTest : public ::testing::Test {
 protected:
  struct Kept {
    std::vector<std::pair<int32_t, std::string>> messages;
  };

  void run(const Script& script, RetrieveRequest request = {}, Keeper keeper = {},
           const SessionLimits& limits = {}) {
    if (request.host.empty()) request.host = "pop.test";
    if (request.port == 0) request.port = 995;
    if (request.user.empty()) request.user = "ann";
    if (request.secret.empty()) request.secret = "secret";
    session_.attach(&transport_);
    session_.setLimits(limits);
    peer_->play(script);
    if (!keeper)
      keeper = [this](int32_t n, std::string_view m) {
        kept_.messages.emplace_back(n, std::string(m));
        return true;
      };
    started_ = session_.start(std::move(request), std::move(keeper));
    pump();
  }
  void pump() {
    auto& loop = platform::Loop::current();
    while (!session_.over() && loop.pumpOnce() > 0) {
    }
  }

  std::shared_ptr<ScriptedPeer> peer_ = ScriptedPeer::make();
  ScriptedTransport transport_{peer_};
  FakeView view_;
  RetrieveSession session_{view_};
  Kept kept_;
  bool started_ = false;
};

TEST_F(RetrieveSessionTest, DialoguesEndAsTheServerAnswers) {
  struct Case {
    const char* why;
    Sec security;
    std::string mechanism;
    Script script;
    std::string sent;
    K end;
    std::string detail;  // contained in the outcome's detail
    U upgrade = U::None;
    int32_t retrieved = 0, deleted = 0;
  };
  const Case cases[] = {
      {"STLS not offered: QUIT, nothing of the login", Sec::StartTls, "",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("USER\r\nSASL PLAIN\r\n"))
           .expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\nQUIT\r\n", K::TlsFailed, "does not offer STLS", U::NotOffered},
      {"CAPA refused: no STLS either", Sec::StartTls, "",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send("-ERR what?\r\n").expect("QUIT\r\n")
           .send("+OK\r\n"),
       "CAPA\r\nQUIT\r\n", K::TlsFailed, "CAPA", U::NotOffered},
      {"STLS refused", Sec::StartTls, "",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("STLS\r\n"))
           .expect("STLS\r\n").send("-ERR not now\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\nSTLS\r\nQUIT\r\n", K::TlsFailed, "not now", U::Refused},
      {"STLS, then CAPA again and only its mechanisms", Sec::StartTls, "",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("STLS\r\nSASL LOGIN\r\n"))
           .expect("STLS\r\n").send("+OK go\r\n").expect("CAPA\r\n")
           .send(capa("SASL PLAIN\r\n")).expect(kPlainAuth).send("+OK\r\n").expect("CAPA\r\n")
           .send(capa("")).expect("STAT\r\n").send("+OK 0 0\r\n").expect("QUIT\r\n")
           .send("+OK\r\n"),
       "CAPA\r\nSTLS\r\nCAPA\r\n" + kPlainAuth + "CAPA\r\nSTAT\r\nQUIT\r\n", K::Done, ""},
      {"LOGIN: the server's challenges answered", Sec::Tls, "",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL LOGIN\r\n"))
           .expect("AUTH LOGIN\r\n").send("+ VXNlcm5hbWU6\r\n").expect("YW5u\r\n")
           .send("+ UGFzc3dvcmQ6\r\n").expect("c2VjcmV0\r\n").send("+OK\r\n")
           .expect("CAPA\r\n").send("-ERR\r\n").expect("STAT\r\n").send("+OK 0 0\r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\nAUTH LOGIN\r\nYW5u\r\nc2VjcmV0\r\nCAPA\r\nSTAT\r\nQUIT\r\n", K::Done, ""},
      {"AUTH refused: the credentials", Sec::Tls, "",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL PLAIN\r\n"))
           .expect(kPlainAuth).send("-ERR [AUTH] Authentication failed.\r\n").expect("QUIT\r\n")
           .send("+OK\r\n"),
       "CAPA\r\n" + kPlainAuth + "QUIT\r\n", K::LoginDenied, "-ERR [AUTH] Authentication failed."},
      {"PASS refused for a while", Sec::Tls, "USER",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("USER\r\n"))
           .expect("USER ann\r\n").send("+OK\r\n").expect("PASS secret\r\n")
           .send("-ERR [SYS/TEMP] try later\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\nUSER ann\r\nPASS secret\r\nQUIT\r\n", K::LoginDenied, "[SYS/TEMP] try later"},
      {"plaintext login disallowed is no wrong password", Sec::None, "USER",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL SCRAM-SHA-1\r\n"))
           .expect("USER ann\r\n")
           .send("-ERR [AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS) "
                 "connections.\r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\nUSER ann\r\nQUIT\r\n", K::LoginUnavailable, "wants TLS"},
      {"USER refused where CAPA lacks USER", Sec::None, "USER",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("TOP\r\n"))
           .expect("USER ann\r\n").send("-ERR no\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\nUSER ann\r\nQUIT\r\n", K::LoginUnavailable, "wants TLS"},
      {"a SCRAM server that does not prove itself is not followed", Sec::Tls, "SCRAM-SHA-256",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL SCRAM-SHA-256\r\n"))
           .expect("\r\n").send("+ bm90IHNjcmFt\r\n").expect("*\r\n").send("+OK\r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       "", K::Failed, "cannot be trusted"},
      {"a mechanism forced that the server lacks", Sec::Tls, "LOGIN",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL PLAIN\r\n"))
           .expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\nQUIT\r\n", K::LoginUnavailable, "LOGIN"},
      {"pipelined, messages of 2 MB: DELE n with RETR n-1 in one write", Sec::Tls, "",
       loggedIn("PIPELINING\r\n").send("+OK 2 4000000\r\n").expect("RETR 2\r\n").send(retr(kMsg2))
           .expect("DELE 2\r\nRETR 1\r\n").send("+OK\r\n" + retr(kMsg1)).expect("DELE 1\r\n")
           .send("+OK\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "RETR 2\r\nDELE 2\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n", K::Done, "", U::None, 2, 2},
      {"without PIPELINING one command at a time", Sec::Tls, "",
       loggedIn().send("+OK 2 99\r\n").expect("RETR 2\r\n").send(retr(kMsg2)).expect("DELE 2\r\n")
           .send("+OK\r\n").expect("RETR 1\r\n").send(retr(kMsg1)).expect("DELE 1\r\n")
           .send("+OK\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "RETR 2\r\nDELE 2\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n", K::Done, "", U::None, 2, 2},
      {"QUIT unanswered: no deletion counts", Sec::Tls, "",
       loggedIn().send("+OK 1 9\r\n").expect("RETR 1\r\n").send(retr(kMsg1)).expect("DELE 1\r\n")
           .send("+OK\r\n").expect("QUIT\r\n").close(),
       kLoggedIn + "RETR 1\r\nDELE 1\r\nQUIT\r\n", K::ConnectionLost, "closed", U::None, 1, 0},
      {"RETR refused", Sec::Tls, "",
       loggedIn().send("+OK 1 9\r\n").expect("RETR 1\r\n").send("-ERR gone\r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "RETR 1\r\nQUIT\r\n", K::Refused, "-ERR gone"},
      {"a negative count", Sec::Tls, "",
       loggedIn().send("+OK -1 0\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "QUIT\r\n", K::Failed, "no count"},
      {"a count past 32 bits", Sec::Tls, "",
       loggedIn().send("+OK 2147483648 0\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "QUIT\r\n", K::Failed, "no count"},
      {"a count that is no number", Sec::Tls, "",
       loggedIn().send("+OK 1e3 0\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "QUIT\r\n", K::Failed, "no count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = {};
    kept_ = {};
    run(c.script, req(c.security, c.mechanism));
    ASSERT_TRUE(session_.over());
    const RetrieveOutcome& o = session_.outcome();
    EXPECT_EQ(o.kind, c.end) << o.detail << "\n" << view_.transcriptText;
    EXPECT_NE(o.detail.find(c.detail), std::string::npos) << o.detail;
    EXPECT_EQ(o.upgrade, c.upgrade);
    if (!c.sent.empty()) {
      EXPECT_EQ(peer_->sent(), c.sent);
    }
    EXPECT_EQ(o.retrieved, c.retrieved);
    EXPECT_EQ(o.deleted, c.deleted);
    const std::string shown = withoutPlaceholders(view_.transcriptText);
    for (const char* secret : {"secret", "c2VjcmV0", "AGFubgBzZWNyZXQ="})
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
}

TEST_F(RetrieveSessionTest, TheKeeperGetsEachMessageWholeAndItsRefusalKeepsTheRest) {
  std::vector<int32_t> offered;
  run(loggedIn("PIPELINING\r\n").send("+OK 3 6000000\r\n").expect("RETR 3\r\n").send(retr(kMsg1))
          .expect("DELE 3\r\nRETR 2\r\n").send("+OK\r\n" + retr(kMsg2)).expect("QUIT\r\n")
          .send("+OK\r\n"),
      req(Sec::Tls), [&](int32_t n, std::string_view m) {
        offered.push_back(n);
        EXPECT_EQ(m, retr(n == 3 ? kMsg1 : kMsg2));
        return n != 2;
      });
  EXPECT_EQ(session_.outcome().kind, K::NotKept);
  EXPECT_EQ(offered, (std::vector<int32_t>{3, 2}));
  // Message 2 and the one below it stay: no DELE for them.
  EXPECT_EQ(peer_->sent(), kLoggedIn + "RETR 3\r\nDELE 3\r\nRETR 2\r\nQUIT\r\n");
  EXPECT_EQ(session_.outcome().retrieved, 1);
  EXPECT_EQ(session_.outcome().deleted, 1);
}

TEST_F(RetrieveSessionTest, PipelinedRepliesCutAnywhereEndTheSame) {
  // DELE's reply and the next message come in one arrival, then byte by byte.
  const std::string tail = "+OK\r\n" + retr(kMsg1);
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "one arrival");
    peer_->reset();
    kept_ = {};
    Script s = loggedIn("PIPELINING\r\n").send("+OK 2 4000000\r\n").expect("RETR 2\r\n");
    std::vector<std::string> pieces;
    for (char ch : retr(kMsg2)) pieces.emplace_back(1, ch);
    s.sendPieces(pieces).expect("DELE 2\r\nRETR 1\r\n");
    if (bytewise) {
      std::vector<std::string> bytes;
      for (char ch : tail) bytes.emplace_back(1, ch);
      s.sendPieces(bytes);
    } else {
      s.send(tail);
    }
    s.expect("DELE 1\r\n").send("+OK\r\n").expect("QUIT\r\n").send("+OK\r\n");
    run(s, req(Sec::Tls));
    EXPECT_EQ(session_.outcome().kind, K::Done) << session_.outcome().detail;
    ASSERT_EQ(kept_.messages.size(), 2u);
    EXPECT_EQ(kept_.messages[0].second, retr(kMsg2));
    EXPECT_EQ(kept_.messages[1].second, retr(kMsg1));
    // The pipelined pair is one write.
    bool pairInOneSend = false;
    for (const auto& e : peer_->log())
      pairInOneSend |= e.kind == ScriptedPeer::Event::Sent && e.bytes == "DELE 2\r\nRETR 1\r\n";
    EXPECT_TRUE(pairInOneSend);
  }
}

// Message n of a window dialogue; odd ones carry a line that starts with a
// stop, stuffed on the wire.
std::string windowMessage(int32_t n) {
  return "Subject: m" + std::to_string(n) + "\r\n\r\n" + (n % 2 ? "..stop\r\n" : "") + "body\r\n";
}

// What an in-order server answers to the command lines in `commands`.
std::string answersTo(std::string_view commands, const std::set<int32_t>& refusedRetr,
                      const std::set<int32_t>& refusedDele) {
  std::string out;
  for (size_t at = 0; at < commands.size();) {
    const size_t e = commands.find("\r\n", at);
    const std::string_view line = commands.substr(at, e - at);
    at = e + 2;
    const int32_t n = line.size() > 5 ? std::stoi(std::string(line.substr(5))) : 0;
    if (line.starts_with("RETR"))
      out += refusedRetr.count(n) ? "-ERR no such message\r\n" : retr(windowMessage(n));
    else if (line.starts_with("DELE"))
      out += refusedDele.count(n) ? "-ERR cannot delete\r\n" : "+OK\r\n";
    else
      out += "+OK\r\n";
  }
  return out;
}

// With PIPELINING a window of RETRs is out. Each row is the client's writes
// round by round; the server answers each round once it has all of it. Every
// row is played with the answers in one arrival, one byte at a time and in
// pieces of seven bytes.
TEST_F(RetrieveSessionTest, AWindowOfRetrsDeletesOnlyWhatWasKept) {
  struct Case {
    const char* why;
    std::string stat;
    std::vector<std::string> rounds;
    std::set<int32_t> refusedRetr, refusedDele;
    int32_t keeperRefuses = 0;  // the message the keeper does not keep
    K end;
    std::vector<int32_t> offered;
    int32_t retrieved, deleted;
  };
  const std::string r10to3 = "RETR 10\r\nRETR 9\r\nRETR 8\r\nRETR 7\r\nRETR 6\r\nRETR 5\r\n"
                             "RETR 4\r\nRETR 3\r\n";
  const std::string dele10to3 = "DELE 10\r\nRETR 2\r\nDELE 9\r\nRETR 1\r\nDELE 8\r\nDELE 7\r\n"
                                "DELE 6\r\nDELE 5\r\nDELE 4\r\nDELE 3\r\n";
  const std::vector<int32_t> all = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const Case cases[] = {
      {"small messages: eight out, each DELE with the RETR that refills the window",
       "+OK 10 300\r\n", {r10to3, dele10to3, "DELE 2\r\nDELE 1\r\n", "QUIT\r\n"}, {}, {}, 0,
       K::Done, all, 10, 10},
      {"no octets in STAT: the count alone bounds the window", "+OK 10\r\n",
       {r10to3, dele10to3, "DELE 2\r\nDELE 1\r\n", "QUIT\r\n"}, {}, {}, 0, K::Done, all, 10, 10},
      {"300 KB on average: three ahead of the one read", "+OK 6 1843200\r\n",
       {"RETR 6\r\nRETR 5\r\nRETR 4\r\nRETR 3\r\n",
        "DELE 6\r\nRETR 2\r\nDELE 5\r\nRETR 1\r\nDELE 4\r\nDELE 3\r\n", "DELE 2\r\nDELE 1\r\n",
        "QUIT\r\n"},
       {}, {}, 0, K::Done, {6, 5, 4, 3, 2, 1}, 6, 6},
      {"the keeper refuses in mid-window: QUIT behind the RETRs out, nothing from it down",
       "+OK 10 300\r\n", {r10to3, "DELE 10\r\nRETR 2\r\nDELE 9\r\nRETR 1\r\nQUIT\r\n"}, {}, {}, 8,
       K::NotKept, {10, 9, 8}, 2, 2},
      {"RETR refused in the window: the replies behind it are read whole", "+OK 10 300\r\n",
       {r10to3, "DELE 10\r\nRETR 2\r\nDELE 9\r\nRETR 1\r\nQUIT\r\n"}, {8}, {}, 0, K::Refused,
       {10, 9}, 2, 2},
      {"DELE refused with RETRs behind it: they are dropped, the other DELEs count",
       "+OK 10 300\r\n", {r10to3, dele10to3, "QUIT\r\n"}, {}, {10}, 0, K::Refused,
       {10, 9, 8, 7, 6, 5, 4, 3}, 8, 7},
      {"the first message refused, a RETR refused among the ones drained", "+OK 10 300\r\n",
       {r10to3, "QUIT\r\n"}, {7}, {}, 10, K::NotKept, {10}, 0, 0},
  };
  for (const Case& c : cases) {
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.why) + ", pieces of " + std::to_string(cut));
      peer_->reset();
      view_ = {};
      Script script = loggedIn("PIPELINING\r\n").send(c.stat);
      std::string sent = kLoggedIn;
      for (const std::string& round : c.rounds) {
        const std::string answers = answersTo(round, c.refusedRetr, c.refusedDele);
        script.expect(round);
        if (cut == 0) {
          script.send(answers);
        } else {
          std::vector<std::string> pieces;
          for (size_t i = 0; i < answers.size(); i += cut) pieces.push_back(answers.substr(i, cut));
          script.sendPieces(pieces, std::chrono::milliseconds(0));
        }
        sent += round;
      }
      std::vector<int32_t> offered;
      run(script, req(Sec::Tls), [&](int32_t n, std::string_view m) {
        offered.push_back(n);
        EXPECT_EQ(m, retr(windowMessage(n)));
        const std::string now = peer_->sent();
        EXPECT_EQ(now.find("DELE " + std::to_string(n) + "\r\n"), std::string::npos)
            << "DELE before its message was kept";
        size_t retrs = 0;
        for (size_t at = 0; (at = now.find("RETR ", at)) != std::string::npos; ++at) ++retrs;
        EXPECT_LE(retrs - (offered.size() - 1), size_t(RetrieveSession::kRetrWindow));
        return n != c.keeperRefuses;
      });
      ASSERT_TRUE(session_.over());
      const RetrieveOutcome& o = session_.outcome();
      EXPECT_EQ(o.kind, c.end) << o.detail << "\n" << view_.transcriptText;
      EXPECT_EQ(peer_->sent(), sent);
      EXPECT_EQ(offered, c.offered);
      EXPECT_EQ(o.retrieved, c.retrieved);
      EXPECT_EQ(o.deleted, c.deleted);
    }
  }
}

TEST_F(RetrieveSessionTest, BytesThatComeWithTheUpgradesOkAreRefused) {
  run(Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("STLS\r\nUSER\r\n"))
          .expect("STLS\r\n").send("+OK go\r\n+OK injected\r\n"),
      req(Sec::StartTls));
  const RetrieveOutcome& o = session_.outcome();
  EXPECT_EQ(o.kind, K::TlsFailed);
  EXPECT_EQ(o.tls, platform::TlsFailure::DataBeforeHandshake);
  EXPECT_EQ(peer_->sent(), "CAPA\r\nSTLS\r\n");
}

TEST_F(RetrieveSessionTest, AnInitialResponsePastTheLineCapWaitsForTheServer) {
  const std::string user(200, 'u');
  // PLAIN's response for \0uuu...\0secret, 280 characters of base64.
  run(Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL PLAIN\r\n"))
          .expect("AUTH PLAIN\r\n").send("+ \r\n").expect("\r\n").send("+OK\r\n")
          .expect("CAPA\r\n").send("-ERR\r\n").expect("STAT\r\n").send("+OK 0 0\r\n")
          .expect("QUIT\r\n").send("+OK\r\n"),
      req(Sec::Tls, "", user));
  EXPECT_EQ(session_.outcome().kind, K::Done) << session_.outcome().detail;
  const std::string sent = peer_->sent();
  ASSERT_TRUE(sent.starts_with("CAPA\r\nAUTH PLAIN\r\n")) << sent;
  const size_t resp = sent.find("\r\n", 18);
  EXPECT_GT(resp - 18, 255u - 13u) << "the response alone, after the server's \"+ \"";
}

TEST_F(RetrieveSessionTest, ArgumentsWithLineBreaksOrNulAreRefusedBeforeConnecting) {
  const RetrieveRequest bad[] = {
      req(Sec::Tls, "", "ann\r\nDELE 1"), req(Sec::Tls, "", "ann\nx"),
      req(Sec::Tls, "", std::string("a\0b", 3)), req(Sec::Tls, "", "ann", "pw\rQUIT"),
      req(Sec::Tls, "", "ann", std::string("p\0w", 3))};
  for (const RetrieveRequest& r : bad) {
    peer_->reset();
    run(Script().send("+OK ready\r\n"), r);
    EXPECT_FALSE(started_);
    EXPECT_EQ(session_.outcome().kind, K::Failed);
    EXPECT_TRUE(peer_->log().empty()) << "no connection at all";
  }
}

TEST_F(RetrieveSessionTest, AMessagePastTheLargestIsNotDeleted) {
  const std::string big(5000, 'x');
  run(loggedIn().send("+OK 1 5000\r\n").expect("RETR 1\r\n").send("+OK message follows\r\n")
          .send(big),
      req(Sec::Tls), {}, [] {
        SessionLimits l;
        l.maxMessageSize = 4096;
        return l;
      }());
  EXPECT_EQ(session_.outcome().kind, K::LimitExceeded);
  EXPECT_EQ(peer_->sent(), kLoggedIn + "RETR 1\r\nQUIT\r\n");
  EXPECT_TRUE(kept_.messages.empty());
}

TEST_F(RetrieveSessionTest, APlainConnectionThatStaysSilentIsAskedWhetherItIsATlsPort) {
  struct Case {
    std::chrono::milliseconds idle;
    std::string detail;
  };
  const Case cases[] = {{std::chrono::seconds(120), "no greeting after 10 s: is this a TLS port?"},
                        {std::chrono::seconds(3), "no greeting after 3 s: is this a TLS port?"}};
  for (const Case& c : cases) {
    testing::FakeTimers timers;
    testing::TimersFor<RetrieveSession> use(session_, timers);
    peer_->reset();
    SessionLimits limits;
    limits.idleTimeout = c.idle;
    run(Script(), req(Sec::StartTls), {}, limits);
    ASSERT_FALSE(session_.over());
    timers.advance(std::chrono::seconds(11));
    EXPECT_EQ(session_.outcome().kind, K::TimedOut);
    EXPECT_EQ(session_.outcome().detail, c.detail);
    EXPECT_EQ(peer_->sent(), "");
  }
}

}  // namespace
}  // namespace tavro::pop3
