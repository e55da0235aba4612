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

// What a bounded read of a small file found. Links are followed; what they
// name must be a regular file.
struct SmallFile {
  enum State { Missing, Read, NotRegular, TooLarge };
  State state = Missing;
  std::string content;  // only when Read
};

// Reads a file of at most maxBytes. A FIFO, a device or a socket is never read
// (nor waited for: it is opened without blocking), and a file found larger,
// or growing past the bound while it is read, is not kept. Throws
// std::system_error naming the path for any other failure (no permission).
SmallFile readSmallFile(const std::filesystem::path& path, size_t maxBytes);

// Why what is found at `path` might have been put there by another user,
// judged by the way to it, or nothing when only the user or root can have
// made that way. As ssh judges ~/.ssh: every folder on the way, from / down
// (those above the user's home folder are forgiven when the way goes on into
// it), must be the user's or root's and writable by no one else, unless it
// is root's with the sticky bit, as /tmp is. A link on the way counts only
// when the user or root made it, and the way to what it names is judged
// the same. What does not exist yet ends the walk (nothing there to doubt);
// the last name itself is judged only when it is a link or a folder: a file
// is judged by its reader, from what it opened. The reason names the folder
// or the link: "the folder /x can be written by other users (chmod go-w
// /x)", "the folder /x belongs to another user (uid 65534)", "the link /x
// was made by another user (uid 65534)".
std::optional<std::string> untrustedPath(const std::filesystem::path& path);

// Whether every user can add, rename and remove names in a folder of this
// mode (the bits of stat): others may write it, and no sticky bit keeps each
// of them to their own names. (A folder that its group may write is the
// common one of a umask of 002, where the group is often the user alone.)
constexpr bool openToAll(unsigned mode) { return (mode & 0002u) != 0 && (mode & 01000u) == 0; }

// A small file that only the user can have written: the accounts of the
// command line, the state of what it fetched. Read only when the way to it
// passes untrustedPath() and what was opened (a link is followed) is a
// regular file of the user's, of at most maxBytes, that no one else can
// write; opened without blocking (a FIFO never waits). A file swapped after
// the look at its name is judged by what was opened.
struct OwnFile {
  enum State { Missing, Read, Refused, Failed };
  State state = Missing;
  std::string content;  // Read
  // Refused: why it is not to be trusted ("is not a regular file", "is
  // larger than N bytes", "belongs to another user (uid N)", "can be written
  // by other users (chmod go-w FILE)", or untrustedPath's reason). Failed:
  // "cannot be opened: Permission denied", "cannot be read: ...".
  std::string why;
};
// Missing only when the file is not there; the way to a missing file is not
// judged (see untrustedPath() for that).
OwnFile readOwnFile(const std::filesystem::path& path, size_t maxBytes);

// Writes every byte to the open descriptor, going on after short writes and
// EINTR. Throws std::system_error "cannot write <path>" (path only names it).
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

// How a file is replaced atomically.
struct AtomicOptions {
  // The permission bits of the new file. Nothing: the permission bits of the
  // file it replaces (through a link, of the file the link names) without
  // set-user-ID, set-group-ID and sticky, which never pass to new content;
  // for a new name 0666 less the umask.
  std::optional<unsigned> mode = 0600u;
  // Flushes the content to the disk before the rename, so that a crash never
  // leaves the new name with a part of the content.
  bool syncFile = true;
  // Flushes the folder after the rename, so that the new name itself survives
  // a crash: for a caller that destroys the only other copy once the write
  // returns. When the folder cannot be flushed the new name is removed again
  // and the write fails.
  bool syncFolder = false;
  // The mode of the file the content is made from: group and others get no
  // permission bit that it denies them, so that an output made from a private
  // input is private too. The owner's bits stay the output's own, so that
  // the owner can always replace it again.
  std::optional<unsigned> inputMode = std::nullopt;
};

