// The example commands of README.md (its ```sh blocks) and of the manual page
// (the .EX blocks of its EXAMPLES section), run as they stand against real
// servers on 127.0.0.1, so that what the documents tell a user keeps working.
//
// The examples name a user's servers (smtp.example.org, pop.example.org, ...);
// kServers below replaces each by the test's own, in plain sight. Everything
// else is run as written, by /bin/sh, one command after another in document
// order, in one folder that holds the files the examples name (note.eml,
// photo.jpg, ...), with a home folder of the test's own (~/.pop-pw, ~/.netrc)
// and a `pass` that knows the password of "mail". A block that cannot run here
// is marked so in its document: "```sh no-test" in the README, the comment
// `.\" not run: WHY` before it in the manual page. Each command must exit 0;
// kFacts names what some of them must print.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/live/smtp_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::MaildirSmtpServer;
using testing::SmtpOptions;
using testing::TestCa;
using Tls = SmtpOptions::Tls;

struct Example {
  std::string where;    // "README.md:42"
  std::string command;  // one shell command, continuation lines included
};

std::string readText(const fs::path& p) { return testing::readWholeFile(p); }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Adds the commands of one block: a line ending in "\" or "|" goes on in the
// next one; a line beginning with "#" shows output and is no command.
void addCommands(const std::string& file, size_t firstLine, const std::vector<std::string>& block,
                 std::vector<Example>& out) {
  std::string command;
  size_t start = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    const std::string& line = block[i];
    if (command.empty()) {
      if (line.empty() || line.starts_with("#")) continue;
      start = firstLine + i;
    }
    command += line;
    if (line.ends_with("\\") || line.ends_with("|")) {
      command += '\n';
      continue;
    }
    out.push_back({file + ":" + std::to_string(start), command});
    command.clear();
  }
  if (!command.empty()) throw std::runtime_error(file + ": a block ends inside a command");
}

// README.md: every ```sh block runs; "```sh no-test" marks one that does not.
// Any other word after "sh" is a mistake, not a way to leave a block out.
std::vector<Example> readmeExamples(const fs::path& path, std::vector<std::string>& notRun) {
  std::vector<Example> examples;
  const std::vector<std::string> lines = linesOf(readText(path));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& fence = lines[i];
    if (!fence.starts_with("```")) continue;
    const std::string info = fence.substr(3);
    size_t end = i + 1;
    while (end < lines.size() && !lines[end].starts_with("```")) ++end;
    if (end == lines.size()) throw std::runtime_error("README.md: a fence is not closed");
    std::vector<std::string> block(lines.begin() + static_cast<long>(i) + 1,
                                   lines.begin() + static_cast<long>(end));
    if (info == "sh") {
      addCommands("README.md", i + 2, block, examples);
    } else if (info == "sh no-test") {
      notRun.push_back("README.md:" + std::to_string(i + 2) + ": " + block.front());
    } else if (info.starts_with("sh")) {
      throw std::runtime_error("README.md:" + std::to_string(i + 1) + ": unknown marking " + fence);
    }
    i = end;
  }
  return examples;
}

// The text of a line of an .EX block, as man shows it.
std::string unRoff(const std::string& line, const std::string& where) {
  static const std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\-", "-"}, {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""}};
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    bool known = false;
    for (const auto& [escape, text] : kEscapes) {
      if (std::string_view(line).substr(i).starts_with(escape)) {
        out += text;
        i += escape.size();
        known = true;
        break;
      }
    }
    if (!known) throw std::runtime_error(where + ": an escape this test does not read: " + line);
  }
  return out;
}

// docs/tavro.1: every .EX block of EXAMPLES runs; the comment
// `.\" not run: WHY` just before its .RS (or .EX) marks one that does not.
std::vector<Example> manualExamples(const fs::path& path, std::vector<std::string>& notRun) {
  std::vector<Example> examples;
  const std::vector<std::string> lines = linesOf(readText(path));
  auto section = std::find(lines.begin(), lines.end(), ".SH EXAMPLES");
  if (section == lines.end()) throw std::runtime_error("tavro.1: no EXAMPLES section");
  std::string mark;
  for (size_t i = static_cast<size_t>(section - lines.begin()) + 1; i < lines.size(); ++i) {
    if (lines[i].starts_with(".SH ")) break;
    if (lines[i].starts_with(".\\\" not run: ")) {
      mark = lines[i];
      continue;
    }
    if (lines[i] != ".EX") {
      if (lines[i] != ".RS") mark.clear();
      continue;
    }
    const size_t first = i + 2;
    std::vector<std::string> block;
    for (++i; i < lines.size() && lines[i] != ".EE"; ++i) {
      block.push_back(unRoff(lines[i], "tavro.1:" + std::to_string(i + 1)));
    }
    if (mark.empty()) {
      addCommands("tavro.1", first, block, examples);
    } else {
      notRun.push_back("tavro.1:" + std::to_string(first) + ": " + block.front());
    }
    mark.clear();
  }
  return examples;
}

