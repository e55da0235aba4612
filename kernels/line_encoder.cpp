#include "kernels/line_encoder.h"

#include <array>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(TAVRO_KERNELS_PORTABLE)
#include <immintrin.h>
#define KERNELS_AVX2 1
#endif

namespace kernels {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, so that three bytes take two
// lookups instead of four.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable makePairs() {
  PairTable t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}
constexpr PairTable kPairs = makePairs();

inline void encodeGroup(const std::uint8_t* in, char* out) {
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
  std::memcpy(out, kPairs[v >> 12].data(), 2);
  std::memcpy(out + 2, kPairs[v & 0xfff].data(), 2);
}

inline void endLine(char* out) {
  out[kLineChars] = '\r';
  out[kLineChars + 1] = '\n';
}

void encodeLinesPortable(const std::uint8_t* in, std::size_t lines, char* out) {
  for (; lines != 0; --lines, in += kLineBytes, out += kLineOut) {
    for (std::size_t i = 0; i < kLineBytes / 3; ++i) encodeGroup(in + 3 * i, out + 4 * i);
    endLine(out);
  }
}

#if KERNELS_AVX2
// 24 bytes from `in` to 32 characters, 12 bytes in each 128-bit lane. The
// load starts 4 bytes early so that the upper lane's 12 bytes lie within it:
// it reads in[-4] to in[27].
[[gnu::target("avx2")]] inline __m256i encode24(const std::uint8_t* in) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in - 4));
  // Each group of three bytes b0 b1 b2 becomes the 32-bit word with the bytes
  // b1 b0 b2 b1: its low half holds b0:b1, its high half b1:b2.
  const __m256i spread = _mm256_shuffle_epi8(
      raw, _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,  //
                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  // The four 6-bit values to the four bytes of the word: the first and third
  // by a high multiply (a right shift), the second and fourth by a low one.
  const __m256i first_third = _mm256_mulhi_epu16(
      _mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
  const __m256i second_fourth = _mm256_mullo_epi16(
      _mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(first_third, second_fourth);
  // Values to characters by adding one of six offsets: index 0 for 0..25,
  // 1 for 26..51, 2..11 for the digits, 12 for '+', 13 for '/'.
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  const __m256i offsets =
      _mm256_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0,  //
                       'A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

// A line as three blocks of 24 bytes at 0, 24 and 30; the last overlaps the
// second by six bytes, which give the same eight characters twice.
[[gnu::target("avx2")]] void encodeLinesAvx2(const std::uint8_t* in, std::size_t lines, char* out) {
  for (; lines != 0; --lines, in += kLineBytes, out += kLineOut) {
    const __m256i a = encode24(in);
    const __m256i b = encode24(in + 24);
    const __m256i c = encode24(in + 30);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 40), c);
    endLine(out);
  }
}

#if !defined(TAVRO_KERNELS_NO_AVX512)
// 48 bytes to 64 characters: each group of three bytes spread over a 32-bit
// word as b1 b0 b2 b1 (vpermb), the four 6-bit fields picked out of it by
// shifts of 10, 4, 22 and 16 bits (vpmultishiftqb, which keeps 8 bits; vpermb
// looks at the low 6 of them), then the alphabet looked up as one table of 64
// bytes (vpermb). It loads 64 bytes, 16 past the 48 it encodes: a load
// masked to the 48 took twice as long on a processor that has AVX-512. (The zero-masked forms with every lane kept are the plain
// instructions; the unmasked intrinsics make GCC 12 warn of an undefined
// source that they never read.)
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] inline __m512i encode48(const std::uint8_t* in) {
  const __m512i raw = _mm512_loadu_si512(in);
  constexpr __mmask64 kAll = ~__mmask64{0};
  const __m512i spread = _mm512_maskz_permutexvar_epi8(
      kAll,
      _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                        0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                        0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e),
      raw);
  const __m512i fields =
      _mm512_maskz_multishift_epi64_epi8(kAll, _mm512_set1_epi64(0x3036242a1016040a), spread);
  return _mm512_maskz_permutexvar_epi8(kAll, fields, _mm512_loadu_si512(kAlphabet));
}

// A line as the 48 bytes at 0 and the 48 at 6: the second gives the line's
// last eight characters and again the 56 before them.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] void encodeLinesAvx512(const std::uint8_t* in,
                                                                      std::size_t lines, char* out) {
  for (; lines != 0; --lines, in += kLineBytes, out += kLineOut) {
    const __m512i a = encode48(in);
    const __m512i b = encode48(in + 6);
    _mm512_storeu_si512(out, a);
    _mm512_storeu_si512(out + 8, b);
    endLine(out);
  }
}
#endif
#endif

}  // namespace

LineEncoder pickLineEncoder() {
#if KERNELS_AVX2 && !defined(TAVRO_KERNELS_NO_AVX512)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi"))
    return encodeLinesAvx512;
#endif
#if KERNELS_AVX2
  if (__builtin_cpu_supports("avx2")) return encodeLinesAvx2;
#endif
  return encodeLinesPortable;
}

const NamedLineEncoder* lineEncoders() {
  static const auto all = [] {
    std::array<NamedLineEncoder, 4> list{};
    std::size_t n = 0;
    list[n++] = {"portable", encodeLinesPortable};
#if KERNELS_AVX2
    if (__builtin_cpu_supports("avx2")) list[n++] = {"avx2", encodeLinesAvx2};
#if !defined(TAVRO_KERNELS_NO_AVX512)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
      list[n++] = {"avx512", encodeLinesAvx512};
#endif
#endif
    return list;
  }();
  return all.data();
}

std::size_t encodeRest(const std::uint8_t* in, std::size_t n, char* out) {
  const char* const start = out;
  for (; n >= 3; n -= 3, in += 3, out += 4) encodeGroup(in, out);
  if (n != 0) {
    *out++ = kAlphabet[in[0] >> 2];
    if (n == 1) {
      *out++ = kAlphabet[(in[0] & 3) << 4];
    } else {
      *out++ = kAlphabet[(in[0] & 3) << 4 | in[1] >> 4];
      *out++ = kAlphabet[(in[1] & 15) << 2];
    }
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace kernels
