#include "platform/settings.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/ini.h"
#include "tavro/error.h"

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

// The last content read of each store file, kept while the file is unchanged
// (same inode, size and modification time), so that windows that load and
// unload many times a second do not parse the file every time.
//
// The trap: file times advance in coarse ticks, and a freed inode number is
// soon given out again, so a store replaced within the tick of the one read
// (same length, as "MainLeft=123" and "MainLeft=125" are) can look unchanged.
// A content is kept only when its file was last changed well before it was
// read: any later change then shows as a later time.
struct Cached {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  bool settled = false;  // the file was older than a tick when it was read
  IniFile ini;
};

bool sameFile(const Cached& c, const struct stat& st) {
  return c.settled && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Whether a file last changed at `mtime` is older than the coarsest tick of
// file times, judged at `readAt`.
bool settledAt(const timespec& mtime, const timespec& readAt) {
  constexpr long long kTickNs = 100'000'000;  // far above any kernel's tick
  const long long age = (static_cast<long long>(readAt.tv_sec) - mtime.tv_sec) * 1'000'000'000LL +
                        (readAt.tv_nsec - mtime.tv_nsec);
  return age > kTickNs;
}

// Why a store folder is not to be used, or nothing when it is: another
// user's folder, or one that others may write into, can have had its store
// swapped for anything. A folder not yet made is fine: it is made owner-only.
std::optional<std::string> distrust(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid()) return "the settings folder " + dir.string() + " is not the user's";
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return "the settings folder " + dir.string() + " can be written by other users";
  return std::nullopt;
}

// Throws when the file exists and cannot be read.
const IniFile& load(const fs::path& path) {
  thread_local std::map<fs::path, Cached> cache;
  Cached& c = cache[path];
  struct stat st;
  if (distrust(path.parent_path()) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    c = Cached{};
    return c.ini;
  }
  if (c.path == path && sameFile(c, st)) return c.ini;
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  SmallFile file = readSmallFile(path, kMaxSettingsBytes);
  // A store swapped for a FIFO since the look, or too large: read as empty.
  if (file.state != SmallFile::Read) {
    c = Cached{};
    return c.ini;
  }
  c = Cached{path,       st.st_dev, st.st_ino, st.st_size, st.st_mtim, settledAt(st.st_mtim, readAt),
             IniFile::parse(file.content)};
  return c.ini;
}

[[noreturn]] void refuse(int error, const std::string& why) {
  throw std::system_error(error, std::generic_category(), why + "; nothing is saved");
}

void checkFolder(const fs::path& dir) {
  if (auto why = distrust(dir)) refuse(EPERM, *why);
}

// The store as it stands, read afresh under the lock.
IniFile current(const fs::path& file) {
  SmallFile f = readSmallFile(file, kMaxSettingsBytes);
  switch (f.state) {
    case SmallFile::Missing:
      return {};
    case SmallFile::Read:
      return IniFile::parse(f.content);
    case SmallFile::NotRegular:
      refuse(EINVAL, file.string() + " is not a regular file");
    case SmallFile::TooLarge:
      refuse(EFBIG, file.string() + " is larger than a settings file can be and is kept as it is");
  }
  return {};
}

void checkAppName(std::string_view app) {
  if (app.empty() || app == "." || app == ".." || app.find('/') != std::string_view::npos ||
      app.find('\0') != std::string_view::npos)
    throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
}

// The store in memory: one for the process, as the files are, so that every
// thread's windows see what the others saved.
std::atomic<bool> inMemory{false};

struct MemoryStore {
  std::mutex mutex;
  std::map<std::string, IniFile, std::less<>> apps;
};
MemoryStore& memory() {
  static MemoryStore store;
  return store;
}

}  // namespace

void keepSettingsInMemory(bool yes) { inMemory.store(yes); }
bool settingsInMemory() { return inMemory.load(); }

fs::path settingsFile(std::string_view app) {
  checkAppName(app);
  return userConfigDir() / std::string(app) / "settings.ini";
}

std::optional<std::string> findSetting(std::string_view app, std::string_view section,
                                       std::string_view key) {
  try {
    if (settingsInMemory()) {
      checkAppName(app);
      MemoryStore& m = memory();
      std::lock_guard lock(m.mutex);
      auto it = m.apps.find(app);
      return it == m.apps.end() ? std::nullopt : it->second.get(section, key);
    }
    if (auto v = load(settingsFile(app)).get(section, key)) return std::string(*v);
  } catch (const std::exception&) {
    // An unreadable store reads as an empty one.
  }
  return std::nullopt;
}

std::string getSetting(std::string_view app, std::string_view section, std::string_view key,
                       std::string_view fallback) {
  return findSetting(app, section, key).value_or(std::string(fallback));
}

void saveSetting(std::string_view app, std::string_view section, std::string_view key,
                 std::string_view value) {
  if (settingsInMemory()) {
    checkAppName(app);
    MemoryStore& m = memory();
    std::lock_guard lock(m.mutex);
    m.apps[std::string(app)].set(section, key, value);
    return;
  }
  fs::path file = settingsFile(app);
  checkFolder(file.parent_path());
  if (load(file).get(section, key) == value) return;
  makeDirs(file.parent_path());
  // Made by someone else in the meantime?
  checkFolder(file.parent_path());
  FileLock lock(file.parent_path() / ".settings.lock");
  IniFile ini = current(file);
  ini.set(section, key, value);
  writeFileAtomically(file, ini.serialize(), 0600);
}

}  // namespace tavro::platform
