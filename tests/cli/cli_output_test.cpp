// The command-line host as built, without a server: what it prints of a
// hostile message, how much of an input it reads, and the passwords and
// servers it refuses before it connects anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr int kUsage = 64, kUnavailable = 69, kIoError = 74;

// ---------------------------------------------------------------------------
// parse: a sender and a subject are the sender's own choice of bytes.

struct Hostile {
  const char* why;
  std::string message, text, json;
  // What a JSON reader makes of the object: Python's ascii() of the sender
  // and of the subject, a line each.
  std::string decoded;
};
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.why; }

const Hostile kHostile[] = {
    {"ESC sequences, BEL, TAB, DEL, C1 as UTF-8 and as a raw byte, a broken byte",
     "From: \x1b[31mEve\x1b[0m <eve@example.org>\r\n"
     "Subject: tab\there\x07 \xc2\x9b" "2J \x9b \xff caf\xc3\xa9\x7f\r\n\r\nx\r\n",
     "From: \\x1b[31mEve\\x1b[0m <eve@example.org>\n"
     "Subject: tab\\there\\x07 \\u009b2J \\x9b \\xff caf\xc3\xa9\\x7f\nAttachment: no\n",
     "{\"from\": \"\\u001b[31mEve\\u001b[0m <eve@example.org>\", "
     "\"subject\": \"tab\\there\\u0007 \\u009b2J \\u009b \\u00ff caf\xc3\xa9\\u007f\", "
     "\"attachment\": false}\n",
     "'\\x1b[31mEve\\x1b[0m <eve@example.org>'\n'tab\\there\\x07 \\x9b2J \\x9b \\xff caf\\xe9\\x7f'\n"},
    // A bare LF ends a line as the file is read (it becomes CR LF); a bare CR
    // and a NUL stay inside the header's value.
    {"a bare CR and a NUL inside a value",
     "From: ann@example.org\rSubject: forged\r\nSubject: nul\0here\r\n\r\n"s,
     "From: ann@example.org\\rSubject: forged\nSubject: nul\\x00here\nAttachment: no\n",
     "{\"from\": \"ann@example.org\\rSubject: forged\", \"subject\": \"nul\\u0000here\", "
     "\"attachment\": false}\n",
     "'ann@example.org\\rSubject: forged'\n'nul\\x00here'\n"},
};

class CliHostileParse : public ::testing::TestWithParam<Hostile> {
 protected:
  Tavro tavro_;
};

