// The command-line host as built against real servers on 127.0.0.1: Dovecot
// and aiosmtpd sharing a mailbox (MailHost) for what is sent and retrieved
// again, Dovecot alone (DovecotServer) where the mailbox is filled directly,
// a port where nothing listens, and a listener that never says a word.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/mail_host.h"
#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/live/server_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::readWholeFile;

constexpr int kUsage = 64, kUnavailable = 69, kIoError = 74, kTempFail = 75, kNoPerm = 77;

// A message as it travels: every line ends in CR LF, the last one included
// (the mail protocols have no way to carry a last line without its end); a
// lone CR is a line end too.
std::string asSent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) out += '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The names of the files in a folder, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  return sorted(v);
}

std::string port(uint16_t p) { return std::to_string(p); }

// ---------------------------------------------------------------------------
// Sent with `tavro send`, retrieved with `tavro check`.

struct Sent {
  const char* why;
  std::string file;  // what `tavro send` is given
};

const Sent kSent[] = {
    {"LF line ends, stops at line starts, a final line end",
     "From: Ann <ann@example.org>\nTo: <bob@example.net>\nDate: Sun, 3 Jan 2027 10:00:00 +0000\n"
     "Message-ID: <lf@example.org>\nSubject: LF line ends\n\n"
     "First line.\n.a line with a stop\n..two stops\n.\nlast line\n"},
    {"CR LF already, no final line end",
     "From: Ann <ann@example.org>\r\nDate: Sun, 3 Jan 2027 10:00:00 +0000\r\nMessage-ID: <crlf@example.org>\r\n"
     "Subject: no final line end\r\n\r\nthe text ends here"},
    {"8-bit bytes kept as they are, a lone CR made a line end",
     "From: ann@example.org\nDate: Sun, 3 Jan 2027 10:00:00 +0000\nMessage-ID: <8bit@example.org>\n"
     "Subject: caf\xc3\xa9\n\n\x80\xff bytes\rlone CR\n"},
};

class CliRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<MailHost>(); }

  Outcome send(const fs::path& file) const {
    return tavro_({"send", "--security", "none", "--server", "127.0.0.1", "--port",
                   port(host_->smtpPort()), "--from", "ann@example.org", "--to", "bob@example.net",
                   file.string()});
  }
  std::vector<std::string> check(std::vector<std::string> more) const {
    fs::path pw = tavro_.dir() / "password";
    writeFile(pw, std::string(MailHost::kPassword) + "\n");
    fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write);  // as a password file should be
    std::vector<std::string> args = {"check",
                                     "--security",
                                     "none",
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     port(host_->pop3Port()),
                                     "--user",
                                     std::string(MailHost::kUser),
                                     "--password-file",
                                     pw.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  Tavro tavro_;
  std::unique_ptr<MailHost> host_;
};

// Every message comes back byte for byte as it was sent, its line ends made
// CR LF, and is gone from the server: no line is added or lost on the way.
// Messages are compared as a set: the order in which the server numbers them
// is its own.
TEST_F(CliRoundTrip, WhatIsSentComesBackAsSentWithCrLfAndLeavesTheServer) {
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(kSent); ++i) {
    fs::path file = tavro_.dir() / ("sent" + std::to_string(i) + ".eml");
    writeFile(file, kSent[i].file);
    Outcome r = send(file);
    ASSERT_EQ(r.status, 0) << kSent[i].why << "\n" << r.err << host_->log();
    EXPECT_EQ(r.out + r.err, "");
    expected.push_back(asSent(kSent[i].file));
  }
  ASSERT_EQ(host_->count(), std::size(kSent)) << "sent means delivered\n" << host_->log();
  // A message with bytes beyond ASCII is declared 8-bit in its MAIL FROM.
  std::vector<std::string> envelopes;
  for (const Sent& m : kSent)
    envelopes.push_back(std::string("mail_from\tann@example.org\nrcpt_to\tbob@example.net\n") +
                        (std::any_of(m.file.begin(), m.file.end(), [](char c) { return c & 0x80; })
                             ? "mail_option\tBODY=8BITMIME\n"
                             : ""));
  std::vector<std::string> stored = host_->envelopes();
  std::sort(stored.begin(), stored.end());
  std::sort(envelopes.begin(), envelopes.end());
  EXPECT_EQ(stored, envelopes);

  fs::path inbox = tavro_.dir() / "inbox";
  fs::create_directory(inbox);
  Outcome r = tavro_(check({"--out", inbox.string()}));
  ASSERT_EQ(r.status, 0) << r.err << host_->log();
  EXPECT_EQ(r.out + r.err, "");
  ASSERT_EQ(names(inbox), (std::vector<std::string>{"1.eml", "2.eml", "3.eml"}));
  std::vector<std::string> got;
  for (const std::string& n : names(inbox)) got.push_back(readWholeFile(inbox / n));
  EXPECT_EQ(sorted(got), sorted(expected));
  EXPECT_EQ(host_->count(), 0u) << host_->log();
}

