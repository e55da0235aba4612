#include "decode.h"

#include <array>
#include <cstring>

namespace debase {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value to its 6-bit value, or kInvalid.
constexpr std::array<std::uint8_t, 256> makeValues() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t v = 0; v < 64; ++v) t[static_cast<unsigned char>(kAlphabet[v])] = v;
  return t;
}
constexpr std::array<std::uint8_t, 256> kValues = makeValues();

// A table value is invalid when either of its top two bits is set.
constexpr bool valid(std::uint8_t v) { return (v & 0xC0) == 0; }

constexpr std::uint8_t kCtrlZ = 0x1A;

// The text comes from the reading thread's processor: the lines are decoded
// in steps of kStepChars, each after asking for the text kAheadChars ahead of
// it, so that the next steps arrive while this one is decoded (fewer stalls
// than the processor's own prefetching gives across pages: 3 to 9% less
// time to /dev/null, measured).
constexpr std::size_t kStepChars = 8 * 1024;
constexpr std::size_t kAheadChars = 16 * 1024;

const std::uint8_t* stepLimit(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                              const std::uint8_t* out_limit) {
  const auto left = static_cast<std::size_t>(end - in);
  if (left > kAheadChars) {
    const std::size_t stop = left < kAheadChars + kStepChars ? left : kAheadChars + kStepChars;
    for (std::size_t i = kAheadChars; i < stop; i += 64) __builtin_prefetch(in + i, 0, 3);
  }
  const auto room = static_cast<std::size_t>(out_limit - out);
  return room > kStepChars / 4 * 3 ? out + kStepChars / 4 * 3 : out_limit;
}

}  // namespace

Decoder::Decoder() : Decoder(kernels::fastestDecodePath()) {}

Decoder::Decoder(kernels::DecodePath path) : fast_lines_(kernels::lineDecoder(path)) {}

Decoder::Progress Decoder::decode(const std::uint8_t* in, const std::uint8_t* end,
                                  std::uint8_t* out, const std::uint8_t* out_limit) {
  while (in < end && out <= out_limit && !stopped_) {
    if (length_ == 0) {
      const kernels::LineRun fast = fast_lines_(in, out, stepLimit(in, end, out, out_limit));
      if (fast.in != in) {
        in = fast.in;
        out = fast.out;
        continue;
      }
    }
    in = takeSlowly(in, end, out);
  }
  return {in, out};
}

// Byte by byte, as DOS text mode and a line reader with a buffer of 512 bytes
// would, to the end of the piece or of the text.
const std::uint8_t* Decoder::takeSlowly(const std::uint8_t* in, const std::uint8_t* end,
                                        std::uint8_t*& out) {
  while (in < end) {
    const std::uint8_t c = *in++;
    if (c == '\n') {
      out = decodePiece(out);
      break;
    }
    if (c == '\r') continue;
    if (c == kCtrlZ) {
      stopped_ = true;
      break;
    }
    piece_[length_++] = c;
    if (length_ == kPieceChars) {
      out = decodePiece(out);
      break;
    }
  }
  return in;
}

std::uint8_t* Decoder::finish(std::uint8_t* out) { return length_ == 0 ? out : decodePiece(out); }

// Every group on its own terms: a position at or behind the end of the text
// counts as invalid, and each byte needs both of its characters. The text
// ends at the first NUL; the NULs written behind it make the positions there
// invalid, also where characters follow a NUL within the piece.
std::uint8_t* Decoder::decodePiece(std::uint8_t* out) {
  const void* const nul = std::memchr(piece_, 0, length_);
  const std::size_t n =
      nul == nullptr ? length_
                     : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - piece_);
  std::memset(piece_ + n, 0, 4);
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint8_t s1 = kValues[piece_[i]];
    const std::uint8_t s2 = kValues[piece_[i + 1]];
    const std::uint8_t s3 = kValues[piece_[i + 2]];
    const std::uint8_t s4 = kValues[piece_[i + 3]];
    if (valid(s1) && valid(s2)) *out++ = static_cast<std::uint8_t>(s1 << 2 | s2 >> 4);
    if (valid(s2) && valid(s3)) *out++ = static_cast<std::uint8_t>(s2 << 4 | s3 >> 2);
    if (valid(s3) && valid(s4)) *out++ = static_cast<std::uint8_t>(s3 << 6 | s4);
  }
  length_ = 0;
  return out;
}

}  // namespace debase
