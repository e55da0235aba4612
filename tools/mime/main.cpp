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
#include "tools/console_io.h"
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

// The length of the text for an input of n bytes.
std::uint64_t textLength(std::uint64_t n) {
  const std::uint64_t chars = n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
  return chars + chars / kernels::kLineChars * 2;
}

// Reserves the blocks of the whole text (console::reserveOutput says the
// rest).
bool reserveText(int in, int out) { return console::reserveOutput(in, out, 1, textLength); }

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
      total += console::writeFull(fd, output[taken_ % kRing], chars);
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
    console::unableToOpen(argv[1], " for input!");
    return 0;
  }
  const int out = console::openOutput(argv[2], in);
  if (out < 0) {
    console::unableToOpen(argv[2], " for output!");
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
    const std::size_t n = console::readFull(in, block, kBlockBytes);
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
  if (reserved) console::cutTo(out, written);
  ::close(out);
  ::close(in);
  return 0;
}
