// The submission session against a server whose every byte, and the cuts
// between its arrivals, come from the input, on the scripted transport with
// its TLS upgrade and on timers that only the harness moves.
//
// The input: one byte of options, then the dialogue (dialogue_input.h; E and
// P are the network's doings, the user's letters do nothing here).
//
//   options  bits 0-1  security: 0 None, 1 and 3 StartTls, 2 Tls
//            bit  2    log in (without it, no AUTH)
//            bits 3-5  the mechanism: 0 the strongest offered, 1 SCRAM-SHA-256,
//                      2 SCRAM-SHA-1, 3 PLAIN, 4 LOGIN, 5 OAUTHBEARER and
//                      6 XOAUTH2 (a token), 7 the strongest for a token
//            bits 6-7  1 + (n % 3) messages; message m has 1 + (m + n) % 3
//                      recipients; the first is plain text with a dot line,
//                      the second 8-bit, the third 300 bytes; bit 7 also has
//                      the TLS handshake fail
//
// In the server's data, 0x1D and a letter stand for what only a server that
// knows the password can say, worked out when the arrival is delivered from
// what the client has sent so far: F the base64 of a SCRAM server-first
// message for the client's nonce (4096 iterations), V the base64 of the
// server-final message with the right signature, W the same with a wrong one.
//
// What must hold, read from the record of the connection:
// - once the input is used up and the loop is quiet, the session is over or
//   waits for the reply to something it sent; once the timers have run, it
//   is over;
// - a message is reported sent only when its data got a 250;
// - DATA goes out only when MAIL and every RCPT of that message got 2xx;
// - the secret and its base64 forms are in no transcript line;
// - nothing is sent after QUIT;
// - where TLS is asked for, nothing but EHLO, HELO, STARTTLS and QUIT goes
//   out before the handshake has succeeded;
// - the transcript is no larger than what crossed the wire and a few words a
//   line: nothing piles up.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop.h"
#include "net/transport.h"
#include "smtp/reply_framer.h"
#include "smtp/submit_session.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/dialogue_input.h"
#include "tests/fuzz/session_host.h"
#include "tests/support/fake_timers.h"
#include "tests/support/scram_impostor.h"
#include "tests/support/scripted_transport.h"

namespace {

using tavro::fuzz::ScriptedPeer;
using tavro::smtp::SubmitOptions;
using tavro::Security;

constexpr std::string_view kUser = "fuzzer";
constexpr std::string_view kPassword = "pa55-Fz.q9";
constexpr std::string_view kSalt = "tavro-salt";
constexpr int kIterations = 4096;
constexpr char kMacro = '\x1d';

const char* const kMechanisms[] = {"",          "SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN",
                                   "LOGIN",     "OAUTHBEARER",   "XOAUTH2",     ""};

using tavro::testing::base64;
using tavro::testing::unbase64;

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Each line the client sent, in order, its line end left off.
std::vector<std::string> sentLines(std::string_view sent) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < sent.size();) {
    const size_t crlf = sent.find("\r\n", at);
    if (crlf == std::string_view::npos) break;
    lines.emplace_back(sent.substr(at, crlf - at));
    at = crlf + 2;
  }
  return lines;
}

// The server side of SCRAM, as far as the macros need it.
struct ScramServer {
  std::string serverFirst;  // the last one given out

  struct Exchange {
    const EVP_MD* md;
    std::string clientFirstBare, clientFinal;  // clientFinal empty: not sent yet
  };

  static std::optional<Exchange> read(std::string_view sent) {
    const std::vector<std::string> lines = sentLines(sent);
    for (size_t i = lines.size(); i-- > 0;) {
      std::string_view l = lines[i];
      const bool sha1 = l.starts_with("AUTH SCRAM-SHA-1 ");
      if (!sha1 && !l.starts_with("AUTH SCRAM-SHA-256 ")) continue;
      const std::string first = unbase64(l.substr(l.find(' ', 5) + 1));
      // gs2 header "n,," or "y,,": the bare message follows its second comma.
      const size_t comma = first.find(',', first.find(',') + 1);
      if (comma == std::string::npos) return std::nullopt;
      Exchange e{sha1 ? EVP_sha1() : EVP_sha256(), first.substr(comma + 1), {}};
      if (i + 1 < lines.size()) e.clientFinal = unbase64(lines[i + 1]);
      return e;
    }
    return std::nullopt;
  }

