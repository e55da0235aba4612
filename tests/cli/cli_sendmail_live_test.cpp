// tavro sendmail, and the program run by the name sendmail, against
// aiosmtpd: the message from standard input, its envelope from -t and the
// command line, its header changed on the way (no Bcc, a Date, a
// Message-ID, a From); and tavro send FILE sending a complete message byte
// for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/smtp_server.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kUsage = 64, kConfig = 78;

class CliSendmail : public ::testing::Test {
 protected:
  void SetUp() override { writeAccounts("default = work\n"); }

  void writeAccounts(const std::string& head, const std::string& more = {}) const {
    const fs::path file = tavro_.dir() / "config" / "tavro" / "config";
    fs::create_directories(file.parent_path());
    writeFile(file, head + "[account work]\nserver = 127.0.0.1\nsecurity = none\nport = " +
                        std::to_string(server_.port()) +
                        "\nfrom = Ann Lee <ann@example.org>\n" + more +
                        "[account other]\nserver = 127.0.0.1\nsecurity = none\nport = " +
                        std::to_string(server_.port()) + "\nfrom = carl@example.net\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }

  static std::string field(const std::string& message, const std::string& name) {
    const std::string text = "\n" + message;
    const size_t at = text.find("\n" + name + ": ");
    if (at == std::string::npos) return "?";
    const size_t from = at + name.size() + 3;
    std::string value = text.substr(from, text.find('\n', from) - from);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
  }

  static Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  Tavro tavro_;
  testing::MaildirSmtpServer server_;
};

const std::string kMessage =
    "To: Bob <bob@example.net>, \"Lee, Dora\" <dora@example.net>\n"
    "Cc: carl@example.net (Carl)\n"
    "Bcc: hidden@example.com,\n"
    " \"Also, hidden\" <also@example.com>\n"
    "Subject: piped\n"
    "\n"
    "one\n"
    ".\n"
    "two\n";

TEST_F(CliSendmail, TakesTheRecipientsFromTheHeaderAndLeavesNoBcc) {
  const Outcome r = tavro_({"sendmail", "-t", "-i", "extra@example.net"}, kMessage);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto stored = server_.messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].mailFrom, "ann@example.org") << "the default account's from";
  EXPECT_EQ(sorted(stored[0].rcptTos),
            sorted({"bob@example.net", "dora@example.net", "carl@example.net", "hidden@example.com",
                    "also@example.com", "extra@example.net"}))
      << "the header's recipients and the command line's";
  const std::string& m = stored[0].content;
  EXPECT_EQ(m.find("hidden"), std::string::npos) << m;
  EXPECT_EQ(m.find("Bcc"), std::string::npos) << m;
  EXPECT_EQ(field(m, "From"), "Ann Lee <ann@example.org>") << "the account's name for the sender";
  EXPECT_NE(field(m, "Date"), "?");
  EXPECT_TRUE(field(m, "Message-ID").ends_with("@example.org>")) << m;
  EXPECT_NE(m.find("\none\r\n.\r\ntwo\r\n"), std::string::npos) << "-i: the dot line is text\n" << m;
}

