// One SASL exchange as a line protocol carries it: the AUTH command, the
// server's challenges and the client's responses, up to the server's verdict.
// SMTP AUTH and POP3 AUTH play the same exchange in other words; a Dialect
// says which (kSmtpAuth, kPop3Auth):
//
//   Exchange x(kSmtpAuth);
//   Exchange::Step s = x.start("SCRAM-SHA-256", creds);  // "AUTH SCRAM-SHA-256 <initial>"
//   while (s.kind == Exchange::Kind::Send) { send s.line; s = x.reply(next reply); }
//   s.kind: LoggedIn, or Failed with s.failure saying how
//
// The initial response goes on the AUTH line when the line fits the
// dialect's maxAuthLine, else after the server's first challenge; an empty
// one is "=". A challenge is the reply's first line after its continuation
// mark ("334 ", "+ "). When the mechanism gives up on a challenge it either
// has a last response that lets the server end the exchange, or the exchange
// cancels with "*"; after "*" only a refusal may come. A server that goes on
// past maxRounds challenges is not followed.
//
// The exchange does no I/O: the session sends each Step's line, shows
// `shown` in its transcript (a secret as "<secret>"), keeps its time limits
// and says what a Failed step means in its own outcome.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sasl/client.h"
#include "sasl/secret.h"

namespace tavro::sasl {

struct Dialect {
  // A reply that begins with this and no letter or digit after it carries a
  // challenge: "334" (SMTP), "+" (POP3).
  std::string_view continuation;
  // A reply that begins with this ends the exchange as a success.
  std::string_view success;
  // A reply that begins with one of these (an empty one counts for none)
  // refuses the login.
  std::array<std::string_view, 2> refusals;
  // A reply of no form above refuses the login too (SMTP: every code is a
  // verdict); false: it is an answer that breaks the protocol (POP3).
  bool otherRefuses;
  // The AUTH command with its initial response and CR LF must fit this.
  size_t maxAuthLine;
  // The challenges of one exchange: SCRAM needs two, LOGIN two.
  int32_t maxRounds = 16;
};

// RFC 4954: 334 challenges, 235 success, 4xx and 5xx refusals, 512 bytes.
inline constexpr Dialect kSmtpAuth{"334", "235", {"4", "5"}, true, 512};
// RFC 5034: "+ " challenges, +OK success, -ERR refusals, 255 octets.
inline constexpr Dialect kPop3Auth{"+", "+OK", {"-ERR", ""}, false, 255};

class Exchange {
 public:
  enum class Kind { Send, LoggedIn, Failed };
  enum class Failure {
    None,
    Local,          // start(): the mechanism cannot be played here; `detail` says why
    Refused,        // the server refused the login: `reply`, with `error` and `fault`
                    // when the mechanism had given up before
    Unproven,       // SCRAM: the server did not prove it knows the password; `detail`
    Protocol,       // the server broke the exchange; `detail` says how
    TooManyRounds,  // more than maxRounds challenges; `detail`
  };

  struct Step {
    Kind kind = Kind::Send;
    // Send: the line, CR LF included; `shown` is what a transcript shows of
    // it; `secret`: the line carries a secret (a response), which `shown`
    // puts as `shownPrefix` and "<secret>".
    Secret line;
    std::string shown;
    bool secret = false;
    std::string shownPrefix;
    // Failed:
    Failure failure = Failure::None;
    std::string detail;
    std::string reply;  // Refused: the server's reply, its line end left off
    std::string error;  // Refused: what the mechanism said when it gave up, or empty
    Client::Fault fault = Client::Fault::None;
  };

  explicit Exchange(const Dialect& dialect) : dialect_(dialect) {}

  // Begins an exchange (ending any earlier one): the AUTH line, or Failed
  // (Local) with nothing to send.
  Step start(std::string_view mechanism, const Credentials& credentials);
  // The server's next reply (its line ends included).
  Step reply(std::string_view reply);

  // The mechanism under way, in capitals.
  const std::string& mechanism() const noexcept { return client_.mechanism(); }
  // Wipes the held initial response.
  void release() { held_.reset(); }

 private:
  enum class Form { Continuation, Success, Refusal, Other };
  Form form(std::string_view reply) const;
  Step send(std::string_view line, bool secret, std::string_view shownPrefix = {});
  Step cancel();
  Step mechanismFailed(std::string_view reply, Form form);

  const Dialect& dialect_;
  Client client_;
  std::optional<Secret> held_;  // the initial response too long for the AUTH line
  bool failed_ = false;         // the mechanism gave up: the server's verdict is moot
  bool cancelled_ = false;      // "*" went out
  std::string error_;
  Client::Fault fault_ = Client::Fault::None;
  int32_t rounds_ = 0;
};

}  // namespace tavro::sasl
