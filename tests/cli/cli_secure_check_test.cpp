// `tavro check` against Dovecot as a provider runs it (DovecotOptions::tls):
// POP3S and STLS on 127.0.0.2, where a login in clear is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/live/server_process.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

using testing::DovecotOptions;
using testing::DovecotServer;
using testing::TestCa;

constexpr int kUsage = 64, kNoPerm = 77, kCertificate = 79, kNoLogin = 81;
const std::string kListingOnly =
    "tavro: no destination (--maildir, --mbox, --mda or --out): listing the mailbox, deleting nothing\n";

const std::string kPassword(DovecotServer::kPassword);
const std::vector<std::string> kMailbox = {
    "From: ann@example.org\r\nSubject: one\r\n\r\nfirst\r\n",
    "From: bob@example.net\r\nSubject: two\r\n\r\nsecond\r\n",
};

class CliSecureCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& m : kMailbox) server_->deliver(m);
  }
  // Port: the STLS listener, or with `tls` the POP3S one.
  std::vector<std::string> args(bool tls, std::vector<std::string> more) const {
    std::vector<std::string> a = {"check",
                                  "--server",
                                  std::string(DovecotServer::kTlsHost),
                                  "--port",
                                  std::to_string(tls ? server_->pop3sPort() : server_->stlsPort()),
                                  "--user",
                                  std::string(DovecotServer::kUser),
                                  "--cafile",
                                  TestCa::get().caCert().string()};
    if (tls) a.insert(a.end(), {"--security", "tls"});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  static std::string listing() {
    std::string out;
    for (size_t n = 1; n <= kMailbox.size(); ++n)
      out += std::to_string(n) + "\t" + std::to_string(kMailbox[n - 1].size()) + "\t" +
             (n == 1 ? "ann@example.org\tone\n" : "bob@example.net\ttwo\n");
    return out;
  }

  std::unique_ptr<DovecotServer> server_ =
      std::make_unique<DovecotServer>(DovecotOptions{.tls = true});
  Tavro tavro_;
};

struct Secure {
  const char* name;
  bool tls;
  std::vector<std::string> more;
};
void PrintTo(const Secure& s, std::ostream* os) { *os << s.name; }
class CliSecureRetrieve : public CliSecureCheck, public ::testing::WithParamInterface<Secure> {};

