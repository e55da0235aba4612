#include "sasl/client.h"

#include <gsasl.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <utility>


namespace tavro::sasl {

namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upperAscii);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upperAscii(x) == upperAscii(y);
         });
}

// A name fit to appear in an error text: what a mechanism name may be.
bool isMechanismName(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

bool isScram(std::string_view m) { return m == "SCRAM-SHA-256" || m == "SCRAM-SHA-1"; }
bool carriesAuthzid(std::string_view m) { return m != "LOGIN" && m != "XOAUTH2"; }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// A bearer token as an Authorization header carries it: letters, digits and
// -._~+/ with "=" padding at the end only.
bool isBearerToken(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) break;
    ++i;
  }
  if (i == 0) return false;
  while (i < t.size() && t[i] == '=') ++i;
  return i == t.size();
}

// An authorization identity in a GS2 header: "," and "=" are escaped.
std::string saslname(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// A short token of plain characters out of a server's words (an OAuth error's
// status, a SCRAM error), or nothing: whatever else a server says stays out of
// the error text.
std::string plainWord(std::string_view s) {
  if (s.empty() || s.size() > 64) return {};
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return {};
  }
  return std::string(s);
}

// The "status" of an OAuth error report ({"status":"invalid_token",...}). A
// scan, not a parser: a report it cannot read gives no status.
std::string oauthStatus(std::string_view json) {
  size_t at = json.find("\"status\"");
  if (at == std::string_view::npos) return {};
  size_t i = at + 8;
  auto skipSpace = [&] {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' ||
                               json[i] == '\n'))
      ++i;
  };
  skipSpace();
  if (i >= json.size() || json[i] != ':') return {};
  ++i;
  skipSpace();
  if (i >= json.size() || json[i] != '"') return {};
  size_t end = json.find('"', i + 1);
  if (end == std::string_view::npos) return {};
  return plainWord(json.substr(i + 1, end - i - 1));
}