// A file written beside its final name, under a hidden unpredictable name in
// the same folder, and put in place whole by commit() with a rename: a reader
// or a crash sees the old content or the new one, never a part, and a failure
// before commit (a full disk among them) leaves an earlier file of that name
// as it was and removes the new content. The constructor creates the file, so
// that an output that cannot be written fails before any work is done for it;
// a final name that is a folder fails there too ("Is a directory"). A link at
// the final name is replaced by the file, not followed.
//
// A final name that is no regular file (a FIFO, a terminal, a device such as
// /dev/null, or a link to one that its folder's owner or we made, as
// /dev/stdout is) is never replaced: it is opened for writing as a plain open
// would, without creating or truncating anything, and the bytes go into it as
// they are written; commit() only closes it, and a failure cannot take back
// what was written. A FIFO that nobody reads fails at once ("No such device
// or address") instead of waiting for a reader. A link planted by anyone
// else is replaced, as above.
//
// The hidden name is registered, from its creation until it is renamed or
// removed, for removeTemporariesOnSignals().
class AtomicFile {
 public:
  explicit AtomicFile(const std::filesystem::path& path, AtomicOptions options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  // Reserves the disk blocks for about `bytes` of content before it is
  // written, which spares the file system finding room piece by piece; commit
  // gives back what was reserved and not written. Only where the file is
  // replaced and the file system keeps blocks of its own (not tmpfs, whose
  // pages a reservation would only clear ahead of the writes); nothing fails
  // for it.
  void reserve(uint64_t bytes);
  // Puts the file in place. A second call, or a write after it, is a bug.
  void commit();

 private:
  std::filesystem::path path_;
  AtomicOptions options_;
  std::string temp_;
  int fd_ = -1;
  int slot_ = -1;        // in the registry of temporaries, or -1
  bool stream_ = false;  // written into in place: no temporary, no rename
  // Bytes written, and those whose writeback has been started.
  uint64_t written_ = 0, flushing_ = 0;
  bool reserved_ = false;
  static constexpr uint64_t kWritebackStretch = uint64_t{8} << 20;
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
  // The permission bits.
  unsigned mode() const;
  // Reads up to n bytes; fewer only at the end of the file.
  size_t read(char* buf, size_t n);
  // Reads up to n bytes from `offset`, leaving the position of read() as it
  // is: threads may read parts of the file side by side.
  size_t readAt(char* buf, size_t n, uint64_t offset);
  // The device and inode, to tell whether two paths name the same file.
  std::pair<uint64_t, uint64_t> identity() const;

 private:
  std::filesystem::path path_;
  int fd_;
};

// Installs, for SIGINT, SIGTERM and SIGHUP, a handler that removes every
// temporary file of an AtomicFile still alive in this copy of the code, then
// hands the signal on: to the handler that was there before, or (the default
// action) by restoring it and raising the signal again, so that the process
// still ends by that signal. A signal that is ignored stays ignored. Calling
// it again does nothing.
//
// The registry is a fixed array of slots, each a name buffer of PATH_MAX
// bytes and an atomic state, filled before the file is created and emptied
// after it is renamed or removed: the handler only reads the states and calls
// unlink(2), both safe in a signal handler, and a signal at any moment finds
// every temporary that exists (at worst also a name not yet made or already
// gone, whose unlink fails harmlessly). O_TMPFILE would leave nothing even on
// SIGKILL, but many file systems lack it and its file must still get a name
// before the final rename. More than kTemporarySlots live temporaries at once
// are still made, unregistered. Weak spot: SIGKILL and a crash still leave
// them.
//
// Each copy of this code (the library, and a program that links the store
// itself) keeps its own registry; a second copy's handler installed later
// chains to the first.
inline constexpr int kTemporarySlots = 32;
void removeTemporariesOnSignals();

// The name of a temporary file that is no AtomicFile's (one that its owner
// writes as data arrives and renames into place itself), registered for
// removeTemporariesOnSignals() while this lives: made before the file is
// created, destroyed once it is renamed or removed.
class TemporaryName {
 public:
  explicit TemporaryName(const std::string& path);
  ~TemporaryName();
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

 private:
  int slot_ = -1;
};

// The permission bits of an output made from an input of `inputMode`: the
// owner's from `mode`, group's and others' those that both allow.
constexpr unsigned limitToInput(unsigned mode, unsigned inputMode) {
  return (mode & 0700u) | (mode & inputMode & 0077u);
}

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
