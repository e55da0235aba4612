// DEBASE-floor <infile.asc> <outfile.bin>: DEBASE's reads and writes without
// its decoding, the floor that DEBASE is measured against. It opens the files
// as DEBASE does, reserves and cuts the output the same way, and runs the same
// pipeline (pipeline.h: the same blocks, rings and threads), from buffers it
// never computes.
//
// It writes what DEBASE writes of a text of equal lines (as MIME makes), in
// the same pieces: the first line tells how many bytes each line of the text
// stands for, and every piece is passed on as soon as the lines counted so
// far pass an output block, as DEBASE's decoder stops. Counting lines by
// their length is no work on the text: the floor never looks at it after the
// first line. Built beside DEBASE, not installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "io.h"
#include "pipeline.h"
#include "tools/console_output.h"

namespace {

// The bytes a line of `chars` Base64 characters decodes to.
std::uint64_t lineBytes(std::uint64_t chars) {
  return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

// The length of a text's lines, told by the first: the bytes through its LF
// and the bytes it decodes to. A text without an LF is one line.
struct Lines {
  std::uint64_t period = 0;  // 0: no LF in the first block
  std::uint64_t bytes = 0;
};

Lines firstLine(const debase::InputBlock& block) {
  const void* lf = std::memchr(block.data, '\n', block.size);
  if (lf == nullptr) return {};
  const auto period = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(lf) - block.data) + 1;
  std::uint64_t chars = period - 1;
  if (chars > 0 && block.data[chars - 1] == '\r') --chars;
  return {period, lineBytes(chars)};
}

}  // namespace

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
          std::memset(block, 'x', debase::kOutputBytes + debase::kPieceBytes);
          return;
        }
      }
    };
    firstTouch(pipeline.output());
    const debase::InputBlock* block = &pipeline.nextInput();
    const Lines lines = firstLine(*block);
    // DEBASE's decoder stops at the first line that takes the output past
    // a block: its pieces are that many lines.
    const std::uint64_t piece =
        lines.bytes == 0 ? debase::kOutputBytes
                         : (debase::kOutputBytes / lines.bytes + 1) * lines.bytes;
    std::uint64_t text = 0;     // bytes of text read
    std::uint64_t counted = 0;  // bytes of the whole lines in them
    std::uint64_t pending = 0;  // not yet passed on
    for (;;) {
      text += block->size;
      if (lines.period != 0) {
        const std::uint64_t whole = text / lines.period * lines.bytes;
        pending += whole - counted;
        counted = whole;
      }
      while (pending > debase::kOutputBytes) {
        pipeline.emit(piece);
        firstTouch(pipeline.output());
        pending -= piece;
      }
      if (block->last) break;
      block = &pipeline.nextInput();
    }
    // The last line, which has no LF or a CR before it.
    std::uint64_t rest = lines.period == 0 ? text : text % lines.period;
    if (rest > 0 && lines.period != 0 && rest == lines.period - 1) --rest;  // a CR
    pending += lineBytes(rest);
    written = pipeline.finish(static_cast<std::size_t>(pending));
  }
  if (reserved) debase::cutTo(out, written);
  ::close(out);
  ::close(in);
  return 0;
}