TEST_F(CliRoundTrip, StandardInputIsSentLikeAFile) {
  const std::string message =
      "From: ann@example.org\nDate: Sun, 3 Jan 2027 10:00:00 +0000\nMessage-ID: <in@example.org>\n"
      "Subject: from standard input\n\ntext\n";
  Outcome s =
      tavro_({"send", "--security", "none", "--server", "127.0.0.1", "--port",
              port(host_->smtpPort()), "--from", "ann@example.org", "--to", "bob@example.net"},
             message);
  ASSERT_EQ(s.status, 0) << s.err << host_->log();

  Outcome r = tavro_(check({}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string plain = asSent(message);
  EXPECT_EQ(r.out,
            "1\t" + std::to_string(plain.size()) + "\tann@example.org\tfrom standard input\n");
}

// ---------------------------------------------------------------------------
// Retrieved from a mailbox filled directly.

const std::vector<std::string> kMailbox = {
    "From: Ann <ann@example.org>\r\nSubject: first\r\n\r\nOne.\r\n",
    "From: bob@example.net\r\nSubject: stops\r\n\r\n.starts with a stop\r\n.\r\n..two\r\n",
    "Subject: 8-bit\r\nFrom: carl@example.com\r\n\r\ncaf\xc3\xa9 \x80\xff\r\n\r\nlast\r\n",
};

class CliCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<DovecotServer>();
    for (const std::string& m : kMailbox) server_->deliver(m);
    replies_ = server_->retrReplies();
    ASSERT_EQ(replies_.size(), kMailbox.size() + 1) << server_->log();
  }

  std::vector<std::string> check(std::vector<std::string> more) const {
    std::vector<std::string> args = {"check",
                                     "--security",
                                     "none",
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     port(server_->port()),
                                     "--user",
                                     std::string(DovecotServer::kUser)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static std::string passwordEnv(std::string_view pw = DovecotServer::kPassword) {
    return "TAVRO_PASSWORD=" + std::string(pw);
  }
  // The mailbox has not been touched: the server sends every message as it
  // did before.
  void expectUntouched() const {
    EXPECT_EQ(server_->count(), kMailbox.size()) << server_->log();
    EXPECT_EQ(server_->retrReplies(), replies_);
  }

  Tavro tavro_;
  std::unique_ptr<DovecotServer> server_;
  std::vector<std::string> replies_;  // the reply to RETR n, from a plain client
};

TEST_F(CliCheck, WithoutOutPrintsOneSummaryLinePerMessage) {
  Outcome r = tavro_(check({}), "", {passwordEnv()});
  EXPECT_EQ(r.status, 0) << r.err << server_->log();
  // The size is that of the message as written with --out: stops unstuffed,
  // status and terminating lines removed.
  auto line = [](size_t n, const char* from, const char* subject) {
    return std::to_string(n) + "\t" + std::to_string(kMailbox[n - 1].size()) + "\t" + from + "\t" +
           subject + "\n";
  };
  EXPECT_EQ(r.out, line(1, "Ann <ann@example.org>", "first") + line(2, "bob@example.net", "stops") +
                       line(3, "carl@example.com", "8-bit"));
  EXPECT_EQ(r.err,
            "tavro: no destination (--maildir, --mbox, --mda or --out): listing the mailbox, deleting nothing\n");
  expectUntouched();
}

struct OutMode {
  const char* name;
  bool raw;
};
class CliCheckOut : public CliCheck, public ::testing::WithParamInterface<OutMode> {};

// --raw: exactly the server's reply to RETR n, status line, stuffed stops and
// terminating line included; plain: the message as it was delivered.
TEST_P(CliCheckOut, WritesEachMessageToItsNumberedFile) {
  fs::path dir = tavro_.dir() / "out";
  fs::create_directory(dir);
  std::vector<std::string> more = {"--out", dir.string()};
  if (GetParam().raw) more.push_back("--raw");

  Outcome r = tavro_(check(more), "", {passwordEnv()});
  ASSERT_EQ(r.status, 0) << r.err << server_->log();
  EXPECT_EQ(r.out + r.err, "");
  ASSERT_EQ(names(dir), (std::vector<std::string>{"1.eml", "2.eml", "3.eml"}));
  for (size_t n = 1; n <= kMailbox.size(); ++n) {
    const std::string& expected = GetParam().raw ? replies_[n] : kMailbox[n - 1];
    EXPECT_EQ(readWholeFile(dir / (std::to_string(n) + ".eml")), expected) << n << ".eml";
  }
  EXPECT_EQ(server_->count(), 0u) << server_->log();
}

INSTANTIATE_TEST_SUITE_P(Modes, CliCheckOut,
                         ::testing::Values(OutMode{"Plain", false}, OutMode{"Raw", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliCheck, AWrongPasswordIsStatus77WithTheServersReplyAndKeepsTheMail) {
  const std::vector<std::string> refusal =
      server_->talk({"USER " + std::string(DovecotServer::kUser), "PASS not-the-password"});
  ASSERT_TRUE(refusal[1].starts_with("-ERR") && refusal[1].ends_with("\r\n")) << refusal[1];
  const std::string reply = refusal[1].substr(0, refusal[1].size() - 2);

  Outcome r = tavro_(check({"--out", tavro_.dir().string()}), "", {passwordEnv("not-the-password")});
  EXPECT_EQ(r.status, kNoPerm) << r.err;
  EXPECT_EQ(r.out, "");
  // The program's own line, the server's reply in it; no message box.
  EXPECT_EQ(r.err, "tavro: login denied: " + reply + "\n");
  expectUntouched();
}

struct BadOut {
  const char* why;
  bool makeFile;  // a regular file where the folder should be
};
void PrintTo(const BadOut& b, std::ostream* os) { *os << b.why; }
class CliCheckBadOut : public CliCheck, public ::testing::WithParamInterface<BadOut> {};

TEST_P(CliCheckBadOut, IsStatus74BeforeAnythingIsRetrieved) {
  fs::path out = tavro_.dir() / "inbox";
  if (GetParam().makeFile) writeFile(out, "a file\n");
  Outcome r = tavro_(check({"--out", out.string()}), "", {passwordEnv()});
  EXPECT_EQ(r.status, kIoError) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavro: " + out.string() +
                       ": not a folder that files can be written into; nothing was retrieved\n");
  EXPECT_EQ(fs::exists(out), GetParam().makeFile);
  expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, CliCheckBadOut,
                         ::testing::Values(BadOut{"a folder that does not exist", false},
                                           BadOut{"a regular file", true}));

// Even with the right password in the environment: the option itself is
// refused, so a password never stands in the process list.
TEST_F(CliCheck, APasswordOnTheCommandLineIsRefused) {
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{"--password", std::string(DovecotServer::kPassword)},
        {"--password=" + std::string(DovecotServer::kPassword)}}) {
    Outcome r = tavro_(check(more), "", {passwordEnv()});
    EXPECT_EQ(r.status, kUsage) << more[0] << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--password"), std::string::npos) << r.err;
  }
  expectUntouched();
}

// Standard input is a pipe that holds the password, and there is no terminal
// to prompt on: the password is not read from the pipe.
TEST_F(CliCheck, NoPasswordAndNoTerminalIsStatus64) {
  Outcome r = tavro_(check({}), std::string(DovecotServer::kPassword) + "\n");
  EXPECT_EQ(r.status, kUsage) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavro: no password: give --password-file or --password-command, or set "
            "TAVRO_PASSWORD\n");
  expectUntouched();
}

