// send --queue and queue run against aiosmtpd on 127.0.0.1: a server that
// cannot be reached (a closed port) queues the message, a run once it is up
// sends it once, a recipient refused for good moves it to failed/, and a run
// killed halfway loses nothing. The account's port says which server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/server_process.h"
#include "tests/live/smtp_server.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::MaildirSmtpServer;

class CliQueue : public ::testing::Test {
 protected:
  // The account "work", its SMTP server at this port.
  void account(uint16_t port) const {
    fs::create_directories(tavro_.dir() / "config" / "tavro");
    writeFile(tavro_.dir() / "config" / "tavro" / "config",
              "[account work]\nserver = 127.0.0.1\nport = " + std::to_string(port) +
                  "\nsecurity = none\nfrom = ann@example.org\nqueue = auto\nlogfile = " +
                  (tavro_.dir() / "tavro.log").string() + "\n");
  }
  // A whole header, which send passes on as it is.
  static std::string message(const std::string& subject) {
    return "Subject: " + subject +
           "\r\nFrom: ann@example.org\r\nDate: Mon, 4 Jan 2027 00:00:00 +0000\r\n"
           "Message-ID: <" + subject + "@example.org>\r\n\r\ntext\r\n";
  }
  Outcome send(const std::string& to, const std::string& subject) const {
    return tavro_({"send", "--account", "work", "--to", to}, message(subject));
  }
  std::vector<std::string> queued() const {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(tavro_.dir() / "state" / "tavro" / "queue" / "new"))
      ids.push_back(e.path().filename().string());
    return ids;
  }
  std::string log() const { return testing::readWholeFile(tavro_.dir() / "tavro.log"); }

  Tavro tavro_;
};

TEST_F(CliQueue, AServerDownQueuesAndARunSendsItOnce) {
  {
    testing::ClosedLoopbackPort closed;
    account(closed.port());
    const Outcome r = send("bob@example.net", "queued");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("queued as "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Connection refused"), std::string::npos) << r.err;
  }
  ASSERT_EQ(queued().size(), 1u);
  const Outcome list = tavro_({"queue", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(queued()[0] + "\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t1\t<ann@example.org>\tbob@example.net\tConnection refused\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(log().find(" result=queued reply=\"Connection refused\""), std::string::npos) << log();

  MaildirSmtpServer smtp;
  account(smtp.port());
  // Not due yet: the backoff holds it.
  Outcome r = tavro_({"queue", "run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(smtp.count(), 0u);
  r = tavro_({"queue", "run", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(smtp.count(), 1u);
  EXPECT_EQ(smtp.messages()[0].content, message("queued"));
  EXPECT_EQ(smtp.messages()[0].rcptTos, std::vector<std::string>{"bob@example.net"});
  EXPECT_TRUE(queued().empty());
  EXPECT_NE(log().find(" result=sent reply=\"250 "), std::string::npos) << log();
  r = tavro_({"queue", "run", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(smtp.count(), 1u);
}

// What a daemon hands to sendmail while the server is down waits in the
// queue of the sender's account (queue = auto), logged, and goes out with
// the next run.
TEST_F(CliQueue, SendmailQueuesForAnAccountThatSaysSo) {
  {
    testing::ClosedLoopbackPort closed;
    account(closed.port());
    const Outcome r = tavro_({"sendmail", "-i", "-f", "ann@example.org", "bob@example.net"},
                             message("from-cron"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("queued as "), std::string::npos) << r.err;
  }
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_NE(log().find(" result=queued "), std::string::npos) << log();
  MaildirSmtpServer smtp;
  account(smtp.port());
  const Outcome r = tavro_({"queue", "run", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(smtp.count(), 1u);
  EXPECT_EQ(smtp.messages()[0].content, message("from-cron"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(CliQueue, ARefusalForGoodMovesItToFailed) {
  {
    testing::ClosedLoopbackPort closed;
    account(closed.port());
    ASSERT_EQ(send("bob@refused.example", "refused").status, 0);
  }
  MaildirSmtpServer smtp({.refusedDomain = "refused.example"});
  account(smtp.port());
  const Outcome r = tavro_({"queue", "run", "--all"});
  EXPECT_EQ(r.status, 76) << r.err;
  EXPECT_NE(r.err.find("refused for good"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("550"), std::string::npos) << r.err;
  EXPECT_TRUE(queued().empty());
  const fs::path failed = tavro_.dir() / "state" / "tavro" / "queue" / "failed";
  ASSERT_EQ(std::distance(fs::directory_iterator(failed), fs::directory_iterator()), 1);
  const fs::path entry = fs::directory_iterator(failed)->path();
  EXPECT_NE(testing::readWholeFile(entry / "envelope").find("last-reply: 550"), std::string::npos);
  EXPECT_EQ(smtp.count(), 0u);
  // A refusal at the time of sending fails as it always has: nothing queued.
  const Outcome now = send("carl@refused.example", "now");
  EXPECT_EQ(now.status, 76) << now.err;
  EXPECT_TRUE(queued().empty());
}

// queue run killed (SIGKILL) once the server has a message: every message is
// delivered or still queued, and the next run delivers the rest; at worst
// one is delivered twice.
TEST_F(CliQueue, ARunKilledHalfwayLosesNothing) {
  constexpr int kMessages = 30;
  {
    testing::ClosedLoopbackPort closed;
    account(closed.port());
    for (int i = 0; i < kMessages; ++i)
      ASSERT_EQ(send("bob@example.net", "n" + std::to_string(i)).status, 0);
  }
  ASSERT_EQ(queued().size(), size_t{kMessages});
  MaildirSmtpServer smtp;
  account(smtp.port());
  const std::string script =
      "\"$0\" queue run --all & p=$!; until [ -n \"$(ls \"$1\")\" ]; do sleep 0.01; done; "
      "kill -9 $p; wait $p; exit 0";
  const auto r = testing::runChild(
      {.argv = {"/bin/sh", "-c", script, TAVRO_CLI, (smtp.maildir() / "new").string()},
       .env = testing::environmentWith(
           {"XDG_CONFIG_HOME=" + (tavro_.dir() / "config").string(),
            "XDG_STATE_HOME=" + (tavro_.dir() / "state").string()},
           {"TAVRO_PASSWORD"})});
  ASSERT_EQ(r.status, 0) << r.err;
  auto subjects = [&] {
    std::multiset<std::string> s;
    for (const auto& m : smtp.messages()) s.insert(m.content.substr(9, m.content.find('\r') - 9));
    return s;
  };
  const size_t left = queued().size();
  EXPECT_GE(subjects().size() + left, size_t{kMessages});
  const Outcome again = tavro_({"queue", "run", "--all"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(queued().empty());
  const auto all = subjects();
  for (int i = 0; i < kMessages; ++i) EXPECT_GE(all.count("n" + std::to_string(i)), 1u) << i;
  EXPECT_LE(all.size(), size_t{kMessages} + 1);
}

}  // namespace
}  // namespace tavro::cli_test
