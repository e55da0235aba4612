// The reads and writes of MIME and DEBASE (and of their floor programs):
// plain POSIX, header-only, so that the console programs still link nothing
// of ours. Neither program reports an I/O error: a read error ends the input
// as the end of the file does, a write error ends the writing of its block.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace console {

// Reads until `n` bytes or the end of the file (or a read error).
inline std::size_t readFull(int fd, void* buf, std::size_t n) {
  auto* const at = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, at + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  return got;
}

// Writes until `n` bytes or the first write error; returns the bytes written.
inline std::size_t writeFull(int fd, const void* buf, std::size_t n) {
  const auto* const at = static_cast<const std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, at + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

// Reserves the blocks of an output of `length(size of in)` bytes when the
// input is a regular file of at least `least` bytes, without changing the
// size of the output. Returns whether it tried; then the output must be cut
// to what was written at the end (cutTo), which gives back the blocks not
// used: those left over when the input shrank while it was read, or those
// that a reservation failing for want of space has kept. An output on tmpfs
// is not reserved: there a reservation allocates and clears every page at
// once, which the writes then copy over again.
template <class Length>
bool reserveOutput(int in, int out, std::uint64_t least, Length length) {
#if defined(__linux__)
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < least)
    return false;
  struct statfs fs;
  if (::fstatfs(out, &fs) == 0 && fs.f_type == TMPFS_MAGIC) return false;
  [[maybe_unused]] const int r = ::fallocate(
      out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length(static_cast<std::uint64_t>(st.st_size))));
  return true;
#else
  (void)in;
  (void)out;
  (void)least;
  (void)length;
  return false;
#endif
}

// Cuts the output to the bytes written. Like write errors, a failure is not
// reported.
inline void cutTo(int fd, std::uint64_t size) {
  [[maybe_unused]] const int r = ::ftruncate(fd, static_cast<off_t>(size));
}

// "Unable to open NAME for input!" and the like, without a line end.
inline void unableToOpen(const char* name, const char* what) {
  std::fputs("Unable to open ", stdout);
  std::fputs(name, stdout);
  std::fputs(what, stdout);
}

}  // namespace console
