// `tavro check` into a Maildir, an mbox, a delivery command and a folder,
// against Dovecot over STLS, each destination read back by another program;
// --keep with UIDL over several runs; a stop by SIGINT in mid-retrieval.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/live/server_process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::TestCa;

constexpr int kTempFail = 75, kConfig = 78;
const std::string kPassword(DovecotServer::kPassword);

// A "From " line in the body, one quoted already, a dot line: what mail
// folders and POP3 each have to escape.
const std::vector<std::string> kMailbox = {
    "From: ann@example.org\r\nSubject: one\r\n\r\nFrom the start\r\n>From quoted\r\n.\r\n",
    "Return-Path: <bob@example.net>\r\nFrom: bob@example.net\r\nSubject: two\r\n\r\n..two\r\n",
    "From: cy@example.com\r\nSubject: three\r\n\r\nthird\r\n",
};

std::string withLf(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

class CliDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& m : kMailbox) server_->deliver(m);
  }
  Outcome check(std::vector<std::string> more) const {
    std::vector<std::string> a = {"check",  "--server", std::string(DovecotServer::kTlsHost),
                                  "--port", std::to_string(server_->stlsPort()),
                                  "--user", std::string(DovecotServer::kUser),
                                  "--cafile", TestCa::get().caCert().string()};
    a.insert(a.end(), more.begin(), more.end());
    return tavro_(a, "", {"TAVRO_PASSWORD=" + kPassword});
  }
  // The program's XDG_STATE_HOME.
  fs::path state() const { return tavro_.dir() / "state"; }
  // A Python reader's view of a mail folder: each message's body, in order
  // of the subjects.
  std::vector<std::string> pythonRead(const std::string& kind, const fs::path& where) const {
    const std::string script =
        "import mailbox, sys\n"
        "box = mailbox." + kind + "(sys.argv[1], create=False)\n"
        "msgs = sorted(box, key=lambda m: m['Subject'])\n"
        "for m in msgs: sys.stdout.write(m.as_string(unixfrom=False) + '\\0')\n";
    testing::RunResult r = testing::runChild(
        {.argv = {"python3", "-c", script, where.string()}, .searchPath = true,
         .limit = std::chrono::seconds(60)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string m; std::getline(in, m, '\0');) out.push_back(m);
    return out;
  }
  std::vector<std::string> uids() const {
    std::vector<std::string> r = server_->talk({"USER " + std::string(DovecotServer::kUser),
                                                "PASS " + kPassword, "UIDL"});
    std::vector<std::string> ids;
    std::istringstream in(r.back());
    std::string line;
    std::getline(in, line);  // +OK
    for (; std::getline(in, line) && line != ".\r";) {
      std::istringstream l(line);
      std::string n, uid;
      l >> n >> uid;
      ids.push_back(uid);
    }
    return ids;
  }
  static size_t filesIn(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  std::unique_ptr<DovecotServer> server_ =
      std::make_unique<DovecotServer>(DovecotOptions{.tls = true});
  Tavro tavro_;
};

// Python's Maildir reader finds every message whole, with LF ends, and the
// server has deleted each.
TEST_F(CliDelivery, MaildirIsReadBackWhole) {
  const fs::path md = tavro_.dir() / "Mail" / "inbox";
  Outcome r = check({"--maildir", md.string()});
  ASSERT_EQ(r.status, 0) << r.err << server_->log();
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(server_->count(), 0u);
  EXPECT_EQ(filesIn(md / "new"), kMailbox.size());
  EXPECT_EQ(filesIn(md / "tmp"), 0u);
  const std::vector<std::string> read = pythonRead("Maildir", md);
  ASSERT_EQ(read.size(), kMailbox.size());
  // Sorted by subject: one, three, two.
  EXPECT_EQ(read[0], withLf(kMailbox[0]));
  EXPECT_EQ(read[1], withLf(kMailbox[2]));
  EXPECT_EQ(read[2], withLf(kMailbox[1]));
}

// Each message undone from mboxrd (one ">" off every quoted From line) is the
// message as sent; Python's mbox reader counts and orders them the same.
TEST_F(CliDelivery, MboxRoundTripsFromLines) {
  const fs::path box = tavro_.dir() / "mail.mbox";
  Outcome r = check({"--mbox", box.string()});
  ASSERT_EQ(r.status, 0) << r.err << server_->log();
  EXPECT_EQ(server_->count(), 0u);
  EXPECT_EQ(pythonRead("mbox", box).size(), kMailbox.size());

  std::vector<std::string> messages;
  std::istringstream in(testing::readWholeFile(box));
  std::vector<std::string> fromLines;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("From ")) {
      fromLines.push_back(line);
      messages.emplace_back();
      continue;
    }
    const size_t quotes = line.find_first_not_of('>');
    if (quotes != std::string::npos && quotes > 0 && line.compare(quotes, 5, "From ") == 0)
      line.erase(0, 1);
    messages.back() += line + "\n";
  }
  ASSERT_EQ(messages.size(), kMailbox.size());
  for (size_t i = 0; i < kMailbox.size(); ++i)
    EXPECT_EQ(messages[i], withLf(kMailbox[i]) + "\n") << "each ends with a blank line";
  EXPECT_TRUE(fromLines[0].starts_with("From MAILER-DAEMON ")) << fromLines[0];
  EXPECT_TRUE(fromLines[1].starts_with("From bob@example.net ")) << fromLines[1];
}

