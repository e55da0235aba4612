// `tavro sendmail` as the programs that hand mail to a sendmail program call
// it: s-nail, mutt, git send-email, cron and a script with -t, each pointed at
// a link named `sendmail` to the built program in a folder of the test's own,
// with a private home and accounts file, the account naming aiosmtpd with
// STARTTLS and AUTH (tests/live/tavro_smtpd.py) and the test CA. What
// arrives must carry the caller's envelope, every Bcc recipient among its
// recipients and no Bcc header in the copy they all get.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/smtp_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::MaildirSmtpServer;
using testing::RunResult;
using testing::SmtpOptions;
using testing::TestCa;

// The private world of one run: the link, the caller's home and files.
struct World {
  fs::path dir, sendmail, home;
  std::vector<std::string> env;
};

RunResult run(const World& w, std::vector<std::string> argv, std::string input = {},
              const fs::path& cwd = {}) {
  if (!cwd.empty()) {
    // runChild has no working folder of its own: a shell gives it.
    argv.insert(argv.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string()});
  }
  return testing::runChild({.argv = std::move(argv),
                            .searchPath = true,
                            .env = w.env,
                            .input = std::move(input),
                            .limit = std::chrono::minutes(1)});
}

// A commit in a repository of its own and its patch, as git format-patch
// writes it; the patch's text has a line of one dot.
fs::path makePatch(const World& w) {
  const fs::path repo = w.dir / "repo";
  fs::create_directories(repo);
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"git", "init", "-q"}, {"git", "commit", "-q", "--allow-empty", "-m", "Start"}}) {
    const RunResult r = run(w, step, {}, repo);
    if (r.status != 0) throw std::runtime_error("git: " + r.err);
  }
  writeFile(repo / "notes.txt", "first\n.\nlast\n");
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"git", "add", "notes.txt"},
           {"git", "commit", "-q", "-m", "Add the notes"},
           {"git", "format-patch", "-q", "-1", "-o", (w.dir / "patches").string()}}) {
    const RunResult r = run(w, step, {}, repo);
    if (r.status != 0) throw std::runtime_error("git: " + r.err);
  }
  return w.dir / "patches" / "0001-Add-the-notes.patch";
}

struct Caller {
  const char* name;
  // The caller's command line, and what it reads on standard input.
  std::function<std::vector<std::string>(const World&)> argv;
  std::string input;
  std::string mailFrom;
  std::vector<std::string> rcptTos;   // in any order
  std::vector<std::string> contains;  // lines the copy sent must hold
};
void PrintTo(const Caller& c, std::ostream* os) { *os << c.name; }

// What a user sends from the shell with each program; cron's mail as cron
// writes it, the body with a line of one dot.
const Caller kCallers[] = {
    {"SNail",
     [](const World& w) {
       return std::vector<std::string>{
           "s-nail", "-n", "-S", "mta=" + w.sendmail.string(), "-S", "sendwait",
           // A message not sent goes to the test's folder, not the user's.
           "-S", "DEAD=" + (w.dir / "dead.letter").string(), "-r", "ann@example.org", "-s",
           "by s-nail", "-c", "cc@example.com", "-b", "hidden@example.com", "bob@example.net"};
     },
     "Hello from s-nail.\n",
     "ann@example.org",
     {"bob@example.net", "cc@example.com", "hidden@example.com"},
     {"Subject: by s-nail", "Hello from s-nail."}},
    {"Mutt",
     [](const World& w) {
       const fs::path muttrc = w.dir / "muttrc";
       writeFile(muttrc, "set sendmail=\"" + w.sendmail.string() +
                             " -oem -oi\"\n"
                             "set from=ann@example.org\n"
                             "set use_envelope_from=yes\n"
                             "set record=\"\"\n"
                             "set copy=no\n");
       return std::vector<std::string>{"mutt",
                                       "-n",
                                       "-F",
                                       muttrc.string(),
                                       "-s",
                                       "by mutt",
                                       "-c",
                                       "cc@example.com",
                                       "-b",
                                       "hidden@example.com",
                                       "bob@example.net"};
     },
     "Hello from mutt.\n",
     "ann@example.org",
     {"bob@example.net", "cc@example.com", "hidden@example.com"},
     {"Subject: by mutt", "Hello from mutt."}},
    {"GitSendEmail",
     [](const World& w) {
       const fs::path patch = makePatch(w);
       return std::vector<std::string>{"git",
                                       "send-email",
                                       "--sendmail-cmd=" + w.sendmail.string(),
                                       "--from=Ann <ann@example.org>",
                                       "--envelope-sender=ann@example.org",
                                       "--to=bob@example.net",
                                       "--cc=cc@example.com",
                                       "--bcc=hidden@example.com",
                                       "--confirm=never",
                                       "--suppress-cc=all",
                                       "--no-validate",
                                       patch.string()};
     },
     "",
     "ann@example.org",
     {"bob@example.net", "cc@example.com", "hidden@example.com"},
     {"Subject: [PATCH] Add the notes", "+first", "+.", "+last"}},
    // cron names no sender: the default account's address is the envelope's.
    {"Cron",
     [](const World& w) {
       return std::vector<std::string>{w.sendmail.string(), "-i",   "-FCronDaemon",
                                       "-B8BITMIME",        "-oem", "ops@example.org"};
     },
     "From: root (Cron Daemon)\n"
     "To: ops@example.org\n"
     "Subject: Cron <root@host> report\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "\n"
     "before\n"
     ".\n"
     "after\n",
     "daemon@example.org",
     {"ops@example.org"},
     {"Subject: Cron <root@host> report", "before", ".", "after"}},
    // A script's way (a web application's mail): the recipients from the
    // headers, one more on the command line, the Bcc header taken out.
    {"ScriptWithT",
     [](const World& w) {
       return std::vector<std::string>{w.sendmail.string(), "-t", "-i", "-f", "ann@example.org",
                                       "extra@example.net"};
     },
     "From: Ann <ann@example.org>\n"
     "To: Bob <bob@example.net>\n"
     "Cc: cc@example.com\n"
     "Bcc: hidden@example.com, Other <other@example.com>\n"
     "Subject: by a script\n"
     "\n"
     "Hello from a script.\n",
     "ann@example.org",
     {"bob@example.net", "cc@example.com", "hidden@example.com", "other@example.com",
      "extra@example.net"},
     {"Subject: by a script", "Hello from a script."}},
};