// The iteration count of a SCRAM server-first message, when it has a
// well-formed one; GNU SASL judges everything else about the message.
std::optional<uint64_t> scramIterations(std::string_view msg) {
  while (!msg.empty()) {
    size_t comma = msg.find(',');
    std::string_view attr = msg.substr(0, comma);
    if (attr.size() > 2 && attr.substr(0, 2) == "i=") {
      uint64_t n = 0;
      for (char c : attr.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      return n;
    }
    if (comma == std::string_view::npos) break;
    msg.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// Copies what GNU SASL allocated and wipes and frees its buffer.
Secret take(char* data, size_t size) {
  Secret s(std::string_view(data ? data : "", data ? size : 0));
  wipe(data, size);
  ::gsasl_free(data);
  return s;
}

}  // namespace

Credentials Credentials::password(std::string user, std::string_view password,
                                  std::string authzid) {
  return Credentials{std::move(user), Secret(password), Kind::Password, std::move(authzid)};
}

Credentials Credentials::token(std::string user, std::string_view token, std::string authzid) {
  return Credentials{std::move(user), Secret(token), Kind::Token, std::move(authzid)};
}

// One library context per client: a context is not to be shared between
// threads, and each session runs on its own.
struct Client::GsaslState {
  ::Gsasl* ctx = nullptr;
  Gsasl_session* session = nullptr;

  ~GsaslState() {
    if (session) {
      // GNU SASL frees its copies of the password and of what SCRAM derives
      // from it without overwriting them.
      for (Gsasl_property p : {GSASL_PASSWORD, GSASL_SCRAM_SALTED_PASSWORD,
                               GSASL_SCRAM_SERVERKEY, GSASL_SCRAM_STOREDKEY}) {
        if (const char* v = ::gsasl_property_fast(session, p)) wipe(const_cast<char*>(v), strlen(v));
      }
      ::gsasl_finish(session);
    }
    if (ctx) ::gsasl_done(ctx);
  }
};

std::optional<std::string> Client::choose(std::span<const std::string> offered,
                                          const Credentials& credentials) {
  std::span<const std::string_view> mine = credentials.kind == Credentials::Kind::Password
                                               ? std::span<const std::string_view>(kPasswordMechanisms)
                                               : std::span<const std::string_view>(kTokenMechanisms);
  for (std::string_view m : mine) {
    if (!credentials.authzid.empty() && !carriesAuthzid(m)) continue;
    for (const std::string& o : offered)
      if (equalsNoCase(o, m)) return std::string(m);
  }
  return std::nullopt;
}

Client::Client(Encoding encoding) : encoding_(encoding) {}

Client::~Client() = default;

void Client::end() noexcept {
  gsasl_.reset();
  mech_ = Mech::None;
  phase_ = Phase::Idle;
  steps_ = 0;
}

Client::Step Client::fail(Fault fault, std::string error, std::optional<Secret> response) {
  gsasl_.reset();
  phase_ = Phase::Failed;
  if (response && encoding_ == Encoding::Base64) {
    // Only what a mechanism sends to end the exchange comes here: no secret.
    char* out = nullptr;
    size_t outLen = 0;
    if (::gsasl_base64_to(response->view().data(), response->size(), &out, &outLen) != GSASL_OK)
      throw std::bad_alloc();
    response = take(out, outLen);
  }
  return Step{Outcome::Failed, std::move(response), std::move(error), fault};
}

Client::Step Client::respond(std::string_view raw, bool initial) {
  if (encoding_ == Encoding::Raw) return Step{Outcome::Respond, Secret(raw), {}};
  // An empty initial response is "=", so that it differs from none at all.
  if (raw.empty()) return Step{Outcome::Respond, Secret(initial ? "=" : ""), {}};
  char* out = nullptr;
  size_t outLen = 0;
  if (::gsasl_base64_to(raw.data(), raw.size(), &out, &outLen) != GSASL_OK) throw std::bad_alloc();
  return Step{Outcome::Respond, take(out, outLen), {}};
}

bool Client::decode(std::string_view challenge, Secret& raw, Step& failure) {
  if (challenge.size() > kMaxChallenge) {
    failure = fail(Fault::Protocol, "the server's challenge is longer than " + std::to_string(kMaxChallenge) +
                   " bytes");
    return false;
  }
  if (encoding_ == Encoding::Raw || challenge.empty()) {
    raw = Secret(challenge);
    return true;
  }
  char* out = nullptr;
  size_t outLen = 0;
  int rc = ::gsasl_base64_from(challenge.data(), challenge.size(), &out, &outLen);
  if (rc == GSASL_MALLOC_ERROR) throw std::bad_alloc();
  if (rc != GSASL_OK) {
    ::gsasl_free(out);
    failure = fail(Fault::Protocol, "the server's challenge is not base64");
    return false;
  }
  raw = take(out, outLen);
  return true;
}

Client::Step Client::start(std::string_view mechanism, const Credentials& credentials) {
  end();
  mechanism_ = upper(mechanism);
  const std::string name = isMechanismName(mechanism_) ? mechanism_ : "that mechanism";
  const bool password = credentials.kind == Credentials::Kind::Password;
  if (isScram(mechanism_))
    mech_ = Mech::Scram;
  else if (mechanism_ == "PLAIN")
    mech_ = Mech::Plain;
  else if (mechanism_ == "LOGIN")
    mech_ = Mech::Login;
  else if (mechanism_ == "OAUTHBEARER")
    mech_ = Mech::OAuthBearer;
  else if (mechanism_ == "XOAUTH2")
    mech_ = Mech::XOAuth2;
  else
    return fail(Fault::Local, "this client does not log in with " + name);
  const bool oauth = mech_ == Mech::OAuthBearer || mech_ == Mech::XOAuth2;

  if (oauth && password) return fail(Fault::Local, name + " needs an OAuth token, not a password");
  if (!oauth && !password) return fail(Fault::Local, name + " needs a password, not an OAuth token");
  if (credentials.secret.empty())
    return fail(Fault::Local, name + (password ? " needs a password" : " needs an OAuth token"));
  if (credentials.user.empty() && mech_ != Mech::OAuthBearer)
    return fail(Fault::Local, name + " needs a user name");
  if (!credentials.authzid.empty() && !carriesAuthzid(mechanism_))
    return fail(Fault::Local, name + " cannot log in as another identity");
  // Every mechanism separates or ends its fields with a control character.
  if (hasControl(credentials.user) || hasControl(credentials.authzid))
    return fail(Fault::Local, "the user name has a control character, which " + name + " cannot carry");
  if (credentials.secret.view().find('\0') != std::string_view::npos && !oauth)
    return fail(Fault::Local, "the password has a NUL byte, which " + name + " cannot carry");
  if (oauth) return startOAuth(credentials);

  gsasl_ = std::make_unique<GsaslState>();
  int rc = ::gsasl_init(&gsasl_->ctx);
  if (rc == GSASL_OK) rc = ::gsasl_client_start(gsasl_->ctx, mechanism_.c_str(), &gsasl_->session);
  if (rc == GSASL_MALLOC_ERROR) throw std::bad_alloc();
  if (rc != GSASL_OK) return fail(Fault::Local, "GNU SASL cannot start " + name + ": " + ::gsasl_strerror(rc));
  Gsasl_session* s = gsasl_->session;
  rc = ::gsasl_property_set_raw(s, GSASL_AUTHID, credentials.user.data(), credentials.user.size());
  if (rc == GSASL_OK)
    rc = ::gsasl_property_set_raw(s, GSASL_PASSWORD, credentials.secret.view().data(),
                                  credentials.secret.size());
  if (rc == GSASL_OK && !credentials.authzid.empty())
    rc = ::gsasl_property_set_raw(s, GSASL_AUTHZID, credentials.authzid.data(),
                                  credentials.authzid.size());
  if (rc != GSASL_OK) throw std::bad_alloc();

  phase_ = Phase::Running;
  // LOGIN answers the server's prompts, so AUTH goes out without a response.
  if (mech_ == Mech::Login) return Step{Outcome::Respond, std::nullopt, {}};
  return gsaslStep(Secret(), true);
}

Client::Step Client::startOAuth(const Credentials& credentials) {
  std::string_view token = credentials.secret.view();
  if (!isBearerToken(token))
    return fail(Fault::Local, "the OAuth token has characters that a bearer token cannot have");
  std::string head, tail = "\x01\x01";
  if (mech_ == Mech::OAuthBearer) {
    // Servers take the account to log in to from the GS2 header's identity;
    // the token alone may not name it.
    const std::string& as = credentials.authzid.empty() ? credentials.user : credentials.authzid;
    head = as.empty() ? "n,,\x01" "auth=Bearer " : "n,a=" + saslname(as) + ",\x01" "auth=Bearer ";
  } else {
    head = "user=" + credentials.user + "\x01" "auth=Bearer ";
  }
  std::string message;
  message.reserve(head.size() + token.size() + tail.size());
  message.append(head).append(token).append(tail);
  Secret raw = Secret::adopt(message);
  phase_ = Phase::Said;
  return respond(raw.view(), true);
}

Client::Step Client::gsaslStep(const Secret& raw, bool initial) {
  // A Secret's bytes are followed by a NUL: GNU SASL's mechanisms read their
  // input with string functions bounded by its length plus one.
  char* out = nullptr;
  size_t outLen = 0;
  int rc = ::gsasl_step(gsasl_->session, raw.view().data(), raw.size(), &out, &outLen);
  ++steps_;
  Secret response = take(out, outLen);
  if (rc == GSASL_NEEDS_MORE) return respond(response.view(), initial);
  if (rc == GSASL_OK) {
    // PLAIN has said everything; LOGIN has given the password; SCRAM has
    // checked the server's signature.
    phase_ = Phase::Said;
    return respond(response.view(), initial);
  }
  if (rc == GSASL_MALLOC_ERROR) throw std::bad_alloc();
  if (rc == GSASL_SASLPREP_ERROR)
    return fail(Fault::Local, "the user name or password cannot be prepared for " + mechanism_);
  if (mech_ == Mech::Scram && steps_ == 2)
    return fail(Fault::Protocol, "the server's first " + mechanism_ + " message is not acceptable");
  if (mech_ == Mech::Scram && steps_ == 3) {
    if (rc == GSASL_AUTHENTICATION_ERROR) return fail(Fault::Unproven, "the server's SCRAM proof is wrong");
    return fail(Fault::Protocol, "the server's last " + mechanism_ + " message is malformed");
  }
  return fail(initial ? Fault::Local : Fault::Protocol, mechanism_ + " failed in GNU SASL: " + ::gsasl_strerror(rc));
}

Client::Step Client::step(std::string_view challenge) {
  if (phase_ == Phase::Idle || phase_ == Phase::Done || phase_ == Phase::Failed)
    return fail(Fault::Protocol, "the server sent a challenge outside an exchange");
  Secret raw;
  Step failure;
  if (!decode(challenge, raw, failure)) return failure;

  switch (mech_) {
    case Mech::OAuthBearer:
    case Mech::XOAuth2: {
      // A challenge after the one message is the server's error report; the
      // client answers it (OAUTHBEARER with a lone ^A, XOAUTH2 with nothing)
      // and the server then refuses the login.
      std::string status = oauthStatus(raw.view());
      std::string error = "the server refused the OAuth token";
      if (!status.empty()) error += " (" + status + ")";
      return fail(Fault::Refused, std::move(error), Secret(mech_ == Mech::OAuthBearer ? "\x01" : ""));
    }
    case Mech::Scram:
      if (phase_ == Phase::Said) return fail(Fault::Protocol, "the server asked for more after proving itself");
      if (steps_ == 1) {
        auto n = scramIterations(raw.view());
        if (n && *n > kMaxScramIterations)
          return fail(Fault::Protocol, "the server asks for more than " + std::to_string(kMaxScramIterations) +
                      " SCRAM iterations");
      } else {
        // A server-final that reports an error: "e=invalid-proof".
        std::string_view v = raw.view();
        if (v.substr(0, 2) == "e=") {
          std::string word = plainWord(v.substr(2));
          return fail(Fault::Refused, "the server refused the login" + (word.empty() ? "" : " (" + word + ")"));
        }
      }
      return gsaslStep(raw);
    case Mech::Plain:
    case Mech::Login:
      if (phase_ == Phase::Said)
        return fail(Fault::Protocol, "the server asked for more than " + mechanism_ + " has to say");
      return gsaslStep(raw);
    case Mech::None:
      break;
  }
  return fail(Fault::Protocol, "the server sent a challenge outside an exchange");
}

Client::Step Client::accepted(std::optional<std::string_view> additional) {
  if (phase_ == Phase::Idle || phase_ == Phase::Done || phase_ == Phase::Failed)
    return fail(Fault::Protocol, "the server declared a login that was not under way");
  if (mech_ == Mech::Scram && phase_ != Phase::Said) {
    if (!additional || additional->empty())
      return fail(Fault::Unproven, "the server declared the login without proving that it knows the password");
    Step last = step(*additional);
    if (last.outcome == Outcome::Failed) return last;
    if (phase_ != Phase::Said)
      return fail(Fault::Unproven, "the server declared the login without proving that it knows the password");
  }
  gsasl_.reset();
  phase_ = Phase::Done;
  return Step{Outcome::Done, std::nullopt, {}};
}

}  // namespace tavro::sasl