  std::string first(std::string_view sent) {
    const std::optional<Exchange> e = read(sent);
    const size_t r = e ? e->clientFirstBare.find("r=") : std::string::npos;
    std::string nonce = r == std::string::npos ? "" : e->clientFirstBare.substr(r + 2);
    nonce = nonce.substr(0, nonce.find(','));
    serverFirst = "r=" + nonce + "srv0nce,s=" + base64(kSalt) + ",i=" + std::to_string(kIterations);
    return base64(serverFirst);
  }

  std::string final(std::string_view sent, bool right) const {
    std::string signature(32, 'x');
    if (const std::optional<Exchange> e = read(sent); e && !e->clientFinal.empty()) {
      const std::string withoutProof = e->clientFinal.substr(0, e->clientFinal.find(",p="));
      unsigned char salted[EVP_MAX_MD_SIZE];
      const int size = EVP_MD_size(e->md);
      PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                        reinterpret_cast<const unsigned char*>(kSalt.data()),
                        static_cast<int>(kSalt.size()), kIterations, e->md, size, salted);
      const std::string serverKey =
          hmac(e->md, std::string_view(reinterpret_cast<char*>(salted), size), "Server Key");
      signature =
          hmac(e->md, serverKey, e->clientFirstBare + "," + serverFirst + "," + withoutProof);
    }
    if (!right) signature[0] = static_cast<char>(signature[0] ^ 1);
    return base64("v=" + base64(signature));
  }
};

// The arrival's bytes with its macros worked out.
std::string expand(std::string_view bytes, ScramServer& scram, std::string_view sent) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != kMacro || i + 1 == bytes.size()) {
      out += bytes[i];
      continue;
    }
    switch (bytes[++i]) {
      case 'F':
        out += scram.first(sent);
        break;
      case 'V':
        out += scram.final(sent, true);
        break;
      case 'W':
        out += scram.final(sent, false);
        break;
      default:
        out += bytes[i];
    }
  }
  return out;
}

struct Setup {
  Security security;
  bool login, token;
  std::string mechanism;
  size_t messages, recipients;
  bool tlsFails;
};

Setup readSetup(uint8_t b) {
  Setup s;
  const unsigned sec = b & 3u;
  s.security = sec == 0 ? Security::None : sec == 2 ? Security::Tls : Security::StartTls;
  s.login = (b & 4u) != 0;
  const unsigned mech = (b >> 3) & 7u;
  s.mechanism = kMechanisms[mech];
  s.token = mech >= 5;
  const unsigned n = b >> 6;
  s.messages = 1 + n % 3;
  s.recipients = n;
  s.tlsFails = (b & 0x80u) != 0;
  return s;
}

struct View final : tavro::smtp::SubmitView {
  std::vector<std::string> lines;
  size_t bytes = 0;
  void transcript(std::string_view line) override {
    lines.emplace_back(line);
    bytes += line.size();
  }
  void status(std::string_view) override {}
};

// The mails of a run, and each one's data as it must go on the wire.
struct Mails {
  std::vector<std::vector<std::string>> to;
  std::vector<std::string> text, wire;
  std::vector<tavro::smtp::SubmitMail> envelopes;

