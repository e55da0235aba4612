// DEBASE <infile.asc> <outfile.bin>: decodes a Base64 text file, read as DOS
// text line by line, back into the file it was made from. Never complains
// about the text: what it cannot use only gives fewer bytes. Prints nothing
// when it succeeds; the exit status is always 0.
//
// Files are read and written with POSIX calls; the output is opened as
// tools/console_output.h says (a new file gets 0664, less what the umask and
// the input's own bits deny group and others), and large reads and writes
// straight from our own blocks spare the copies of buffered streams. A
// regular file is read ahead and the output written behind the decoding on
// threads of their own (pipeline.h). On Linux the output's blocks are
// reserved in one call before writing (fallocate) and the file is cut to what
// was written at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "decode.h"
#include "io.h"
#include "pipeline.h"
#include "tools/console_output.h"

namespace {

using debase::kOutputBytes;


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
    console::unableToOpen(argv[1], " for input!");
    return 0;
  }
  const int out = console::openOutput(argv[2], in);
  if (out < 0) {
    console::unableToOpen(argv[2], " for output!");
    ::close(in);
    return 0;
  }

  const bool reserved = debase::reserveOutput(in, out);
  std::uint64_t written = 0;
  {
    debase::Pipeline pipeline(in, out);
    debase::Decoder decoder;
    const debase::InputBlock* block = &pipeline.nextInput();
    const std::uint8_t* text = block->data;
    std::uint8_t* decoded = pipeline.output();
    for (;;) {
      const debase::Decoder::Progress p =
          decoder.decode(text, block->data + block->size, decoded, pipeline.output() + kOutputBytes);
      text = p.in;
      decoded = p.out;
      if (decoded > pipeline.output() + kOutputBytes) {
        pipeline.emit(static_cast<std::size_t>(decoded - pipeline.output()));
        decoded = pipeline.output();
        if (!decoder.stopped()) continue;
      }
      if (decoder.stopped() || block->last) break;
      block = &pipeline.nextInput();  // the block is used up
      text = block->data;
    }
    decoded = decoder.finish(decoded);
    written = pipeline.finish(static_cast<std::size_t>(decoded - pipeline.output()));
  }
  if (reserved) debase::cutTo(out, written);
  ::close(out);
  ::close(in);
  return 0;
}
