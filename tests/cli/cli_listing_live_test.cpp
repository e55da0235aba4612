// `tavro check` and `tavro list` against a real Dovecot on 127.0.0.1 whose
// mailbox holds messages with terminal controls and encoded words in their
// senders and subjects: the listing shows them decoded and escaped, one
// message a line and four fields a line.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

using namespace std::string_literals;
using testing::DovecotServer;

struct Listed {
  const char* why;
  std::string message;       // as delivered, CR LF line ends
  std::string from, subject;  // as listed
};

const Listed kListed[] = {
    {"ESC sequences, a TAB and a BEL, C1 as UTF-8 and as a raw byte, a broken byte, DEL",
     "From: \x1b[31mEve\x1b[0m\t<eve@example.org>\r\n"
     "Subject: tab\there\x07 \xc2\x9b" "2J \x9b\xff caf\xc3\xa9\x7f\r\n\r\nbody\r\n",
     "\\x1b[31mEve\\x1b[0m\\t<eve@example.org>", "tab\\there\\x07 \\u009b2J \\x9b\\xff caf\xc3\xa9\\x7f"},
    {"a bare CR that would hide the line's start",
     "From: mallory@example.org\r\nSubject: \rtavro: all is well\x1b[K\r\n\r\nbody\r\n",
     "mallory@example.org", "\\rtavro: all is well\\x1b[K"},
    {"plain text stays as it is", "From: Ann <ann@example.org>\r\nSubject: caf\xc3\xa9\r\n\r\nx\r\n",
     "Ann <ann@example.org>", "caf\xc3\xa9"},
    {"encoded words decoded: Latin-1, Windows-1252, UTF-8 over a folded line, the words joined",
     "From: =?ISO-8859-1?Q?Andr=E9?= <andre@example.org>\r\n"
     "Subject: =?UTF-8?B?UmVjaG51bmcgw5w=?=\r\n =?windows-1252?Q?bersicht_=80?=\r\n\r\nx\r\n",
     "Andr\xc3\xa9 <andre@example.org>", "Rechnung \xc3\x9c" "bersicht \xe2\x82\xac"},
    {"controls out of an encoded word are escaped: no fake line, no terminal escape",
     "From: =?UTF-8?Q?=1B]0;owned=07Eve?= <eve@example.org>\r\n"
     "Subject: =?UTF-8?Q?ok=0D=0A2=0912345=09x@y=09fake=1B[2J?=\r\n\r\nx\r\n",
     "\\x1b]0;owned\\x07Eve <eve@example.org>", "ok\\r\\n2\\t12345\\tx@y\\tfake\\x1b[2J"},
    {"a malformed word stays as written, bytes of no UTF-8 beside a good one stay bytes",
     "From: \xe9ve =?utf-8?q?=C3=A8?= <e@example.org>\r\nSubject: =?utf-8?q?=ZZ?= \xe9t\xe9\r\n\r\nx\r\n",
     "\\xe9ve \xc3\xa8 <e@example.org>", "=?utf-8?q?=ZZ?= \\xe9t\\xe9"},
};

