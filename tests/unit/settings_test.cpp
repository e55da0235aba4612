/*
 * Checks the settings store on disk: what is read back, who may read the files, and what happens
 * on a failed write or a bad name. Each test first creates a TempUserDirs, so that settings go to
 * a temporary configuration folder. Values are found by application, section and key, and a read
 * gives the caller's default when nothing is stored.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/files.h"
#include "tests/support/test_host.h"

namespace tavro::platform {
namespace {

TEST(Settings, ReadsTheDefaultUntilSomethingIsStored) {
  testing::TempUserDirs dirs;
  EXPECT_EQ(getSetting("tavro", "frmSend", "MainLeft", "1000"), "1000");
  saveSetting("tavro", "frmSend", "MainLeft", "1500");
  EXPECT_EQ(getSetting("tavro", "frmSend", "MainLeft", "1000"), "1500");
  EXPECT_EQ(getSetting("tavro", "frmCheckMail", "MainLeft", "1000"), "1000");
  EXPECT_EQ(settingsFile("tavro"), dirs.config() / "tavro" / "settings.ini");
}

// The second save matters: it replaces a file that already exists, and must leave neither wider
// rights nor a temporary file behind.
TEST(Settings, StoreIsOwnerOnlyAndHoldsNoTemporaryFiles) {
  testing::TempUserDirs dirs;
  saveSetting("tavro", "frmSend", "MainTop", "10");
  saveSetting("tavro", "frmSend", "MainTop", "20");
  struct stat st;
  ASSERT_EQ(::stat(settingsFile("tavro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dirs.config() / "tavro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dirs.config() / "tavro")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2) << "settings.ini and its lock, no leftovers";
}

TEST(Settings, SeesChangesMadeByAnotherProcess) {
  testing::TempUserDirs dirs;
  saveSetting("tavro", "frmSend", "MainLeft", "1500");
  ASSERT_EQ(getSetting("tavro", "frmSend", "MainLeft", ""), "1500");
  // Another process replaces the file (new inode), as an atomic writer does.
  writeFileAtomically(settingsFile("tavro"), "[frmSend]\nMainLeft=77\n");
  EXPECT_EQ(getSetting("tavro", "frmSend", "MainLeft", ""), "77");
}

// The name becomes a folder in the settings path, so "../x" or "a/b" would lead to another place.
TEST(Settings, RefusesApplicationNamesThatAreNotPlainNames) {
  testing::TempUserDirs dirs;
  for (const char* app : {"", ".", "..", "../x", "a/b"})
    EXPECT_THROW(saveSetting(app, "s", "k", "v"), std::exception) << app;
}

TEST(Settings, WriteToAReadOnlyFolderFailsAndKeepsTheStore) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to read-only folders";
  testing::TempUserDirs dirs;
  saveSetting("tavro", "frmSend", "MainLeft", "1");
  ::chmod((dirs.config() / "tavro").c_str(), 0500);
  // Mode 0500 forbids new files in the folder, so no replacement can be written and the old value
  // must survive.
  EXPECT_THROW(saveSetting("tavro", "frmSend", "MainLeft", "2"), std::system_error);
  ::chmod((dirs.config() / "tavro").c_str(), 0700);
  EXPECT_EQ(getSetting("tavro", "frmSend", "MainLeft", ""), "1");
}

}  // namespace
}  // namespace tavro::platform
