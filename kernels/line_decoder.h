// The Base64 decoding kernels: whole lines of Base64 characters, validated and
// decoded in one pass (DEBASE's common case), and groups of four characters in
// which anything outside the alphabet stands for six zero bits (the
// converter's pieces). Each has an AVX-512 VBMI, an AVX2 and a portable path,
// chosen at run time; every path gives the same bytes as the portable one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kernels {

enum class DecodePath { Portable, Avx2, Avx512 };

const char* pathName(DecodePath path);

// The paths this processor runs, fastest first. Built with
// TAVRO_KERNELS_PORTABLE defined, only the portable one; with
// TAVRO_KERNELS_NO_AVX512, no AVX-512 one (so that a build can be held to
// AVX2 on a processor that has more).
std::span<const DecodePath> decodePaths();

// The longest line a line decoder takes, and the most bytes it decodes to.
inline constexpr std::size_t kMaxLineChars = 511;
inline constexpr std::size_t kMaxLineBytes = kMaxLineChars / 4 * 3 + 2;
// How far a line decoder may read behind the byte that stops it (which the
// caller must provide, e.g. a 0 behind its text): a line as long as the
// longest and a block more, since a line is read as long as the line before
// it before it is known to be so. How far it may write behind kMaxLineBytes
// past the last line it begins. The bytes read there do not change the
// output; those written there are not part of it.
inline constexpr std::size_t kLineReadSlack = kMaxLineChars + 1 + 64;
inline constexpr std::size_t kLineWriteSlack = 32;

struct LineRun {
  const std::uint8_t* in;  // the first byte not taken
  std::uint8_t* out;       // behind the last byte decoded
};

// Decodes whole lines from `in` as long as each is at most kMaxLineChars
// Base64 characters ending in LF or CR LF, and the output has not passed
// `out_limit`. Each line is decoded on its own: its groups of four give three
// bytes each, a last group of two or three characters one or two, and a lone
// last character nothing. Stops at the first line of another kind, which it
// leaves untaken.
using LineDecoder = LineRun (*)(const std::uint8_t* in, std::uint8_t* out,
                                const std::uint8_t* out_limit);

LineDecoder lineDecoder(DecodePath path);

// Decodes `groups` groups of four characters from `in` to three bytes each
// at `out`, every character outside the alphabet (bytes of 0x80 and above,
// "=", CR, LF, NUL, ...) taken as six zero bits. Reads and writes nothing
// outside those bytes.
using GroupDecoder = void (*)(const std::uint8_t* in, std::size_t groups, std::uint8_t* out);

GroupDecoder zeroFillDecoder(DecodePath path);

// The fastest path that this processor runs.
inline DecodePath fastestDecodePath() { return decodePaths().front(); }

}  // namespace kernels
