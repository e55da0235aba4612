// The secure retrieval session on its own: a fake view and a scripted
// transport whose TLS always succeeds. Each row is the server's script, the
// exact bytes the session must send and how it ends.
#include <gtest/gtest.h>

#include <csignal>

#include <set>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "pop3/retrieve_session.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/fake_timers.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scram_impostor.h"
#include "tests/support/scripted_server.h"

namespace tavro::pop3 {
namespace {

using fuzz::ScriptedPeer;
using fuzz::ScriptedTransport;
using testing::Script;
using K = RetrieveOutcome::Kind;
using Sec = Security;
using U = TlsProblem;  // why the upgrade failed

// Keeps what the session reports so a test can look at it afterwards. The transcript pieces are
// joined with nothing between them, which lets a test search the whole text with one find and
// print it when a check fails.
struct FakeView final : RetrieveView {
  std::string transcriptText;
  std::vector<std::string> statuses;
  std::vector<std::pair<int32_t, int32_t>> progresses;
  void transcript(std::string_view l) override { transcriptText += l; }
  void status(std::string_view t) override { statuses.emplace_back(t); }
  void progress(int32_t n, int32_t count) override { progresses.emplace_back(n, count); }
};

// Builds a whole RETR reply from text already in its wire form, so stuffed stops count towards the
// octets: kMsg1 is 23 bytes and gives "+OK 23 octets". The text has to end in CR LF, or the
// closing stop would not stand on a line of its own and the reply would not end.
std::string retr(const std::string& text) {
  return "+OK " + std::to_string(text.size()) + " octets\r\n" + text + ".\r\n";
}
// Each capability in `lines` needs its own CR LF. An empty string is allowed and gives "+OK", then
// the stop: a server that answers CAPA but offers nothing.
std::string capa(const std::string& lines) { return "+OK\r\n" + lines + ".\r\n"; }

const std::string kPlainAuth = "AUTH PLAIN AGFubgBzZWNyZXQ=\r\n";  // \0ann\0secret
// Both are wire text. The "..x" line in kMsg2 stays stuffed, and the keeper tests compare against
// that same form, so a session that unstuffed messages before handing them over would fail them.
const std::string kMsg2 = "Subject: two\r\n\r\n..x\r\n", kMsg1 = "Subject: one\r\n\r\nfirst\r\n";

// On TLS, a greeting, CAPA offering PLAIN and `after` once logged in, and
// the AUTH PLAIN login.
Script loggedIn(const std::string& after = "") {
  // The script stops at STAT without answering it, so a caller goes on with the STAT reply it
  // wants. The two CAPA replies differ on purpose: PIPELINING, UIDL and TOP are given through
  // `after`, in the second one, and the tests rely on the session using what it learns after the
  // login.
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
// The client's side of loggedIn(), byte for byte. The tests put their own commands behind it and
// compare the sum with peer_->sent(), so a change to the dialogue in loggedIn() has to be made
// here too.
const std::string kLoggedIn = "CAPA\r\n" + kPlainAuth + "CAPA\r\nSTAT\r\n";

// Leaves host and port unset. run() fills those in, along with an empty user or secret; a test
// that calls start() or list() itself must set the host and port on its own.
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
  // The placeholder contains the word "secret", so a search for the password would hit it if it
  // stayed in. Its length is the 8 passed to erase. The search starts again from the front after
  // each removal and ends because the text shrinks every time.
  for (size_t p; (p = t.find("<secret>")) != std::string::npos;) t.erase(p, 8);
  return t;
}

class RetrieveSessionTest : public ::testing::Test {
 protected:
  // Where run()'s default keeper puts the messages, in the order the session hands them over. With
  // retrieval from the highest number down, the first entry of a mailbox of two is message 2.
  struct Kept {
    std::vector<std::pair<int32_t, std::string>> messages;
  };

