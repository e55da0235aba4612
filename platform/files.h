// File helpers. They throw std::system_error naming the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A file opened for reading raw bytes. Throws std::system_error naming the
// path when it cannot be opened or read.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  uint64_t size() const;
  // Reads up to n bytes; fewer only at the end of the file.
  size_t read(char* buf, size_t n);
  // The device and inode, to tell whether two paths name the same file.
  std::pair<uint64_t, uint64_t> identity() const;

 private:
  std::filesystem::path path_;
  int fd_;
};

// A file opened for writing raw bytes: created, or emptied when it exists
// (truncate = true), or kept for appending. Throws std::system_error.
class OutputFile {
 public:
  OutputFile(const std::filesystem::path& path, bool truncate, unsigned mode = 0666);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  void close();

 private:
  std::filesystem::path path_;
  int fd_;
};

// A file written beside its final name and put in place whole by commit():
// a failure or a full disk before then leaves an earlier file of that name as
// it was (the new content is removed). The file gets the permission bits of
// the file it replaces, or those of a new file (0666 less the umask).
class ReplacingFile {
 public:
  explicit ReplacingFile(const std::filesystem::path& path);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  std::filesystem::path path_;
  std::string temp_;
  int fd_;
};

// Whether a regular file (not a folder) exists at the path.
bool isFile(const std::filesystem::path& path);

// The device and inode of an existing path, or nothing.
std::optional<std::pair<uint64_t, uint64_t>> fileIdentity(const std::filesystem::path& path);

// The permission bits of an existing path, or nothing.
std::optional<unsigned> fileMode(const std::filesystem::path& path);

// The platform's description of a failure, as message boxes show it:
// "Permission denied", "No such file or directory", "Type mismatch".
std::string describe(const std::exception& e);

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
