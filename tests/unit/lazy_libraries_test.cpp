// libtavro maps the message library, and GMime and libmagic with it, only
// when a caller needs them; GNU SASL and OpenSSL it links as usual. This
// program links the shared library (not the archive the other tests link),
// so it sees what a host sees.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/message.h"
#include "tests/support/child_process.h"
#include "tests/unit/loaded_libraries.h"

namespace {

// One test, since what it checks first is the state before any call.
TEST(LazyLibraries, TheMessageCodeComesWithTheFirstMessageCall) {
  for (const char* name : {"libtavro-message", "libgmime", "libmagic"})
    EXPECT_FALSE(tavro::testing::mapped(name)) << name << " is mapped before any message";
  for (const char* name : {"libgsasl", "libssl", "libcrypto"})
    EXPECT_TRUE(tavro::testing::mapped(name)) << name << " is linked, so mapped with libtavro";

  // A header's text in ASCII or UTF-8 is read without the message library.
  const std::string header =
      "From: =?utf-8?b?QW5uIEzDqWE=?= <ann@example.org>\r\nSubject: =?UTF-8?Q?caf=C3=A9?=\r\n\r\n";
  EXPECT_EQ(tavro::decodeHeaderText(tavro::headerField(header, "from")),
            "Ann L\xc3\xa9" "a <ann@example.org>");
  EXPECT_EQ(tavro::decodeHeaderText(tavro::headerField(header, "Subject")), "caf\xc3\xa9");
  EXPECT_FALSE(tavro::testing::mapped("libtavro-message.so.0"));
  EXPECT_FALSE(tavro::testing::mapped("libgmime"));

  // A charset other than UTF-8 needs GMime's converters: the call reaches
  // the real code in the message library.
  EXPECT_EQ(tavro::decodeHeaderText("=?iso-8859-1?q?caf=E9?= ok"), "caf\xc3\xa9 ok");
  EXPECT_TRUE(tavro::testing::mapped("libtavro-message.so.0"));
  EXPECT_TRUE(tavro::testing::mapped("libgmime"));

  tavro::Composition c;
  c.from = "Ann <ann@example.org>";
  c.to = {"bob@example.org"};
  c.subject =
      "Gr\xc3\xbc\xc3\x9f"
      "e";
  c.body = "Hi";
  const char png[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89";
  c.attachments.push_back({"a.png", "", std::string(png, sizeof png - 1), ""});
  const std::string message = tavro::composeMessage(c);
  EXPECT_NE(tavro::headerField(message, "Subject").find("=?"), std::string::npos)
      << "the subject goes out as an encoded word";
  const tavro::MessageSummary s = tavro::summarize(message);
  EXPECT_EQ(s.subject, c.subject);
  ASSERT_EQ(s.attachments.size(), 1u);
  EXPECT_EQ(s.attachments[0].contentType, "image/png") << "libmagic typed the bytes";
  const std::vector<tavro::Attachment> back = tavro::attachments(message);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].data, c.attachments[0].data);
}

// The message code's errors cross from the message library to the caller as
// the tavro::Error they are, with their numbers.
TEST(LazyLibraries, AnErrorOfTheMessageCodeReachesTheCallerAsItIs) {
  tavro::Composition c;
  c.from = "ann@example.org";
  c.to = {"bob@example.org"};
  c.attachments.push_back({"x.bin", "", "", "/nonexistent/tavro-attachment"});
  try {
    tavro::composeMessage(c);
    FAIL() << "composed a message with a missing attachment";
  } catch (const tavro::Error& e) {
    EXPECT_EQ(e.number(), tavro::Error::kFileNotFound);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/tavro-attachment"), std::string::npos)
        << e.what();
  }
}

// The message library links nothing of libtavro: the calling thread's size
// limit goes to it with the call, and only that thread's.
TEST(LazyLibraries, TheCallingThreadsLimitReachesTheMessageCode) {
  tavro::Composition c;
  c.from = "ann@example.org";
  c.to = {"bob@example.org"};
  c.body = std::string(2000, 'x') + "\n";
  const tavro::SessionLimits before = tavro::sessionLimits();
  tavro::SessionLimits small = before;
  small.maxMessageSize = 1000;
  tavro::setSessionLimits(small);
  try {
    tavro::composeMessage(c);
    ADD_FAILURE() << "composed a message over the thread's limit";
  } catch (const tavro::Error& e) {
    EXPECT_EQ(e.number(), tavro::Error::kOverflow) << e.what();
    EXPECT_NE(std::string(e.what()).find("1000 bytes"), std::string::npos) << e.what();
  }
  std::string other;
  std::thread([&] { other = tavro::composeMessage(c); }).join();
  EXPECT_GT(other.size(), 2000u) << "another thread keeps its own limits";
  tavro::setSessionLimits(before);
  EXPECT_GT(tavro::composeMessage(c).size(), 2000u);
}

// What the loader opens for the program's cheapest runs: neither --version
// nor --help needs a message; GNU SASL and OpenSSL come with libtavro.
TEST(LazyLibraries, TheCommandLineStartsWithoutThem) {
  for (const char* arg : {"--version", "--help"}) {
    tavro::testing::RunSpec spec;
    spec.argv = {TAVRO_CLI, arg};
    spec.env = tavro::testing::environmentWith({"LD_DEBUG=files"}, {"LD_DEBUG_OUTPUT"});
    spec.limit = std::chrono::seconds(60);
    const tavro::testing::RunResult r = tavro::testing::runChild(spec);
    ASSERT_EQ(r.status, 0) << arg << ": " << r.err;
    ASSERT_TRUE(tavro::testing::loaderOpened(r.err, "libtavro.so.0"))
        << "the loader's list is not there to read: " << r.err;
    for (const char* name : {"libtavro-message", "libgmime", "libmagic", "libtavro-qt", "libQt6"})
      EXPECT_FALSE(tavro::testing::loaderOpened(r.err, name))
          << "tavro " << arg << " loads " << name;
    for (const char* name : {"libgsasl", "libssl", "libcrypto"})
      EXPECT_TRUE(tavro::testing::loaderOpened(r.err, name))
          << "tavro " << arg << " does not load " << name << ", which libtavro links";
  }
}

}  // namespace
