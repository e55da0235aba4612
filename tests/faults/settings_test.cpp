// The settings store and the registrations under bad conditions, through the
// command-line host as built: stored positions that are not numbers, damaged
// files, a read-only configuration folder, two processes writing at once, the
// permissions of what the toolkit creates and links planted where it writes.
// Sessions run against scripted servers on 127.0.0.1 that accept everything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/child_process.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"

namespace tavro::faults {
namespace {

namespace fs = std::filesystem;
using testing::Script;
using testing::ScriptedServer;

// An empty mailbox: log in, count nothing, QUIT.
Script emptyMailbox() {
  return testing::Pop3Dialogue().through(testing::Pop3Dialogue::Stat).expect("QUIT\r\n").send(
      "+OK bye\r\n");
}

unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Settings : public ::testing::Test {
 protected:
  Settings() : smtp_({testing::acceptingSubmissionServer()}), pop_({emptyMailbox()}) {}

  fs::path config() const { return dir_ / "config"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path store() const { return config() / "tavro" / "settings.ini"; }

  Outcome run(std::vector<std::string> args, RunOptions options = {}) const {
    args.insert(args.begin(), programPath("TAVRO_CLI"));
    options.env.push_back("XDG_CONFIG_HOME=" + config().string());
    options.env.push_back("XDG_DATA_HOME=" + data().string());
    options.env.push_back("TAVRO_PASSWORD=secret");
    return runProgram(args, options);
  }
  Outcome send(RunOptions options = {}) const {
    options.stdinText = "Subject: settings\r\n\r\ntext\r\n";
    return run({"send", "--security", "none", "--server", "127.0.0.1", "--port",
                std::to_string(smtp_.port()), "--from", "a@example.org", "--to", "b@example.net"},
               options);
  }
  Outcome check() const {
    return run({"check", "--security", "none", "--server", "127.0.0.1", "--port",
                std::to_string(pop_.port()), "--user", "ann", "--out", dir_.path().string()});
  }
  void storeText(const std::string& text) const {
    fs::create_directories(store().parent_path());
    writeFile(store(), text);
  }

  TempDir dir_;
  ScriptedServer smtp_, pop_;
};

// ---------------------------------------------------------------------------
// Stored positions.

struct Stored {
  const char* text;
  const char* why;
};
const Stored kNotNumbers[] = {
    {"abc", "a word"},
    {"", "empty"},
    {"12abc", "a number and a word"},
    {"1e400", "beyond double"},
    {"nan", "not a number"},
    {"inf", "infinity"},
    {"0x10", "C hexadecimal"},
    {"1,5", "a decimal comma"},
    {"  ", "blanks"},
    {"TRUE", "a Boolean word"},
};
const Stored kNumbers[] = {
    {"-0", "minus zero"},
    {"+5", "a plus sign"},
    {"1e308", "near the largest double"},
    {"&H10", "hexadecimal as the platform writes it"},
    {" 12 ", "blanks around it"},
    {".5", "no leading digit"},
    {"99999999999999999999", "beyond 64 bits"},
};

// The command line keeps window positions in memory: what the store holds
// is never read, and the session runs.
TEST_F(Settings, APositionThatIsNoNumberIsNotReadAndTheSessionRuns) {
  for (const char* window : {"frmSend", "frmCheckMail"}) {
    for (const char* key : {"MainLeft", "MainTop"}) {
      for (const Stored& s : kNotNumbers) {
        const std::string text = std::string("[") + window + "]\n" + key + "=" + s.text + "\n";
        storeText(text);
        const size_t before = (window[3] == 'S' ? smtp_ : pop_).connections();
        Outcome o = window[3] == 'S' ? send() : check();
        const std::string what =
            std::string(window) + "/" + key + " = \"" + s.text + "\" (" + s.why + ")";
        EXPECT_EQ(o.status, 0) << what << ": " << o.err;
        EXPECT_EQ(o.err, "") << what;
        EXPECT_EQ((window[3] == 'S' ? smtp_ : pop_).connections(), before + 1)
            << what << ": no connection was made";
        EXPECT_EQ(readFile(store()), text) << what << ": the store was changed";
      }
    }
  }
}

TEST_F(Settings, APositionThatIsANumberLoadsAndIsStoredAsOne) {
  for (const Stored& s : kNumbers) {
    storeText(std::string("[frmSend]\nMainLeft=") + s.text + "\nMainTop=" + s.text + "\n");
    Outcome first = send();
    EXPECT_EQ(first.status, 0) << s.text << " (" << s.why << "): " << first.err;
    // Whatever the window stored back, it reads again.
    Outcome second = send();
    EXPECT_EQ(second.status, 0) << s.text << " (" << s.why
                                << ") as stored back: " << readFile(store()) << second.err;
  }
}

// A stored position that is not a number stops no run of the command line,
// which has nothing to tell about a file it does not read.
TEST_F(Settings, APositionThatIsNoNumberIsNothingToTell) {
  storeText("[frmSend]\nMainLeft=abc\n");
  Outcome o = send();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(readFile(store()), "[frmSend]\nMainLeft=abc\n");
}

// ---------------------------------------------------------------------------
// Damaged stores, a read-only folder.

TEST_F(Settings, ADamagedStoreNeverStopsASessionAndIsSoundAfterwards) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 37 % 256);
  const Stored damaged[] = {
      {"\x00\x01\x02[frmSend\nMainLeft", "binary and an unclosed section"},
      {"MainLeft=5\nMainTop=7\n", "keys outside any section"},
      {"[frmSend]\rMainLeft=5\rMainTop=7\r", "CR alone for line ends"},
      {"[frmSend]\nMainLeft=\\x4\nMainTop=\\q\n", "broken escapes"},
      {"[frmSend]]\n=5\n[]\nMainLeft\n", "empty names, a key without '='"},
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const Stored& d : damaged)
    cases.emplace_back(std::string(d.text, std::strlen(d.text)), d.why);
  cases.emplace_back(binary, "4 KiB of every byte");
  cases.emplace_back("[frmSend]\nMainLeft=" + std::string(1 << 20, '7') + "\n", "a 1 MiB number");
  for (const auto& [text, why] : cases) {
    storeText(text);
    Outcome o = send();
    EXPECT_TRUE(o.status == 0 || o.status == 78) << why << ": " << o.status << " " << o.err;
    EXPECT_LT(o.status, 128) << why;
    // A session that ran has left a store that a session can load.
    if (o.status == 0) {
      Outcome again = send();
      EXPECT_EQ(again.status, 0) << why << ": " << again.err;
    }
  }
  // A folder where the file should be: read as an empty store, never written.
  fs::remove(store());
  fs::create_directories(store() / "inside");
  Outcome o = send();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_directory(store() / "inside"));
}