// A command that refuses the first message keeps it and the rest on the
// server; one that takes them gets each with LF ends.
TEST_F(CliDelivery, MdaDecidesByItsExitStatus) {
  Outcome refused = check({"--mda", "cat > /dev/null; exit 1"});
  EXPECT_EQ(refused.status, kTempFail) << refused.err;
  EXPECT_NE(refused.err.find("exited with 1"), std::string::npos) << refused.err;
  EXPECT_EQ(server_->count(), kMailbox.size()) << "nothing was deleted";

  const fs::path got = tavro_.dir() / "got";
  Outcome r = check({"--mda", "cat >> '" + got.string() + "'"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_->count(), 0u);
  EXPECT_EQ(testing::readWholeFile(got),
            withLf(kMailbox[0]) + withLf(kMailbox[1]) + withLf(kMailbox[2]));
}

TEST_F(CliDelivery, OutNeverOverwritesAFile) {
  const fs::path dir = tavro_.dir() / "out";
  fs::create_directory(dir);
  writeFile(dir / "1.eml", "mine");
  Outcome r = check({"--out", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::readWholeFile(dir / "1.eml"), "mine");
  EXPECT_EQ(testing::readWholeFile(dir / "1-2.eml"), kMailbox[0]);
  EXPECT_EQ(testing::readWholeFile(dir / "2.eml"), kMailbox[1]);
  EXPECT_NE(r.err.find("1-2.eml"), std::string::npos) << "says which name it took: " << r.err;
}

TEST_F(CliDelivery, WithoutADestinationNothingIsDeleted) {
  Outcome r = check({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_->count(), kMailbox.size());
  EXPECT_NE(r.err.find("deleting nothing"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), std::ssize(kMailbox)) << r.out;
}

// Run 1 fetches all and keeps them on the server; run 2 fetches nothing;
// after one more arrives, run 3 fetches that one only.
TEST_F(CliDelivery, KeepFetchesEachMessageOnce) {
  const fs::path md = tavro_.dir() / "inbox";
  for (size_t run = 1; run <= 3; ++run) {
    if (run == 3) server_->deliver("From: dee@example.org\r\nSubject: four\r\n\r\nlate\r\n");
    Outcome r = check({"--maildir", md.string(), "--keep"});
    ASSERT_EQ(r.status, 0) << run << r.err;
    EXPECT_EQ(filesIn(md / "new"), run == 3 ? 4u : 3u) << run;
    EXPECT_EQ(server_->count(), run == 3 ? 4u : 3u) << "kept on the server";
  }
  // Sorted by subject, the late one comes first.
  EXPECT_EQ(pythonRead("Maildir", md).front(), "From: dee@example.org\nSubject: four\n\nlate\n");

  // Messages gone from the server are gone from the state too.
  server_->clear();
  ASSERT_EQ(check({"--maildir", md.string(), "--keep"}).status, 0);
  for (const auto& e : fs::directory_iterator(state() / "tavro" / "uidl"))
    EXPECT_EQ(testing::readWholeFile(e.path()), "") << e.path();
}

// A state file whose first fetches are ten days old: with --delete-after 5
// those messages are deleted unfetched; a new one is fetched and kept.
TEST_F(CliDelivery, DeleteAfterRemovesWhatWasFetchedLongAgo) {
  const std::vector<std::string> ids = uids();
  ASSERT_EQ(ids.size(), kMailbox.size());
  const int64_t tenDaysAgo = static_cast<int64_t>(std::time(nullptr)) - 10 * 86400;
  const fs::path folder = state() / "tavro" / "uidl";
  fs::create_directories(folder);
  // The state of this account, found by a first run that lists nothing new.
  const fs::path md = tavro_.dir() / "inbox";
  ASSERT_EQ(check({"--maildir", md.string(), "--keep"}).status, 0);
  ASSERT_EQ(filesIn(folder), 1u);
  const fs::path file = fs::directory_iterator(folder)->path();
  std::string text;
  for (size_t i = 0; i < 2; ++i) text += ids[i] + "\t" + std::to_string(tenDaysAgo) + "\n";
  text += ids[2] + "\t" + std::to_string(std::time(nullptr)) + "\n";
  writeFile(file, text);
  server_->deliver("From: dee@example.org\r\nSubject: four\r\n\r\nnew\r\n");

  Outcome r = check({"--maildir", md.string(), "--keep", "--delete-after", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_->count(), 2u) << "the two old ones are deleted" << server_->log();
  EXPECT_EQ(filesIn(md / "new"), 4u) << "three from the first run, the new one now";
}

uid_t nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// The state file of this account and the ids of the mailbox, dated 1970:
// planted, it would have --delete-after delete every message unread.
struct Planted {
  fs::path file;  // the state file, written
  fs::path home;  // XDG_STATE_HOME
};

struct Plant {
  const char* name;
  std::function<void(const Planted&)> change;
  // After "FILE: ": "@" is the state home, "%" the file's name, "#" the
  // other user's uid.
  std::string why;
  bool needsRoot = false;
};
void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }
class CliPlantedState : public CliDelivery, public ::testing::WithParamInterface<Plant> {};

// A state file that another user can have written is refused before the
// server is asked: every message stays on it, unread and undeleted, and the
// exit status is 78 with the file and what is wrong with it.
TEST_P(CliPlantedState, DeletesNothingAndStopsWith78) {
  const Plant& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  const fs::path md = tavro_.dir() / "inbox";
  // The state of this account, with its name, from a run that keeps all.
  ASSERT_EQ(check({"--maildir", md.string(), "--keep"}).status, 0);
  const fs::path folder = state() / "tavro" / "uidl";
  ASSERT_EQ(filesIn(folder), 1u);
  const Planted planted{fs::directory_iterator(folder)->path(), state()};
  std::string text;
  for (const std::string& id : uids()) text += id + "\t0\n";
  writeFile(planted.file, text);
  c.change(planted);
  std::string why;
  for (char ch : c.why)
    why += ch == '@'   ? state().string()
           : ch == '%' ? planted.file.filename().string()
           : ch == '#' ? std::to_string(nobody())
                       : std::string(1, ch);

  Outcome r = check({"--maildir", md.string(), "--keep", "--delete-after", "30"});
  EXPECT_EQ(r.status, kConfig) << r.err;
  EXPECT_EQ(r.err, "tavro: " + planted.file.string() + ": " + why +
                       "; the state of --keep is not used, and nothing was retrieved or deleted\n");
  EXPECT_EQ(server_->count(), kMailbox.size()) << "every message is on the server still";
  EXPECT_EQ(filesIn(md / "new"), kMailbox.size()) << "nothing fetched again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliPlantedState,
    ::testing::Values(
        Plant{"OfAnotherUser",
              [](const Planted& p) {
                ASSERT_EQ(::chown(p.file.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
              },
              "belongs to another user (uid #)", true},
        Plant{"WritableByAll",
              [](const Planted& p) { ASSERT_EQ(::chmod(p.file.c_str(), 0666), 0); },
              "can be written by other users (chmod go-w @/tavro/uidl/%)"},
        Plant{"LinkOfAnotherUser",
              [](const Planted& p) {
                const fs::path real = p.home / "real";
                fs::rename(p.file, real);
                fs::create_symlink(real, p.file);
                ASSERT_EQ(::lchown(p.file.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
              },
              "the link @/tavro/uidl/% was made by another user (uid #)", true},
        Plant{"StateHomeWritableByAll",
              [](const Planted& p) { ASSERT_EQ(::chmod(p.home.c_str(), 0777), 0); },
              "the folder @ can be written by other users (chmod go-w @)"},
        Plant{"UidlFolderOfAnotherUser",
              [](const Planted& p) {
                ASSERT_EQ(::chown(p.file.parent_path().c_str(), nobody(), static_cast<gid_t>(-1)),
                          0);
              },
              "the folder @/tavro/uidl belongs to another user (uid #)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A state file whose lines are no records (NUL bytes where the times were)
// is said, and what it stood for is fetched again: nothing is deleted by
// --delete-after for a record it cannot read.
TEST_F(CliDelivery, DamagedStateIsSaidAndDeletesNothing) {
  const fs::path md = tavro_.dir() / "inbox";
  ASSERT_EQ(check({"--maildir", md.string(), "--keep"}).status, 0);
  const fs::path folder = state() / "tavro" / "uidl";
  ASSERT_EQ(filesIn(folder), 1u);
  const fs::path file = fs::directory_iterator(folder)->path();
  const std::vector<std::string> ids = uids();
  // "17" and zeros: a time cut short, which read as 17 would be 1970.
  writeFile(file, ids[0] + "\t17" + std::string(8, '\0') + "\n" + std::string(64, '\0') + "\n");

  Outcome r = check({"--maildir", md.string(), "--keep", "--delete-after", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tavro: warning: " + file.string() +
                       ": 2 lines are no record of a fetched message and left out: the messages "
                       "they stood for count as new, fetched again and not deleted\n");
  EXPECT_EQ(server_->count(), kMailbox.size()) << "nothing deleted";
  EXPECT_EQ(filesIn(md / "new"), 2 * kMailbox.size()) << "every message fetched again";
  // The state is whole again: the next run fetches nothing, says nothing.
  r = check({"--maildir", md.string(), "--keep", "--delete-after", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(filesIn(md / "new"), 2 * kMailbox.size());
}

// --out into a folder that every user can write, without the sticky bit,
// works with a warning: they could rename or replace what is written there;
// one that only its group can write is the common one of a umask of 002.
TEST_F(CliDelivery, OutIntoAFolderOpenToAllWarns) {
  struct Case {
    mode_t mode;
    bool warns;
  };
  int n = 0;
  for (const Case c :
       {Case{0777, true}, Case{0770, false}, Case{01777, false}, Case{0755, false}}) {
    const fs::path dir = tavro_.dir() / ("out" + std::to_string(++n));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    fs::remove_all(state());  // each run fetches every message
    Outcome r = check({"--out", dir.string(), "--keep"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warns ? "tavro: warning: " + dir.string() +
                                   " can be written by every user, who can rename, replace or "
                                   "remove what is written there; make it yours alone (chmod o-w " +
                                   dir.string() + ") or set its sticky bit (chmod +t " +
                                   dir.string() + ")\n"
                             : "")
        << std::oct << c.mode;
    EXPECT_EQ(filesIn(dir), kMailbox.size()) << std::oct << c.mode;
  }
}

// SIGINT at several points of a long retrieval with --keep, sent by the
// delivery command itself after its k-th message: the stop is clean (130),
// and the runs together fetch every message exactly once.
TEST_F(CliDelivery, StoppedRunsLoseNothingAndFetchNothingTwice) {
  server_->clear();
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i)
    server_->deliver("From: load@example.org\r\nSubject: m" + std::to_string(i) +
                     "\r\n\r\n" + std::string(2000, 'x') + "\r\n");
  const fs::path got = tavro_.dir() / "got";
  fs::create_directory(got);
  const fs::path counter = tavro_.dir() / "count";
  for (int stopAt : {1, 37, 150}) {
    // The command delivers, then counts this run's messages and stops
    // tavro (its parent) at the stopAt-th.
    const std::string mda = "f=$(mktemp '" + got.string() + "/m.XXXXXX') && cat > \"$f\" && echo x >> '" +
                            counter.string() + "' && [ $(wc -l < '" + counter.string() +
                            "') -eq " + std::to_string(stopAt) + " ] && kill -INT $PPID; exit 0";
    fs::remove(counter);
    Outcome r = check({"--mda", mda, "--keep"});
    EXPECT_EQ(r.status, 130) << stopAt << r.err;
    EXPECT_NE(r.err.find("stopped: "), std::string::npos) << r.err;
  }
  Outcome r = check({"--mda", "f=$(mktemp '" + got.string() + "/m.XXXXXX') && cat > \"$f\"", "--keep"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> subjects;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(got)) {
    ++files;
    const std::string m = testing::readWholeFile(e.path());
    subjects.insert(m.substr(m.find("Subject: "), m.find('\n', m.find("Subject: ")) - m.find("Subject: ")));
  }
  EXPECT_EQ(files, static_cast<size_t>(kMessages)) << "nothing fetched twice";
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kMessages)) << "nothing lost";
  EXPECT_EQ(server_->count(), static_cast<size_t>(kMessages)) << "kept on the server";
}

}  // namespace
}  // namespace tavro::cli_test