  explicit Mails(const Setup& s) {
    const std::string texts[] = {"Subject: one\r\n\r\n.a dot line\r\nend\r\n",
                                 "Subject: two\r\n\r\ncaf\xc3\xa9\r\n", std::string(300, 'z')};
    const std::string wires[] = {"Subject: one\r\n\r\n..a dot line\r\nend\r\n.\r\n",
                                 "Subject: two\r\n\r\ncaf\xc3\xa9\r\n.\r\n",
                                 std::string(300, 'z') + "\r\n.\r\n"};
    for (size_t m = 0; m < s.messages; ++m) {
      std::vector<std::string> r;
      for (size_t k = 0; k < 1 + (m + s.recipients) % 3; ++k)
        r.push_back("m" + std::to_string(m) + "r" + std::to_string(k) + "@b.test");
      to.push_back(std::move(r));
      text.push_back(texts[m]);
      wire.push_back(wires[m]);
    }
    for (size_t m = 0; m < s.messages; ++m)
      envelopes.push_back({"ann@a.test", to[m], text[m]});
  }
};

// One thing the client sent that a reply answers.
struct Unit {
  enum Kind { Line, Data } kind;
  std::string line;  // Line: the command line; Data: empty
  size_t msg = SIZE_MAX;
};

// The message a RCPT line names, from its address "mMrK@b.test".
size_t rcptMessage(std::string_view line) {
  if (!line.starts_with("RCPT TO:<m") || line.size() < 11) return SIZE_MAX;
  return static_cast<size_t>(line[10] - '0');
}