// The message's lines, CR LF or LF ending each.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

class CliSendmailCallers : public ::testing::TestWithParam<Caller> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<MaildirSmtpServer>(
        SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
    const fs::path dir = tavro_.dir();
    world_.dir = dir;
    world_.home = dir / "home";
    fs::create_directories(world_.home);
    fs::create_directories(dir / "bin");
    world_.sendmail = dir / "bin" / "sendmail";
    fs::create_symlink(TAVRO_CLI, world_.sendmail);

    const fs::path pw = dir / "smtp-password";
    writeFile(pw, std::string(MaildirSmtpServer::kPassword) + "\n");
    ASSERT_EQ(::chmod(pw.c_str(), 0600), 0);
    fs::create_directories(dir / "config" / "tavro");
    const fs::path config = dir / "config" / "tavro" / "config";
    // Two accounts of the one server: the default one is the daemons', the
    // other is chosen by its sender's address.
    std::string account;
    for (const char* name : {"daemon", "ann"}) {
      account += std::string("[account ") + name +
                 "]\n"
                 "server = 127.0.0.1\n"
                 "port = " +
                 std::to_string(server_->port()) +
                 "\n"
                 "security = starttls\n"
                 "cafile = " +
                 TestCa::get().caCert().string() +
                 "\n"
                 "user = " +
                 std::string(MaildirSmtpServer::kUser) +
                 "\n"
                 "password-file = " +
                 pw.string() + "\nfrom = " + name + "@example.org\n\n";
    }
    writeFile(config, "default = daemon\n\n" + account);
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

    world_.env = testing::environmentWith(
        {"HOME=" + world_.home.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
         "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_STATE_HOME=" + (dir / "state").string(),
         "NETRC=" + (dir / "netrc").string(), "TMPDIR=" + dir.string(), "MAILRC=/dev/null",
         "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=Ann", "GIT_AUTHOR_EMAIL=ann@example.org",
         "GIT_COMMITTER_NAME=Ann", "GIT_COMMITTER_EMAIL=ann@example.org"},
        {"TAVRO_PASSWORD", "MAIL", "EMAIL", "REPLYTO", "MAILCAPS", "MUTT", "GIT_DIR",
         "GIT_WORK_TREE", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"});
  }

  Tavro tavro_;
  World world_;
  std::unique_ptr<MaildirSmtpServer> server_;
};

TEST_P(CliSendmailCallers, ReachesTheServerWithTheEnvelopeAndNoBcc) {
  const Caller& c = GetParam();
  const RunResult r = run(world_, c.argv(world_), c.input);
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_->log();
  // The callers wait for their sendmail, and it for the server.
  const std::vector<testing::StoredMail> mails = server_->messages();
  ASSERT_EQ(mails.size(), 1u) << r.err << server_->log();
  const testing::StoredMail& m = mails[0];
  EXPECT_EQ(m.mailFrom, c.mailFrom);
  std::vector<std::string> got = m.rcptTos, want = c.rcptTos;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  const std::vector<std::string> text = lines(m.content);
  for (const std::string& line : text) {
    if (line.empty()) break;  // the end of the header
    EXPECT_NE(line.substr(0, 4), "Bcc:") << m.content;
    EXPECT_EQ(line.find("hidden@example.com"), std::string::npos) << m.content;
  }
  for (const std::string& want_line : c.contains) {
    EXPECT_NE(std::find(text.begin(), text.end(), want_line), text.end())
        << "no line \"" << want_line << "\" in\n"
        << m.content;
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, CliSendmailCallers, ::testing::ValuesIn(kCallers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::cli_test
