// The Base64 line encoder: whole lines of 72 characters and CR LF from a
// block of input, and the short rest at the end of a file. MIME writes its
// text with it, and the converter its full chunks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

// A full line: 54 input bytes give 72 characters, written with CR LF.
inline constexpr std::size_t kLineBytes = 54;
inline constexpr std::size_t kLineChars = 72;
inline constexpr std::size_t kLineOut = kLineChars + 2;

// How far a line encoder may read outside the bytes it encodes: before the
// first line and after the last one. The bytes read there do not change the
// output, but they must be readable memory.
inline constexpr std::size_t kReadSlack = 32;

// Encodes `lines` full lines from `in` (lines * 54 bytes) into `out`
// (lines * 74 bytes: each line's 72 characters and CR LF). Writes nothing
// outside those bytes.
using LineEncoder = void (*)(const std::uint8_t* in, std::size_t lines, char* out);

// The fastest encoder this processor runs: AVX-512 (with VBMI) where the
// processor has it, else AVX2, else portable code. Built with
// TAVRO_KERNELS_PORTABLE defined, always the portable one, and with
// TAVRO_KERNELS_NO_AVX512 never the AVX-512 one, so that the tests can check
// every path that a machine runs.
LineEncoder pickLineEncoder();

// Every encoder this processor runs, for the tests and benchmarks: the
// portable one first, then each vector path, ended by an entry without a name.
struct NamedLineEncoder {
  const char* name;
  LineEncoder encode;
};
const NamedLineEncoder* lineEncoders();

// Encodes the n < 54 bytes after the last full line: four characters per
// three bytes, then three for two bytes left or two for one. No padding and
// no line end. Returns the number of characters written.
std::size_t encodeRest(const std::uint8_t* in, std::size_t n, char* out);

}  // namespace kernels
