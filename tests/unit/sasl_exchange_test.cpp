// The exchange of SMTP AUTH and of POP3 AUTH, played against scripted
// replies: one table, each row in both dialects.
#include <gsasl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sasl/exchange.h"
#include "tests/unit/gsasl_base64.h"

namespace tavro::sasl {
namespace {

using X = Exchange;

constexpr const char* kUser = "tim";
constexpr const char* kPassword = "tanstaaftanstaaf";

// What the server says next, in words that do not depend on the dialect.
enum class Says { Challenge, Success, Refusal, Other };
struct Reply {
  Says says;
  // The challenge's text (base64 as on the wire), made from the line the
  // client sent last (its CR LF left off).
  std::function<std::string(const std::string& lastSent)> challenge = {};
};

std::string line(const Dialect& d, const Reply& r, const std::string& lastSent) {
  const bool smtp = d.continuation == "334";
  switch (r.says) {
    case Says::Challenge: {
      std::string text = r.challenge ? r.challenge(lastSent) : "";
      return std::string(d.continuation) + (text.empty() && !smtp ? "" : " ") + text + "\r\n";
    }
    case Says::Success:
      return smtp ? "235 2.7.0 Authentication successful\r\n" : "+OK logged in\r\n";
    case Says::Refusal:
      return smtp ? "535 5.7.8 Authentication credentials invalid\r\n" : "-ERR [AUTH] no\r\n";
    case Says::Other:
      return smtp ? "250 what\r\n" : "hello there\r\n";
  }
  return {};
}

Reply challenge(std::string text) {
  return {Says::Challenge, [text](const std::string&) { return text; }};
}

// A SCRAM server that does not know the password: its first message answers
// the client's nonce, its last one carries a signature of its own making.
Reply scramFirst() {
  return {Says::Challenge, [](const std::string& sent) {
            const std::string first = unb64(sent.substr(sent.rfind(' ') + 1));
            const std::string nonce = first.substr(first.find("r=") + 2);
            return b64("r=" + nonce + "srv,s=" + b64("salty") + ",i=4096");
          }};
}

struct Result {
  X::Kind kind;
  X::Failure failure = X::Failure::None;
  std::string text = {};  // found in the detail, or in the refusal's error
};

struct Case {
  const char* why;
  std::string mechanism;
  std::string user;
  bool token;
  std::vector<Reply> replies;
  std::vector<std::string> shown;  // the transcript of what the client sent, "*" included
  Result result;
  // Where POP3 differs: its transcript and result (empty shown: the same).
  std::vector<std::string> pop3Shown = {};
  std::optional<Result> pop3Result = std::nullopt;
  std::vector<Reply> pop3Replies = {};
};

TEST(SaslExchange, EachDialectPlaysTheSameExchangeInItsOwnWords) {
  using K = X::Kind;
  using F = X::Failure;
  const std::string longUser(200, 'u');  // its PLAIN response fits 512 bytes, not 255
  const std::string forged = b64("v=" + b64(std::string(32, 'x')));
  const std::string oauthError = b64(R"({"status":"invalid_token","scope":"mail"})");
  const bool P = false, T = true;  // a password, a token
  const Case cases[] = {
      {"PLAIN with its response on the AUTH line", "PLAIN", kUser, P, {{Says::Success}},
       {"AUTH PLAIN <secret>\r\n"}, {K::LoggedIn}},
      {"LOGIN answers each prompt", "LOGIN", kUser, P,
       {challenge(b64("Username:")), challenge(b64("Password:")), {Says::Success}},
       {"AUTH LOGIN\r\n", "<secret>\r\n", "<secret>\r\n"}, {K::LoggedIn}},
      {"an initial response too long for the line waits for the first challenge", "PLAIN",
       longUser, P, {{Says::Success}}, {"AUTH PLAIN <secret>\r\n"}, {K::LoggedIn},
       {"AUTH PLAIN\r\n", "<secret>\r\n"}, std::nullopt, {{Says::Challenge}, {Says::Success}}},
      {"the server refuses the credentials", "PLAIN", kUser, P, {{Says::Refusal}},
       {"AUTH PLAIN <secret>\r\n"}, {K::Failed, F::Refused}},
      {"an answer of no form", "PLAIN", kUser, P, {{Says::Other}}, {"AUTH PLAIN <secret>\r\n"},
       {K::Failed, F::Refused}, {},
       Result{K::Failed, F::Protocol, "the server's answer to AUTH is none: hello there"}},
      {"a challenge that is no base64 is cancelled", "LOGIN", kUser, P,
       {challenge("not base64!"), {Says::Refusal}}, {"AUTH LOGIN\r\n", "*\r\n"},
       {K::Failed, F::Protocol, "not base64"}},
      {"a cancelled exchange the server goes on with", "LOGIN", kUser, P,
       {challenge("not base64!"), {Says::Success}}, {"AUTH LOGIN\r\n", "*\r\n"},
       {K::Failed, F::Protocol, "not base64"}},
      {"an OAuth error report is answered, the refusal keeps its words", "OAUTHBEARER", kUser, T,
       {challenge(oauthError), {Says::Refusal}},
       {"AUTH OAUTHBEARER <secret>\r\n", "<secret>\r\n"},
       {K::Failed, F::Refused, "the server refused the OAuth token (invalid_token)"}},
      {"a login given up that the server goes on with", "OAUTHBEARER", kUser, T,
       {challenge(oauthError), {Says::Success}},
       {"AUTH OAUTHBEARER <secret>\r\n", "<secret>\r\n"},
       {K::Failed, F::Protocol, "the server went on with a login that was given up: "}},
      {"a challenge longer than the client reads", "LOGIN", kUser, P,
       {challenge(std::string(Client::kMaxChallenge + 4, 'A')), {Says::Refusal}},
       {"AUTH LOGIN\r\n", "*\r\n"}, {K::Failed, F::Protocol, "longer than 8192 bytes"}},
      {"the server asks for more than PLAIN has", "PLAIN", kUser, P,
       {challenge(b64("more?")), {Says::Refusal}}, {"AUTH PLAIN <secret>\r\n", "*\r\n"},
       {K::Failed, F::Protocol, "asked for more"}},
      {"SCRAM ended by the server before it proved itself", "SCRAM-SHA-256", kUser, P,
       {{Says::Success}}, {"AUTH SCRAM-SHA-256 <secret>\r\n"},
       {K::Failed, F::Unproven, "without proving"}},
      {"SCRAM with a wrong server proof, however the cancel is answered", "SCRAM-SHA-256", kUser, P,
       {scramFirst(), challenge(forged), {Says::Refusal}},
       {"AUTH SCRAM-SHA-256 <secret>\r\n", "<secret>\r\n", "*\r\n"},
       {K::Failed, F::Unproven, "proof is wrong"}},
      {"SCRAM with a wrong server proof, the cancel answered with success", "SCRAM-SHA-256",
       kUser, P, {scramFirst(), challenge(forged), {Says::Success}},
       {"AUTH SCRAM-SHA-256 <secret>\r\n", "<secret>\r\n", "*\r\n"},
       {K::Failed, F::Unproven, "proof is wrong"}},
      {"a mechanism this side cannot play sends nothing", "NO-SUCH-MECH", kUser, P, {}, {},
       {K::Failed, F::Local}},
  };
  for (const Dialect* d : {&kSmtpAuth, &kPop3Auth}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d->success) + ": " + c.why);
      const bool pop3 = d == &kPop3Auth;
      Exchange x(*d);
      std::vector<std::string> shown;
      const std::vector<Reply>& replies =
          pop3 && !c.pop3Replies.empty() ? c.pop3Replies : c.replies;
      std::string last, heard;
      X::Step s = x.start(c.mechanism, c.token ? Credentials::token(c.user, "tok3n")
                                               : Credentials::password(c.user, kPassword));
      for (size_t i = 0; s.kind == K::Send; ++i) {
        shown.push_back(s.shown);
        ASSERT_TRUE(s.line.view().ends_with("\r\n"));
        EXPECT_LE(i == 0 ? s.line.size() : 0, d->maxAuthLine);
        last = std::string(s.line.view().substr(0, s.line.size() - 2));
        ASSERT_LT(i, replies.size()) << "the client sent more than the script answers";
        heard = line(*d, replies[i], last);
        s = x.reply(heard);
      }
      EXPECT_EQ(shown, pop3 && !c.pop3Shown.empty() ? c.pop3Shown : c.shown);
      const Result& want = pop3 && c.pop3Result ? *c.pop3Result : c.result;
      EXPECT_EQ(s.kind, want.kind);
      EXPECT_EQ(s.failure, want.failure) << s.detail << s.error;
      const std::string said = s.detail + s.error;
      EXPECT_NE(said.find(want.text), std::string::npos) << said;
      if (s.failure == F::Refused) {
        EXPECT_EQ(s.reply + "\r\n", heard) << "the server's words, its line end left off";
      }
    }
  }
}

TEST(SaslExchange, ResponsesGoOutAsTheMechanismMadeThem) {
  // LOGIN's answers are the user and the password, each its own line; the
  // transcript never shows them.
  Exchange x(kPop3Auth);
  X::Step s = x.start("LOGIN", Credentials::password(kUser, kPassword));
  EXPECT_EQ(s.line.view(), "AUTH LOGIN\r\n");
  EXPECT_FALSE(s.secret);
  s = x.reply("+ " + b64("Username:") + "\r\n");
  EXPECT_TRUE(s.secret);
  EXPECT_EQ(s.line.view(), b64(kUser) + "\r\n");
  s = x.reply("+ " + b64("Password:") + "\r\n");
  EXPECT_EQ(s.line.view(), b64(kPassword) + "\r\n");
  EXPECT_EQ(s.shown.find(b64(kPassword)), std::string::npos);
  // "+OK" is a success, not a challenge that begins with "+".
  EXPECT_EQ(x.reply("+OK\r\n").kind, X::Kind::LoggedIn);
}

}  // namespace
}  // namespace tavro::sasl
