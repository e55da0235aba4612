// File helpers. They throw std::system_error naming the path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

// The user's configuration and data folders: $XDG_CONFIG_HOME (default
// ~/.config) and $XDG_DATA_HOME (default ~/.local/share).
std::filesystem::path userConfigDir();
std::filesystem::path userDataDir();

// Makes the folder and its missing parents; folders made here get `mode`.
void makeDirs(const std::filesystem::path& dir, unsigned mode = 0700);

// The whole content of a file, or nothing when it does not exist.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

// Replaces the file with `content` atomically: the content goes to a new file
// with an unpredictable name in the same folder, is flushed to disk and then
// renamed over the old one, so that a reader or a crash sees either the old or
// the new content, never a part. The file gets permission bits `mode`.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         unsigned mode = 0600);

// Holds an exclusive advisory lock on `path` (made if missing) while alive, so
// that two processes updating the same store do not lose each other's change.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace tavro::platform