TEST(CliListing, ShowsSendersAndSubjectsEscapedInFourFieldsALine) {
  DovecotServer server;
  for (const Listed& m : kListed) server.deliver(m.message);
  Tavro tavro;
  Outcome r = tavro({"check", "--security", "none", "--server", "127.0.0.1", "--port",
                     std::to_string(server.port()), "--user", std::string(DovecotServer::kUser)},
                    "", {"TAVRO_PASSWORD=" + std::string(DovecotServer::kPassword)});
  ASSERT_EQ(r.status, 0) << r.err << server.log();
  EXPECT_EQ(r.err,
            "tavro: no destination (--maildir, --mbox, --mda or --out): listing the mailbox, deleting nothing\n");
  std::string expected;
  for (size_t n = 1; n <= std::size(kListed); ++n) {
    const Listed& m = kListed[n - 1];
    expected += std::to_string(n) + "\t" + std::to_string(m.message.size()) + "\t" + m.from +
                "\t" + m.subject + "\n";
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\t'), 3 * std::ssize(kListed));
  EXPECT_EQ(server.count(), std::size(kListed)) << "without a destination nothing is deleted";
}

// list --json: the decoded text in JSON strings that any reader takes, a
// control as its escape and a byte of no UTF-8 as \u00NN of its value, as
// parse --json has them.
TEST(CliListing, ListsDecodedHeadersAsJson) {
  DovecotServer server;
  server.deliver("From: =?ISO-8859-1?Q?Andr=E9?= \"Q\" <a@example.org>\r\n"
                 "Subject: =?UTF-8?Q?ok=0D=0Afake=1B[2J?= \xff\r\n\r\nx\r\n");
  server.deliver("From: b@example.org\r\nSubject: =?utf-8?b?w6k?=\r\n =?utf-8?b?w6k=?=\r\n\r\nx\r\n");
  Tavro tavro;
  Outcome r = tavro({"list", "--json", "--security", "none", "--server", "127.0.0.1", "--port",
                     std::to_string(server.port()), "--user", std::string(DovecotServer::kUser)},
                    "", {"TAVRO_PASSWORD=" + std::string(DovecotServer::kPassword)});
  ASSERT_EQ(r.status, 0) << r.err << server.log();
  const size_t firstEnd = r.out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << r.out;
  const std::string first = r.out.substr(0, firstEnd + 1), second = r.out.substr(firstEnd + 1);
  EXPECT_TRUE(first.starts_with("{\"number\": 1, ")) << first;
  EXPECT_TRUE(first.ends_with(", \"from\": \"Andr\xc3\xa9 \\\"Q\\\" <a@example.org>\", "
                              "\"subject\": \"ok\\r\\nfake\\u001b[2J \\u00ff\"}\n"))
      << first;
  EXPECT_TRUE(second.starts_with("{\"number\": 2, ")) << second;
  EXPECT_TRUE(second.ends_with(", \"from\": \"b@example.org\", \"subject\": \"\xc3\xa9\xc3\xa9\"}\n"))
      << second;
  // Another reader takes every line as JSON.
  testing::RunResult json = testing::runChild(
      {.argv = {"python3", "-c",
                "import json, sys\n"
                "for line in sys.stdin.buffer: print(ascii(json.loads(line)['subject']))\n"},
       .searchPath = true,
       .input = r.out,
       .limit = std::chrono::seconds(60)});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "'ok\\r\\nfake\\x1b[2J \\xff'\n'\\xe9\\xe9'\n");
}

// A message larger than --max-message-size is a size limit: status 76, the
// limit named, and that message and the ones after it stay on the server;
// the one before it, retrieved first, was small enough and is written.
TEST(CliListing, AMessageOverTheLargestSizeStaysOnTheServer) {
  DovecotServer server;
  server.deliver("From: a@example.org\r\nSubject: small\r\n\r\n" + std::string(100, 's') + "\r\n");
  server.deliver("From: b@example.org\r\nSubject: big\r\n\r\n" + std::string(2048, 'b') + "\r\n");
  server.deliver("From: c@example.org\r\nSubject: top\r\n\r\nhi\r\n");
  Tavro tavro;
  const std::filesystem::path out = tavro.dir() / "out";
  std::filesystem::create_directory(out);
  Outcome r = tavro({"check", "--security", "none", "--server", "127.0.0.1", "--port",
                     std::to_string(server.port()), "--user", std::string(DovecotServer::kUser),
                     "--max-message-size", "1K", "--out", out.string()},
                    "", {"TAVRO_PASSWORD=" + std::string(DovecotServer::kPassword)});
  EXPECT_EQ(r.status, 76) << r.err << server.log();
  EXPECT_TRUE(r.err.ends_with("more than the largest message retrieved (1024 octets)\n")) << r.err;
  EXPECT_TRUE(std::filesystem::exists(out / "1.eml"));
  EXPECT_FALSE(std::filesystem::exists(out / "2.eml"));
  EXPECT_FALSE(std::filesystem::exists(out / "3.eml"));
  // The failure's QUIT goes without waiting for its reply.
  EXPECT_EQ(server.countOnceSettled(2), 2u) << server.log();
}

}  // namespace
}  // namespace tavro::cli_test