// ---------------------------------------------------------------------------
// No server, or one that says nothing.

struct Session {
  const char* name;
  std::vector<std::string> args;  // the port follows
  const char* silence;            // what a server that says nothing for 1 s gets
};
const Session kSessions[] = {
    {"Send",
     {"send", "--security", "none", "--server", "127.0.0.1", "--from", "ann@example.org", "--to",
      "bob@example.net", "--port"},
     "tavro: no greeting after 1 s: is this a TLS port? try --security tls\n"},
    {"Check",
     {"check", "--security", "none", "--server", "127.0.0.1", "--user", "ann", "--port"},
     "tavro: no greeting after 1 s: is this a TLS port? try --security tls\n"},
};

class CliNoServer : public ::testing::TestWithParam<Session> {
 protected:
  Outcome run(uint16_t p, std::vector<std::string> more = {}) {
    std::vector<std::string> args = GetParam().args;
    args.push_back(port(p));
    // A destination, so that check retrieves.
    if (args[0] == "check") args.insert(args.end(), {"--out", tavro_.dir().string()});
    args.insert(args.end(), more.begin(), more.end());
    return tavro_(args, "Subject: x\r\n\r\ntext\r\n", {"TAVRO_PASSWORD=pw"});
  }
  Tavro tavro_;
};

TEST_P(CliNoServer, AConnectionRefusedIsStatus69) {
  testing::ClosedLoopbackPort closed;
  Outcome r = run(closed.port());
  EXPECT_EQ(r.status, kUnavailable) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavro: Connection refused\n");
}

// The kernel accepts the connection into the listener's backlog; nothing is
// ever read or written on it.
TEST_P(CliNoServer, ASilentServerIsStatus75AfterTheTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  Outcome r = run(ntohs(a.sin_port), {"--timeout", "1"});
  ::close(fd);
  EXPECT_EQ(r.status, kTempFail) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().silence);
}

INSTANTIATE_TEST_SUITE_P(Sessions, CliNoServer, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::cli_test
