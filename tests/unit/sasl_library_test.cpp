// GNU SASL is loaded at the first login, and a library that cannot be
// loaded fails the login with words that name it, as a mechanism failure
// does. A program of its own: which library the client opens holds for the
// whole process.
#include <gtest/gtest.h>

#include <string>

#include "sasl/client.h"
#include "sasl/gsasl_library.h"
#include "tests/unit/loaded_libraries.h"

namespace tavro::sasl {
namespace {

using Outcome = Client::Outcome;

bool gsaslMapped() { return testing::mapped("libgsasl"); }

const Credentials kPassword = Credentials::password("tim", "tanstaaf");
const Credentials kToken = Credentials::token("tim", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==");

// One test: what it checks first is the state before any login.
TEST(GsaslLibrary, LoadedAtTheFirstLoginAndItsAbsenceIsALoginFailure) {
  if (*gsaslFile() == '\0') GTEST_SKIP() << "this build links GNU SASL";
  EXPECT_FALSE(gsaslMapped()) << "GNU SASL is mapped before any login";
  // Choosing a mechanism is no login.
  const std::vector<std::string> offered = {"PLAIN", "SCRAM-SHA-256"};
  EXPECT_EQ(Client::choose(offered, kPassword), "SCRAM-SHA-256");
  EXPECT_FALSE(gsaslMapped());

  struct Case {
    const char* file;
    const char* says;
    const char* why;
  };
  const Case kCases[] = {
      {"libtavro-no-such-gsasl.so.9", "cannot be loaded", "no such library"},
      {"libc.so.6", "has no gsasl_init", "a library that is not GNU SASL"},
  };
  for (const Case& c : kCases) {
    loadGsaslFrom(c.file);
    for (const char* mech : {"PLAIN", "SCRAM-SHA-256", "OAUTHBEARER"}) {
      Client client;
      const Client::Step s =
          client.start(mech, std::string(mech) == "OAUTHBEARER" ? kToken : kPassword);
      EXPECT_EQ(s.outcome, Outcome::Failed) << c.why << ", " << mech;
      EXPECT_FALSE(s.response) << "nothing may go out";
      EXPECT_NE(s.error.find(std::string("cannot log in with ") + mech), std::string::npos)
          << s.error;
      EXPECT_NE(s.error.find(c.file), std::string::npos) << s.error;
      EXPECT_NE(s.error.find(c.says), std::string::npos) << c.why << ": " << s.error;
      // Still a client: a later exchange fails as plainly.
      EXPECT_EQ(client.step("").outcome, Outcome::Failed);
    }
  }
  // The raw OAuth message needs no Base64, nor anything else of GNU SASL.
  {
    Client raw(Client::Encoding::Raw);
    const Client::Step s = raw.start("XOAUTH2", kToken);
    ASSERT_EQ(s.outcome, Outcome::Respond) << s.error;
    EXPECT_EQ(std::string(s.response->view()),
              "user=tim\x01"
              "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01");
  }
  EXPECT_FALSE(gsaslMapped());

  // The build's own library, once it is there again, serves the next login.
  loadGsaslFrom("");
  Client client;
  const Client::Step s = client.start("PLAIN", kPassword);
  ASSERT_EQ(s.outcome, Outcome::Respond) << s.error;
  EXPECT_EQ(std::string(s.response->view()), "AHRpbQB0YW5zdGFhZg==");  // \0tim\0tanstaaf
  EXPECT_TRUE(gsaslMapped());
}

}  // namespace
}  // namespace tavro::sasl
