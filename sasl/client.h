// The client side of a SASL exchange, as SMTP AUTH and POP3 AUTH carry it.
//
// A session picks a mechanism with choose() from what the server offers, then
// plays the exchange:
//
//   Client c;                                    // base64 in and out
//   Step s = c.start("SCRAM-SHA-256", creds);    // the initial response
//   ... AUTH SCRAM-SHA-256 <s.response> ...
//   on every 334 / "+ " line:   s = c.step(text after "334 " / "+ ")
//   on 235 / +OK:               s = c.accepted()
//   on 535 / -ERR:              the login failed; the server's words say why
//
// What each Step asks of the session:
// - Respond: send `response` as the next line and read the server's reply.
//   Only start() may give no response: the mechanism (LOGIN) waits for the
//   server's first challenge, so AUTH goes out without an initial response.
// - Done: only accepted() gives it; the login holds.
// - Failed: the login must not go on; `error` says why in words for the user.
//   From start() nothing has gone out and AUTH must not be sent. Later, a
//   `response` is what the mechanism sends to let the server end the exchange
//   (the server then refuses the login); without one the session cancels the
//   exchange with "*" if the server is waiting, and never treats a success
//   that follows as a login. `fault` says whose failure it is (see Fault).
//
// SCRAM proves the server too: its last message must carry the signature that
// only a holder of the password can compute. A wrong one fails the exchange,
// and so does a server that declares success without having sent it
// (accepted() then fails). The iteration count a server asks for is capped at
// kMaxScramIterations, since each one costs the client a round of hashing.
//
// Base64 (the default) is the form SMTP and POP3 put on the wire: challenges
// come in as the text after "334 " or "+ ", responses go out as the text of
// the line, and an empty initial response is "=". Raw mode takes and gives the
// mechanism's own bytes. A challenge longer than kMaxChallenge bytes (in the
// form it comes in) is refused before anything decodes it.
//
// SCRAM-SHA-256, SCRAM-SHA-1, PLAIN and LOGIN are GNU SASL's; OAUTHBEARER and
// XOAUTH2, which it lacks, are built here (each is one message).
//
// Nothing secret reaches an error text. The client wipes its copies of the
// secret and every buffer that held a response once it is done with them;
// what GNU SASL keeps inside a mechanism's own state is freed by GNU SASL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sasl/secret.h"

namespace tavro::sasl {

struct Credentials {
  enum class Kind { Password, Token };

  static Credentials password(std::string user, std::string_view password,
                              std::string authzid = {});
  // An OAuth 2.0 bearer token for OAUTHBEARER or XOAUTH2.
  static Credentials token(std::string user, std::string_view token, std::string authzid = {});

  std::string user;
  Secret secret;
  Kind kind = Kind::Password;
  std::string authzid;  // empty: log in as `user` itself
};

class Client {
 public:
  enum class Encoding { Base64, Raw };
  enum class Outcome { Respond, Done, Failed };
  // Whose failure a Failed step is, so that a session can tell its host
  // without reading the words.
  enum class Fault {
    None,
    Local,     // this side cannot play the mechanism (its name, the credentials, GNU SASL)
    Protocol,  // the server broke the mechanism: a malformed or surplus message
    Unproven,  // SCRAM: the server did not prove that it knows the password
    Refused,   // the server refused the login inside the mechanism (SCRAM e=, an OAuth error)
  };

  struct Step {
    Outcome outcome;
    std::optional<Secret> response;
    std::string error;  // Failed only
    Fault fault = Fault::None;  // Failed only
  };

  // The mechanisms this client can play, strongest first.
  static constexpr std::string_view kPasswordMechanisms[] = {"SCRAM-SHA-256", "SCRAM-SHA-1",
                                                             "PLAIN", "LOGIN"};
  static constexpr std::string_view kTokenMechanisms[] = {"OAUTHBEARER", "XOAUTH2"};

  // The same as the reply line cap of the sessions, so that no line a reader
  // hands on is refused for its size and nothing longer is ever decoded.
  static constexpr size_t kMaxChallenge = 8192;
  // Servers ask for 4096 to 15000. A million SCRAM-SHA-256 iterations take
  // GNU SASL about half a second on a current x86 core: a hostile server can
  // make a login slow, never hang it.
  static constexpr uint64_t kMaxScramIterations = 1'000'000;

  // The strongest mechanism that the server offers (names in any case) and
  // the credentials allow, in the spelling of kPasswordMechanisms or
  // kTokenMechanisms; nullopt when there is none. LOGIN and XOAUTH2 cannot
  // carry an authorization identity, so they are never chosen with one.
  static std::optional<std::string> choose(std::span<const std::string> offered,
                                           const Credentials& credentials);

  explicit Client(Encoding encoding = Encoding::Base64);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Begins an exchange (ending any earlier one); the mechanism's name in any
  // case. The credentials are copied; the caller may drop its own at once.
  Step start(std::string_view mechanism, const Credentials& credentials);
  // The server's next challenge.
  Step step(std::string_view challenge);
  // The server says the login succeeded, with the additional data of its
  // success reply if it carried any.
  Step accepted(std::optional<std::string_view> additional = std::nullopt);

  // The mechanism of the exchange under way, as start() spelled it in capitals.
  const std::string& mechanism() const noexcept { return mechanism_; }

 private:
  struct GsaslState;
  enum class Mech { None, Scram, Plain, Login, OAuthBearer, XOAuth2 };
  // Running: the mechanism expects more from the server. Said: the client
  // has said all it has to (for SCRAM: the server has proven itself) and waits
  // for the verdict.
  enum class Phase { Idle, Running, Said, Done, Failed };

  Step fail(Fault fault, std::string error, std::optional<Secret> response = std::nullopt);
  Step respond(std::string_view raw, bool initial = false);
  // The challenge's raw bytes, or the failure to report.
  bool decode(std::string_view challenge, Secret& raw, Step& failure);
  Step gsaslStep(const Secret& raw, bool initial = false);
  Step startOAuth(const Credentials& credentials);
  void end() noexcept;

  Encoding encoding_;
  Mech mech_ = Mech::None;
  Phase phase_ = Phase::Idle;
  std::string mechanism_;
  std::unique_ptr<GsaslState> gsasl_;
  int steps_ = 0;
};

}  // namespace tavro::sasl
