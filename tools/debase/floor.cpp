// DEBASE-floor <infile.asc> <outfile.bin>: DEBASE's reads and writes without
// its decoding, the floor that DEBASE is measured against. It opens the files
// as DEBASE does, reserves and cuts the output the same way, and runs the same
// pipeline (pipeline.h: the same blocks, rings and threads), passing on three
// bytes for every four it reads, in blocks of DEBASE's output size, from
// buffers it never computes. Built beside DEBASE, not installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "io.h"
#include "pipeline.h"
#include "tools/console_output.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  const int out = console::openOutput(argv[2], in);
  if (out < 0) return 1;
  const bool reserved = debase::reserveOutput(in, out);
  std::uint64_t written = 0;
  {
    debase::Pipeline pipeline(in, out);
    // Each output block is filled the first time it comes, so that its pages
    // are real memory as DEBASE's are, not the shared zero page that an
    // untouched buffer reads from; never again.
    std::uint8_t* seen[debase::Ring<debase::OutputBlock>::kBlocks] = {};
    const auto firstTouch = [&](std::uint8_t* block) {
      for (std::uint8_t*& s : seen) {
        if (s == block) return;
        if (s == nullptr) {
          s = block;
          std::memset(block, 'x', debase::kOutputBytes);
          return;
        }
      }
    };
    std::uint64_t pending = 0;
    firstTouch(pipeline.output());
    for (;;) {
      const debase::InputBlock& block = pipeline.nextInput();
      pending += block.size / 4 * 3;
      while (pending > debase::kOutputBytes) {
        pipeline.emit(debase::kOutputBytes);
        firstTouch(pipeline.output());
        pending -= debase::kOutputBytes;
      }
      if (block.last) break;
    }
    written = pipeline.finish(static_cast<std::size_t>(pending));
  }
  if (reserved) debase::cutTo(out, written);
  ::close(out);
  ::close(in);
  return 0;
}
