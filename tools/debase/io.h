// DEBASE's reads and writes, shared with DEBASE-floor, the program that does
// exactly these and no decoding (the floor that DEBASE is measured against).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace debase {

inline constexpr std::size_t kInputBytes = 512 * 1024;
inline constexpr std::size_t kOutputBytes = kInputBytes / 4 * 3;

// Reads until `n` bytes or the end of the file. A read error ends the input
// as the end of the file does.
inline std::size_t readSome(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  return got;
}

// Write errors are not reported: the first one ends the writing of the block.
// Returns the number of bytes written.
inline std::size_t writeAll(int fd, const std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

// Reserves blocks for the most the text can decode to, three bytes for every
// four, when the input is a regular file, without changing the size of the
// output. Returns whether it tried; then the output must be cut to what was
// written at the end, which gives back the blocks not used.
inline bool reserveOutput(int in, int out) {
#if defined(__linux__)
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 4) return false;
  [[maybe_unused]] const int r = ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, st.st_size / 4 * 3);
  return true;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

// Cuts the output to the bytes written. Like write errors, a failure is not
// reported.
inline void cutTo(int fd, std::uint64_t size) {
  [[maybe_unused]] const int r = ::ftruncate(fd, static_cast<off_t>(size));
}

}  // namespace debase
