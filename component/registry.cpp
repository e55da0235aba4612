/*
 * Stores class records as sections of one ini file and looks them up again. Both writers go
 * through update, which rereads the file under a lock, applies the change and replaces the whole
 * file. findClass reads without the lock and relies on that atomic replacement. Writing and
 * removal build section names with the same helpers, so the two stay in step.
 */
#include "component/registry.h"

#include <dlfcn.h>

#include <string>

#include "platform/files.h"
#include "platform/ini.h"

namespace tavro::com {
namespace fs = std::filesystem;
using platform::IniFile;
namespace {

std::string classSection(const Guid& clsid) { return "CLSID/" + clsid.toString(); }
std::string progIdSection(std::string_view progId) { return "ProgID/" + std::string(progId); }
std::string typeLibSection(const TypeLibDesc& lib) {
  return "TypeLib/" + lib.libid.toString() + "/" + std::to_string(lib.majorVersion) + "." +
         std::to_string(lib.minorVersion);
}

// A file that does not exist parses as empty text, so a first registration and a lookup before it
// both start from no sections.
IniFile readRegistry() {
  return IniFile::parse(platform::readFileIfExists(registryFile()).value_or(""));
}

// Reads, changes and writes the file back under the writers' lock.
template <class Change>
void update(Change change) {
  fs::path file = registryFile();
  // The directory has to exist before the lock file can be created in it.
  platform::makeDirs(file.parent_path());
  platform::FileLock lock(file.parent_path() / ".registry.lock");
  // Read only once the lock is held: a copy read earlier could miss another writer's change, and
  // writing it back would undo that change.
  IniFile ini = readRegistry();
  change(ini);
  platform::writeFileAtomically(file, ini.serialize(), 0600);
}

}  // namespace

fs::path registryFile() { return platform::userDataDir() / "tavro" / "registry.ini"; }

void writeRecords(const ClassTable& table, const fs::path& library) {
  const TypeLibDesc& lib = *table.typeLib;
  update([&](IniFile& ini) {
    for (const ClassEntry& c : table.classes) {
      std::string s = classSection(c.desc->clsid);
      // Clearing the section first drops keys of an earlier registration that the lines below do
      // not set.
      ini.removeSection(s);
      ini.set(s, "Name", c.desc->name);
      ini.set(s, "ProgID", c.desc->progId);
      ini.set(s, "InprocServer", library.string());
      ini.set(s, "ThreadingModel", kThreadingModel);
      ini.set(s, "TypeLib", lib.libid.toString());
      ini.removeSection(progIdSection(c.desc->progId));
      ini.set(progIdSection(c.desc->progId), "CLSID", c.desc->clsid.toString());
    }
    std::string s = typeLibSection(lib);
    ini.removeSection(s);
    ini.set(s, "Name", lib.name);
    ini.set(s, "LCID", std::to_string(lib.lcid));
    ini.set(s, "Path", library.string());
  });
}

void removeRecords(const ClassTable& table) {
  update([&](IniFile& ini) {
    for (const ClassEntry& c : table.classes) {
      ini.removeSection(classSection(c.desc->clsid));
      std::string p = progIdSection(c.desc->progId);
      if (ini.get(p, "CLSID") == c.desc->clsid.toString()) ini.removeSection(p);
    }
    ini.removeSection(typeLibSection(*table.typeLib));
  });
}

std::optional<ClassRecord> findClass(std::string_view progId) {
  IniFile ini = readRegistry();
  constexpr std::string_view kPrefix = "ProgID/";
  for (const auto& [name, keys] : ini.sections()) {
    std::string_view n = name;
    if (!n.starts_with(kPrefix) || !detail::equalsNoCase(n.substr(kPrefix.size()), progId))
      continue;
    auto id = keys.find("CLSID");
    std::optional<Guid> clsid = id == keys.end() ? std::nullopt : Guid::parse(id->second);
    // The first matching name settles the answer: a missing or malformed CLSID ends the search
    // instead of trying later sections.
    if (!clsid) return std::nullopt;
    std::string s = classSection(*clsid);
    auto library = ini.get(s, "InprocServer");
    if (!library || library->empty()) return std::nullopt;
    // The name is returned as the registry spells it, not as the caller typed it.
    return ClassRecord{*clsid, std::string(n.substr(kPrefix.size())), *library,
                       ini.get(s, "ThreadingModel").value_or("")};
  }
  return std::nullopt;
}

fs::path fileHolding(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  // A relative name is resolved against the current directory at the time of this call;
  // lexically_normal works on the text alone, so symbolic links stay unresolved.
  return fs::absolute(info.dli_fname).lexically_normal();
}

}  // namespace tavro::com
