#include "platform/settings.h"

#include <sys/stat.h>

#include <map>

#include "platform/files.h"
#include "platform/ini.h"
#include "tavro/error.h"

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

// The last content read of each store file, kept while the file is unchanged
// (same inode, size and modification time), so that windows that load and
// unload many times a second do not parse the file every time.
struct Cached {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  IniFile ini;
};

bool sameFile(const Cached& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Throws when the file exists and cannot be read.
const IniFile& load(const fs::path& path) {
  thread_local std::map<fs::path, Cached> cache;
  Cached& c = cache[path];
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    c = Cached{};
    return c.ini;
  }
  if (c.path == path && sameFile(c, st)) return c.ini;
  auto text = readFileIfExists(path);
  c = Cached{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, IniFile::parse(text.value_or(""))};
  return c.ini;
}

void checkAppName(std::string_view app) {
  if (app.empty() || app == "." || app == ".." || app.find('/') != std::string_view::npos ||
      app.find('\0') != std::string_view::npos)
    throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
}

}  // namespace

fs::path settingsFile(std::string_view app) {
  checkAppName(app);
  return userConfigDir() / std::string(app) / "settings.ini";
}

std::string getSetting(std::string_view app, std::string_view section, std::string_view key,
                       std::string_view fallback) {
  try {
    if (auto v = load(settingsFile(app)).get(section, key)) return *v;
  } catch (const std::exception&) {
    // An unreadable store reads as an empty one.
  }
  return std::string(fallback);
}

void saveSetting(std::string_view app, std::string_view section, std::string_view key,
                 std::string_view value) {
  fs::path file = settingsFile(app);
  if (load(file).get(section, key) == value) return;
  makeDirs(file.parent_path());
  FileLock lock(file.parent_path() / ".settings.lock");
  IniFile ini = IniFile::parse(readFileIfExists(file).value_or(""));  // fresh, under the lock
  ini.set(section, key, value);
  writeFileAtomically(file, ini.serialize(), 0600);
}

}  // namespace tavro::platform
