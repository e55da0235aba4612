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

// Writes every byte to the open descriptor, going on after short writes and
// EINTR. Throws std::system_error "cannot write <path>" (path only names it).
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

// How a file is replaced atomically.
struct AtomicOptions {
  // The permission bits of the new file. Nothing: those of the file it
  // replaces (through a link, of the file the link names), or for a new name
  // 0666 less the umask.
  std::optional<unsigned> mode = 0600u;
  // Flushes the content to the disk before the rename, so that a crash never
  // leaves the new name with a part of the content.
  bool syncFile = true;
  // Flushes the folder after the rename, so that the new name itself survives
  // a crash: for a caller that destroys the only other copy once the write
  // returns. When the folder cannot be flushed the new name is removed again
  // and the write fails.
  bool syncFolder = false;
};

// A file written beside its final name, under a hidden unpredictable name in
// the same folder, and put in place whole by commit() with a rename: a reader
// or a crash sees the old content or the new one, never a part, and a failure
// before commit (a full disk among them) leaves an earlier file of that name
// as it was and removes the new content. The constructor creates the file, so
// that an output that cannot be written fails before any work is done for it;
// a final name that is a folder fails there too ("Is a directory"). A link at
// the final name is replaced by the file, not followed.
class AtomicFile {
 public:
  explicit AtomicFile(const std::filesystem::path& path, AtomicOptions options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  // Puts the file in place. A second call, or a write after it, is a bug.
  void commit();

 private:
  std::filesystem::path path_;
  AtomicOptions options_;
  std::string temp_;
  int fd_;
};

// The whole content at once, through AtomicFile.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         AtomicOptions options);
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