  void run(const Script& script, RetrieveRequest request = {}, MessageKeeper keeper = {},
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

  // The order of these members counts. transport_ is built from peer_ and session_ from view_, so
  // both must be declared first, and session_, declared after them, is destroyed before any of
  // them.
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
      {"Default is StartTls: STLS required", Sec::Default, "",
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
      {"a SCRAM server-first that is none: cancelled, and a success after it is no login",
       Sec::Tls, "SCRAM-SHA-256",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL SCRAM-SHA-256\r\n"))
           .expect("\r\n").send("+ bm90IHNjcmFt\r\n").expect("*\r\n").send("+OK\r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       "", K::ProtocolError, "first SCRAM-SHA-256 message is not acceptable"},
      {"a challenge after PLAIN has said all: cancelled, and another challenge ends it",
       Sec::Tls, "",
       Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL PLAIN\r\n"))
           .expect(kPlainAuth).send("+ \r\n").expect("*\r\n").send("+ \r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       "CAPA\r\n" + kPlainAuth + "*\r\nQUIT\r\n", K::ProtocolError, "more than PLAIN has to say"},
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
       kLoggedIn + "QUIT\r\n", K::ProtocolError, "no count"},
      {"a count past 32 bits", Sec::Tls, "",
       loggedIn().send("+OK 2147483648 0\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "QUIT\r\n", K::ProtocolError, "no count"},
      {"a count that is no number", Sec::Tls, "",
       loggedIn().send("+OK 1e3 0\r\n").expect("QUIT\r\n").send("+OK\r\n"),
       kLoggedIn + "QUIT\r\n", K::ProtocolError, "no count"},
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
    EXPECT_EQ(o.tls, c.upgrade);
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

// The keeper is handed the whole reply, from the "+OK" line to the closing stop, not just the
// message text. That is why it is compared with retr(...).
TEST_F(RetrieveSessionTest, TheKeeperGetsEachMessageWholeAndItsRefusalKeepsTheRest) {
  std::vector<int32_t> offered;
  // 6,000,000 octets over 3 messages is 2,000,000 each, so one RETR is out at a time. When the
  // keeper turns down message 2, RETR 1 has not gone out yet and QUIT can follow at once.
  run(loggedIn("PIPELINING\r\n").send("+OK 3 6000000\r\n").expect("RETR 3\r\n").send(retr(kMsg1))
          .expect("DELE 3\r\nRETR 2\r\n").send("+OK\r\n" + retr(kMsg2)).expect("QUIT\r\n")
          .send("+OK\r\n"),
      req(Sec::Tls), [&](int32_t n, std::string_view m) {
        offered.push_back(n);
        EXPECT_EQ(m, retr(n == 3 ? kMsg1 : kMsg2));
        // False for message 2 says that it was not stored. The session must then send neither its
        // DELE nor another RETR.
        return n != 2;
      });
  EXPECT_EQ(session_.outcome().kind, K::NotKept);
  EXPECT_EQ(offered, (std::vector<int32_t>{3, 2}));
  // Message 2 and the one below it stay: no DELE for them.
  EXPECT_EQ(peer_->sent(), kLoggedIn + "RETR 3\r\nDELE 3\r\nRETR 2\r\nQUIT\r\n");
  // Counts messages kept, not messages read: two were offered and one was accepted.
  EXPECT_EQ(session_.outcome().retrieved, 1);
  EXPECT_EQ(session_.outcome().deleted, 1);
}

// The time limits run on one timer that arrivals and replies never touch: a
// mailbox of forty messages, each its RETR and DELE, starts no more timers
// than one of two.
TEST_F(RetrieveSessionTest, TheTimeLimitsArmNoTimerPerMessage) {
  size_t started[2] = {};
  const int32_t counts[2] = {2, 40};
  for (int i = 0; i < 2; ++i) {
    testing::FakeTimers timers;
    // Declared after `timers` and so destroyed before it at the end of each pass, while the timers
    // it was given still exist.
    testing::TimersFor<RetrieveSession> use(session_, timers);
    peer_->reset();
    kept_ = {};
    const int32_t count = counts[i];
    // No PIPELINING here, so the 40 messages take 80 commands and 80 replies. A timer started per
    // command or per arrival would show up clearly against the 4 commands of the small mailbox.
    Script script = loggedIn().send("+OK " + std::to_string(count) + " " +
                                    std::to_string(count * kMsg1.size()) + "\r\n");
    for (int32_t n = count; n >= 1; --n) {
      script.expect("RETR " + std::to_string(n) + "\r\n").send(retr(kMsg1));
      script.expect("DELE " + std::to_string(n) + "\r\n").send("+OK\r\n");
    }
    run(script.expect("QUIT\r\n").send("+OK\r\n"), req(Sec::Tls));
    // Both passes must run to the end. A session that failed early would also start few timers and
    // make the comparison below pass for the wrong reason.
    ASSERT_EQ(session_.outcome().kind, K::Done) << session_.outcome().detail << peer_->sent();
    ASSERT_EQ(kept_.messages.size(), static_cast<size_t>(count));
    started[i] = timers.started();
  }
  EXPECT_EQ(started[1], started[0]) << "timers started for 40 messages against 2";
  // The equality above would still hold if both sessions started the same large number of timers,
  // so the number itself is bounded as well.
  EXPECT_LE(started[0], 2u);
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
    // Message 2 comes one byte at a time in both passes, which splits its CR LF pairs, its stuffed
    // line and its closing stop. The passes differ only in how `tail` arrives.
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
    // Looks at the single writes in the log, because sent() can't show whether two commands left
    // together or one after the other.
    for (const auto& e : peer_->log())
      pairInOneSend |= e.kind == ScriptedPeer::Event::Sent && e.bytes == "DELE 2\r\nRETR 1\r\n";
    EXPECT_TRUE(pairInOneSend);
  }
}

// Message n of a window dialogue; odd ones carry a line that starts with a
// stop, stuffed on the wire.
std::string windowMessage(int32_t n) {
  // The stuffed line makes odd messages longer: message 2 has 21 bytes and message 3 has 29. A
  // session that lost its place between replies would hand over text with the wrong number or
  // length.
  return "Subject: m" + std::to_string(n) + "\r\n\r\n" + (n % 2 ? "..stop\r\n" : "") + "body\r\n";
}

// What an in-order server answers to the command lines in `commands`.
std::string answersTo(std::string_view commands, const std::set<int32_t>& refusedRetr,
                      const std::set<int32_t>& refusedDele) {
  // The answers are joined in the order of the commands, as a pipelining client needs them to
  // match replies to requests. Every command must end in CR LF: the loop doesn't check for a
  // missing one and would not move forward properly without it.
  std::string out;
  for (size_t at = 0; at < commands.size();) {
    const size_t e = commands.find("\r\n", at);
    const std::string_view line = commands.substr(at, e - at);
    at = e + 2;
    // "RETR " and "DELE " are both five characters, so "RETR 10" gives 10. A shorter line such as
    // "QUIT" gets 0 instead of reaching std::stoi, which throws on an empty string.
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
    // Each entry is everything the client sends before it gets another answer. Where one round's
    // replies set off several writes, these are joined in the order they go out.
    std::vector<std::string> rounds;
    std::set<int32_t> refusedRetr, refusedDele;
    // Messages are numbered from 1, so 0 matches none and the keeper accepts everything.
    int32_t keeperRefuses = 0;  // the message the keeper does not keep
    K end;
    std::vector<int32_t> offered;
    // With DELE 10 refused, messages 10 to 3 are kept but one of them stays on the server:
    // retrieved 8, deleted 7. Messages 2 and 1 were already asked for; they are read off the
    // connection and dropped, so they count in neither.
    int32_t retrieved, deleted;
  };
  // The first window, eight RETRs sent before any message has come back.
  const std::string r10to3 = "RETR 10\r\nRETR 9\r\nRETR 8\r\nRETR 7\r\nRETR 6\r\nRETR 5\r\n"
                             "RETR 4\r\nRETR 3\r\n";
  // What goes out as those eight messages are kept in turn. Keeping 10 frees a place, so DELE 10
  // goes with RETR 2; keeping 9 sends DELE 9 with RETR 1. Nothing is left to ask for after that,
  // and the other six DELEs go out alone.
  const std::string dele10to3 = "DELE 10\r\nRETR 2\r\nDELE 9\r\nRETR 1\r\nDELE 8\r\nDELE 7\r\n"
                                "DELE 6\r\nDELE 5\r\nDELE 4\r\nDELE 3\r\n";
  const std::vector<int32_t> all = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  // The window also depends on the average size from STAT. "+OK 10 300" is 30 octets a message and
  // fills all eight places; "+OK 6 1843200" is 307,200 a message and puts four RETRs out, the one
  // being read and three ahead.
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
    // 0 stands for one arrival. Pieces of one byte and of seven put the cuts at different points
    // in lines and replies, and what the client sends must not change with them.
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
          // substr stops at the end of the string, so the last piece may be shorter than `cut`.
          for (size_t i = 0; i < answers.size(); i += cut) pieces.push_back(answers.substr(i, cut));
          script.sendPieces(pieces, std::chrono::milliseconds(0));
        }
        sent += round;
      }
      std::vector<int32_t> offered;
      run(script, req(Sec::Tls), [&](int32_t n, std::string_view m) {
        offered.push_back(n);
        EXPECT_EQ(m, retr(windowMessage(n)));
        // What had gone out when the keeper was called, before its answer is known. The CR LF in
        // the search keeps "DELE 10" from matching for message 1.
        const std::string now = peer_->sent();
        EXPECT_EQ(now.find("DELE " + std::to_string(n) + "\r\n"), std::string::npos)
            << "DELE before its message was kept";
        size_t retrs = 0;
        for (size_t at = 0; (at = now.find("RETR ", at)) != std::string::npos; ++at) ++retrs;
        // RETRs sent less the messages dealt with before this one gives those still out, this one
        // included. For message 10 that is 8 - 0; for message 9, with RETR 2 sent in between, 9 -
        // 1, again 8.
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
  EXPECT_EQ(o.tls, TlsProblem::DataBeforeHandshake);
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
  // 18 is the length of "CAPA" and "AUTH PLAIN" with their line ends, 6 + 12, so the response
  // starts there and resp - 18 is its length.
  const size_t resp = sent.find("\r\n", 18);
  // A line of 255 less the 13 characters of "AUTH PLAIN " and CR LF leaves 242 for a response on
  // the same line. The 280 here don't fit, which is what makes the client wait.
  EXPECT_GT(resp - 18, 255u - 13u) << "the response alone, after the server's \"+ \"";
}

TEST_F(RetrieveSessionTest, ArgumentsWithLineBreaksOrNulAreRefusedBeforeConnecting) {
  // In a command line such as USER, a CR or LF in the name would end the command and turn the rest
  // into another one, here "DELE 1". A NUL separates the fields of a PLAIN response. The strings
  // with a NUL are built with their length, as a plain literal would be cut at it.
  const RetrieveRequest bad[] = {
      req(Sec::Tls, "", "ann\r\nDELE 1"), req(Sec::Tls, "", "ann\nx"),
      req(Sec::Tls, "", std::string("a\0b", 3)), req(Sec::Tls, "", "ann", "pw\rQUIT"),
      req(Sec::Tls, "", "ann", std::string("p\0w", 3))};
  for (const RetrieveRequest& r : bad) {
    peer_->reset();
    run(Script().send("+OK ready\r\n"), r);
    EXPECT_FALSE(started_);
    EXPECT_EQ(session_.outcome().kind, K::Failed);
    // An empty log shows more than an empty sent(): the refusal must come before the transport is
    // touched at all.
    EXPECT_TRUE(peer_->log().empty()) << "no connection at all";
  }
}

TEST_F(RetrieveSessionTest, AMessagePastTheLargestIsNotDeleted) {
  const std::string big(5000, 'x');
  // The reply has no closing stop, so the session can't wait for the message to end. It has to
  // give up on size alone, with 5000 bytes arriving against a limit of 4096.
  run(loggedIn().send("+OK 1 5000\r\n").expect("RETR 1\r\n").send("+OK message follows\r\n")
          .send(big),
      req(Sec::Tls), {}, [] {
        // The limits are made in place by a lambda called at once. The empty keeper before it
        // leaves run()'s default in use, so the check that kept_ is empty means something.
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
    EXPECT_EQ(session_.outcome().waited, RetrieveOutcome::Waited::Greeting);
    EXPECT_EQ(peer_->sent(), "");
  }
}


// With sinks each message goes to a sink of its own as it arrives: its text
// with the stuffing undone (or the element, when asked for), then commit;
// its DELE goes out only once commit said yes. A refusal, a throw or a
// message cut off keeps it and those after it on the server, and a sink
// that gets no commit is destroyed without one. In clear, one command at a
// time (the server has no CAPA), played whole and a byte at a time.
TEST_F(RetrieveSessionTest, EachMessageGoesToOneSinkAsItArrives) {
  using testing::Pop3Dialogue;
  const std::string one = "Subject: one\r\n\r\n.dot\r\n", two = "Subject: two\r\n\r\nx\r\n.\r\ny";
  const Pop3Dialogue d({one, two});
  const std::string retr1 = Pop3Dialogue::retrReply(one), retr2 = Pop3Dialogue::retrReply(two);
  struct Case {
    const char* why;
    Script after;        // the server after the listing
    bool element;        // the sinks take the element
    char fault;          // at message 2: 'c' commit says no, 't' take throws, 'n' no sink
    std::string events;  // of the sinks
    std::string sent;    // after the listing
    K end;
    int32_t retrieved;
  };
  const Case cases[] = {
      {"both kept, each deleted after its commit",
       Script().expect("RETR 1\r\n").send(retr1).expect("DELE 1\r\n").send("+OK\r\n")
           .expect("RETR 2\r\n").send(retr2).expect("DELE 2\r\n").send("+OK\r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       false, 0, "1 commit, 2 commit, ", "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n",
       K::Done, 2},
      {"the element, as the keeper gets it",
       Script().expect("RETR 1\r\n").send(retr1).expect("DELE 1\r\n").send("+OK\r\n")
           .expect("RETR 2\r\n").send(retr2).expect("DELE 2\r\n").send("+OK\r\n")
           .expect("QUIT\r\n").send("+OK\r\n"),
       true, 0, "1 commit, 2 commit, ", "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n",
       K::Done, 2},
      {"a commit that says no: no DELE for it",
       Script().expect("RETR 1\r\n").send(retr1).expect("DELE 1\r\n").send("+OK\r\n")
           .expect("RETR 2\r\n").send(retr2).expect("QUIT\r\n").send("+OK\r\n"),
       false, 'c', "1 commit, 2 refused, ", "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n", K::NotKept, 1},
      {"a take that throws: the rest of the reply is read and dropped",
       Script().expect("RETR 1\r\n").send(retr1).expect("DELE 1\r\n").send("+OK\r\n")
           .expect("RETR 2\r\n").send(retr2).expect("QUIT\r\n").send("+OK\r\n"),
       false, 't', "1 commit, 2 dropped, ", "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n", K::NotKept, 1},
      {"no sink for it",
       Script().expect("RETR 1\r\n").send(retr1).expect("DELE 1\r\n").send("+OK\r\n")
           .expect("RETR 2\r\n").send(retr2).expect("QUIT\r\n").send("+OK\r\n"),
       false, 'n', "1 commit, ", "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n", K::NotKept, 1},
      {"cut off in mid-message: its sink gets no commit",
       Script().expect("RETR 1\r\n").send(retr1).expect("DELE 1\r\n").send("+OK\r\n")
           .expect("RETR 2\r\n").send(retr2.substr(0, retr2.size() - 6)).close(),
       false, 0, "1 commit, 2 dropped, ", "RETR 1\r\nDELE 1\r\nRETR 2\r\n", K::ConnectionLost, 1},
  };
  class Sink final : public MessageSink {
   public:
    Sink(int32_t n, char fault, std::string& text, std::string& events)
        : n_(n), fault_(fault), text_(text), events_(events) {}
    ~Sink() override {
      if (!committed_) events_ += std::to_string(n_) + " dropped, ";
    }
    void take(std::string_view t) override {
      if (fault_ == 't') throw std::runtime_error("full");
      text_ += t;
    }
    bool commit() override {
      committed_ = true;
      events_ += std::to_string(n_) + (fault_ == 'c' ? " refused, " : " commit, ");
      return fault_ != 'c';
    }

   private:
    int32_t n_;
    char fault_;
    bool committed_ = false;
    std::string& text_;
    std::string& events_;
  };
  for (const Case& c : cases) {
    for (bool byBytes : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (byBytes ? ", a byte at a time" : ""));
      peer_->reset();
      Script script = d.through(Pop3Dialogue::Uidl);
      for (const Script::Step& step : c.after.steps()) {
        if (step.kind == Script::Step::Expect) {
          script.expect(step.bytes);
        } else if (step.kind == Script::Step::Close) {
          script.close();
        } else if (byBytes) {
          std::vector<std::string> pieces;
          for (char ch : step.bytes) pieces.emplace_back(1, ch);
          script.sendPieces(pieces, std::chrono::milliseconds(0));
        } else {
          script.send(step.bytes);
        }
      }
      std::string events;
      std::string texts[3];
      RetrievePlan plan;
      plan.element = c.element;
      plan.sink = [&](const MessageInfo& m) -> std::unique_ptr<MessageSink> {
        const char fault = m.number == 2 ? c.fault : 0;
        if (fault == 'n') return nullptr;
        return std::make_unique<Sink>(m.number, fault, texts[m.number], events);
      };
      plan.keeper = [](const MessageInfo&, std::string_view) {
        ADD_FAILURE() << "no keeper beside the sinks";
        return true;
      };
      session_.attach(&transport_);
      peer_->play(script);
      RetrieveRequest r = req(Sec::None, "USER", "ann", "secret");
      r.host = "pop.test";
      r.port = 110;
      ASSERT_TRUE(session_.start(std::move(r), std::move(plan)));
      pump();
      ASSERT_TRUE(session_.over());
      EXPECT_EQ(session_.outcome().kind, c.end) << session_.outcome().detail;
      EXPECT_EQ(session_.outcome().retrieved, c.retrieved);
      EXPECT_EQ(events, c.events);
      EXPECT_EQ(peer_->sent(), d.sentUpTo(Pop3Dialogue::Uidl) + c.sent);
      EXPECT_EQ(texts[1], c.element ? retr1 : one);
      if (c.end == K::Done) {
        EXPECT_EQ(texts[2], c.element ? retr2 : two + "\r\n");
      }
    }
  }
}

// The plan's server: message n is windowMessage(n), its id "id-n"; without
// `uidl` UIDL is refused. Answers the command lines in order.
std::string planAnswers(std::string_view commands, int32_t count, bool uidl = true) {
  // Unlike answersTo(), this works out the listings too, so that LIST, UIDL and RETR agree with
  // each other and with statFor(). The commands need their CR LF here as well.
  std::string out;
  for (size_t at = 0; at < commands.size();) {
    const size_t e = commands.find("\r\n", at);
    const std::string_view line = commands.substr(at, e - at);
    at = e + 2;
    if (line == "LIST") {
      out += "+OK\r\n";
      for (int32_t n = 1; n <= count; ++n)
        out += std::to_string(n) + " " + std::to_string(windowMessage(n).size()) + "\r\n";
      out += ".\r\n";
    } else if (line == "UIDL") {
      if (!uidl) {
        out += "-ERR no UIDL here\r\n";
        // The position has already moved to the next line, so this goes on with the command behind
        // UIDL, as a server does after refusing one of several pipelined commands.
        continue;
      }
      out += "+OK\r\n";
      for (int32_t n = 1; n <= count; ++n) out += std::to_string(n) + " id-" + std::to_string(n) + "\r\n";
      out += ".\r\n";
    } else if (line.starts_with("RETR")) {
      out += retr(windowMessage(std::stoi(std::string(line.substr(5)))));
    } else {
      out += "+OK\r\n";
    }
  }
  return out;
}

std::string statFor(int32_t count) {
  // Adds up the same sizes LIST reports. For 3 messages that is 29 + 21 + 29, giving "+OK 3 79".
  size_t octets = 0;
  for (int32_t n = 1; n <= count; ++n) octets += windowMessage(n).size();
  return "+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n";
}

RetrieveChoice choiceOf(char c) {
  return c == 'S' ? RetrieveChoice::Skip : c == 'D' ? RetrieveChoice::Delete : RetrieveChoice::Retrieve;
}

// With a plan: LIST and UIDL, a choice per message, the chosen ones from 1
// up. Each row is the client's writes round by round, the server answering
// each round once it has it whole; every row is played with the answers in
// one arrival and one byte at a time.
TEST_F(RetrieveSessionTest, APlanRetrievesWhatItChoseFromOneUp) {
  struct Case {
    const char* why;
    std::string caps;  // CAPA after the login
    int32_t count;
    // Holds back the DELE that would follow a kept message. It doesn't stop a Delete choice: the
    // row "SDRS" has keep set and still sends DELE 2.
    bool keep;
    std::string choices;  // per message: R(etrieve), S(kip), D(elete)
    std::vector<std::string> rounds;
    K end;
    std::vector<int32_t> offered;
    // These three add up to the mailbox unless the keeper refuses, but a message can count twice.
    // "DSRRRRRRRRRR" without keep retrieves 10, deletes those 10 and message 1 for a total of 11,
    // and skips 1.
    int32_t retrieved, deleted, skipped;
    // False makes the server refuse UIDL although CAPA lists it. The session must carry on with
    // empty ids.
    bool uidl = true;
    int32_t keeperRefuses = 0;
  };
  // The first window in the last row. Message 1 is deleted unread and 2 is skipped, so neither
  // takes one of the eight places and the RETRs run from 3 to 10.
  const std::string retr3to10 = "RETR 3\r\nRETR 4\r\nRETR 5\r\nRETR 6\r\nRETR 7\r\nRETR 8\r\n"
                                "RETR 9\r\nRETR 10\r\n";
  const Case cases[] = {
      {"keep: every message, no DELE at all", "UIDL\r\n", 3, true, "RRR",
       {"LIST\r\n", "UIDL\r\n", "RETR 1\r\n", "RETR 2\r\n", "RETR 3\r\n", "QUIT\r\n"}, K::Done,
       {1, 2, 3}, 3, 0, 0},
      {"no keep: each DELE once its message is kept", "UIDL\r\n", 2, false, "RR",
       {"LIST\r\n", "UIDL\r\n", "RETR 1\r\n", "DELE 1\r\n", "RETR 2\r\n", "DELE 2\r\n", "QUIT\r\n"},
       K::Done, {1, 2}, 2, 2, 0},
      {"Delete without RETR, nothing of a skipped one, even with keep", "UIDL\r\n", 4, true,
       "SDRS", {"LIST\r\n", "UIDL\r\n", "DELE 2\r\n", "RETR 3\r\n", "QUIT\r\n"}, K::Done, {3}, 1, 1,
       2},
      {"CAPA without UIDL: none asked, no ids", "TOP\r\n", 1, true, "R",
       {"LIST\r\n", "RETR 1\r\n", "QUIT\r\n"}, K::Done, {1}, 1, 0, 0},
      {"UIDL refused: no ids, the rest as before", "UIDL\r\n", 1, false, "R",
       {"LIST\r\n", "UIDL\r\n", "RETR 1\r\n", "DELE 1\r\n", "QUIT\r\n"}, K::Done, {1}, 1, 1, 0,
       false},
      {"an empty mailbox: no LIST", "UIDL\r\n", 0, false, "", {"QUIT\r\n"}, K::Done, {}, 0, 0, 0},
      {"the keeper refuses message 3: it and those after it stay", "UIDL\r\n", 4, false, "RRRR",
       {"LIST\r\n", "UIDL\r\n", "RETR 1\r\n", "DELE 1\r\n", "RETR 2\r\n", "DELE 2\r\n", "RETR 3\r\n",
        "QUIT\r\n"},
       K::NotKept, {1, 2, 3}, 2, 2, 0, true, 3},
      {"pipelined, keep and skips: the chosen ones in one window, then QUIT",
       "PIPELINING\r\nUIDL\r\n", 12, true, "SRSRSRSRSRSR",
       {"LIST\r\nUIDL\r\n", "RETR 2\r\nRETR 4\r\nRETR 6\r\nRETR 8\r\nRETR 10\r\nRETR 12\r\n",
        "QUIT\r\n"},
       K::Done, {2, 4, 6, 8, 10, 12}, 6, 0, 6},
      {"pipelined: a Delete goes out with the window, skips take no room in it",
       "PIPELINING\r\nUIDL\r\n", 12, false, "DSRRRRRRRRRR",
       {"LIST\r\nUIDL\r\n", "DELE 1\r\n" + retr3to10,
        "DELE 3\r\nRETR 11\r\nDELE 4\r\nRETR 12\r\nDELE 5\r\nDELE 6\r\nDELE 7\r\nDELE 8\r\n"
        "DELE 9\r\nDELE 10\r\n",
        "DELE 11\r\nDELE 12\r\n", "QUIT\r\n"},
       K::Done, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 10, 11, 1},
  };
  for (const Case& c : cases) {
    for (size_t cut : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.why) + (cut ? ", a byte at a time" : ""));
      peer_->reset();
      view_ = {};
      Script script = loggedIn(c.caps).send(statFor(c.count));
      std::string sent = kLoggedIn;
      for (const std::string& round : c.rounds) {
        const std::string answers = planAnswers(round, c.count, c.uidl);
        script.expect(round);
        if (cut == 0) {
          script.send(answers);
        } else {
          std::vector<std::string> pieces;
          for (char ch : answers) pieces.emplace_back(1, ch);
          script.sendPieces(pieces, std::chrono::milliseconds(0));
        }
        sent += round;
      }
      std::vector<int32_t> offered;
      std::vector<std::string> chosenIds;
      RetrievePlan plan;
      plan.keep = c.keep;
      plan.choose = [&](const MessageInfo& m) {
        // The choice is made before any message is read, so the size can only be the one from
        // LIST.
        EXPECT_EQ(m.size, windowMessage(m.number).size());
        chosenIds.push_back(m.uid);
        // at() throws on a number outside the row's choices, so a session asking about a message
        // that doesn't exist can't go unnoticed.
        return choiceOf(c.choices.at(static_cast<size_t>(m.number - 1)));
      };
      plan.keeper = [&](const MessageInfo& m, std::string_view text) {
        offered.push_back(m.number);
        EXPECT_EQ(text, retr(windowMessage(m.number)));
        // The keeper must see the id that choose saw for the same message. The index works because
        // choose is asked from message 1 up, once for each.
        EXPECT_EQ(m.uid, chosenIds.at(static_cast<size_t>(m.number - 1)));
        EXPECT_EQ(peer_->sent().find("DELE " + std::to_string(m.number) + "\r\n"), std::string::npos);
        return m.number != c.keeperRefuses;
      };
      // run() takes a plain keeper and not a plan, so its steps are written out here: attach, load
      // the script, fill in host and port, start. The script has to be in place before start().
      session_.attach(&transport_);
      peer_->play(script);
      RetrieveRequest r = req(Sec::Tls, "", "ann", "secret");
      r.host = "pop.test";
      r.port = 995;
      ASSERT_TRUE(session_.start(std::move(r), std::move(plan)));
      pump();
      ASSERT_TRUE(session_.over());
      const RetrieveOutcome& o = session_.outcome();
      EXPECT_EQ(o.kind, c.end) << o.detail << "\n" << view_.transcriptText;
      EXPECT_EQ(peer_->sent(), sent);
      EXPECT_EQ(offered, c.offered);
      EXPECT_EQ(o.retrieved, c.retrieved);
      EXPECT_EQ(o.deleted, c.deleted);
      EXPECT_EQ(o.skipped, c.skipped);
      std::vector<std::string> ids;
      // There are ids only if CAPA lists UIDL and the server also answers it; one alone isn't
      // enough.
      const bool haveIds = c.uidl && c.caps.find("UIDL") != std::string::npos;
      for (int32_t n = 1; n <= c.count; ++n) ids.push_back(haveIds ? "id-" + std::to_string(n) : "");
      // Comparing the whole list also checks that choose was asked as many times as there are
      // messages. For an empty mailbox that is not at all.
      EXPECT_EQ(chosenIds, ids);
    }
  }
}

// LIST and UIDL replies a server should not send. A listing that does not
// match STAT ends the session before any RETR or DELE; a bad id is no id.
TEST_F(RetrieveSessionTest, HostileListingsEndBeforeAnythingIsRetrieved) {
  struct Case {
    const char* why;
    std::string stat, list, uidl;
    K end;
    std::vector<std::string> ids;  // what choose saw, when the listing held
  };
  const std::string list2 = "+OK\r\n1 10\r\n2 20\r\n.\r\n";
  const std::string longId(71, 'a'), id70(70, 'b');
  const Case cases[] = {
      {"more LIST lines than STAT's count", "+OK 2 30\r\n",
       "+OK\r\n1 10\r\n2 20\r\n3 30\r\n.\r\n", "", K::ProtocolError, {}},
      {"fewer LIST lines", "+OK 2 30\r\n", "+OK\r\n1 10\r\n.\r\n", "", K::ProtocolError, {}},
      {"LIST out of order", "+OK 2 30\r\n", "+OK\r\n2 20\r\n1 10\r\n.\r\n", "", K::ProtocolError, {}},
      {"a LIST size that is no number", "+OK 2 30\r\n", "+OK\r\n1 10\r\n2 x\r\n.\r\n", "",
       K::ProtocolError, {}},
      {"a LIST line past the line cap", "+OK 2 30\r\n",
       "+OK\r\n1 10\r\n2 20 " + std::string(9000, 'z') + "\r\n.\r\n", "", K::LimitExceeded, {}},
      {"LIST refused", "+OK 2 30\r\n", "-ERR no\r\n", "", K::Refused, {}},
      {"a STAT count past what a listing takes", "+OK 2000000 1\r\n", "", "", K::LimitExceeded, {}},
      {"UIDL numbers that are not LIST's", "+OK 2 30\r\n", list2,
       "+OK\r\n1 a\r\n3 b\r\n.\r\n", K::ProtocolError, {}},
      {"more UIDL lines than messages", "+OK 2 30\r\n", list2,
       "+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n", K::ProtocolError, {}},
      {"ids of 70 characters hold, 71 are none", "+OK 2 30\r\n", list2,
       "+OK\r\n1 " + id70 + "\r\n2 " + longId + "\r\n.\r\n", K::Done, {id70, ""}},
      {"a control character, a blank or nothing: no id", "+OK 3 30\r\n",
       "+OK\r\n1 10\r\n2 10\r\n3 10\r\n.\r\n", "+OK\r\n1 a\x01" "b\r\n2 a b\r\n3\r\n.\r\n", K::Done,
       {"", "", ""}},
      {"an id two messages share is neither's", "+OK 3 30\r\n",
       "+OK\r\n1 10\r\n2 10\r\n3 10\r\n.\r\n", "+OK\r\n1 same\r\n2 other\r\n3 same\r\n.\r\n",
       K::Done, {"", "other", ""}},
      {"extra words after a LIST size are allowed, a stuffed id is unstuffed", "+OK 2 30\r\n",
       "+OK\r\n1 10 more\r\n2 20\r\n.\r\n", "+OK\r\n1 .x\r\n2 y\r\n.\r\n", K::Done, {".x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = {};
    Script script = loggedIn("UIDL\r\n").send(c.stat);
    if (!c.list.empty()) script.expect("LIST\r\n").send(c.list);
    if (!c.uidl.empty()) script.expect("UIDL\r\n").send(c.uidl);
    script.expect("QUIT\r\n").send("+OK\r\n");
    std::vector<std::string> ids;
    RetrievePlan plan;
    plan.choose = [&](const MessageInfo& m) {
      ids.push_back(m.uid);
      return RetrieveChoice::Skip;
    };
    session_.attach(&transport_);
    peer_->play(script);
    RetrieveRequest r = req(Sec::Tls, "", "ann", "secret");
    r.host = "pop.test";
    r.port = 995;
    ASSERT_TRUE(session_.start(std::move(r), std::move(plan)));
    pump();
    ASSERT_TRUE(session_.over());
    EXPECT_EQ(session_.outcome().kind, c.end) << session_.outcome().detail;
    EXPECT_EQ(ids, c.ids);
    const std::string sent = peer_->sent();
    EXPECT_EQ(sent.find("RETR"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("DELE"), std::string::npos) << sent;
    EXPECT_TRUE(sent.ends_with("QUIT\r\n")) << sent;
  }
}

// Progress moves with each arrival of the chosen messages' data and with
// each message kept; bytes are LIST's sizes, never past their sum.
TEST_F(RetrieveSessionTest, ProgressFollowsTheArrivalsOfTheChosenMessages) {
  size_t calls[2] = {0, 0};
  for (size_t cut : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(cut);
    peer_->reset();
    Script script = loggedIn("UIDL\r\n").send(statFor(3));
    for (std::string round : {"LIST\r\n", "UIDL\r\n", "RETR 1\r\n", "RETR 3\r\n", "QUIT\r\n"}) {
      const std::string answers = planAnswers(round, 3);
      script.expect(round);
      std::vector<std::string> pieces;
      for (size_t i = 0; i < answers.size(); i += cut ? cut : answers.size())
        pieces.push_back(answers.substr(i, cut ? cut : answers.size()));
      script.sendPieces(pieces, std::chrono::milliseconds(0));
    }
    std::vector<RetrieveProgress> seen;
    RetrievePlan plan;
    plan.keep = true;
    plan.choose = [](const MessageInfo& m) { return m.number == 2 ? RetrieveChoice::Skip : RetrieveChoice::Retrieve; };
    plan.progress = [&](const RetrieveProgress& p) { seen.push_back(p); };
    session_.attach(&transport_);
    peer_->play(script);
    RetrieveRequest r = req(Sec::Tls, "", "ann", "secret");
    r.host = "pop.test";
    r.port = 995;
    ASSERT_TRUE(session_.start(std::move(r), std::move(plan)));
    pump();
    ASSERT_EQ(session_.outcome().kind, K::Done) << session_.outcome().detail;
    const uint64_t total = windowMessage(1).size() + windowMessage(3).size();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().done, 0);
    EXPECT_EQ(seen.front().bytes, 0u);
    for (const RetrieveProgress& p : seen) {
      EXPECT_EQ(p.count, 2);
      EXPECT_EQ(p.totalBytes, total);
      EXPECT_LE(p.bytes, total);
    }
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i].bytes, seen[i - 1].bytes);
      EXPECT_GE(seen[i].done, seen[i - 1].done);
    }
    EXPECT_EQ(seen.back().done, 2);
    EXPECT_EQ(seen.back().bytes, total);
    calls[cut ? 1 : 0] = seen.size();
  }
  EXPECT_GT(calls[1], calls[0]) << "more arrivals, more reports";
}

// A stop at each point of the dialogue: what went out, what was kept and
// what counts as deleted. The script stalls where the stop comes; the rest
// of it answers the QUIT the stop sends, if it waits for one.
TEST_F(RetrieveSessionTest, AStopEndsTheSessionWithoutLosingMail) {
  const std::string m1 = retr(windowMessage(1)), m2 = retr(windowMessage(2)),
                    m3 = retr(windowMessage(3));
  const std::string listed = planAnswers("LIST\r\nUIDL\r\n", 3);
  struct Case {
    const char* why;
    std::string caps;
    Script script;
    // One stop sends QUIT and, where replies are still due, reads them first. A second stop
    // doesn't wait any longer.
    int stops;
    std::string sent;
    std::vector<int32_t> offered;
    // The deletion of message 1 had its +OK in the row with two stops as well, but QUIT was not
    // answered there, so it expects deleted 0 where the same dialogue with one stop expects 1.
    int32_t retrieved, deleted;
  };
  // Cutting message 2 after 20 bytes leaves its 15-byte status line and the first 5 bytes of the
  // header, so the stop falls inside the message. The bytes after QUIT start with the rest of it,
  // and the session must read past them to find QUIT's reply.
  const Case cases[] = {
      {"before the greeting: QUIT and close", "", Script(), 1, "QUIT\r\n", {}, 0, 0},
      {"waiting for STAT: QUIT and close", "", loggedIn("UIDL\r\n"), 1, kLoggedIn + "QUIT\r\n", {},
       0, 0},
      {"in the middle of LIST: its rest is read, then QUIT's reply", "",
       loggedIn("UIDL\r\n").send(statFor(3)).expect("LIST\r\n").send("+OK\r\n1 10\r\n")
           .expect("QUIT\r\n").send("2 10\r\n3 10\r\n.\r\n+OK\r\n"),
       1, kLoggedIn + "LIST\r\nQUIT\r\n", {}, 0, 0},
      {"in the middle of message 2: 1 stays deleted, 2 is neither kept nor deleted", "",
       loggedIn("UIDL\r\n").send(statFor(3)).expect("LIST\r\n").send(planAnswers("LIST\r\n", 3))
           .expect("UIDL\r\n").send(planAnswers("UIDL\r\n", 3)).expect("RETR 1\r\n").send(m1)
           .expect("DELE 1\r\n").send("+OK\r\n").expect("RETR 2\r\n").send(m2.substr(0, 20))
           .expect("QUIT\r\n").send(m2.substr(20) + "+OK\r\n"),
       1, kLoggedIn + "LIST\r\nUIDL\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n", {1}, 1, 1},
      {"a second stop: closed at once, no deletion counts", "",
       loggedIn("UIDL\r\n").send(statFor(3)).expect("LIST\r\n").send(planAnswers("LIST\r\n", 3))
           .expect("UIDL\r\n").send(planAnswers("UIDL\r\n", 3)).expect("RETR 1\r\n").send(m1)
           .expect("DELE 1\r\n").send("+OK\r\n").expect("RETR 2\r\n").send(m2.substr(0, 20)),
       2, kLoggedIn + "LIST\r\nUIDL\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n", {1}, 1, 0},
      {"a window out: the RETRs behind are dropped, the DELE out counts", "PIPELINING\r\n",
       loggedIn("PIPELINING\r\nUIDL\r\n").send(statFor(3)).expect("LIST\r\nUIDL\r\n").send(listed)
           .expect("RETR 1\r\nRETR 2\r\nRETR 3\r\n").send(m1).expect("DELE 1\r\n")
           .expect("QUIT\r\n").send(m2 + m3 + "+OK\r\n+OK\r\n"),
       1, kLoggedIn + "LIST\r\nUIDL\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nDELE 1\r\nQUIT\r\n", {1}, 1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    view_ = {};
    std::vector<int32_t> offered;
    RetrievePlan plan;
    // The plan has no choose, and the expected RETRs show that each message is then retrieved.
    // keep is left at its default, which lets the DELEs go out.
    plan.keeper = [&](const MessageInfo& m, std::string_view) {
      offered.push_back(m.number);
      return true;
    };
    session_.attach(&transport_);
    peer_->play(c.script);
    RetrieveRequest r = req(Sec::Tls, "", "ann", "secret");
    r.host = "pop.test";
    r.port = 995;
    ASSERT_TRUE(session_.start(std::move(r), std::move(plan)));
    // Returns when the script has nothing more to send. The check below makes sure the stop really
    // lands on a session still in progress.
    pump();
    ASSERT_FALSE(session_.over()) << session_.outcome().detail;
    for (int i = 0; i < c.stops; ++i) session_.stop(SIGINT);
    // Delivers what the script holds back until it sees QUIT. In the rows without such a part the
    // session must end with no further answer.
    pump();
    ASSERT_TRUE(session_.over());
    const RetrieveOutcome& o = session_.outcome();
    EXPECT_EQ(o.kind, K::Stopped) << o.detail;
    EXPECT_EQ(o.signal, SIGINT);
    EXPECT_EQ(peer_->sent(), c.sent);
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(o.retrieved, c.retrieved);
    EXPECT_EQ(o.deleted, c.deleted);
  }
}

TEST_F(RetrieveSessionTest, AStopWhileTheKeeperRunsKeepsTheMessageAndDeletesNothing) {
  Script script = loggedIn("UIDL\r\n").send(statFor(2));
  for (std::string round : {"LIST\r\n", "UIDL\r\n", "RETR 1\r\n", "QUIT\r\n"})
    script.expect(round).send(planAnswers(round, 2));
  RetrievePlan plan;
  plan.keeper = [&](const MessageInfo&, std::string_view) {
    // The stop comes from inside the session's own call to the keeper, so the session must take it
    // in and still use the keeper's result when that returns.
    session_.stop(SIGTERM);
    return true;
  };
  session_.attach(&transport_);
  peer_->play(script);
  RetrieveRequest r = req(Sec::Tls, "", "ann", "secret");
  r.host = "pop.test";
  r.port = 995;
  ASSERT_TRUE(session_.start(std::move(r), std::move(plan)));
  pump();
  const RetrieveOutcome& o = session_.outcome();
  EXPECT_EQ(o.kind, K::Stopped);
  EXPECT_EQ(o.signal, SIGTERM);
  // The keeper said it stored the message, so it counts as retrieved. Its DELE had not gone out
  // before the stop and is not sent after it; the message then exists on both sides, which loses
  // nothing.
  EXPECT_EQ(o.retrieved, 1);
  EXPECT_EQ(o.deleted, 0);
  EXPECT_EQ(peer_->sent(), kLoggedIn + "LIST\r\nUIDL\r\nRETR 1\r\nQUIT\r\n");
}

// A listing: LIST, UIDL and TOP n 0 for each, nothing deleted; headers come
// back unstuffed with CR LF ends, cut after their last whole line within
// the cap; a refused TOP leaves that header empty.
TEST_F(RetrieveSessionTest, AListingReadsHeadersAndDeletesNothing) {
  const std::string big = "X-Long: " + std::string(RetrieveSession::kMaxHeader - 20, 'h') + "\r\n" +
                          "X-Past: " + std::string(100, 'p') + "\r\n";
  struct Case {
    const char* why;
    std::string caps;
    bool headers;
    std::vector<std::string> rounds;  // client writes
    std::vector<std::string> answers;
    std::vector<std::string> expected;  // headers per message
  };
  const std::string list2 = "+OK\r\n1 100\r\n2 200\r\n.\r\n", uidl2 = "+OK\r\n1 u1\r\n2 u2\r\n.\r\n";
  const Case cases[] = {
      {"one at a time, stuffing undone, bare LF mended", "UIDL\r\nTOP\r\n", true,
       {"LIST\r\n", "UIDL\r\n", "TOP 1 0\r\n", "TOP 2 0\r\n", "QUIT\r\n"},
       {list2, uidl2, "+OK\r\nSubject: a\r\n..dot\r\n\r\n.\r\n", "+OK\r\nSubject: b\nX: c\r\n.\r\n", "+OK\r\n"},
       {"Subject: a\r\n.dot\r\n\r\n", "Subject: b\r\nX: c\r\n"}},
      {"pipelined, one refused", "PIPELINING\r\nUIDL\r\nTOP\r\n", true,
       {"LIST\r\nUIDL\r\n", "TOP 1 0\r\nTOP 2 0\r\n", "QUIT\r\n"},
       {list2 + uidl2, "-ERR gone\r\n+OK\r\nSubject: b\r\n.\r\n", "+OK\r\n"}, {"", "Subject: b\r\n"}},
      {"a header past the cap: whole lines within it", "UIDL\r\nTOP\r\n", true,
       {"LIST\r\n", "UIDL\r\n", "TOP 1 0\r\n", "TOP 2 0\r\n", "QUIT\r\n"},
       {list2, uidl2, "+OK\r\n" + big + ".\r\n", "+OK\r\n.\r\n", "+OK\r\n"},
       {big.substr(0, big.find("X-Past")), ""}},
      {"no headers asked", "UIDL\r\nTOP\r\n", false, {"LIST\r\n", "UIDL\r\n", "QUIT\r\n"},
       {list2, uidl2, "+OK\r\n"}, {"", ""}},
      {"CAPA without TOP: none asked", "UIDL\r\n", true, {"LIST\r\n", "UIDL\r\n", "QUIT\r\n"},
       {list2, uidl2, "+OK\r\n"}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    Script script = loggedIn(c.caps).send("+OK 2 300\r\n");
    std::string sent = kLoggedIn;
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      script.expect(c.rounds[i]).send(c.answers[i]);
      sent += c.rounds[i];
    }
    session_.attach(&transport_);
    peer_->play(script);
    RetrieveRequest r = req(Sec::Tls, "", "ann", "secret");
    r.host = "pop.test";
    r.port = 995;
    ASSERT_TRUE(session_.list(std::move(r), c.headers));
    pump();
    ASSERT_TRUE(session_.over());
    EXPECT_EQ(session_.outcome().kind, K::Done) << session_.outcome().detail;
    EXPECT_EQ(peer_->sent(), sent);
    const std::vector<MailboxEntry>& listed = session_.listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].size, 100u);
    EXPECT_EQ(listed[1].uid, "u2");
    EXPECT_EQ(listed[0].header, c.expected[0]);
    EXPECT_EQ(listed[1].header, c.expected[1]);
  }
}

// A SCRAM server that does not know the password takes the client's nonce
// and makes up its signature, or declares the login without any. However it
// answers the client's "*", the session ends as ServerUnproven after QUIT:
// no STAT, nothing retrieved.
TEST_F(RetrieveSessionTest, AScramServerThatCannotProveItselfIsNotBelieved) {
  struct Case {
    const char* why;
    bool signature;       // a server-final with a made-up signature, else none
    std::string verdict;  // the server's reply after it (or after the client-final)
    std::string detail;
  };
  const Case cases[] = {
      {"a made-up signature, the cancel refused", true, "-ERR [AUTH] cancelled\r\n",
       "the server's SCRAM proof is wrong"},
      {"a made-up signature, the cancel taken for a login", true, "+OK in\r\n",
       "the server's SCRAM proof is wrong"},
      {"success declared without a signature", false, "+OK in\r\n", "without proving"},
  };
  using Step = ScriptedPeer::Step;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    ScriptedPeer::Steps steps = {
        Step::arrive("+OK ready\r\n"), Step::expect("CAPA\r\n"),
        Step::arrive(capa("SASL SCRAM-SHA-256\r\n")), Step::expect("\r\n"),
        Step::at([this] {
          peer_->arrive("+ " + testing::impostorServerFirst(peer_->sent()) + "\r\n");
        }),
        Step::expect("\r\n")};
    if (c.signature) {
      steps.push_back(Step::arrive("+ " + testing::impostorServerFinal() + "\r\n"));
      steps.push_back(Step::expect("*\r\n"));
    }
    steps.push_back(Step::arrive(c.verdict));
    steps.push_back(Step::expect("QUIT\r\n"));
    steps.push_back(Step::arrive("+OK\r\n"));
    session_.attach(&transport_);
    peer_->play(std::move(steps), true);
    RetrieveRequest r = req(Sec::Tls, "SCRAM-SHA-256", "ann", "secret");
    r.host = "pop.test";
    r.port = 995;
    ASSERT_TRUE(session_.start(std::move(r), MessageKeeper{}));
    pump();
    ASSERT_TRUE(session_.over());
    EXPECT_EQ(session_.outcome().kind, K::ServerUnproven) << session_.outcome().detail;
    EXPECT_NE(session_.outcome().detail.find(c.detail), std::string::npos)
        << session_.outcome().detail;
    const std::string sent = peer_->sent();
    EXPECT_TRUE(sent.ends_with(c.signature ? "\r\n*\r\nQUIT\r\n" : "\r\nQUIT\r\n")) << sent;
    EXPECT_EQ(sent.find("STAT"), std::string::npos) << sent;
  }
}

// Servers that answer without end where the reply has a cap: a CAPA that
// never ends, a TOP n 0 that never ends, an AUTH whose every "*" is
// answered with another challenge. Each server offers far more than the
// cap (its script); the session must end at the cap, with QUIT, having
// taken no more than the cap's worth of bytes or one cancel.
TEST_F(RetrieveSessionTest, EndlessRepliesEndAtTheirCap) {
  const std::string kiB = "X-Line: " + std::string(1014, 'x') + "\r\n";  // 1024 bytes
  struct Case {
    const char* why;
    Script script;
    bool listing;
    K end;
    std::string detail;
    uint64_t mostDelivered;  // bytes the client may have taken in all
    size_t mostCancels;      // "*" lines it may have sent
  };
  const auto endless = [](Script script, const std::string& unit, size_t times) {
    for (size_t i = 0; i < times; ++i) script.send(unit);
    return script;
  };
  const Case cases[] = {
      {"a CAPA reply without end",
       endless(Script().send("+OK ready\r\n").expect("CAPA\r\n").send("+OK\r\n"), kiB, 1024),
       false, K::LimitExceeded, "reply to CAPA went on past 65536 bytes",
       Capabilities::kMaxBytes + 2 * kiB.size(), 0},
      {"a TOP reply without end",
       endless(loggedIn("UIDL\r\nTOP\r\n")
                   .send("+OK 1 100\r\n")
                   .expect("LIST\r\n")
                   .send("+OK\r\n1 100\r\n.\r\n")
                   .expect("UIDL\r\n")
                   .send("+OK\r\n1 u1\r\n.\r\n")
                   .expect("TOP 1 0\r\n")
                   .send("+OK\r\n"),
               kiB, 4096),
       true, K::LimitExceeded, "reply to TOP 1 0 went on past 262144 bytes",
       RetrieveSession::kMaxTopReply + 4 * kiB.size(), 0},
      {"every cancel answered with a challenge",
       endless(Script().send("+OK ready\r\n").expect("CAPA\r\n").send(capa("SASL PLAIN\r\n"))
                   .expect(kPlainAuth),
               "+ \r\n", 1024),
       false, K::ProtocolError, "more than PLAIN has to say", 64 * 1024, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    peer_->reset();
    session_.attach(&transport_);
    peer_->play(c.script);
    RetrieveRequest r = req(Sec::Tls, "", "ann", "secret");
    r.host = "pop.test";
    r.port = 995;
    ASSERT_TRUE(c.listing ? session_.list(std::move(r), true) : session_.start(std::move(r), MessageKeeper{}));
    pump();
    ASSERT_TRUE(session_.over()) << "the session is still waiting for the reply's end";
    EXPECT_EQ(session_.outcome().kind, c.end) << session_.outcome().detail;
    EXPECT_NE(session_.outcome().detail.find(c.detail), std::string::npos)
        << session_.outcome().detail;
    uint64_t delivered = 0;
    for (const ScriptedPeer::Event& e : peer_->log())
      if (e.kind == ScriptedPeer::Event::Delivered) delivered += e.bytes.size();
    EXPECT_LE(delivered, c.mostDelivered);
    const std::string sent = peer_->sent();
    size_t cancels = 0;
    for (size_t at = 0; (at = sent.find("\r\n*\r\n", at)) != std::string::npos; at += 3) ++cancels;
    EXPECT_LE(cancels, c.mostCancels) << sent;
    EXPECT_TRUE(sent.ends_with("QUIT\r\n")) << sent.substr(0, 200);
  }
}

}  // namespace
}  // namespace tavro::pop3