int code(std::string_view reply) {
  if (reply.size() < 3) return 0;
  for (size_t i = 0; i < 3; ++i)
    if (reply[i] < '0' || reply[i] > '9') return 0;
  return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

bool positive(int c) { return c >= 200 && c < 300; }

bool clearCommand(std::string_view line) {
  return line.starts_with("EHLO ") || line.starts_with("HELO ") || line == "STARTTLS" ||
         line == "QUIT";
}

// What the record shows: the units sent and the replies matched to them in
// order (the greeting first, with no unit), as the session must read them.
struct Record {
  std::vector<Unit> units;
  std::vector<std::optional<std::string>> replies;  // per unit, once answered
  size_t answered = 0;                              // replies, the greeting included
  std::string sent, delivered;
};

Record readRecord(const ScriptedPeer& peer, const Setup& s, const Mails& mails) {
  Record rec;
  tavro::smtp::ReplyFramer framer;
  bool secured = false, quitSent = false;
  // The envelope being read: its message, MAIL's verdict, RCPTs accepted.
  size_t envMsg = SIZE_MAX, accepted = 0;
  bool mailOk = false;
  std::deque<size_t> unanswered;  // indexes into units
  bool greeted = false;

  // A reply is read once the command it answers has gone out: the replies
  // of one arrival are read one by one, each command sent in answer to one
  // going out before the next is read.
  std::deque<std::string> waiting;
  auto match = [&] {
    while (!waiting.empty() && (!greeted || !unanswered.empty())) {
      std::string reply = std::move(waiting.front());
      waiting.pop_front();
      if (!greeted) {
        greeted = true;
        continue;
      }
      const size_t u = unanswered.front();
      unanswered.pop_front();
      const Unit& unit = rec.units[u];
      const int c = code(reply);
      if (unit.kind == Unit::Line && unit.line.starts_with("MAIL FROM:")) mailOk = positive(c);
      if (unit.kind == Unit::Line && unit.line.starts_with("RCPT TO:") && positive(c) &&
          rcptMessage(unit.line) == envMsg)
        ++accepted;
      rec.replies[u] = std::move(reply);
    }
  };
  auto addUnit = [&](Unit u) {
    rec.units.push_back(std::move(u));
    rec.replies.emplace_back();
    unanswered.push_back(rec.units.size() - 1);
    match();
  };

  for (const ScriptedPeer::Event& e : peer.log()) {
    switch (e.kind) {
      case ScriptedPeer::Event::Secured:
        secured = true;
        framer.reset();
        break;
      case ScriptedPeer::Event::Delivered:
        rec.delivered += e.bytes;
        framer.append(e.bytes);
        while (std::optional<std::string> r = framer.next()) {
          ++rec.answered;
          waiting.push_back(std::move(*r));
        }
        match();
        break;
      case ScriptedPeer::Event::Sent: {
        FUZZ_CHECK(!quitSent, "nothing is sent after QUIT");
        rec.sent += e.bytes;
        size_t dataOf = SIZE_MAX;
        for (size_t m = 0; m < mails.wire.size(); ++m)
          if (e.bytes == mails.wire[m]) dataOf = m;
        if (dataOf != SIZE_MAX) {
          FUZZ_CHECK(dataOf == envMsg, "the data sent is that of the envelope accepted");
          FUZZ_CHECK(s.security == Security::None || secured, "no message text in clear");
          addUnit({Unit::Data, {}, dataOf});
          break;
        }
        for (const std::string& line : sentLines(e.bytes)) {
          FUZZ_CHECK(!quitSent, "nothing is sent after QUIT");
          FUZZ_CHECK(s.security == Security::None || secured || clearCommand(line),
                     "before the handshake only EHLO, HELO, STARTTLS and QUIT go out");
          if (line.starts_with("MAIL FROM:")) {
            envMsg = SIZE_MAX;
            accepted = 0;
            mailOk = false;
          }
          if (line.starts_with("RCPT TO:")) {
            const size_t m = rcptMessage(line);
            FUZZ_CHECK(m < mails.to.size(), "RCPT names a recipient of a message");
            FUZZ_CHECK(envMsg == SIZE_MAX || envMsg == m, "one envelope holds one message");
            envMsg = m;
          }
          if (line == "DATA") {
            FUZZ_CHECK(envMsg != SIZE_MAX && mailOk && accepted == mails.to[envMsg].size(),
                       "DATA only once MAIL and every RCPT of its message got 2xx");
          }
          if (line == "QUIT") quitSent = true;
          addUnit({Unit::Line, line, line == "DATA" ? envMsg : SIZE_MAX});
        }
        FUZZ_CHECK(e.bytes.ends_with("\r\n"), "the client sends whole lines");
        break;
      }
      default:
        break;
    }
  }
  return rec;
}

// The server's own lines are in the transcript as they came: only the
// client's are held to keeping the secret.
void checkSecrets(const View& view, const Setup& s, std::string_view delivered) {
  const std::string user(kUser), password(kPassword);
  const std::string forms[] = {
      password,
      base64(password),
      base64(std::string(1, '\0') + user + '\0' + password),
      base64("user=" + user + "\x01" + "auth=Bearer " + password + "\x01\x01"),
      base64("n,a=" + user + ",\x01" + "auth=Bearer " + password + "\x01\x01"),
      base64("n,,\x01" + std::string("auth=Bearer ") + password + "\x01\x01"),
  };
  for (const std::string& line : view.lines) {
    if (delivered.find(line) != std::string_view::npos) continue;
    for (const std::string& f : forms)
      FUZZ_CHECK(line.find(f) == std::string::npos, "no secret in the transcript");
    // What the login sends is shown as <secret>, whatever the mechanism.
    if (s.login) {
      FUZZ_CHECK(!(line.starts_with("AUTH ") && line.find(' ', 5) != std::string::npos &&
                   line.find("<secret>") == std::string::npos),
                 "an initial response is shown as <secret>");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::net::setLocalHostNameForTesting("c.test");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  if (size == 0) return 0;
  const Setup setup = readSetup(data[0]);
  const tavro::fuzz::Dialogue d = tavro::fuzz::readDialogue(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const Mails mails(setup);

  std::shared_ptr<ScriptedPeer> peer = ScriptedPeer::make();
  tavro::fuzz::ScriptedTransport transport(peer);
  tavro::testing::FakeTimers timers;
  View view;
  ScramServer scram;
  {
    tavro::smtp::SubmitSession session(view);
    tavro::testing::TimersFor<tavro::smtp::SubmitSession> useTimers(session, timers);
    session.attach(&transport);
    session.setLimits(tavro::SessionLimits{});
    if (setup.tlsFails)
      peer->refuseTls(tavro::TlsProblem::Handshake, "the handshake broke off");

    ScriptedPeer::Steps steps;
    for (const tavro::fuzz::DialogueStep& s : d.steps) {
      switch (s.kind) {
        case tavro::fuzz::DialogueStep::Arrive:
          if (s.bytes.find(kMacro) == std::string::npos) {
            steps.push_back(ScriptedPeer::Step::arrive(s.bytes));
          } else {
            ScriptedPeer* p = peer.get();
            steps.push_back(ScriptedPeer::Step::at(
                [p, &scram, bytes = s.bytes] { p->arrive(expand(bytes, scram, p->sent())); }));
          }
          break;
        case tavro::fuzz::DialogueStep::Fail:
          steps.push_back({ScriptedPeer::Step::Fail, "Connection reset by peer", {}});
          break;
        case tavro::fuzz::DialogueStep::PeerClose:
          steps.push_back({ScriptedPeer::Step::Close, {}, {}});
          break;
        default:
          break;
      }
    }
    peer->play(std::move(steps), /*closeAtEnd=*/false);
    session.start({.host = "mx.test",
                   .port = 25,
                   .security = setup.security,
                   .user = setup.login ? std::string(kUser) : std::string(),
                   .secret = tavro::sasl::Secret(kPassword),
                   .token = setup.token,
                   .mechanism = setup.mechanism},
                  mails.envelopes);
    const size_t budget = 200 + 8 * d.steps.size();
    tavro::fuzz::runUntilQuiet(budget, "the dialogue goes on without input");

    Record rec = readRecord(*peer, setup, mails);
    if (!session.over())
      FUZZ_CHECK(rec.answered < 1 + rec.units.size(),
                 "a session that is not over waits for the reply to something it sent");

    timers.advance(24h);
    tavro::fuzz::runUntilQuiet(budget, "the dialogue goes on after its time limits");
    FUZZ_CHECK(session.over(), "the time limits end every session");

    rec = readRecord(*peer, setup, mails);
    const tavro::smtp::SubmitOutcome& o = session.outcome();
    // TAVRO_FUZZ_SHOW set: how the run ended, for replaying an input by hand.
    if (std::getenv("TAVRO_FUZZ_SHOW")) {
      std::fprintf(stderr, "outcome %d: %s\n", static_cast<int>(o.kind), o.detail.c_str());
      for (size_t m = 0; m < o.messages.size(); ++m)
        std::fprintf(stderr, "message %zu: %s %s %s\n", m, o.messages[m].sent ? "sent" : "not sent",
                     o.messages[m].command.c_str(), o.messages[m].reply.c_str());
      for (const std::string& line : view.lines) std::fprintf(stderr, "| %s", line.c_str());
    }
    FUZZ_CHECK(o.messages.size() == mails.envelopes.size(), "a result for every message");
    for (size_t m = 0; m < o.messages.size(); ++m) {
      if (!o.messages[m].sent) continue;
      bool got250 = false;
      for (size_t u = 0; u < rec.units.size(); ++u)
        if (rec.units[u].kind == Unit::Data && rec.units[u].msg == m && rec.replies[u])
          got250 = got250 || code(*rec.replies[u]) == 250;
      FUZZ_CHECK(got250, "a message is reported sent only after a 250 to its data");
    }
    if (o.kind == tavro::smtp::SubmitOutcome::Kind::Done)
      for (const auto& m : o.messages) FUZZ_CHECK(m.sent, "Done only when every message went");

    checkSecrets(view, setup, rec.delivered);
    FUZZ_CHECK(view.bytes <= rec.sent.size() + rec.delivered.size() + 16 * view.lines.size(),
               "the transcript holds what crossed the wire and no more");
  }
  tavro::fuzz::runUntilQuiet(100, "events go on after the session is gone");
  return 0;
}
