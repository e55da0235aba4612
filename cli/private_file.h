// The files of the command line that hold accounts or secrets (the accounts
// file, .netrc, a password file), read by one reader: opened without
// blocking, judged by what was opened, never read past a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace tavro::cli {

struct PrivateFileRules {
  // The most that is read: of the file, or with firstLine of its first line.
  size_t maxBytes = 0;
  // The accounts file: platform::readOwnFile's checks, the way to the file,
  // its owner and that no one else can write it (`why` says which failed).
  bool ownOnly = false;
  // What is opened must be a pipe, read until its first line or its end and
  // waited for up to `until`; false: a regular file.
  bool pipe = false;
  std::chrono::steady_clock::time_point until = {};
  // Only the first line is read: `content` ends at its LF, kept.
  bool firstLine = false;
};

struct PrivateFile {
  enum State {
    Missing,     // no such file
    Read,        // content holds it
    NotOpened,   // it is there and cannot be opened: error
    WrongKind,   // not a regular file (nor with `pipe` a pipe)
    TooLarge,    // more than maxBytes
    Late,        // the pipe gave no line before `until`
    ReadFailed,  // error
    Refused,     // ownOnly: why
  };
  State state = Missing;
  std::string content;
  unsigned mode = 0;  // the permission bits of what was opened
  int error = 0;      // errno of NotOpened, ReadFailed
  std::string why;    // Refused, and ownOnly's NotOpened and ReadFailed
};

PrivateFile readPrivateFile(const std::filesystem::path& path, const PrivateFileRules& rules);

}  // namespace tavro::cli