TEST_F(Settings, AReadOnlyConfigurationFolderNeverStopsASession) {
  fs::create_directories(config());
  mountTmpfs(config(), 1 << 20);
  // Only a stored "+5" (read as 5, written back as "5") makes the window write.
  storeText("[frmSend]\nMainLeft=+5\n");
  remount(config(), true);
  Outcome o = send();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(readFile(store()), "[frmSend]\nMainLeft=+5\n");
  // Nothing stored at all, and no folder can be made.
  remount(config(), false);
  fs::remove_all(config() / "tavro");
  remount(config(), true);
  Outcome fresh = send();
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_FALSE(fs::exists(config() / "tavro"));
}

// ---------------------------------------------------------------------------
// Two processes at once.

TEST_F(Settings, TwoWritersAtOnceNeverDamageOrLoseTheStore) {
  constexpr int kWrites = 1500;
  const std::string writer = programPath("SETTINGS_WRITER");
  RunOptions options;
  options.env = {"XDG_CONFIG_HOME=" + config().string()};
  Outcome a, b;
  std::thread ta([&] { a = runProgram({writer, "frmSend", std::to_string(kWrites)}, options); });
  std::thread tb([&] {
    b = runProgram({writer, "frmCheckMail", std::to_string(kWrites)}, options);
  });
  // Sessions load the store meanwhile: none may find it damaged.
  int sessions = 0;
  while (sessions < 20) {
    Outcome s = send();
    EXPECT_EQ(s.status, 0) << "session " << sessions << ": " << s.err;
    ++sessions;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  // Neither writer's last value was lost to the other's.
  const std::string text = readFile(store());
  EXPECT_NE(text.find("[frmSend]\nMainLeft=" + std::to_string(kWrites - 1) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[frmCheckMail]\nMainLeft=" + std::to_string(kWrites - 1) + "\n"),
            std::string::npos)
      << text;
}

TEST_F(Settings, RegistrationsAtOnceNeverDamageTheRegistry) {
  constexpr int kRounds = 40;
  auto loop = [&](bool withUnregister, std::vector<int>& statuses) {
    for (int i = 0; i < kRounds; ++i) {
      statuses.push_back(run({"register"}).status);
      if (withUnregister) statuses.push_back(run({"unregister"}).status);
    }
  };
  std::vector<int> sa, sb;
  std::thread ta([&] { loop(true, sa); });
  std::thread tb([&] { loop(false, sb); });
  ta.join();
  tb.join();
  for (int s : sa) EXPECT_EQ(s, 0);
  for (int s : sb) EXPECT_EQ(s, 0);
  ASSERT_EQ(run({"register"}).status, 0);
  const std::string text = readFile(data() / "tavro" / "registry.ini");
  EXPECT_NE(text.find("[ProgID/tavro.tavroEngine]"), std::string::npos) << text;
  EXPECT_NE(text.find("[ProgID/tavro.b64convert]"), std::string::npos) << text;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data() / "tavro"))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".registry.lock", "registry.ini"}))
      << "no temporary file is left behind";
}

