// DEBASE <infile.asc> <outfile.bin>: decodes a Base64 text file, read as DOS
// text line by line, back into the file it was made from. Never complains
// about the text: what it cannot use only gives fewer bytes. Prints nothing
// when it succeeds; the exit status is always 0.
//
// Files are read and written with POSIX calls; the output is opened as
// tools/console_output.h says (a new file gets 0664, less what the umask and
// the input's own bits deny group and others), and large reads and writes
// straight from our own blocks spare the copies of buffered streams. On Linux
// the output's blocks are reserved in one call before writing (fallocate) and
// the file is cut to what was written at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "decode.h"
#include "tools/console_output.h"

namespace {

constexpr std::size_t kInputBytes = 256 * 1024;
constexpr std::size_t kOutputBytes = 192 * 1024;

alignas(64) std::uint8_t input[kInputBytes + 1 + debase::kReadSlack];
alignas(64) std::uint8_t output[kOutputBytes + debase::kPieceBytes + debase::kWriteSlack];

// Reads until `n` bytes or the end of the file. A read error ends the input
// as the end of the file does.
std::size_t readSome(int fd, std::uint8_t* buf, std::size_t n) {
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
std::size_t writeAll(int fd, const std::uint8_t* buf, std::size_t n) {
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
bool reserveOutput(int in, int out) {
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
void cutTo(int fd, std::uint64_t size) {
  [[maybe_unused]] const int r = ::ftruncate(fd, static_cast<off_t>(size));
}

void unableToOpen(const char* name, const char* what) {
  std::fputs("Unable to open ", stdout);
  std::fputs(name, stdout);
  std::fputs(what, stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("Usage:\n\tDEBASE <infile.asc> <outfile.bin>", stdout);
    return 0;
  }
  // A folder opens like a file but is no input.
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat opened{};
  if (in >= 0 && ::fstat(in, &opened) == 0 && S_ISDIR(opened.st_mode)) {
    ::close(in);
    in = -1;
  }
  if (in < 0) {
    unableToOpen(argv[1], " for input!");
    return 0;
  }
  const int out = console::openOutput(argv[2], in);
  if (out < 0) {
    unableToOpen(argv[2], " for output!");
    ::close(in);
    return 0;
  }

  const bool reserved = reserveOutput(in, out);
  debase::Decoder decoder;
  const std::uint8_t* text = input;
  const std::uint8_t* end = input;
  bool last = false;
  const auto readMore = [&] {
    const std::size_t got = readSome(in, input, kInputBytes);
    last = got < kInputBytes;
    text = input;
    input[got] = 0;
    end = input + got;
  };

  std::uint8_t* decoded = output;
  std::uint64_t written = 0;
  readMore();
  for (;;) {
    const debase::Decoder::Progress p = decoder.decode(text, end, decoded, output + kOutputBytes);
    text = p.in;
    decoded = p.out;
    if (decoded > output + kOutputBytes) {
      written += writeAll(out, output, static_cast<std::size_t>(decoded - output));
      decoded = output;
      if (!decoder.stopped()) continue;
    }
    if (decoder.stopped() || last) break;
    readMore();  // the block is used up
  }
  decoded = decoder.finish(decoded);
  written += writeAll(out, output, static_cast<std::size_t>(decoded - output));
  if (reserved) cutTo(out, written);
  ::close(out);
  ::close(in);
  return 0;
}
