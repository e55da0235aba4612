#include "base64/codec.h"

#include <array>
#include <bit>
#include <cstring>

#include "kernels/line_decoder.h"
#include "tavro/error.h"

namespace tavro::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits of input.
struct PairTable {
  std::array<uint16_t, 4096> pair;
  constexpr PairTable() : pair() {
    for (unsigned v = 0; v < 4096; ++v) {
      // Memory order: first character first, whatever the byte order.
      unsigned char a = static_cast<unsigned char>(kAlphabet[v >> 6]);
      unsigned char b = static_cast<unsigned char>(kAlphabet[v & 63]);
      pair[v] = static_cast<uint16_t>(std::endian::native == std::endian::little ? a | b << 8 : a << 8 | b);
    }
  }
};
constexpr PairTable kPairs;

// Six bits of every byte, placed for each of the first three positions of a
// group; characters outside the alphabet give zero bits. The last group of
// one to three characters is decoded with them; whole groups go to the
// zero-fill kernel of the fastest path this processor runs.
struct DecodeTables {
  std::array<uint32_t, 256> d0{}, d1{}, d2{};
  constexpr DecodeTables() {
    for (unsigned v = 0; v < 64; ++v) {
      auto c = static_cast<unsigned char>(kAlphabet[v]);
      d0[c] = v << 18;
      d1[c] = v << 12;
      d2[c] = v << 6;
    }
  }
};
constexpr DecodeTables kDecode;

inline void encodeGroup(const unsigned char* in, char* out) {
  uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
  std::memcpy(out, &kPairs.pair[v >> 12], 2);
  std::memcpy(out + 2, &kPairs.pair[v & 0xFFF], 2);
}

// The last one or two bytes, with padding.
inline void encodeTail(const unsigned char* in, size_t r, char* out) {
  uint32_t v = uint32_t{in[0]} << 16 | (r > 1 ? uint32_t{in[1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[v >> 12 & 63];
  out[2] = r > 1 ? kAlphabet[v >> 6 & 63] : '=';
  out[3] = '=';
}

}  // namespace

size_t encode(const unsigned char* in, size_t n, char* out, bool lineBreaks) {
  char* const start = out;
  // 54 bytes make one line of 72 characters.
  constexpr size_t kLineBytes = kLineLength / 4 * 3;
  if (lineBreaks) {
    for (; n >= kLineBytes; n -= kLineBytes, in += kLineBytes) {
      for (size_t g = 0; g < kLineBytes; g += 3, out += 4) encodeGroup(in + g, out);
      *out++ = '\r';
      *out++ = '\n';
    }
  }
  const char* lastLine = out;
  for (; n >= 3; n -= 3, in += 3, out += 4) encodeGroup(in, out);
  if (n > 0) {
    encodeTail(in, n, out);
    out += 4;
  }
  // A last line of exactly 72 characters ("=" included) gets its line break.
  if (lineBreaks && out - lastLine == static_cast<ptrdiff_t>(kLineLength)) {
    *out++ = '\r';
    *out++ = '\n';
  }
  return static_cast<size_t>(out - start);
}

Decoded decodeValues(const unsigned char* in, size_t m, int pad, unsigned char* out) {
  const int64_t bits = static_cast<int64_t>(m) * 6 - 2 * pad;
  if (bits < 0) throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
  // Chosen on first use, so that no order of static initialisation matters.
  static const kernels::GroupDecoder decodeGroups =
      kernels::zeroFillDecoder(kernels::fastestDecodePath());
  size_t q = m / 4;
  decodeGroups(in, q, out);
  in += 4 * q;
  unsigned char* o = out + 3 * q;
  size_t rem = m % 4;
  if (rem > 0) {
    uint32_t v = kDecode.d0[in[0]] | (rem > 1 ? kDecode.d1[in[1]] : 0) | (rem > 2 ? kDecode.d2[in[2]] : 0);
    o[0] = static_cast<unsigned char>(v >> 16);
    if (rem > 1) o[1] = static_cast<unsigned char>(v >> 8);
    if (rem > 2) o[2] = static_cast<unsigned char>(v);
  }
  // Keep `bits` bits; the byte they end in is filled up with zero bits.
  size_t bytes = static_cast<size_t>((bits + 7) / 8);
  bool damaged = bits % 8 != 0;
  if (damaged) out[bytes - 1] &= static_cast<unsigned char>(0xFF << (8 - bits % 8));
  return {bytes, damaged};
}

Decoded decodePiece(const unsigned char* in, size_t n, unsigned char* out) {
  int pad = (n >= 1 && in[n - 1] == '=') + (n >= 2 && in[n - 2] == '=');
  return decodeValues(in, n - static_cast<size_t>(pad), pad, out);
}

}  // namespace tavro::base64
