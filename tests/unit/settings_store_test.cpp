// The settings store a host chooses for the windows: the file, or memory that
// leaves the file alone whatever it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/settings.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/loop.h"
#include "tavro/msgbox.h"
#include "tavro/windows.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test leaves the process with the file store it found.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(settingsStore(), SettingsStore::File) << "the library's default";
    setMessageBoxHandler([](const MessageBox&) {});
  }
  void TearDown() override {
    setSettingsStore(SettingsStore::File);
    setMessageBoxHandler(nullptr);
  }
  testing::TempUserDirs dirs_;
};

// Both windows load a position from a file that holds no number, which
// fails them with the file store; in memory they open, and the file keeps
// every byte it had.
TEST_F(SettingsStoreTest, InMemoryTheWindowsIgnoreADamagedFileAndLeaveItAsItIs) {
  const fs::path file = platform::settingsFile("tavro");
  const std::string damaged = "[frmSend]\nMainLeft=left\n[frmCheckMail]\nMainTop=1e\n\x01junk\n";
  platform::makeDirs(file.parent_path());
  platform::writeFileAtomically(file, damaged, 0600);
  EXPECT_THROW(tavroEngine().checkMail("127.0.0.1", "ann", "pw", 1), SettingsError);

  setSettingsStore(SettingsStore::Memory);
  ASSERT_EQ(settingsStore(), SettingsStore::Memory);
  EXPECT_NO_THROW(tavroEngine().checkMail("127.0.0.1", "ann", "pw", 1));
  EXPECT_NE(checkStatus().state, CheckStatus::Done);
  tavroEngine().sendMail("bob@example.test", "ann@example.test", "x", "127.0.0.1", int32_t{1});
  while (sendStatus().state == SendStatus::Running) {
    waitMessage();
    pumpMessages();
  }
  EXPECT_EQ(sendStatus().state, SendStatus::ConnectionLost);
  EXPECT_EQ(contentOf(file), damaged);
}

// What is saved in memory is found there and nowhere else; the file store,
// chosen again, reads the file as it stands.
TEST_F(SettingsStoreTest, MemoryKeepsWhatIsSavedAndWritesNoFile) {
  const fs::path file = platform::settingsFile("tavro");
  setSettingsStore(SettingsStore::Memory);
  EXPECT_EQ(platform::findSetting("tavro", "frmStore", "MainLeft"), std::nullopt);
  platform::saveSetting("tavro", "frmStore", "MainLeft", "1500");
  EXPECT_EQ(platform::getSetting("tavro", "frmStore", "MainLeft", ""), "1500");
  EXPECT_EQ(platform::findSetting("tavro", "frmStore", "MainTop"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path())) << "not even the folder is made";

  setSettingsStore(SettingsStore::File);
  EXPECT_EQ(platform::findSetting("tavro", "frmStore", "MainLeft"), std::nullopt);
  platform::saveSetting("tavro", "frmStore", "MainLeft", "77");
  EXPECT_TRUE(fs::exists(file));
  setSettingsStore(SettingsStore::Memory);
  EXPECT_EQ(platform::getSetting("tavro", "frmStore", "MainLeft", ""), "1500")
      << "the memory is not filled from the file";
}

TEST_F(SettingsStoreTest, TheCEntryPointsTakeOnlyTheDocumentedNumbers) {
  EXPECT_EQ(tavroSetSettingsStore(1), 0);
  EXPECT_EQ(tavroSettingsStore(), 1);
  for (int wrong : {2, -1})
    EXPECT_EQ(tavroSetSettingsStore(wrong), -1) << wrong;
  EXPECT_EQ(settingsStore(), SettingsStore::Memory) << "a refused number changes nothing";
  EXPECT_EQ(tavroSetSettingsStore(0), 0);
  EXPECT_EQ(tavroSettingsStore(), 0);
}

}  // namespace
}  // namespace tavro
