// `tavro check` against a real Dovecot on 127.0.0.1 whose mailbox holds
// messages with terminal controls in their senders and subjects: the listing
// shows them escaped, one message a line and four fields a line.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"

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

// A message larger than --max-message-size is a size limit: status 76, the
// limit named, and that message and the ones below it stay on the server;
// the one above it, which the classic dialogue retrieves first, was small
// enough and is written.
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
  EXPECT_TRUE(std::filesystem::exists(out / "3.eml"));
  EXPECT_FALSE(std::filesystem::exists(out / "2.eml"));
  EXPECT_FALSE(std::filesystem::exists(out / "1.eml"));
  // The failure's QUIT goes without waiting for its reply.
  EXPECT_EQ(server.countOnceSettled(2), 2u) << server.log();
}

}  // namespace
}  // namespace tavro::cli_test
