// `tavro send` and `tavro check` with their settings from the file of
// accounts and the password from .netrc, against Dovecot and aiosmtpd
// sharing one mailbox; and the settings file of the windows, which the
// command line neither reads nor writes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/mail_host.h"
#include "tests/cli/tavro_program.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::readWholeFile;

constexpr int kUsage = 64, kUnavailable = 69, kConfig = 78;

// The listing without the sizes, which the servers' own header lines make.
std::string withoutSizes(const std::string& listing) {
  std::string out;
  for (size_t at = 0; at < listing.size();) {
    const size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end - at);
    const size_t tab = line.find('\t'), next = line.find('\t', tab + 1);
    out += tab == std::string::npos || next == std::string::npos
               ? line + "\n"
               : line.substr(0, tab) + line.substr(next) + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}
const std::string kOne = "1\tann@example.org\tby account\n";

// Each message file in `folder`, in the order of their names, as the line
// "sender<TAB>subject" of its headers.
std::string delivered(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const fs::path& f : files) {
    const std::string text = "\n" + readWholeFile(f);
    auto field = [&](const std::string& name) {
      const size_t at = text.find("\n" + name + ": ");
      if (at == std::string::npos) return std::string("?");
      const size_t from = at + name.size() + 3;
      std::string value = text.substr(from, text.find('\n', from) - from);
      if (!value.empty() && value.back() == '\r') value.pop_back();
      return value;
    };
    out += field("From") + "\t" + field("Subject") + "\n";
  }
  return out;
}
const std::string kDelivered = "ann@example.org\tby account\n";

class CliAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<MailHost>();
    writePrivate(tavro_.dir() / "pw", std::string(MailHost::kPassword) + "\n");
    writeMessage();
  }

  fs::path configFile() const { return tavro_.dir() / "config" / "tavro" / "config"; }

  static void writePrivate(const fs::path& file, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(file.parent_path());
    writeFile(file, text);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }

  void writeMessage() const {
    writeFile(tavro_.dir() / "m.eml", "From: ann@example.org\nSubject: by account\n\ntext\n");
  }

  // "good" reaches both servers and logs in; "broken" points at a port
  // where nothing listens, and gives no password: it works only as far as
  // the command line and .netrc repair it.
  std::string accounts(const std::string& defaultAccount) const {
    return "default = " + defaultAccount +
           "\n"
           "[account good]\n"
           "server = 127.0.0.1\n"
           "security = none\n"
           "smtp-port = " +
           std::to_string(host_->smtpPort()) +
           "\n"
           "pop3-port = " +
           std::to_string(host_->pop3Port()) +
           "\n"
           "pop3-user = " +
           std::string(MailHost::kUser) +
           "\n"
           "pop3-password-file = " +
           (tavro_.dir() / "pw").string() +
           "\n"
           "from = ann@example.org\n"
           "maildir = " +
           (tavro_.dir() / "inbox").string() +
           "\n"
           "\n"
           "[account broken]\n"
           "server = 127.0.0.1\n"
           "security = none\n"
           "port = " +
           std::to_string(closed_.port()) +
           "\n"
           "pop3-user = " +
           std::string(MailHost::kUser) +
           "\n"
           "from = bob@example.org\n"
           "mbox = " +
           (tavro_.dir() / "broken.mbox").string() + "\n";
  }

  Outcome send(std::vector<std::string> more) const {
    std::vector<std::string> args = {"send", "--to", "bob@example.net"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((tavro_.dir() / "m.eml").string());
    return tavro_(args);
  }

  Tavro tavro_;
  testing::ClosedLoopbackPort closed_;
  std::unique_ptr<MailHost> host_;
};

// The named account, and without a name the default one, give send and check
// everything: server, ports, security, sender, user and password.
TEST_F(CliAccounts, SendAndCheckTakeTheNamedOrTheDefaultAccount) {
  writePrivate(configFile(), accounts("good"));
  Outcome r = send({"--account", "good"});
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  EXPECT_EQ(r.out + r.err, "");
  r = send({});
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  EXPECT_EQ(host_->count(), 2u);
  for (const std::string& e : host_->envelopes())
    EXPECT_EQ(e.substr(0, e.find('\n')), "mail_from\tann@example.org") << e;

  // Into the account's Maildir.
  r = tavro_({"check"});
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  EXPECT_EQ(delivered(tavro_.dir() / "inbox" / "new"), kDelivered + kDelivered);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(host_->count(), 0u);
}

