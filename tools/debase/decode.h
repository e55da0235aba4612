// The decoder of DEBASE: Base64 text read the way DOS reads a text file,
// decoded line by line.
//
// The text is taken as DOS text mode gives it: every CR is dropped wherever it
// stands, and a byte 0x1A ends the input. Lines end at LF. A line is decoded
// in groups of four characters that restart at its beginning; each output
// byte is written only when both characters it is made of are Base64
// characters, so "=" padding, spaces and any other bytes only make fewer
// bytes. A NUL ends a line's text. A line longer than 511 characters is
// decoded as pieces of 511 (the last one shorter), each as a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/line_decoder.h"

namespace debase {

inline constexpr std::size_t kPieceChars = 511;
// The most bytes one piece decodes to: 127 groups and three characters.
inline constexpr std::size_t kPieceBytes = kPieceChars / 4 * 3 + 2;
static_assert(kPieceChars == kernels::kMaxLineChars && kPieceBytes == kernels::kMaxLineBytes);
// How far the decoder may read behind the end of the text it is given (the
// bytes there must be readable; their values do not matter), and may write
// behind the bytes it has decoded.
inline constexpr std::size_t kReadSlack = kernels::kLineReadSlack;
inline constexpr std::size_t kWriteSlack = kernels::kLineWriteSlack;

class Decoder {
 public:
  // The fastest line decoder this processor runs (AVX-512 VBMI, AVX2 or
  // portable code; see kernels::decodePaths()), or the one given, so that the
  // tests can check each path.
  Decoder();
  explicit Decoder(kernels::DecodePath path);

  struct Progress {
    const std::uint8_t* in;  // the first byte not yet taken
    std::uint8_t* out;       // behind the last byte decoded
  };

  // Takes text from [in, end) and decodes it to `out`, which must have room
  // for the bytes up to `out_limit` plus kPieceBytes + kWriteSlack. `*end`
  // must be 0: a line cut off by the end of the block meets it, and is taken
  // byte by byte, to be continued with the next block. Stops when
  // - all of the text is taken: call again with the next block;
  // - the output has passed `out_limit`: write it out and call again;
  // - a byte 0x1A has ended the input (stopped()).
  Progress decode(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                  const std::uint8_t* out_limit);

  // At the end of the input: decodes the piece begun and not yet ended (the
  // last line without an LF). Returns behind the last byte written.
  std::uint8_t* finish(std::uint8_t* out);

  bool stopped() const { return stopped_; }

 private:
  const std::uint8_t* takeSlowly(const std::uint8_t* in, const std::uint8_t* end,
                                 std::uint8_t*& out);
  std::uint8_t* decodePiece(std::uint8_t* out);

  // Whole lines of Base64 characters only, ending in LF or CR LF, at the
  // start of a piece: decoded as a piece would be, in one pass.
  kernels::LineDecoder fast_lines_;
  // The piece read so far, CRs dropped, and room for the four NULs that mark
  // its end for decoding.
  std::uint8_t piece_[kPieceChars + 4];
  std::size_t length_ = 0;
  bool stopped_ = false;
};

}  // namespace debase
