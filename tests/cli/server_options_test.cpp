// How the command line reads a pinned fingerprint, and what it makes of the
// ways a secure session can end that the live tests cannot make a real
// server produce.
#include "cli/server_options.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::cli {
namespace {

// The rows with misplaced colons still hold exactly 64 hex digits, so counting digits alone would
// accept them; only the place of the colons makes them wrong.
TEST(Fingerprint, TakesSixtyFourHexDigitsWithOrWithoutColonsBetweenPairs) {
  const std::string hex(64, 'a');
  std::string colons;
  // Gives 32 pairs joined by 31 colons, 95 characters, in mixed case so that both cases of a digit
  // are covered.
  for (size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + std::string("Ab");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {hex, true},
      {colons, true},
      {hex.substr(1), false},               // 63 digits
      {hex + "a", false},                   // 65
      {"g" + hex.substr(1), false},         // not hex
      {":" + hex, false},                   // a colon first
      {hex.substr(0, 62) + "::aa", false},  // two colons
      {hex.substr(0, 63) + ":a", false},    // a colon inside a pair
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFingerprint(c.text), c.ok) << c.text;
}

// What verdict is given (a result, the security mode and whether the session is SMTP) and the exit
// status and exact message it must return.
struct Ending {
  const char* why;
  Result result;
  Security security;
  bool smtp;
  int status;
  std::string message;
};

TEST(Verdict, GivesTheStatusAndWhatTheUserCanDo) {
  auto tls = [](TlsProblem p, std::string detail = {}) {
    Result r;
    r.state = Result::TlsFailed;
    r.tls = p;
    r.detail = std::move(detail);
    return r;
  };
  auto state = [](Result::State s, std::string detail, std::string command = {}) {
    Result r;
    r.state = s;
    r.detail = std::move(detail);
    r.command = std::move(command);
    return r;
  };
  auto timedOut = [](Result::Waited waited, std::string detail) {
    Result r;
    r.state = Result::TimedOut;
    r.waited = waited;
    r.detail = std::move(detail);
    return r;
  };
  const Ending cases[] = {
      {"STLS not offered", tls(TlsProblem::NotOffered), Security::StartTls, false, 80,
       "the server does not offer STLS; nothing was sent"},
      {"STARTTLS refused", tls(TlsProblem::Refused, "454 TLS not available"), Security::StartTls,
       true, 80, "the server refused STARTTLS: 454 TLS not available; nothing was sent"},
      {"a broken handshake", tls(TlsProblem::Handshake, "the handshake broke off"), Security::Tls,
       false, 80, "no secure connection could be made: the handshake broke off"},
      {"self-signed, no detail", tls(TlsProblem::SelfSigned), Security::Tls, true, 79,
       "the server's certificate signs itself and is not trusted (use --cafile for a private "
       "CA, --fingerprint to pin it); nothing was sent"},
      {"expired: only its renewal or the clock mends it",
       tls(TlsProblem::Expired, "the certificate expired on 2026-12-01 10:00:00 UTC"),
       Security::Tls, false, 79,
       "the certificate expired on 2026-12-01 10:00:00 UTC (the server's administrator must "
       "renew it, unless this machine's clock is wrong); nothing was sent"},
      {"an issuer not trusted: --cafile may mend it",
       tls(TlsProblem::UnknownIssuer, "the certificate's issuer is not trusted (Corp CA)"),
       Security::Tls, true, 79,
       "the certificate's issuer is not trusted (Corp CA) (use --cafile for a private CA, "
       "--fingerprint to pin it); nothing was sent"},
      {"a chain that breaks an issuer's rules, no detail", tls(TlsProblem::BadChain),
       Security::StartTls, false, 79,
       "the server's certificate comes with a chain that is not valid (the server's "
       "administrator must fix the chain it sends; --fingerprint pins the certificate instead); "
       "nothing was sent"},
      {"no login in clear", state(Result::LoginUnavailable, "the server allows no plaintext login"),
       Security::None, false, 81,
       "no login is possible: the server allows no plaintext login; try --security starttls"},
      {"no mechanism in common over TLS", state(Result::LoginUnavailable, "no mechanism in common"),
       Security::Tls, true, 81, "no login is possible: no mechanism in common"},
      {"no greeting on a plain connection",
       timedOut(Result::Waited::Greeting, "no greeting after 2 s:"), Security::StartTls, true, 75,
       "no greeting after 2 s: try --security tls"},
      {"silence after TLS is up", timedOut(Result::Waited::Greeting, "no greeting after 2 s"),
       Security::Tls, true, 75, "no greeting after 2 s"},
      {"the kind of limit decides, not the words",
       timedOut(Result::Waited::Reply, "no greeting after all"), Security::StartTls, false, 75,
       "no greeting after all"},
      {"a refused RETR", state(Result::Refused, "-ERR gone", "RETR"), Security::Tls, false, 76,
       "the server refused RETR: -ERR gone"},
      {"a refused submission is told per message", state(Result::Refused, "550 no"), Security::Tls,
       true, 76, ""},
      {"a message not kept", state(Result::NotKept, ""), Security::Tls, false, 74, ""},
      {"a listing that does not match STAT is the server's fault",
       state(Result::ProtocolError, "the server's listing does not match its STAT: LIST lists 3 "
                                    "messages, STAT 2"),
       Security::Tls, false, 76,
       "the server broke the protocol: the server's listing does not match its STAT: LIST lists "
       "3 messages, STAT 2"},
      {"a SCRAM server that cannot prove itself, retrieving",
       state(Result::ServerUnproven, "the server's SCRAM proof is wrong", "AUTH"), Security::Tls,
       false, 77,
       "the server did not prove that it knows the password: the server's SCRAM proof is wrong; "
       "it may not be the server it claims to be: nothing was retrieved"},
      {"the same, sending", state(Result::ServerUnproven, "the server's SCRAM proof is wrong"),
       Security::StartTls, true, 77,
       "the server did not prove that it knows the password: the server's SCRAM proof is wrong; "
       "it may not be the server it claims to be: no message was sent"},
  };
  for (const Ending& c : cases) {
    const Verdict v = verdict(c.result, c.security, c.smtp);
    EXPECT_EQ(v.status, c.status) << c.why;
    EXPECT_EQ(v.message, c.message) << c.why;
  }
}

}  // namespace
}  // namespace tavro::cli