TEST_P(CliHostileParse, ShowsEveryControlEscapedAndStaysExactJson) {
  const Hostile& c = GetParam();
  const fs::path file = tavro_.dir() / "m.eml";
  writeFile(file, c.message);
  Outcome text = tavro_({"parse", "--raw", file.string()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, c.text);
  EXPECT_EQ(text.err, "");

  Outcome json = tavro_({"parse", "--raw", "--json"}, c.message);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, c.json);

  // A JSON reader of its own reads the object, and gets the bytes back as
  // the characters they stand for.
  testing::RunResult reader = testing::runChild(
      {.argv = {"python3", "-c",
                "import json, sys\n"
                "o = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                "print(ascii(o['from'])); print(ascii(o['subject']))\n"},
       .searchPath = true,
       .input = json.out,
       .limit = std::chrono::seconds(60)});
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(reader.out, c.decoded);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliHostileParse, ::testing::ValuesIn(kHostile));

// ---------------------------------------------------------------------------
// The input of parse and send: at most the largest message.

struct Bounded {
  const char* why;
  std::vector<std::string> args;  // --max-message-size and FILE follow, where given
  std::string limit;
  size_t size;        // bytes of input
  char fill;          // what they are
  bool fromFile;      // else standard input
  int status;
};
void PrintTo(const Bounded& b, std::ostream* os) { *os << b.why; }

// Port 9 of 127.0.0.1 has no server: a send that connected would say so.
const std::vector<std::string> kSendArgs = {
    "send", "--security", "none",          "--server", "127.0.0.1",    "--port",
    "9",    "--from",     "a@example.org", "--to",     "b@example.net"};

const Bounded kBounded[] = {
    {"parse: one byte past the limit on standard input", {"parse"}, "1K", 1025, 'x', false,
     kIoError},
    {"parse: exactly the limit", {"parse"}, "1K", 1024, 'x', false, 0},
    {"parse: a file past the limit", {"parse"}, "1K", 1025, 'x', true, kIoError},
    {"parse: the limit counts the bytes read, not the CR that each LF gains", {"parse"}, "1K",
     1024, '\n', false, 0},
    {"parse: 0 is no limit", {"parse"}, "0", 3 << 20, 'x', false, 0},
    {"send: past the limit, refused before connecting", kSendArgs, "2K", 4096, 'x', false,
     kIoError},
    {"send: a file past the limit", kSendArgs, "2K", 2049, 'x', true, kIoError},
};

class CliBoundedInput : public ::testing::TestWithParam<Bounded> {
 protected:
  Tavro tavro_;
};

TEST_P(CliBoundedInput, IsReadUpToTheLargestMessage) {
  const Bounded& c = GetParam();
  const std::string input(c.size, c.fill);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--max-message-size", c.limit});
  const fs::path file = tavro_.dir() / "m.eml";
  if (c.fromFile) {
    writeFile(file, input);
    args.push_back(file.string());
  }
  Outcome r = tavro_(args, c.fromFile ? "" : input);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
    return;
  }
  EXPECT_EQ(r.out, "");
  const std::string bytes = c.limit == "1K" ? "1024" : "2048";
  EXPECT_EQ(r.err, "tavro: " + (c.fromFile ? file.string() : "standard input") +
                       ": larger than the largest message, " + bytes +
                       " bytes (see --max-message-size)\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CliBoundedInput, ::testing::ValuesIn(kBounded));

// An input that never ends stops at the limit: the program ends by itself,
// it is not the kill limit that ends it.
TEST(CliEndlessInput, StopsAtTheLargestMessage) {
  testing::RunResult r = testing::runChild(
      {.argv = {"/bin/sh", "-c", "yes | exec \"$0\" parse --max-message-size 1M", TAVRO_CLI},
       .limit = std::chrono::seconds(120)});
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.status, kIoError) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavro: standard input: larger than the largest message, 1048576 bytes "
            "(see --max-message-size)\n");
}

// ---------------------------------------------------------------------------
// A password with a line break in it would end PASS early and send the rest
// as a command of its own.

struct Password {
  const char* why;
  bool inFile;  // else TAVRO_PASSWORD
  std::string value;
  int status;
};
void PrintTo(const Password& p, std::ostream* os) { *os << p.why; }

const Password kPasswords[] = {
    {"a LF in the environment", false, "secret\nQUIT", kUsage},
    {"a CR in the environment", false, "secret\rQUIT", kUsage},
    {"a final line end in the environment", false, "secret\r\n", kUsage},
    {"a CR inside the file's first line", true, "sec\rret\n", kUsage},
    {"a lone CR as the file's first line", true, "\r\rQUIT\n", kUsage},
    // These reach the connection, which the closed port refuses.
    {"the file's CR LF is its line end", true, "secret\r\n", kUnavailable},
    {"only the file's first line is read", true, "secret\nsecond\rline\n", kUnavailable},
    {"a plain password in the environment", false, "secret", kUnavailable},
};

class CliPassword : public ::testing::TestWithParam<Password> {
 protected:
  Tavro tavro_;
};

TEST_P(CliPassword, WithALineBreakIsAUsageErrorAndNothingConnects) {
  const Password& c = GetParam();
  testing::ClosedLoopbackPort closed;
  std::vector<std::string> args = {"check",
                                   "--security",
                                   "none",
                                   "--server",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(closed.port()),
                                   "--user",
                                   "ann",
                                   "--out",
                                   tavro_.dir().string()};
  std::vector<std::string> env;
  if (c.inFile) {
    const fs::path file = tavro_.dir() / "password";
    writeFile(file, c.value);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // as a password file should be
    args.insert(args.end(), {"--password-file", file.string()});
  } else {
    env.push_back("TAVRO_PASSWORD=" + c.value);
  }
  Outcome r = tavro_(args, "", env);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.status == kUsage
                       ? "tavro: the password cannot contain a line break (CR or LF)\n"
                       : "tavro: Connection refused\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CliPassword, ::testing::ValuesIn(kPasswords));

}  // namespace
}  // namespace tavro::cli_test
