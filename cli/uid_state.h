// What `tavro check --keep` remembers of an account between runs: the UIDL
// ids of the messages already fetched and when each was first fetched, so
// that the next run skips them and --delete-after can tell their age.
//
// One file per account in $XDG_STATE_HOME/tavro/uidl/ (default
// ~/.local/state), a line per message, "uid TAB seconds-since-1970",
// replaced atomically (AtomicFile) whenever it is saved: a reader or a crash
// sees the previous state or the new one whole. A line that cannot be read
// is left out, as a message never fetched: the worst a damaged file does is
// fetch a message again, never lose one (a message is deleted by
// --delete-after only for a whole record that says when it was fetched).
//
// The file decides which messages are deleted unread, so it is trusted no
// more than the accounts file: one that is not the user's, that others can
// write, or that lies on a way others can change (platform::untrustedPath)
// is refused, as is one that is not a regular file or is too large.
//
// The trap: the state must be saved after every message delivered, or no
// later than the session's end (a clean stop by a signal included), or the
// next run fetches again what was delivered. Saving never records before
// delivering, so a message is never marked fetched that nobody has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro::cli {

// The folder of the state files: $XDG_STATE_HOME/tavro/uidl, or
// ~/.local/state/tavro/uidl.
std::filesystem::path uidStateFolder();

// The file name of an account: user@server:port with every byte but
// letters, digits and . _ - @ written as %XX; a long one is cut and ends in
// a hash of the whole, so that it stays one name the file system takes.
std::string accountKey(std::string_view server, int32_t port, std::string_view user);

// The largest state file read: 64 MiB holds a million ids.
inline constexpr size_t kLongestUidState = 64u << 20;

// A state file that cannot be used. `status` is EX_CONFIG when it is not to
// be trusted or is no state file (another user's, on a way others can
// change, not a regular file, too large), EX_IOERR when it cannot be read.
// what() is "FILE: why".
class UidStateError : public std::runtime_error {
 public:
  UidStateError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class UidState {
 public:
  // Reads the file when it exists; throws UidStateError when it cannot be
  // used, the file there or not (a missing file on a way others can change
  // would be written there).
  explicit UidState(std::filesystem::path file);

  // When the message was first fetched (seconds since 1970), or -1.
  int64_t firstFetched(std::string_view uid) const;
  // The message is on the server this session: its record stays.
  void onServer(std::string_view uid);
  // The message was delivered this session, at `now` (seconds since 1970).
  void fetched(std::string_view uid, int64_t now);
  // Writes the records of the messages onServer() or fetched() this
  // session; those no longer on the server are gone from the file. Makes
  // the folder (0700) when missing. Throws std::system_error. Only once the
  // session has seen the server's list (or found the mailbox empty): before,
  // every record would be dropped as gone.
  void save();

  const std::filesystem::path& file() const { return file_; }
  size_t size() const { return fetched_.size(); }
  // The lines of the file that were no record and were left out.
  size_t damaged() const { return damaged_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, int64_t, std::less<>> fetched_;
  std::set<std::string, std::less<>> present_;
  size_t damaged_ = 0;
};

}  // namespace tavro::cli
