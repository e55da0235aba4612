// How MIME and DEBASE open their output: plain POSIX, header-only, so that the
// console programs still link nothing of ours.
//
// The output is written in place, as a plain open writes, but never so that
// it damages what stands at its name:
// - a FIFO, a terminal or a device is written into, never replaced; a FIFO
//   that nobody reads cannot be opened (no wait for a reader);
// - a link is followed only when we or the owner of its folder made it (the
//   kernel's own rule for links in shared folders); one planted by anyone
//   else cannot be opened, so the file it names is never written;
// - a regular file loses set-user-ID, set-group-ID and sticky before its
//   content is replaced, and group and others keep none of its permission
//   bits that the input denies them, so that the text of a private file
//   stays private; this happens before it is emptied, and an output whose
//   bits cannot be set that way is left as it was;
// - the input itself (by this name, another or a link) cannot be opened, since
//   writing it would destroy it before it is read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace console {

// Group and others get only the bits that both modes give them.
constexpr mode_t limitToInput(mode_t mode, mode_t input) {
  return (mode & 0700) | (mode & input & 0077);
}

// Whether the link at `name` (its lstat in `link`) may be followed.
inline bool trustedLink(const char* name, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return true;
  std::string dir(name);
  const std::string::size_type slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat folder;
  return ::stat(dir.c_str(), &folder) == 0 && folder.st_uid == link.st_uid;
}

// Opens the output `name` for the open input `in`, emptied when it is a
// regular file. Returns -1 when it cannot be opened as said above.
inline int openOutput(const char* name, int in) {
  struct stat input{}, here{};
  if (::fstat(in, &input) != 0) return -1;
  int follow = O_NOFOLLOW;
  if (::lstat(name, &here) == 0 && S_ISLNK(here.st_mode)) {
    if (!trustedLink(name, here)) return -1;
    follow = 0;
  }
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | follow,
                        limitToInput(0664, input.st_mode));
  if (fd < 0) return -1;
  struct stat st{};
  bool fine = ::fstat(fd, &st) == 0 &&
              !(st.st_dev == input.st_dev && st.st_ino == input.st_ino);
  if (fine && S_ISREG(st.st_mode)) {
    const mode_t wanted = limitToInput(st.st_mode & 0777, input.st_mode);
    fine = ((st.st_mode & 07777) == wanted || ::fchmod(fd, wanted) == 0) && ::ftruncate(fd, 0) == 0;
  }
  const int flags = fine ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace console
