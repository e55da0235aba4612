// Which libraries the command line loads as it sends into a real server:
// a complete message goes out without the message library, GMime or
// libmagic, plain or secured; only composing one brings them. GNU SASL and
// OpenSSL come with libtavro, which links them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_ca.h"
#include "tests/unit/loaded_libraries.h"

namespace tavro::cli_test {
namespace {

struct Case {
  const char* why;
  std::vector<std::string> args;  // after the server's options
  bool composes;
  bool secured = false;  // to the STARTTLS server, with --security starttls
};

TEST(LazyLibrariesLive, SendingLoadsTheMessageLibraryOnlyToCompose) {
  Tavro tavro;
  writeFile(tavro.dir() / "m.eml", "From: ann@example.org\r\nSubject: Hi\r\n\r\nHello\r\n");
  writeFile(tavro.dir() / "body.txt", "Hello\n");
  const Case kCases[] = {
      {"a complete message", {(tavro.dir() / "m.eml").string()}, false},
      {"composed", {"--subject", "Hi", "--body", (tavro.dir() / "body.txt").string()}, true},
      {"a complete message over STARTTLS",
       {"--cafile", testing::TestCa::get().caCert().string(), (tavro.dir() / "m.eml").string()},
       false,
       true},
  };
  testing::MaildirSmtpServer plain;
  testing::MaildirSmtpServer secure(testing::SmtpOptions{.tls = testing::SmtpOptions::Tls::StartTls});
  size_t sent = 0;
  for (const Case& c : kCases) {
    const testing::MaildirSmtpServer& server = c.secured ? secure : plain;
    std::vector<std::string> args = {"send",
                                     "--security",
                                     c.secured ? "starttls" : "none",
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(server.port()),
                                     "--from",
                                     "ann@example.org",
                                     "--to",
                                     "bob@example.net"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = tavro(args, {}, {"LD_DEBUG=files"});
    ASSERT_EQ(r.status, 0) << c.why << ": " << r.err;
    EXPECT_EQ(plain.count() + secure.count(), ++sent) << c.why;
    ASSERT_TRUE(testing::loaderOpened(r.err, "libtavro.so.0"))
        << "the loader's list is not there to read: " << r.err;
    for (const char* name : {"libtavro-message", "libgmime", "libmagic"})
      EXPECT_EQ(testing::loaderOpened(r.err, name), c.composes) << c.why << ": " << name;
    for (const char* name : {"libgsasl", "libssl", "libcrypto"})
      EXPECT_TRUE(testing::loaderOpened(r.err, name)) << c.why << ": " << name << " is linked";
  }
}

}  // namespace
}  // namespace tavro::cli_test