// One text of an example replaced by the test's own, wherever it stands as a
// whole: followed by a space, a line end or the end of the command.
void substitute(std::string& command, const std::string& from, const std::string& to) {
  for (size_t at = command.find(from); at != std::string::npos; at = command.find(from, at)) {
    const size_t end = at + from.size();
    if (end < command.size() && command[end] != ' ' && command[end] != '\n') {
      at = end;
      continue;
    }
    command.replace(at, from.size(), to);
    at += to.size();
  }
}

// What a command must print on standard output, for those that print a
// result: the command holds `command`, its output holds `output`. Each is
// used by at least one example.
struct Fact {
  std::string_view command, output;
};
const Fact kFacts[] = {
    {"--port 1110", "Ann <ann@example.org>\tQuarterly report\n"},
    {"tavro parse --json inbox/1.eml", "\"subject\": \"Quarterly report\""},
    {"tavro extract inbox/1.eml", "q3-report.pdf\n"},
    {"tavro prep --string 'QU JD'", "QUJD\n"},
};

// The mailbox's first two messages, as the README's listing shows them.
const std::string kQuarterly =
    "From: Ann <ann@example.org>\r\nTo: ann@example.org\r\nSubject: Quarterly report\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain\r\n\r\nThe figures are attached.\r\n"
    "--b1\r\nContent-Type: application/pdf; name=\"q3-report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"q3-report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcfsj6IK\r\n--b1--\r\n";
const std::string kLunch = "From: bob@example.net\r\nTo: ann@example.org\r\nSubject: Lunch?\r\n\r\nAt one?\r\n";

void writePrivate(const fs::path& path, std::string_view content, fs::perms perms) {
  fs::create_directories(path.parent_path());
  writeFile(path, content);
  fs::permissions(path, perms);
}

