#include <gsasl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sasl/client.h"
#include "sasl/secret.h"
#include "tests/unit/gsasl_base64.h"

namespace tavro::sasl {
namespace {

using Outcome = Client::Outcome;
using Step = Client::Step;

constexpr const char* kUser = "tim";
// The test of refused credentials searches the error texts for "tanstaaf", a part of this
// password, so a new password here needs a matching change there.
constexpr const char* kPassword = "tanstaaftanstaaf";
constexpr const char* kToken = "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==";

std::string text(const std::optional<Secret>& s) { return s ? std::string(s->view()) : "<none>"; }

// GNU SASL's own server side, in this process, knowing one user and password.
// It records the identities it was asked to admit.
class Server {
 public:
  // The hook holds this object's address, and the callback finds the user and password through it.
  // A Server must therefore stay where it was built: the library would go on pointing at the old
  // object after a copy or a move.
  Server(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {
    EXPECT_EQ(gsasl_init(&ctx_), GSASL_OK);
    gsasl_callback_hook_set(ctx_, this);
    gsasl_callback_set(ctx_, &Server::callback);
  }
  // The session was made from the context, so it is finished before the context is released. It is
  // null when start() was not called.
  ~Server() {
    if (session_) gsasl_finish(session_);
    gsasl_done(ctx_);
  }

  // ASSERT leaves only this function, so a caller goes on after a failure here.
  void start(const char* mech) { ASSERT_EQ(gsasl_server_start(ctx_, mech, &session_), GSASL_OK); }
  // One client line in, base64; the server's rc and its base64 output.
  int step(std::string_view in, std::string& out) {
    // Its mechanisms read their input one byte past its end (strndup), so the
    // input is handed over with the terminating NUL of a std::string, which
    // gsasl_step64's own decoding would not give it.
    std::string input = unb64(in);
    char* o = nullptr;
    size_t n = 0;
    int rc = gsasl_step(session_, input.data(), input.size(), &o, &n);
    // No output and empty output both become "", so logIn() tells whether the server sent data by
    // the text alone.
    out = o ? b64(std::string_view(o, n)) : "";
    gsasl_free(o);
    return rc;
  }
  // The property's text belongs to the session, hence the copy. An identity that was not set reads
  // as "".
  std::string authzid() const {
    const char* a = gsasl_property_fast(session_, GSASL_AUTHZID);
    return a ? a : "";
  }

 private:
  // Supplies what the mechanisms ask for. SCRAM needs the password itself to derive its keys,
  // while PLAIN and LOGIN have received a password and want a verdict on it. The function is
  // static because the C library takes a plain function pointer.
  static int callback(Gsasl* ctx, Gsasl_session* s, Gsasl_property prop) {
    auto* self = static_cast<Server*>(gsasl_callback_hook_get(ctx));
    // gsasl_property_fast() looks only at what the session already holds. gsasl_property_get()
    // would call this callback again for a missing value.
    const char* authid = gsasl_property_fast(s, GSASL_AUTHID);
    bool knownUser = authid && self->user_ == authid;
    switch (prop) {
      case GSASL_PASSWORD:
        if (!knownUser) return GSASL_NO_PASSWORD;
        return gsasl_property_set(s, GSASL_PASSWORD, self->password_.c_str());
      case GSASL_VALIDATE_SIMPLE: {
        const char* pw = gsasl_property_fast(s, GSASL_PASSWORD);
        return knownUser && pw && self->password_ == pw ? GSASL_OK : GSASL_AUTHENTICATION_ERROR;
      }
      // Tells the library that nothing is supplied for this property, so it can go on with a
      // default of its own, as SCRAM does for the salt and the iteration count.
      default:
        return GSASL_NO_CALLBACK;
    }
  }

  std::string user_, password_;
  Gsasl* ctx_ = nullptr;
  Gsasl_session* session_ = nullptr;
};

// Refused means that the server turned the login down. ClientFailed means that the client ended
// it, even where the server had already reported success.
enum class Verdict { Accepted, Refused, ClientFailed };

struct Login {
  Verdict verdict;
  std::string error;    // the client's, when it failed
  std::string authzid;  // as the server saw it
  int challenges = 0;
};

// An SMTP AUTH dialogue between the client and the server: additional data
// with success goes out as one more challenge, which the client answers with
// an empty line, as servers that follow RFC 4954 do.
Login logIn(const char* mech, const Credentials& creds, const std::string& serverPassword) {
  Server server(kUser, serverPassword);
  std::string serverMech(mech);
  // Only the server gets the name in capitals. The client is given the caller's spelling, so the
  // "scram-sha-256" row tests how the client itself treats small letters.
  for (char& ch : serverMech) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  server.start(serverMech.c_str());
  Client client;
  // Starting from ClientFailed lets the early returns below fill in the error alone.
  Login result{Verdict::ClientFailed, {}, {}, 0};
  Step s = client.start(mech, creds);
  std::string line = s.response ? std::string(s.response->view()) : "";
  // The bound turns a client and server that keep answering each other into a test failure instead
  // of a hang. SCRAM needs two rounds, one for the client-first message and one for the
  // client-final.
  for (int round = 0; round < 10; ++round) {
    if (s.outcome == Outcome::Failed) {
      result.error = s.error;
      return result;
    }
    std::string challenge;
    int rc = server.step(line, challenge);
    // SCRAM comes this way: the server's last message, with its signature, arrives together with
    // GSASL_OK. The client has to check it before accepted() is asked, or the server would count
    // as unproven.
    if (rc == GSASL_OK && !challenge.empty()) {
      ++result.challenges;
      s = client.step(challenge);
      if (s.outcome == Outcome::Failed) {
        result.error = s.error;
        return result;
      }
      EXPECT_EQ(text(s.response), "") << "the answer to a success's additional data";
      challenge.clear();
    }
    if (rc == GSASL_OK) {
      result.authzid = server.authzid();
      // The server's success is not the last word. The client may still reject the login here, for
      // example when SCRAM ended without a proof from the server.
      Step last = client.accepted();
      result.verdict = last.outcome == Outcome::Done ? Verdict::Accepted : Verdict::ClientFailed;
      result.error = last.error;
      return result;
    }
    // Any code other than success or "needs more" counts as a refusal, so an error inside the
    // server's library also ends up as Refused.
    if (rc != GSASL_NEEDS_MORE) {
      result.verdict = Verdict::Refused;
      return result;
    }
    ++result.challenges;
    s = client.step(challenge);
    line = s.response ? std::string(s.response->view()) : "";
  }
  ADD_FAILURE() << "the dialogue did not end";
  return result;
}

// Rows with the password "other" give it to the server while the client keeps kPassword. The
// verdict must then be Refused, not ClientFailed: the server has to be the side that says no. The
// identity is compared only in the rows that ask for one.
TEST(SaslClient, EachPasswordMechanismLogsInToGnuSaslsServer) {
  struct Case {
    const char* mech;
    const char* authzid;
    const char* serverPassword;
    Verdict verdict;
    const char* why;
  };
  const Case cases[] = {
      {"SCRAM-SHA-256", "", kPassword, Verdict::Accepted, "three messages, the server proven"},
      {"SCRAM-SHA-1", "", kPassword, Verdict::Accepted, "the older hash"},
      {"PLAIN", "", kPassword, Verdict::Accepted, "one message"},
      {"LOGIN", "", kPassword, Verdict::Accepted, "two prompts"},
      {"scram-sha-256", "", kPassword, Verdict::Accepted, "a name in small letters"},
      {"SCRAM-SHA-256", "boss", kPassword, Verdict::Accepted, "logging in as another"},
      {"PLAIN", "boss", kPassword, Verdict::Accepted, "logging in as another"},
      {"SCRAM-SHA-256", "", "other", Verdict::Refused, "wrong password"},
      {"SCRAM-SHA-1", "", "other", Verdict::Refused, "wrong password"},
      {"PLAIN", "", "other", Verdict::Refused, "wrong password"},
      {"LOGIN", "", "other", Verdict::Refused, "wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mech) + ": " + c.why);
    Login l = logIn(c.mech, Credentials::password(kUser, kPassword, c.authzid), c.serverPassword);
    EXPECT_EQ(l.verdict, c.verdict) << l.error;
    if (c.verdict == Verdict::Accepted && *c.authzid) {
      EXPECT_EQ(l.authzid, c.authzid);
    }
  }
}

TEST(SaslClient, ScramInRawFormSpeaksTheSameMessages) {
  // A client in raw form, its every message base64'd, must pass the server as
  // the base64 client does.
  Server server(kUser, kPassword);
  server.start("SCRAM-SHA-256");
  Client client(Client::Encoding::Raw);
  Step s = client.start("SCRAM-SHA-256", Credentials::password(kUser, kPassword));
  ASSERT_EQ(s.outcome, Outcome::Respond);
  // These nine characters end just before the nonce field, whose value changes from one login to
  // the next.
  EXPECT_EQ(text(s.response).substr(0, 9), "n,,n=tim,") << "a raw client-first message";
  std::string challenge;
  // Server::step() takes and gives base64, so the test encodes and decodes around the raw client.
  ASSERT_EQ(server.step(b64(s.response->view()), challenge), GSASL_NEEDS_MORE);
  s = client.step(unb64(challenge));
  ASSERT_EQ(s.outcome, Outcome::Respond) << s.error;
  ASSERT_EQ(server.step(b64(s.response->view()), challenge), GSASL_OK);
  s = client.step(unb64(challenge));
  // Even the server's final message is answered with Respond. Only accepted() brings the exchange
  // to Done.
  ASSERT_EQ(s.outcome, Outcome::Respond) << s.error;
  EXPECT_EQ(client.accepted().outcome, Outcome::Done);
}

// A server that does not know the password: it plays SCRAM's messages with a
// made-up salt and a signature of its choosing.
struct Impostor {
  Client client;
  std::string clientFirst;

  // The count is passed as text so that a test can send one too large for any integer type.
  explicit Impostor(std::string_view iterations = "4096") {
    Step s = client.start("SCRAM-SHA-256", Credentials::password(kUser, kPassword));
    clientFirst = unb64(s.response->view());
    // The nonce is the last field of the client-first message, so everything after "r=" belongs to
    // it. SCRAM wants the server's nonce to begin with the client's: for a client nonce "abc" the
    // server-first starts with "r=abcsrvnonce". Without that the client would stop before the
    // checks these tests are about.
    std::string nonce = clientFirst.substr(clientFirst.find("r=") + 2);
    serverFirst = "r=" + nonce + "srvnonce,s=" + b64("salty") + ",i=" + std::string(iterations);
  }
  std::string serverFirst;
};

TEST(SaslClient, ScramRefusesAServerThatCannotProveItKnowsThePassword) {
  struct Case {
    std::optional<std::string> serverFinal;  // nullopt: success with no server-final at all
    bool inSuccessReply;                     // carried by the success reply, not a challenge
    const char* error;
    const char* why;
    Client::Fault fault;  // what a session tells its host
  };
  using F = Client::Fault;
  const std::string forged = "v=" + b64(std::string(32, 'x'));
  const Case cases[] = {
      {forged, false, "the server's SCRAM proof is wrong", "a signature made up", F::Unproven},
      {forged, true, "the server's SCRAM proof is wrong", "the same, in the success reply",
       F::Unproven},
      {std::nullopt, true, "without proving", "success declared, nothing proven", F::Unproven},
      {"v=", false, "malformed", "an empty signature", F::Protocol},
      {"e=invalid-proof", false, "the server refused the login (invalid-proof)",
       "the server's own refusal, its word kept", F::Refused},
      {"e=<script>", false, "the server refused the login", "a refusal whose word is dropped",
       F::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Impostor imp;
    Step s = imp.client.step(b64(imp.serverFirst));
    ASSERT_EQ(s.outcome, Outcome::Respond) << s.error;
    ASSERT_TRUE(unb64(s.response->view()).find(",p=") != std::string::npos) << "a client-final";
    std::optional<std::string> final64;
    if (c.serverFinal) final64 = b64(*c.serverFinal);
    Step last = c.inSuccessReply ? imp.client.accepted(final64) : imp.client.step(*final64);
    EXPECT_EQ(last.outcome, Outcome::Failed);
    EXPECT_NE(last.error.find(c.error), std::string::npos) << last.error;
    EXPECT_EQ(last.fault, c.fault) << last.error;
    EXPECT_EQ(last.error.find("<script>"), std::string::npos);
    // A failed exchange stays failed: a later success is no login.
    EXPECT_EQ(imp.client.accepted().outcome, Outcome::Failed);
  }
}

// One more than the cap must be refused. The second count is 2^64 times 1000, which arithmetic
// that wraps at 64 bits would read as 0 and let pass, so it shows that overflow is caught while
// parsing. The ordinary 4096 must still be answered.
TEST(SaslClient, ScramRefusesAnIterationCountBeyondItsCap) {
  struct Case {
    std::string iterations;
    bool refusedForCount;
  };
  const Case cases[] = {
      {std::to_string(Client::kMaxScramIterations + 1), true},
      {"18446744073709551616000", true},  // past 64 bits
      {"4096", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    Impostor imp(c.iterations);
    Step s = imp.client.step(b64(imp.serverFirst));
    EXPECT_EQ(s.outcome == Outcome::Failed, c.refusedForCount) << s.error;
    if (c.refusedForCount) {
      EXPECT_NE(s.error.find("iterations"), std::string::npos) << s.error;
    }
  }
}

TEST(SaslClient, ChallengesThatAreNotBase64OrTooLongFailAndSayWhy) {
  struct Case {
    const char* mech;
    std::string challenge;
    const char* error;
  };
  // The expected error names a cap of 8192 bytes. With it the text has 8196 letters, or 2049 whole
  // groups of four, so its length is the only thing wrong with its encoding.
  const std::string tooLong(Client::kMaxChallenge + 4, 'A');  // valid base64, but too much
  const Case cases[] = {
      {"SCRAM-SHA-256", "not base64!", "not base64"},
      {"SCRAM-SHA-256", "cj1h\r\n", "not base64"},  // a line end left on
      {"SCRAM-SHA-256", "cj1", "not base64"},       // cut short
      {"SCRAM-SHA-256", "cj=h", "not base64"},      // padding inside
      {"LOGIN", "VXNlcm5hbWU6 ", "not base64"},
      {"SCRAM-SHA-256", tooLong, "longer than 8192 bytes"},
      {"LOGIN", tooLong, "longer than 8192 bytes"},
      {"SCRAM-SHA-256", b64("r=someone-elses-nonce,s=c2FsdA==,i=4096"), "not acceptable"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, or the over-long rows would fill the trace with thousands of letters.
    SCOPED_TRACE(std::string(c.mech) + " " + c.challenge.substr(0, 40));
    Client client;
    ASSERT_EQ(client.start(c.mech, Credentials::password(kUser, kPassword)).outcome,
              Outcome::Respond);
    Step s = client.step(c.challenge);
    EXPECT_EQ(s.outcome, Outcome::Failed);
    EXPECT_FALSE(s.response) << "the session cancels the exchange";
    EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
  }
}

// OAUTHBEARER puts the identity to act as in its "a=" field, falls back on the user name when
// there is none, and leaves the field out when both are empty. A comma and an equals sign in it
// are escaped, so "a,b=c" becomes "a=2Cb=3Dc". Raw and base64 clients must send the same message.
TEST(SaslClient, OAuthMechanismsSendTheirOneMessage) {
  struct Case {
    const char* mech;
    const char* user;
    const char* authzid;
    std::string message;
  };
  // Kept as a string of its own because a hex escape takes in every hex digit that follows:
  // written in one literal, "\x01auth" would begin with the escape \x01a.
  const std::string auth = std::string("auth=Bearer ") + kToken + "\x01\x01";
  const Case cases[] = {
      {"OAUTHBEARER", "tim@example.com", "", "n,a=tim@example.com,\x01" + auth},
      {"OAUTHBEARER", "tim", "a,b=c", "n,a=a=2Cb=3Dc,\x01" + auth},  // escaped identity
      {"OAUTHBEARER", "", "", "n,,\x01" + auth},
      {"XOAUTH2", "tim@example.com", "", "user=tim@example.com\x01" + auth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (auto enc : {Client::Encoding::Base64, Client::Encoding::Raw}) {
      Client client(enc);
      Step s = client.start(c.mech, Credentials::token(c.user, kToken, c.authzid));
      ASSERT_EQ(s.outcome, Outcome::Respond) << s.error;
      ASSERT_TRUE(s.response);
      std::string sent(s.response->view());
      EXPECT_EQ(enc == Client::Encoding::Base64 ? unb64(sent) : sent, c.message);
      // No proof from the server is awaited here, unlike with SCRAM, so success right after the
      // first message is a login.
      EXPECT_EQ(client.accepted().outcome, Outcome::Done);
    }
  }
}

// A failed step can still carry a response. The server has sent its report as a challenge and
// waits for an answer before it ends the exchange, so the client must give both the answer and the
// error. The last row's status holds a quote and markup, and the error then leaves the status out.
TEST(SaslClient, AnOAuthErrorReportIsAnsweredAndTheLoginFails) {
  struct Case {
    const char* mech;
    std::string report;
    std::string answer;  // base64
    const char* error;
  };
  const std::string json = R"({"status":"invalid_token","scope":"mail"})";
  const Case cases[] = {
      {"OAUTHBEARER", json, "AQ==", "the server refused the OAuth token (invalid_token)"},
      {"XOAUTH2", json, "", "the server refused the OAuth token (invalid_token)"},
      {"XOAUTH2", R"({"status":"4\"00 <b>"})", "", "the server refused the OAuth token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Client client;
    ASSERT_EQ(client.start(c.mech, Credentials::token(kUser, kToken)).outcome, Outcome::Respond);
    Step s = client.step(b64(c.report));
    EXPECT_EQ(s.outcome, Outcome::Failed);
    EXPECT_EQ(text(s.response), c.answer);
    EXPECT_EQ(s.error, c.error);
  }
}

// These failures come from start() itself, before anything is sent, so there is no response. The
// password with a NUL is built with its length, 9, since it would otherwise end after "tans". A
// mechanism name is quoted in the error only when it is fit to print: CRAM-MD5 is, the one with a
// line end is not.
TEST(SaslClient, StartRefusesCredentialsTheMechanismCannotCarry) {
  struct Case {
    const char* mech;
    Credentials creds;
    const char* error;
  };
  const Case cases[] = {
      {"PLAIN", Credentials::token(kUser, kToken), "needs a password, not an OAuth token"},
      {"XOAUTH2", Credentials::password(kUser, kPassword), "needs an OAuth token, not a password"},
      {"LOGIN", Credentials::password(kUser, kPassword, "boss"), "cannot log in as another"},
      {"XOAUTH2", Credentials::token(kUser, kToken, "boss"), "cannot log in as another"},
      {"PLAIN", Credentials::password("", kPassword), "needs a user name"},
      {"PLAIN", Credentials::password(kUser, ""), "needs a password"},
      {"PLAIN", Credentials::password(kUser, std::string("tans\0taaf", 9)), "NUL byte"},
      {"XOAUTH2", Credentials::token("tim\x01", kToken), "control character"},
      {"OAUTHBEARER", Credentials::token(kUser, "tok en,tanstaaf"), "characters that a bearer"},
      {"CRAM-MD5", Credentials::password(kUser, kPassword), "does not log in with CRAM-MD5"},
      {"X\r\nY", Credentials::password(kUser, kPassword), "does not log in with that mechanism"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Client client;
    Step s = client.start(c.mech, c.creds);
    EXPECT_EQ(s.outcome, Outcome::Failed);
    EXPECT_FALSE(s.response);
    EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
    EXPECT_EQ(s.error.find("tanstaaf"), std::string::npos) << "no secret in the words";
  }
}

// PLAIN has said everything in its first message, so the first challenge is already too many.
// LOGIN answers two prompts and must fail at the third. All prompts have the same text, so their
// number is what ends the exchange.
TEST(SaslClient, AServerAskingForMoreThanTheMechanismSaysFails) {
  struct Case {
    const char* mech;
    int extraChallenges;  // prompts answered before the one too many
  };
  const Case cases[] = {{"PLAIN", 0}, {"LOGIN", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mech);
    Client client;
    ASSERT_EQ(client.start(c.mech, Credentials::password(kUser, kPassword)).outcome,
              Outcome::Respond);
    for (int i = 0; i < c.extraChallenges; ++i)
      ASSERT_EQ(client.step(b64("Password:")).outcome, Outcome::Respond);
    Step s = client.step(b64("Password:"));
    EXPECT_EQ(s.outcome, Outcome::Failed);
    EXPECT_NE(s.error.find("asked for more"), std::string::npos) << s.error;
  }
}

// The offered order does not matter. Passwords prefer SCRAM-SHA-256, then SCRAM-SHA-1, PLAIN and
// LOGIN; tokens prefer OAUTHBEARER, then XOAUTH2. A mechanism that cannot carry the requested
// identity is passed over, and nullopt means that nothing offered fits. The result has the
// client's spelling, so "plain" gives "PLAIN".
TEST(SaslClient, ChooseTakesTheStrongestOfferedMechanismTheCredentialsAllow) {
  using V = std::vector<std::string>;
  struct Case {
    V offered;
    Credentials::Kind kind;
    const char* authzid;
    std::optional<std::string> chosen;
    const char* why;
  };
  const auto P = Credentials::Kind::Password;
  const auto T = Credentials::Kind::Token;
  const Case cases[] = {
      {{"PLAIN", "LOGIN", "SCRAM-SHA-1", "SCRAM-SHA-256"}, P, "", "SCRAM-SHA-256", "order ours"},
      {{"LOGIN", "PLAIN", "SCRAM-SHA-1"}, P, "", "SCRAM-SHA-1", ""},
      {{"LOGIN", "plain"}, P, "", "PLAIN", "any case, our spelling"},
      {{"LOGIN", "CRAM-MD5"}, P, "", "LOGIN", ""},
      {{"LOGIN"}, P, "boss", std::nullopt, "LOGIN carries no identity"},
      {{"LOGIN", "PLAIN"}, P, "boss", "PLAIN", ""},
      {{"SCRAM-SHA-256-PLUS", "CRAM-MD5", "GSSAPI"}, P, "", std::nullopt, "none of ours"},
      {{"OAUTHBEARER", "PLAIN"}, P, "", "PLAIN", "a password never goes to OAuth"},
      {{"XOAUTH2", "OAUTHBEARER", "SCRAM-SHA-256"}, T, "", "OAUTHBEARER", ""},
      {{"xoauth2", "PLAIN"}, T, "", "XOAUTH2", "a token never goes to PLAIN"},
      {{"XOAUTH2"}, T, "boss", std::nullopt, "XOAUTH2 carries no identity"},
      {{}, P, "", std::nullopt, "nothing offered"},
      {{"SCRAM-SHA-25", "PLAINX"}, P, "", std::nullopt, "names that only begin alike"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Credentials creds = c.kind == P ? Credentials::password(kUser, kPassword, c.authzid)
                                    : Credentials::token(kUser, kToken, c.authzid);
    EXPECT_EQ(Client::choose(c.offered, creds), c.chosen);
  }
}

TEST(SaslClient, PlainInBase64IsItsRawMessageEncoded) {
  // The length 9 covers "boss", a NUL, "tim" and a second NUL; without it the string would stop
  // after "boss".
  const std::string raw = std::string("boss\0tim\0", 9) + kPassword;
  for (auto enc : {Client::Encoding::Base64, Client::Encoding::Raw}) {
    Client client(enc);
    Step s = client.start("PLAIN", Credentials::password(kUser, kPassword, "boss"));
    ASSERT_TRUE(s.response);
    EXPECT_EQ(std::string(s.response->view()), enc == Client::Encoding::Raw ? raw : b64(raw));
  }
}

// At 35 characters the text is too long for the space inside a string object, so its bytes lie on
// the heap. The address and capacity are noted before adopt(), and the loop reads through them
// afterwards, so adopt() has to leave source in possession of its buffer. The whole capacity is
// checked, not just the length of the text.
TEST(Secret, WipesItsBytesAndLeavesNoneInAMovedFromOne) {
  std::string source = "a password long enough for the heap";
  const size_t cap = source.capacity();
  const char* buffer = source.data();
  Secret s = Secret::adopt(source);
  EXPECT_EQ(s.view(), "a password long enough for the heap");
  EXPECT_TRUE(source.empty());
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(buffer[i], '\0') << "byte " << i;

  // Short texts sit inside the string object itself and are copied by a move.
  Secret shortOne("pw");
  Secret moved(std::move(shortOne));
  EXPECT_EQ(moved.view(), "pw");
  EXPECT_TRUE(shortOne.empty());  // NOLINT(bugprone-use-after-move): the contract tested
}

}  // namespace
}  // namespace tavro::sasl
