// Registration records in the per-user registry file.
#include "component/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "component/surface/class_table.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "tests/support/test_host.h"

namespace tavro::com {
namespace {

namespace fs = std::filesystem;
using platform::IniFile;

constexpr const char* kEngineClass = "CLSID/{7A3C1E21-5B4D-4E61-9F12-3C8A61D04B01}";
constexpr const char* kEngineProgId = "ProgID/tavro.tavroEngine";
constexpr const char* kTypeLib = "TypeLib/{7A3C1E20-5B4D-4E61-9F12-3C8A61D04B01}/1.0";

// Records of another library, which ours must leave alone.
constexpr const char* kForeign =
    "[CLSID/{00000000-0000-0000-0000-0000000000AA}]\nInprocServer=/opt/other.so\n"
    "[ProgID/other.Thing]\nCLSID={00000000-0000-0000-0000-0000000000AA}\n";

// Each bad text differs from a valid one in a single respect, so a parser that skipped one check
// would fail on exactly that case.
TEST(Guid, ReadsBackWhatItWrites) {
  EXPECT_EQ(Guid::parse(CLSID_tavroEngine.toString()), CLSID_tavroEngine);
  EXPECT_EQ(Guid::parse("{7a3c1e21-5b4d-4e61-9f12-3c8a61d04b01}"), CLSID_tavroEngine)
      << "either case";
  struct Case {
    std::string_view text;
    const char* why;
  } const bad[] = {
      {"7A3C1E21-5B4D-4E61-9F12-3C8A61D04B01", "no braces"},
      {"{7A3C1E21-5B4D-4E61-9F12-3C8A61D04B0}", "a digit short"},
      {"{7A3C1E21-5B4D-4E61-9F12-3C8A61D04B0G}", "not a hex digit"},
      {"{7A3C1E21+5B4D-4E61-9F12-3C8A61D04B01}", "wrong separator"},
  };
  for (const auto& c : bad) EXPECT_EQ(Guid::parse(c.text), std::nullopt) << c.why;
}

struct Registry : ::testing::Test {
  // A missing file makes value() throw, which fails the test instead of passing for an empty
  // registry.
  IniFile read() const {
    return IniFile::parse(platform::readFileIfExists(registryFile()).value());
  }
  // The mode is the caller's choice, so a test can plant a file with wider permissions than the
  // registry gives its own.
  void writeFile(const std::string& text, mode_t mode) const {
    platform::makeDirs(registryFile().parent_path());
    platform::writeFileAtomically(registryFile(), text, mode);
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0600 also rules those out.
  unsigned mode() const {
    struct stat st{};
    EXPECT_EQ(::stat(registryFile().c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  testing::TempUserDirs dirs;
  const ClassTable& table = surface::classTable();
};

TEST_F(Registry, WritesOneRecordPerClassAndOneForTheTypeLibrary) {
  writeRecords(table, "/opt/tavro/libtavro.so");
  EXPECT_EQ(registryFile(), dirs.data() / "tavro" / "registry.ini");
  IniFile ini = read();
  // Four classes with a CLSID and a ProgID section each make 8, and the type library makes 9.
  // Adding a class to the engine's table raises this by two, here and in the removal test.
  EXPECT_EQ(ini.sections().size(), 9u) << "four classes, their names, the type library";
  // The whole section is compared, so an extra key fails the test as surely as a missing or wrong
  // one.
  EXPECT_EQ(ini.sections().at(kEngineClass),
            (IniFile::Section{{"Name", "tavroEngine"},
                              {"ProgID", "tavro.tavroEngine"},
                              {"InprocServer", "/opt/tavro/libtavro.so"},
                              {"ThreadingModel", "Apartment"},
                              {"TypeLib", "{7A3C1E20-5B4D-4E61-9F12-3C8A61D04B01}"}}));
  EXPECT_EQ(ini.get(kEngineProgId, "CLSID"), "{7A3C1E21-5B4D-4E61-9F12-3C8A61D04B01}");
  EXPECT_EQ(ini.get("ProgID/tavro.b64convert", "CLSID"), CLSID_b64convert.toString());
  EXPECT_EQ(ini.get("CLSID/" + CLSID_b64convert.toString(), "InprocServer"), "/opt/tavro/libtavro.so");
  EXPECT_EQ(ini.get("ProgID/tavro.tavroLimits", "CLSID"), "{7A3C1E28-5B4D-4E61-9F12-3C8A61D04B01}");
  EXPECT_EQ(ini.get("CLSID/" + CLSID_tavroLimits.toString(), "Name"), "tavroLimits");
  EXPECT_EQ(ini.get("CLSID/" + CLSID_tavroLimits.toString(), "InprocServer"), "/opt/tavro/libtavro.so");
  EXPECT_EQ(ini.get("ProgID/tavro.tavroMail", "CLSID"), "{7A3C1E2A-5B4D-4E61-9F12-3C8A61D04B01}");
  EXPECT_EQ(ini.get("CLSID/" + CLSID_tavroMail.toString(), "Name"), "tavroMail");
  EXPECT_EQ(ini.sections().at(kTypeLib),
            (IniFile::Section{
                {"Name", "tavro"}, {"LCID", "0"}, {"Path", "/opt/tavro/libtavro.so"}}));
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(Registry, FindsAClassByItsProgrammaticNameInAnyCase) {
  EXPECT_EQ(findClass("tavro.tavroEngine"), std::nullopt) << "no file yet";
  writeRecords(table, "/opt/tavro/libtavro.so");
  // Whichever spelling is looked up, the result carries the name as it was registered.
  for (std::string_view name : {"tavro.tavroEngine", "TAVRO.TAVROENGINE"}) {
    auto c = findClass(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->clsid, CLSID_tavroEngine);
    EXPECT_EQ(c->progId, "tavro.tavroEngine");
    EXPECT_EQ(c->library, "/opt/tavro/libtavro.so");
    EXPECT_EQ(c->threadingModel, "Apartment");
  }
  // One letter short: a prefix of a registered name is not a match.
  EXPECT_EQ(findClass("tavro.tavroEngin"), std::nullopt);
}

TEST_F(Registry, RemovesExactlyItsOwnRecords) {
  // The file starts out readable by others, so the mode check after writeRecords shows that
  // rewriting an existing file narrows it to 0600.
  writeFile(kForeign, 0644);
  IniFile foreign = read();
  writeRecords(table, "/opt/tavro/libtavro.so");
  EXPECT_EQ(mode(), 0600u) << "the file is owner-only from the first write on";
  // The foreign text holds 2 sections, so 11 are expected here.
  EXPECT_EQ(read().sections().size(), foreign.sections().size() + 9);
  removeRecords(table);
  // Comparing all sections shows both that the 9 are gone and that the foreign ones kept their
  // keys and values.
  EXPECT_EQ(read().sections(), foreign.sections());
  EXPECT_EQ(findClass("tavro.tavroEngine"), std::nullopt);
  EXPECT_EQ(findClass("tavro.b64convert"), std::nullopt);
  EXPECT_EQ(findClass("tavro.tavroLimits"), std::nullopt);
  EXPECT_EQ(findClass("tavro.tavroMail"), std::nullopt);
}

TEST_F(Registry, LeavesAProgrammaticNameThatAnotherClassHasTaken) {
  writeRecords(table, "/opt/tavro/libtavro.so");
  IniFile ini = read();
  // This plays a later registration by another library: the name stays, but its CLSID now points
  // to a different class. Removal therefore has to look at the CLSID in a ProgID record before
  // deleting it, while the class's own section still goes.
  ini.set(kEngineProgId, "CLSID", "{00000000-0000-0000-0000-0000000000AA}");
  writeFile(ini.serialize(), 0600);
  removeRecords(table);
  EXPECT_EQ(read().get(kEngineProgId, "CLSID"), "{00000000-0000-0000-0000-0000000000AA}");
  EXPECT_FALSE(read().get(kEngineClass, "ProgID"));
}

TEST_F(Registry, RegistersTheFileThatHoldsTheRuntime) {
  ASSERT_EQ(registerServer(table), hr::kOk);
  auto c = findClass("tavro.tavroEngine");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->library.is_absolute());
  // The runtime is linked into this test program, so the file to register is the running
  // executable. The comparison is by file identity, not by spelling, because /proc/self/exe is a
  // link.
  EXPECT_TRUE(fs::equivalent(c->library, "/proc/self/exe")) << c->library;
  EXPECT_EQ(unregisterServer(table), hr::kOk);
  EXPECT_EQ(findClass("tavro.tavroEngine"), std::nullopt);
}

TEST_F(Registry, ReportsAFileThatCannotBeWritten) {
  platform::makeDirs(dirs.data());
  // The registry lives in a folder named tavro, so a regular file of that name blocks it. Unlike a
  // permission bit, this stops root as well.
  platform::writeFileAtomically(dirs.data() / "tavro", "a file where the folder belongs");
  EXPECT_EQ(registerServer(table), hr::kRegistrationFailed);
  EXPECT_EQ(unregisterServer(table), hr::kRegistrationFailed);
}

}  // namespace
}  // namespace tavro::com