// The listing is that of the classic dialogue, in the order of the messages,
// and each is gone from the server; --debug shows the dialogue and never the
// password.
TEST_P(CliSecureRetrieve, ListsAndDeletesEveryMessage) {
  const Secure& c = GetParam();
  Outcome r = tavro_(args(c.tls, c.more), "", {"TAVRO_PASSWORD=" + kPassword});
  ASSERT_EQ(r.status, 0) << r.err << server_->log();
  EXPECT_EQ(r.out, listing());
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
  EXPECT_EQ(server_->count(), kMailbox.size()) << "without a destination nothing is deleted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliSecureRetrieve,
    ::testing::Values(Secure{"Pop3s", true, {}}, Secure{"Stls", false, {}},
                      Secure{"StlsWithUserPass", false, {"--mechanism", "USER", "--debug"}},
                      Secure{"Pop3sWithPlain", true, {"--mechanism", "PLAIN", "--debug"}},
                      Secure{"StlsWithScram", false, {"--mechanism", "SCRAM-SHA-256", "--debug"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With --out each file holds what the classic dialogue would write: with
// --raw the server's reply to RETR n exactly.
TEST_F(CliSecureCheck, OutWritesEachMessageAsReceived) {
  const std::vector<std::string> replies = server_->retrReplies();
  for (bool raw : {false, true}) {
    // A folder each: --out never overwrites a file already there.
    const std::filesystem::path dir = tavro_.dir() / (raw ? "raw" : "inbox");
    std::filesystem::create_directory(dir);
    for (const std::string& m : kMailbox)
      if (raw) server_->deliver(m);
    std::vector<std::string> more = {"--out", dir.string()};
    if (raw) more.push_back("--raw");
    Outcome r = tavro_(args(!raw, more), "", {"TAVRO_PASSWORD=" + kPassword});
    ASSERT_EQ(r.status, 0) << r.err << server_->log();
    EXPECT_EQ(r.out + r.err, "");
    for (size_t n = 1; n <= kMailbox.size(); ++n)
      EXPECT_EQ(testing::readWholeFile(dir / (std::to_string(n) + ".eml")),
                raw ? replies[n] : kMailbox[n - 1])
          << raw << n;
    EXPECT_EQ(server_->count(), 0u);
  }
}

// The transcript of a login shows "<secret>" where the password went.
TEST_F(CliSecureCheck, DebugShowsTheDialogueButNotThePassword) {
  Outcome r =
      tavro_(args(false, {"--debug", "--mechanism", "USER"}), "", {"TAVRO_PASSWORD=" + kPassword});
  ASSERT_EQ(r.status, 0) << r.err << server_->log();
  EXPECT_NE(r.err.find("STLS\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("PASS <secret>\n"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos) << r.err;
}

// The plain listener of 127.0.0.2 refuses USER before STLS: a retrieval in
// clear says no login is possible there, not that the password is wrong.
TEST_F(CliSecureCheck, APlainLoginWhereNoneIsAllowedIsStatus81) {
  Outcome r = tavro_(args(false, {"--security", "none", "--out", tavro_.dir().string()}), "",
                     {"TAVRO_PASSWORD=" + kPassword});
  EXPECT_EQ(r.status, kNoLogin) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no login is possible"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("try --security starttls"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
  EXPECT_EQ(server_->count(), kMailbox.size());
}

// Without --cafile the system's anchors decide: the bundle OpenSSL reads
// (SSL_CERT_FILE here, read only when a chain needs it) trusts the server's
// CA or it does not, and then the session fails on the certificate (79)
// before any login.
TEST_F(CliSecureCheck, TheSystemBundleIsReadWhenTheChainNeedsIt) {
  const std::filesystem::path noDir = tavro_.dir() / "no-hashed-certificates";
  std::filesystem::create_directory(noDir);
  const std::filesystem::path empty = tavro_.dir() / "empty.pem";
  std::ofstream{empty};
  const struct {
    std::filesystem::path bundle;
    int status;
  } kCases[] = {{TestCa::get().caCert(), 0}, {empty, kCertificate}};
  for (const auto& c : kCases) {
    std::vector<std::string> a = args(true, {});
    a.erase(std::find(a.begin(), a.end(), "--cafile"), a.end() - 2);
    Outcome r = tavro_(a, "", {"TAVRO_PASSWORD=" + kPassword, "SSL_CERT_FILE=" + c.bundle.string(),
                               "SSL_CERT_DIR=" + noDir.string()});
    EXPECT_EQ(r.status, c.status) << c.bundle << r.err << server_->log();
    if (c.status == 0) {
      EXPECT_EQ(r.out, listing());
    }
  }
}

TEST_F(CliSecureCheck, AWrongPasswordIsStatus77AndKeepsTheMail) {
  for (bool tls : {false, true}) {
    Outcome r = tavro_(args(tls, {"--out", tavro_.dir().string()}), "",
                       {"TAVRO_PASSWORD=not-" + kPassword});
    EXPECT_EQ(r.status, kNoPerm) << tls << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tavro: login denied: ")) << r.err;
  }
  EXPECT_EQ(server_->count(), kMailbox.size());
}

struct Command {
  const char* name;
  std::string command;
  int status;
  std::string err;
};
void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }
class CliCheckPasswordCommand : public CliSecureCheck,
                                public ::testing::WithParamInterface<Command> {};

// Before TAVRO_PASSWORD, which holds a wrong one here; a command that fails
// or says nothing is status 64 before any connection.
TEST_P(CliCheckPasswordCommand, GivesThePassword) {
  const Command& c = GetParam();
  Outcome r = tavro_(args(false, {"--password-command", c.command}), kPassword + "\n",
                     {"TAVRO_PASSWORD=not-" + kPassword});
  EXPECT_EQ(r.status, c.status) << r.err << server_->log();
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(server_->count(), kMailbox.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliCheckPasswordCommand,
    ::testing::Values(Command{"Good", "printf '%s\\n' '" + kPassword + "'", 0, kListingOnly},
                      // Standard input is /dev/null: it gets nothing of ours.
                      Command{"ReadsNoInput", "cat; exit 1", kUsage,
                              "tavro: the password command ended with status 1\n"},
                      Command{"KilledBySignal", "kill -9 $$", kUsage,
                              "tavro: the password command was ended by signal 9\n"},
                      Command{"Empty", "printf '\\n'", kUsage,
                              "tavro: the password command printed no password\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::cli_test