// ---------------------------------------------------------------------------
// What the toolkit creates is its owner's alone, whatever the umask, and
// what it writes goes where it means, whatever a planted link says.

TEST_F(Settings, StoresAreOwnerOnlyWhateverTheUmask) {
  RunOptions open;
  open.umask = 0;
  Outcome s = send(open);
  ASSERT_EQ(s.status, 0) << s.err;
  RunOptions reg;
  reg.umask = 0;
  ASSERT_EQ(run({"register"}, reg).status, 0);
  EXPECT_FALSE(fs::exists(config() / "tavro")) << "the command line stores no settings";
  EXPECT_EQ(modeOf(data() / "tavro"), 0700u);
  EXPECT_EQ(modeOf(data() / "tavro" / "registry.ini"), 0600u);
  EXPECT_EQ(modeOf(data() / "tavro" / ".registry.lock"), 0600u);
}

TEST_F(Settings, ALinkInPlaceOfTheStoreIsNeitherFollowedNorReplaced) {
  const fs::path target = dir_ / "elsewhere.ini";
  writeFile(target, "[frmSend]\nMainLeft=+5\n");
  fs::create_directories(store().parent_path());
  fs::create_symlink(target, store());
  Outcome o = send();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(readFile(target), "[frmSend]\nMainLeft=+5\n") << "the link was followed";
  EXPECT_TRUE(fs::is_symlink(store())) << "the command line stores no settings";
}

// FAULT (platform/files.cpp, FileLock): the lock files that serialise writers
// have fixed names beside the stores (.settings.lock, .registry.lock) and are
// opened with O_CREAT and without O_NOFOLLOW, so a link planted at that name
// is followed and the file it names is created (mode 0600) or opened for
// writing. Expected: the link is not followed (O_NOFOLLOW; fail or replace
// it); seen: the named file created.
TEST_F(Settings, ALinkPlantedAtALockFileIsNotFollowed) {
  fs::create_directories(config() / "tavro");
  fs::create_directories(data() / "tavro");
  fs::create_symlink(dir_ / "made-through-settings-lock", config() / "tavro" / ".settings.lock");
  fs::create_symlink(dir_ / "made-through-registry-lock", data() / "tavro" / ".registry.lock");
  storeText("[frmSend]\nMainLeft=+5\n");  // makes the window write
  EXPECT_EQ(send().status, 0);
  EXPECT_EQ(run({"register"}).status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "made-through-settings-lock"));
  EXPECT_FALSE(fs::exists(dir_ / "made-through-registry-lock"));
}

// ---------------------------------------------------------------------------
// Stores that are not to be trusted: no regular file, far too large, or in a
// folder that others may write into. Each reads as an empty store (the
// session runs with the default positions), is never waited on, and is left
// exactly as it was: not rewritten, not replaced.

TEST_F(Settings, AStoreThatIsNotTrustedReadsAsEmptyAndIsLeftAsItWas) {
  const std::string small = "[frmSend]\nMainLeft=+5\n";  // "+5" makes the window write
  // Larger than any store: a comment line pads it past the bound.
  const std::string large = small + "# " + std::string((1 << 20) + 1, 'x') + "\n";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const fs::path folder = config() / "tavro";
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0); }},
      {"a link to a node that reads zeros without end",
       [&] {
         ASSERT_EQ(::mknod((dir_ / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
         fs::create_symlink(dir_ / "zero", store());
       }},
      {"larger than 1 MiB", [&] { writeFile(store(), large); }},
      {"in a folder all may write into",
       [&] {
         writeFile(store(), small);
         ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
       }},
      {"in a folder its group may write into",
       [&] {
         writeFile(store(), small);
         ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
       }},
      {"in another user's folder",
       [&] {
         writeFile(store(), small);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    c.make();
    struct stat before;
    ASSERT_EQ(::lstat(store().c_str(), &before), 0);
    const std::string content = S_ISREG(before.st_mode) ? readFile(store()) : "";
    RunOptions options;
    options.limit = std::chrono::seconds(60);  // a store read without end fails here
    Outcome o = send(options);
    EXPECT_FALSE(o.killed);
    EXPECT_EQ(o.status, 0) << o.err;
    std::printf("[ figures  ] settings %s: peak %ld KiB\n", c.what, o.peakRssKiB);
    EXPECT_LT(o.peakRssKiB, 64 << 10) << "the store was read into memory";
    struct stat after;
    ASSERT_EQ(::lstat(store().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(readFile(store()), content) << "rewritten";
    }
  }
}

}  // namespace
}  // namespace tavro::faults
