/*
 * Holds the INI store to three promises: what is serialized parses back to the same bytes, a
 * damaged line costs no more than itself, and a section goes with its last key.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(IniFile, RoundTripsAnyBytes) {
  IniFile ini;
  // The length is 11 because "\\" is one byte; the string holds the characters that INI syntax
  // itself uses.
  const std::string odd("a=b]\r\n[c\\\x01\xff", 11);
  ini.set("frmSend", "MainLeft", "1500");
  ini.set(odd, odd, odd);
  IniFile back = IniFile::parse(ini.serialize());
  EXPECT_EQ(back.get("frmSend", "MainLeft"), "1500");
  EXPECT_EQ(back.get(odd, odd), odd);
  EXPECT_EQ(back.sections().size(), 2u);
}

TEST(IniFile, ReadsWhatItCanOfADamagedText) {
  IniFile ini = IniFile::parse(
      "garbage before any section\n[frmSend]\nMainLeft=1200\r\nno equals sign\nbad=\\x4\n[broken\n"
      "lost=1\n[frmCheckMail]\nMainTop=300");
  EXPECT_EQ(ini.get("frmSend", "MainLeft"), "1200");
  EXPECT_FALSE(ini.get("frmSend", "bad")) << "a bad escape drops the line";
  // A section line without its "]" opens no section named "broken".
  EXPECT_FALSE(ini.get("broken", "lost"));
  EXPECT_EQ(ini.get("frmCheckMail", "MainTop"), "300") << "last line without a line end";
}

TEST(IniFile, RemovesKeysAndEmptySections) {
  IniFile ini;
  ini.set("a", "x", "1");
  ini.set("a", "y", "2");
  EXPECT_TRUE(ini.remove("a", "x"));
  EXPECT_FALSE(ini.remove("a", "x"));
  EXPECT_TRUE(ini.remove("a", "y"));
  EXPECT_TRUE(ini.sections().empty());
}

}  // namespace
}  // namespace tavro::platform
