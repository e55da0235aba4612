// `tavro check --out DIR` against a real POP3 server (Dovecot on 127.0.0.1)
// when DIR cannot take the messages: missing, read-only, on a full disk. A
// retrieved message is deleted on the server, so a message that cannot be
// written must not be lost. And the files it writes are its owner's alone and
// go where they are meant to, whatever a planted link says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/faults/child_process.h"
#include "tests/faults/mailbox_check.h"
#include "tests/live/dovecot_server.h"

namespace tavro::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DovecotServer;

const std::vector<std::string> kMailbox = {
    "From: a@example.org\r\nSubject: one\r\n\r\n" + std::string(30'000, 'a') + "\r\n",
    "From: b@example.org\r\nSubject: two\r\n\r\n" + std::string(30'000, 'b') + "\r\n",
    "From: c@example.org\r\nSubject: three\r\n\r\nshort\r\n",
};

class CheckOut : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& m : kMailbox) server_.deliver(m);
    expected_ = server_.retrReplies();
    ASSERT_TRUE(waitForMailProcesses(server_.pid(), 30s));
  }

  Outcome check(const fs::path& out, RunOptions options = {},
                const std::vector<std::string>& more = {}) {
    options.env.push_back("TAVRO_PASSWORD=" + std::string(DovecotServer::kPassword));
    options.env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    options.env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    std::vector<std::string> argv = {programPath("TAVRO_CLI"), "check", "--security", "none", "--server",
                                     "127.0.0.1", "--port", std::to_string(server_.port()), "--user",
                                     std::string(DovecotServer::kUser), "--out", out.string()};
    argv.insert(argv.end(), more.begin(), more.end());
    Outcome o = runProgram(argv, options);
    EXPECT_TRUE(waitForMailProcesses(server_.pid(), 30s));
    return o;
  }

  // The faults of a run that wrote into `out`: each message is in its file
  // whole (n.eml, or n-2.eml beside a name taken already), or still on the
  // server.
  std::vector<std::string> judge(const fs::path& out) {
    std::vector<std::string> received(kMailbox.size() + 1);
    for (size_t n = 1; n <= kMailbox.size(); ++n) {
      for (const char* suffix : {".eml", "-2.eml"}) {
        std::error_code ec;
        fs::path f = out / (std::to_string(n) + suffix);
        if (!fs::is_symlink(f, ec) && fs::is_regular_file(f, ec) && readFile(f) == kMailbox[n - 1])
          received[n] = expected_[n];
      }
    }
    std::vector<std::string> left = server_.retrReplies();
    EXPECT_TRUE(waitForMailProcesses(server_.pid(), 30s));
    return judgeSession(expected_, received, left);
  }

  TempDir dir_;
  DovecotServer server_;
  std::vector<std::string> expected_;
};

TEST_F(CheckOut, AFolderThatCannotTakeFilesIsRefusedBeforeAnythingIsRetrieved) {
  const fs::path ro = dir_ / "readonly";
  fs::create_directory(ro);
  mountTmpfs(ro, 1 << 20);
  remount(ro, true);
  writeFile(dir_ / "a-file", "");
  const std::pair<const char*, fs::path> cases[] = {
      {"a missing folder", dir_ / "no-such-folder"},
      {"a read-only folder", ro},
      {"a file", dir_ / "a-file"},
  };
  for (const auto& [what, out] : cases) {
    Outcome o = check(out);
    EXPECT_EQ(o.status, 74) << what << ": " << o.err;
    EXPECT_NE(o.err.find("nothing was retrieved"), std::string::npos) << what << ": " << o.err;
    EXPECT_EQ(server_.count(), kMailbox.size()) << what << ": mail was taken";
  }
}

// A name already taken, by a planted link or an older file, is left as it
// is: the message goes to n-2.eml beside it.
TEST_F(CheckOut, MessageFilesAreOwnerOnlyAndATakenNameIsLeftAlone) {
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  const fs::path target = dir_ / "not-mail";
  writeFile(target, "keep me\n");
  fs::create_symlink(target, out / "2.eml");
  writeFile(out / "3.eml", "an older message, longer than the new one\r\n");
  RunOptions open;
  open.umask = 0;
  Outcome o = check(out, open);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(readFile(target), "keep me\n") << "the link was followed";
  EXPECT_TRUE(fs::is_symlink(out / "2.eml"));
  EXPECT_EQ(readFile(out / "3.eml"), "an older message, longer than the new one\r\n");
  for (size_t n = 1; n <= kMailbox.size(); ++n) {
    fs::path f = out / (std::to_string(n) + (n == 1 ? "" : "-2") + ".eml");
    struct stat st;
    ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    EXPECT_EQ(readFile(f), kMailbox[n - 1]) << f;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), kMailbox.size() + 2) << "no temporary or probe file is left behind";
  EXPECT_TRUE(judge(out).empty());
}

// On a full disk the host exits 74 and says which file it could not write; a
// file it did write is whole, and a message is deleted on the server only
// once its file is written: the message that cannot be written stays there,
// and so do the ones not yet retrieved. (Found here: every message used to be
// retrieved, and so deleted, before any file was written; messages 1 and 2
// were lost.)
// Both logins, USER/PASS and SASL: messages from 1 up, each written as it
// arrives.
TEST_F(CheckOut, AFullDiskIsToldLeavesNoPartialFileAndLosesNoMessage) {
  const struct {
    const char* name;
    std::vector<std::string> more;
    int failing;  // the message that finds the disk full
    size_t left;  // on the server after the run
  } kRoutes[] = {{"user", {}, 1, 3}, {"sasl", {"--mechanism", "PLAIN"}, 1, 3}};
  for (const auto& route : kRoutes) {
    // Each route starts from the whole mailbox.
    server_.clear();
    for (const std::string& m : kMailbox) server_.deliver(m);
    expected_ = server_.retrReplies();
    ASSERT_TRUE(waitForMailProcesses(server_.pid(), 30s));
    const fs::path out = dir_ / ("full-" + std::string(route.name));
    fs::create_directory(out);
    // Room for the probe and the short message 3, not for the long ones.
    mountTmpfs(out, 16 << 10);
    Outcome o = check(out, {}, route.more);
    EXPECT_EQ(o.status, 74) << route.name << o.err;
    std::string told = "/";
    told += std::to_string(route.failing);
    told += ".eml: cannot be written: ";
    EXPECT_NE(o.err.find(told), std::string::npos) << route.name << o.err;
    EXPECT_NE(o.err.find("; it stays on the server"), std::string::npos) << route.name << o.err;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(out)) {
      ++files;
      const std::string name = e.path().filename().string();
      const int n = std::atoi(name.c_str());
      ASSERT_TRUE(n >= 1 && n <= 3 && name == std::to_string(n) + ".eml") << route.name << ": " << name;
      EXPECT_EQ(readFile(e.path()), kMailbox[static_cast<size_t>(n - 1)]) << e.path() << " is partial";
    }
    EXPECT_EQ(files, 3 - route.left) << route.name << ": no temporary is left";
    EXPECT_EQ(server_.count(), route.left) << route.name;
    std::vector<std::string> faults = judge(out);
    EXPECT_TRUE(faults.empty()) << route.name << ": " << faults.size() << " faults, first: "
                                << (faults.empty() ? "" : faults.front());
  }
}

}  // namespace
}  // namespace tavro::faults