// A program that runs sendmail from a terminal (git send-email, mutt) owns
// it: tavro sendmail draws no status line there, unless -v asks for one.
TEST_F(CliSendmail, DrawsNothingOnTheCallersTerminalUnlessVerbose) {
  static const std::string kScript =
      "import os, pty, select, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.dup2(os.open(sys.argv[1], os.O_RDONLY), 0)\n"
      "    os.execv(sys.argv[2], sys.argv[2:])\n"
      "seen = b''\n"
      "while select.select([fd], [], [], 30)[0]:\n"
      "    try: data = os.read(fd, 4096)\n"
      "    except OSError: break\n"
      "    if not data: break\n"
      "    seen += data\n"
      "sys.stdout.write(seen.decode('utf-8', 'replace'))\n"
      "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) & 0xff)\n";
  const fs::path input = tavro_.dir() / "message.eml";
  writeFile(input, kMessage);
  const std::vector<std::string> env = testing::environmentWith(
      {"XDG_CONFIG_HOME=" + (tavro_.dir() / "config").string(),
       "XDG_DATA_HOME=" + (tavro_.dir() / "data").string(),
       "XDG_STATE_HOME=" + (tavro_.dir() / "state").string()},
      {"TAVRO_PASSWORD"});
  for (const bool verbose : {false, true}) {
    Strings argv = {"python3", "-c", kScript, input.string(), TAVRO_CLI, "sendmail", "-i"};
    if (verbose) argv.push_back("-v");
    argv.push_back("bob@example.net");
    const testing::RunResult r = testing::runChild(
        {.argv = argv, .searchPath = true, .env = env, .limit = std::chrono::seconds(60)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (verbose)
      EXPECT_NE(r.out, "") << "-v: the status shows";
    else
      EXPECT_EQ(r.out, "") << "the terminal showed: " << r.out;
  }
  EXPECT_EQ(server_.messages().size(), 2u);
}

TEST_F(CliSendmail, WithoutIALineOfADotEndsTheMessage) {
  const Outcome r = tavro_({"sendmail", "bob@example.net"}, kMessage);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto stored = server_.messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rcptTos, Strings{"bob@example.net"}) << "without -t the header names none";
  EXPECT_NE(stored[0].content.find("\none\r\n"), std::string::npos);
  EXPECT_EQ(stored[0].content.find("two"), std::string::npos) << stored[0].content;
}

TEST_F(CliSendmail, TheSenderChoosesTheAccountAndTheNameSendmailRunsIt) {
  const fs::path link = tavro_.dir() / "sendmail";
  fs::create_symlink(TAVRO_CLI, link);
  const testing::RunResult r = testing::runChild(
      {.argv = {link.string(), "-oi", "-f", "carl@example.net", "-F", "Carl, C.", "bob@example.net"},
       .env = testing::environmentWith({"XDG_CONFIG_HOME=" + (tavro_.dir() / "config").string(),
                                        "XDG_DATA_HOME=" + (tavro_.dir() / "data").string(),
                                        "XDG_STATE_HOME=" + (tavro_.dir() / "state").string()},
                                       {"TAVRO_PASSWORD"}),
       .input = "Subject: as sendmail\n\ntext\n",
       .limit = std::chrono::seconds(60)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto stored = server_.messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].mailFrom, "carl@example.net");
  EXPECT_EQ(field(stored[0].content, "From"), "\"Carl, C.\" <carl@example.net>");
}

TEST_F(CliSendmail, RefusesWhatItCannotDo) {
  struct Case {
    Strings args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"sendmail", "-bp"}, kUsage, "keeps no queue"},
      {{"sendmail", "-q"}, kUsage, "keeps no queue to run"},
      {{"sendmail", "-Z", "bob@example.net"}, kUsage, "unknown option -Z"},
      {{"sendmail", "-t"}, kUsage, "no recipient"},
  };
  for (const Case& c : cases) {
    const Outcome r = tavro_(c.args, "Subject: none\n\ntext\n");
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << ": " << r.err;
  }
  const Outcome help = tavro_({"sendmail", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: tavro sendmail")) << help.out;
  writeAccounts("");  // no default, and a sender of no account
  const Outcome r = tavro_({"sendmail", "-f", "nobody@example.com", "bob@example.net"}, "text\n");
  EXPECT_EQ(r.status, kConfig) << r.err;
  EXPECT_NE(r.err.find("no account"), std::string::npos) << r.err;
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(CliSendmail, SendFileChangesOnlyAHeaderThatNeedsIt) {
  const std::string complete =
      "From: ann@example.org\r\nTo: bob@example.net\r\nDate: Sun, 3 Jan 2027 10:00:00 +0000\r\n"
      "Message-ID: <fixed@example.org>\r\nSubject: as it is\r\n\r\nbody\r\n";
  const std::string withBcc =
      "From: ann@example.org\nBcc: hidden@example.com,\n\tmore@example.com\nSubject: no bcc\n\nbody\n";
  writeFile(tavro_.dir() / "complete.eml", complete);
  writeFile(tavro_.dir() / "bcc.eml", withBcc);
  const Outcome r = tavro_({"send", "--account", "work", "--to", "bob@example.net",
                            (tavro_.dir() / "complete.eml").string(), (tavro_.dir() / "bcc.eml").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto stored = server_.messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].mailFrom, "ann@example.org") << "the address of the account's from";
  EXPECT_EQ(stored[0].content, complete) << "byte for byte";
  const std::string& m = stored[1].content;
  EXPECT_EQ(m.find("hidden"), std::string::npos) << m;
  EXPECT_EQ(m.find("more@"), std::string::npos) << m;
  EXPECT_NE(field(m, "Date"), "?");
  EXPECT_NE(field(m, "Message-ID"), "?");
  EXPECT_EQ(field(m, "Subject"), "no bcc");
}

}  // namespace
}  // namespace tavro::cli_test