// The servers and the folders the examples of one document run against.
class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dovecot: plain POP3 on 127.0.0.1 (logins in clear allowed), STLS on
    // 127.0.0.2. Every SMTP server delivers into its mailbox.
    pop3_ = std::make_unique<DovecotServer>(DovecotOptions{.tls = true});
    pop3_->deliver(kQuarterly);
    pop3_->deliver(kLunch);
    // A look at the mailbox now makes them messages 1 and 2 for good: Dovecot
    // numbers the messages it has not seen yet by their file names, which the
    // SMTP servers choose.
    const std::vector<std::string> seen =
        pop3_->talk({"USER " + std::string(DovecotServer::kUser),
                     "PASS " + std::string(DovecotServer::kPassword), "STAT"});
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_TRUE(seen[2].starts_with("+OK 2 ")) << seen[2];
    submission_ = std::make_unique<MaildirSmtpServer>(
        pop3_->maildir(), SmtpOptions{.tls = Tls::StartTls, .auth = true});
    relay_ = std::make_unique<MaildirSmtpServer>(
        pop3_->maildir(),
        SmtpOptions{.tls = Tls::StartTls, .certificate = &TestCa::get().otherName()});
    plainSmtp_ = std::make_unique<MaildirSmtpServer>(pop3_->maildir());

    const std::string ca = TestCa::get().caCert().string();
    const std::string pop3s = std::string(DovecotServer::kTlsHost);
    // The placeholders of the examples and what stands for them here.
    servers_ = {
        // the provider's submission server: STARTTLS, AUTH required
        {"--server smtp.example.org",
         "--server 127.0.0.1 --port " + std::to_string(submission_->port()) + " --cafile " + ca},
        // a server reached by its address, whose certificate is for mail.example.org
        {"--server 192.0.2.25", "--server 127.0.0.1 --port " + std::to_string(relay_->port())},
        // a plain SMTP server on this machine
        {"--port 2525", "--port " + std::to_string(plainSmtp_->port())},
        // the provider's POP3 server: STLS, no login in clear
        {"--server pop.example.org", "--server " + pop3s + " --port " +
                                         std::to_string(pop3_->stlsPort()) + " --cafile " + ca},
        // a plain POP3 server on this machine
        {"--port 1110", "--port " + std::to_string(pop3_->port())},
        // the users and the password the examples give
        {"--user me@example.org", "--user " + std::string(MaildirSmtpServer::kUser)},
        {"--user ann", "--user " + std::string(DovecotServer::kUser)},
        {"TAVRO_PASSWORD=secret", "TAVRO_PASSWORD='" + std::string(DovecotServer::kPassword) + "'"},
    };

    // The folder the examples run in, with the files they name.
    work_ = tavro_.dir() / "work";
    home_ = tavro_.dir() / "home";
    fs::create_directories(work_);
    const std::string note = "From: me@example.org\nTo: you@example.net\nSubject: Note\n\nA note.\n";
    writeFile(work_ / "note.eml", note);
    writeFile(work_ / "a.eml", "From: me@example.org\nSubject: A\n\nFirst.\n");
    writeFile(work_ / "b.eml", "From: me@example.org\nSubject: B\n\nSecond.\n");
    writeFile(work_ / "note.txt", "The report, as promised.\n");
    writeFile(work_ / "report.pdf", "%PDF-1.4\n%\xc7\xec\x8f\xa2\n");
    std::string photo;
    for (int i = 0; i < 5000; ++i) photo += static_cast<char>((i * 7919) % 256);
    writeFile(work_ / "photo.jpg", "\xff\xd8\xff\xe0" + photo);
    fs::copy_file(ca, work_ / "company-ca.pem");

    // The user's home: password files, a .netrc, and `pass` on the PATH.
    const std::string pop3Password = std::string(DovecotServer::kPassword) + "\n";
    writePrivate(home_ / ".pop-pw", pop3Password, fs::perms::owner_read | fs::perms::owner_write);
    writePrivate(home_ / ".config/tavro/password", pop3Password,
                 fs::perms::owner_read | fs::perms::owner_write);
    writePrivate(home_ / ".netrc",
                 "machine 127.0.0.1 login " + std::string(MaildirSmtpServer::kUser) + " password " +
                     std::string(MaildirSmtpServer::kPassword) + "\nmachine " + pop3s + " login " +
                     std::string(DovecotServer::kUser) + " password " +
                     std::string(DovecotServer::kPassword) + "\n",
                 fs::perms::owner_read | fs::perms::owner_write);
    const fs::path bin = tavro_.dir() / "bin";
    const auto exec = fs::perms::owner_all;
    writePrivate(bin / "tavro", "#!/bin/sh\nexec '" + std::string(TAVRO_CLI) + "' \"$@\"\n", exec);
    writePrivate(bin / "pass",
                 "#!/bin/sh\n[ \"$*\" = 'show mail' ] || exit 1\necho '" +
                     std::string(MaildirSmtpServer::kPassword) + "'\n",
                 exec);
    env_ = testing::environmentWith(
        {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + home_.string(),
         "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
         "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
         "XDG_STATE_HOME=" + (home_ / ".local/state").string()},
        {"TAVRO_PASSWORD", "NETRC"});
  }

  // Runs every example in order, counting in factsUsed the facts checked.
  void runAll(const std::vector<Example>& examples, std::map<std::string_view, int>& factsUsed) {
    for (const Example& e : examples) {
      std::string command = e.command;
      for (const auto& [from, to] : servers_) substitute(command, from, to);
      SCOPED_TRACE(e.where + ": " + e.command + "\n  run as: " + command);
      testing::RunResult r = testing::runChild(
          {.argv = {"/bin/sh", "-c", "cd \"$1\" && eval \"$2\"", "sh", work_.string(), command},
           .env = env_,
           .limit = std::chrono::minutes(2)});
      EXPECT_EQ(r.status, 0) << "stdout:\n" << r.out << "stderr:\n" << r.err;
      for (const Fact& f : kFacts) {
        if (e.command.find(f.command) == std::string::npos) continue;
        ++factsUsed[f.command];
        EXPECT_NE(r.out.find(f.output), std::string::npos)
            << "expected in stdout: " << f.output << "\nstdout:\n" << r.out;
      }
    }
  }

  Tavro tavro_;  // only for its folder, removed at the end
  std::unique_ptr<DovecotServer> pop3_;
  std::unique_ptr<MaildirSmtpServer> submission_, relay_, plainSmtp_;
  std::vector<std::pair<std::string, std::string>> servers_;
  fs::path work_, home_;
  std::vector<std::string> env_;
};

const fs::path kSource = TAVRO_SOURCE_DIR;

TEST_F(Examples, OfTheReadmeRunAgainstLocalServers) {
  std::vector<std::string> notRun;
  const std::vector<Example> examples = readmeExamples(kSource / "README.md", notRun);
  // The set-up commands and the install step are marked, nothing else.
  EXPECT_EQ(notRun.size(), 2u) << ::testing::PrintToString(notRun);
  ASSERT_GE(examples.size(), 10u);
  std::map<std::string_view, int> used;
  runAll(examples, used);
  for (const Fact& f : kFacts) EXPECT_GT(used[f.command], 0) << f.command;
}

TEST_F(Examples, OfTheManualPageRunAgainstLocalServers) {
  std::vector<std::string> notRun;
  const std::vector<Example> examples = manualExamples(kSource / "docs/tavro.1", notRun);
  EXPECT_EQ(notRun.size(), 1u) << ::testing::PrintToString(notRun);  // man itself
  ASSERT_GE(examples.size(), 15u);
  std::map<std::string_view, int> used;
  runAll(examples, used);
  EXPECT_GT(used["tavro parse --json inbox/1.eml"], 0);
  EXPECT_GT(used["tavro prep --string 'QU JD'"], 0);
  EXPECT_GT(used["tavro extract inbox/1.eml"], 0);
}

}  // namespace
}  // namespace tavro::cli_test
