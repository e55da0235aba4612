// MIME <infile.bin> <outfile.asc>: encodes any file into Base64 text, lines of
// 72 characters each ending in CR LF, no line end after a shorter last line,
// no padding. Prints nothing when it succeeds; the exit status is always 0.
//
// Files are read and written with POSIX calls; the output is opened as
// tools/console_output.h says (a new file gets 0664, less what the umask and
// the input's own bits deny group and others), and large reads and writes
// straight from our own blocks spare the copies of buffered streams. On Linux
// the text's blocks are reserved in one call before writing (fallocate), which
// takes a fifth off the time of writing a large file on ext4.
//
// Writing a block into the page cache takes longer than reading and encoding
// it, so a second thread writes: the first reads and encodes into a ring of
// a few blocks and hands each over, and waits (never spins) only when every
// block of the ring is still to be written. The file's text then takes about
// as long as writing it does.
//
// Built with TAVRO_MIME_FLOOR defined it is MIME-floor, the yardstick of the
// benchmarks: the same reads, writes, reservation and threads, but no
// encoding (the blocks written hold whatever they held), so that it takes
// what reading and writing alone take.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kernels/line_encoder.h"
#include "tools/console_output.h"

namespace {

// A block of input is a whole number of lines, so that every line but the
// file's last is complete within its block and no line counter is needed.
constexpr std::size_t kBlockLines = 4096;
constexpr std::size_t kBlockBytes = kBlockLines * kernels::kLineBytes;  // 216 KiB

constexpr std::size_t kOutputBytes = kBlockLines * kernels::kLineOut;  // 296 KiB
// Three blocks: one being encoded, one being written and one ready, so that
// neither thread waits for the other while both keep pace.
constexpr unsigned kRing = 3;

alignas(64) std::uint8_t input[kernels::kReadSlack + kBlockBytes + kernels::kReadSlack];
alignas(64) char output[kRing][kOutputBytes];

// Reads until `n` bytes or the end of the file. A read error ends the input
// as the end of the file does.
std::size_t readBlock(int fd, std::uint8_t* buf, std::size_t n) {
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
std::size_t writeAll(int fd, const char* buf, std::size_t n) {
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

// The length of the text for an input of n bytes.
std::uint64_t textLength(std::uint64_t n) {
  const std::uint64_t chars = n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
  return chars + chars / kernels::kLineChars * 2;
}

// Reserves the blocks of the whole text when the input is a regular file,
// without changing the size of the output. Returns whether it tried; then the
// output must be cut to what was written at the end, which gives back the
// blocks left over when the input shrank while it was read, or those that a
// reservation failing for want of space has kept.
bool reserveText(int in, int out) {
#if defined(__linux__)
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  const auto length = textLength(static_cast<std::uint64_t>(st.st_size));
  [[maybe_unused]] const int r =
      ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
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

// The blocks of text between the encoding thread and the writing one. Blocks
// are handed over in order; the writer takes them in that order.
class Ring {
 public:
  // The next block to encode into, once the writer is done with it.
  char* nextFree() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ - taken_ < kRing; });
    return output[filled_ % kRing];
  }
  // That block holds `chars` characters; `last`: no more follow.
  void handOver(std::size_t chars, bool last) {
    {
      const std::lock_guard lock(mutex_);
      lengths_[filled_ % kRing] = chars;
      ++filled_;
      last_ = last;
    }
    changed_.notify_all();
  }
  // The writer: writes every block handed over until the last one; returns
  // the number of bytes written.
  std::uint64_t writeAll(int fd) {
    std::uint64_t total = 0;
    for (;;) {
      std::size_t chars;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return taken_ < filled_ || (last_ && taken_ == filled_); });
        if (taken_ == filled_) return total;
        chars = lengths_[taken_ % kRing];
      }
      total += ::writeAll(fd, output[taken_ % kRing], chars);
      {
        const std::lock_guard lock(mutex_);
        ++taken_;
      }
      changed_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t lengths_[kRing] = {};
  unsigned filled_ = 0, taken_ = 0;  // blocks handed over, and written
  bool last_ = false;
};

void unableToOpen(const char* name, const char* what) {
  std::fputs("Unable to open ", stdout);
  std::fputs(name, stdout);
  std::fputs(what, stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("Usage:\n\tMIME <infile.bin> <outfile.asc>", stdout);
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

  const bool reserved = reserveText(in, out);
#if !defined(TAVRO_MIME_FLOOR)
  const kernels::LineEncoder encodeLines = kernels::pickLineEncoder();
#endif
  std::uint8_t* const block = input + kernels::kReadSlack;
  Ring ring;
  std::uint64_t written = 0;
  std::thread writer([&] { written = ring.writeAll(out); });
  for (bool end = false; !end;) {
    [[maybe_unused]] char* const text = ring.nextFree();
    const std::size_t n = readBlock(in, block, kBlockBytes);
    const std::size_t lines = n / kernels::kLineBytes;
    std::size_t chars = lines * kernels::kLineOut;
    end = n < kBlockBytes;
#if !defined(TAVRO_MIME_FLOOR)
    encodeLines(block, lines, text);
    if (end) {
      chars += kernels::encodeRest(block + lines * kernels::kLineBytes, n % kernels::kLineBytes,
                                   text + chars);
    }
#else
    if (end) chars += textLength(n % kernels::kLineBytes);
#endif
    ring.handOver(chars, end);
  }
  writer.join();
  if (reserved) cutTo(out, written);
  ::close(out);
  ::close(in);
  return 0;
}