// What the command line says wins over the account, key by key: the broken
// default account works once its port and password are given.
TEST_F(CliAccounts, TheCommandLineWinsOverTheAccount) {
  writePrivate(configFile(), accounts("broken"));
  Outcome r = send({});
  EXPECT_EQ(r.status, kUnavailable) << r.err;
  EXPECT_EQ(host_->count(), 0u);
  r = send({"--port", std::to_string(host_->smtpPort()), "--from", "carl@example.org"});
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  ASSERT_EQ(host_->envelopes().size(), 1u);
  EXPECT_TRUE(host_->envelopes()[0].starts_with("mail_from\tcarl@example.org\n"))
      << host_->envelopes()[0];

  // --out, not the account's mbox.
  const fs::path out = tavro_.dir() / "out";
  fs::create_directory(out);
  r = tavro_({"check", "--account", "broken", "--port", std::to_string(host_->pop3Port()),
              "--password-file", (tavro_.dir() / "pw").string(), "--out", out.string()});
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  EXPECT_EQ(delivered(out), kDelivered);
  EXPECT_FALSE(fs::exists(tavro_.dir() / "broken.mbox"));
  EXPECT_EQ(host_->count(), 0u);
}

// Without a destination, on the command line or in the account, check lists
// the account's mailbox as list does, and neither deletes anything.
TEST_F(CliAccounts, ListAndCheckWithoutADestinationDeleteNothing) {
  writePrivate(configFile(), "[account plain]\nserver = 127.0.0.1\nsecurity = none\nport = " +
                                 std::to_string(host_->pop3Port()) + "\npop3-user = " +
                                 std::string(MailHost::kUser) + "\npop3-password-file = " +
                                 (tavro_.dir() / "pw").string() + "\n");
  ASSERT_EQ(send({"--account", "plain", "--port", std::to_string(host_->smtpPort()), "--from",
                  "ann@example.org"})
                .status,
            0);
  Outcome r = tavro_({"list", "--account", "plain"});
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  EXPECT_EQ(r.err, "");
  // number, size, UIDL, sender, subject
  EXPECT_TRUE(r.out.starts_with("1\t")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\tann@example.org\tby account\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

  r = tavro_({"check", "--account", "plain"});
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  EXPECT_EQ(withoutSizes(r.out), kOne);
  EXPECT_EQ(r.err,
            "tavro: no destination (--maildir, --mbox, --mda or --out): listing the mailbox, "
            "deleting nothing\n");
  EXPECT_EQ(host_->count(), 1u);
}

struct Refused {
  const char* why;
  mode_t mode;
  std::string text;  // empty: the accounts of the fixture
  std::vector<std::string> args;
  int status;
  std::string err;  // "@" stands for the config file's name
};
void PrintTo(const Refused& r, std::ostream* os) { *os << r.why; }
class CliAccountsRefused : public CliAccounts, public ::testing::WithParamInterface<Refused> {};

// A file that is not to be trusted or not understood stops send and check
// before anything connects, with the file and why; so does an account that
// is not there.
TEST_P(CliAccountsRefused, BeforeAnythingConnects) {
  const Refused& c = GetParam();
  writePrivate(configFile(), c.text.empty() ? accounts("good") : c.text, c.mode);
  std::string err = c.err;
  for (size_t at; (at = err.find('@')) != std::string::npos;)
    err.replace(at, 1, configFile().string());
  const std::string log = host_->log();
  for (const std::string sub : {"send", "check"}) {
    std::vector<std::string> args = {sub};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (sub == "send") args.insert(args.end(), {"--to", "b@example.net"});
    Outcome r = tavro_(args);
    EXPECT_EQ(r.status, c.status) << sub << r.err;
    EXPECT_EQ(r.out, "") << sub;
    EXPECT_EQ(r.err, err) << sub;
  }
  EXPECT_EQ(host_->log(), log) << "no server heard of it";
  EXPECT_TRUE(host_->envelopes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliAccountsRefused,
    ::testing::Values(
        Refused{"GroupWritable", 0660, "", {}, kConfig,
                "tavro: @: can be written by other users (chmod go-w @); it is not read\n"},
        Refused{"WritableByAll", 0646, "", {"--account", "good"}, kConfig,
                "tavro: @: can be written by other users (chmod go-w @); it is not read\n"},
        Refused{"BadLine", 0600, "[account a]\nserver = x\nport = 0\n", {}, kConfig,
                "tavro: @:3: port is a port from 1 to 65535, not 0\n"},
        Refused{"UnknownAccount", 0600, "", {"--account", "work"}, kUsage,
                "tavro: no account work in @ (it has good, broken)\n"}),
    [](const auto& info) { return std::string(info.param.why); });

uid_t nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

struct WayRefused {
  const char* name;
  // Changes the way to the accounts file: given XDG_CONFIG_HOME and the file.
  std::function<void(const fs::path& home, const fs::path& file)> change;
  std::string why;  // after "FILE: "; "@" is XDG_CONFIG_HOME, "#" the other user's uid
  bool needsRoot = false;
};
void PrintTo(const WayRefused& w, std::ostream* os) { *os << w.name; }
class CliAccountsWayRefused : public CliAccounts,
                              public ::testing::WithParamInterface<WayRefused> {};

// The accounts file can name commands to run (password-command, mda): a way
// to it that another user can change stops send and check before anything
// connects, naming the folder or the link, as a file others can write does.
TEST_P(CliAccountsWayRefused, BeforeAnythingConnects) {
  const WayRefused& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  writePrivate(configFile(), accounts("good"));
  const fs::path home = tavro_.dir() / "config";
  c.change(home, configFile());
  std::string why;
  for (char ch : c.why)
    why += ch == '@' ? home.string() : ch == '#' ? std::to_string(nobody()) : std::string(1, ch);
  const std::string log = host_->log();
  for (const std::string sub : {"send", "check"}) {
    std::vector<std::string> args = {sub};
    if (sub == "send") args.insert(args.end(), {"--to", "b@example.net"});
    Outcome r = tavro_(args);
    EXPECT_EQ(r.status, kConfig) << sub << r.err;
    EXPECT_EQ(r.err, "tavro: " + configFile().string() + ": " + why + "; it is not read\n") << sub;
  }
  EXPECT_EQ(host_->log(), log) << "no server heard of it";
  EXPECT_TRUE(host_->envelopes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliAccountsWayRefused,
    ::testing::Values(
        WayRefused{"FolderWritableByAll",
                   [](const fs::path& home, const fs::path&) {
                     ASSERT_EQ(::chmod((home / "tavro").c_str(), 0777), 0);
                   },
                   "the folder @/tavro can be written by other users (chmod go-w @/tavro)"},
        WayRefused{"ConfigHomeWritableByTheGroup",
                   [](const fs::path& home, const fs::path&) {
                     ASSERT_EQ(::chmod(home.c_str(), 0775), 0);
                   },
                   "the folder @ can be written by other users (chmod go-w @)"},
        WayRefused{"FolderOfAnotherUser",
                   [](const fs::path& home, const fs::path&) {
                     ASSERT_EQ(::chown((home / "tavro").c_str(), nobody(), static_cast<gid_t>(-1)),
                               0);
                   },
                   "the folder @/tavro belongs to another user (uid #)", true},
        WayRefused{"LinkOfAnotherUser",
                   [](const fs::path& home, const fs::path& file) {
                     fs::rename(file, home / "real");
                     fs::create_symlink(home / "real", file);
                     ASSERT_EQ(::lchown(file.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
                   },
                   "the link @/tavro/config was made by another user (uid #)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The login of the server's entry in .netrc and its password, after the
// account's sources; a .netrc the others can read is used with one warning.
TEST_F(CliAccounts, NetrcGivesTheLoginAndThePassword) {
  writePrivate(configFile(), "[account netrc]\nserver = 127.0.0.1\nsecurity = none\nport = " +
                                 std::to_string(host_->pop3Port()) + "\nmaildir = " +
                                 (tavro_.dir() / "inbox").string() + "\n");
  const fs::path netrc = tavro_.dir() / "netrc";
  writePrivate(netrc,
               "machine 127.0.0.2 login nobody password wrong\n"
               "machine 127.0.0.1\n  login " + std::string(MailHost::kUser) + "\n  password " +
                   std::string(MailHost::kPassword) + "\n",
               0644);
  const std::string warning = "tavro: warning: " + netrc.string() +
                              " holds a password and can be read by other users; make it yours "
                              "alone (chmod 600 " + netrc.string() + ")\n";
  for (mode_t mode : {0644, 0600}) {
    ASSERT_EQ(::chmod(netrc.c_str(), mode), 0);
    ASSERT_EQ(send({"--account", "netrc", "--port", std::to_string(host_->smtpPort()), "--from",
                    "ann@example.org"})
                  .status,
              0);
    Outcome r = tavro_({"check", "--account", "netrc"}, "", {"TAVRO_PASSWORD=not-it"});
    ASSERT_EQ(r.status, 0) << r.err << host_->log();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, mode == 0644 ? warning : "") << std::oct << mode;
    EXPECT_EQ(host_->count(), 0u);
  }
  EXPECT_EQ(delivered(tavro_.dir() / "inbox" / "new"), kDelivered + kDelivered);
}

// The windows of the classic dialogues keep their positions in memory: a
// settings file whose positions are no numbers (which stops a window that
// reads it) leaves send and check working, and keeps every byte; none is
// made where there was none.
TEST_F(CliAccounts, TheSettingsFileIsNeitherReadNorWritten) {
  writePrivate(configFile(), accounts("good"));
  const fs::path settings = tavro_.dir() / "config" / "tavro" / "settings.ini";
  for (bool damaged : {false, true}) {
    const std::string text = "[frmSend]\nMainLeft=left\n[frmCheckMail]\nMainTop=1e\n";
    if (damaged) writePrivate(settings, text);
    ASSERT_EQ(send({}).status, 0) << damaged;
    Outcome r = tavro_({"check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(delivered(tavro_.dir() / "inbox" / "new"), damaged ? kDelivered + kDelivered
                                                                 : kDelivered);
    if (damaged) {
      EXPECT_EQ(readWholeFile(settings), text);
    } else {
      EXPECT_FALSE(fs::exists(settings));
    }
  }
}

}  // namespace
}  // namespace tavro::cli_test
