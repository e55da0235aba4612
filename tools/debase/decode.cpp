#include "decode.h"

#include <array>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(DEBASE_PORTABLE)
#include <immintrin.h>
#define DEBASE_AVX2 1
#endif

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

// Three bytes from four Base64 characters.
inline void decodeGroup(const std::uint8_t* in, std::uint8_t* out) {
  const std::uint32_t v = std::uint32_t{kValues[in[0]]} << 18 |
                          std::uint32_t{kValues[in[1]]} << 12 | std::uint32_t{kValues[in[2]]} << 6 |
                          kValues[in[3]];
  out[0] = static_cast<std::uint8_t>(v >> 16);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v);
}

// The last group of a line whose n = 1..3 characters are all valid: n - 1 bytes.
inline std::uint8_t* decodeShortGroup(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  if (n >= 2) *out++ = static_cast<std::uint8_t>(kValues[in[0]] << 2 | kValues[in[1]] >> 4);
  if (n == 3) *out++ = static_cast<std::uint8_t>(kValues[in[1]] << 4 | kValues[in[2]] >> 2);
  return out;
}

// Line decoders for the common case: `firstInvalid` gives the position of the
// first byte among the next 512 that is not a Base64 character (512 when there
// is none); `decodeValid` decodes n characters that all are.
struct Portable {
  static std::size_t firstInvalid(const std::uint8_t* in) {
    std::size_t k = 0;
    while (k < kPieceChars + 1 && valid(kValues[in[k]])) ++k;
    return k;
  }
  static std::uint8_t* decodeValid(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    for (; n >= 4; n -= 4, in += 4, out += 3) decodeGroup(in, out);
    return decodeShortGroup(in, n, out);
  }
};

#if DEBASE_AVX2
struct Avx2 {
  // A bit for each byte that is not a Base64 character. Each low nibble has a
  // set of classes of high nibbles for which it is invalid; the byte is
  // invalid when its high nibble's class is in that set. Class 0x10 holds the
  // high nibbles with no valid character at all: 0, 1 and 8 to 15.
  [[gnu::target("avx2")]] static std::uint32_t invalidBits(__m256i text) {
    const __m256i low_sets = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
                                              0x1A,  //
                                              0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i high_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                  0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                                  0x10,  //
                                                  0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                  0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    const __m256i hits = _mm256_and_si256(_mm256_shuffle_epi8(low_sets, low),
                                          _mm256_shuffle_epi8(high_classes, high));
    const __m256i fine = _mm256_cmpeq_epi8(hits, _mm256_setzero_si256());
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(fine));
  }

  [[gnu::target("avx2")]] static std::size_t firstInvalid(const std::uint8_t* in) {
    for (std::size_t k = 0; k < kPieceChars + 1; k += 32) {
      const std::uint32_t bits =
          invalidBits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k)));
      if (bits != 0) return k + static_cast<std::size_t>(__builtin_ctz(bits));
    }
    return kPieceChars + 1;
  }

  // 32 valid characters to 24 bytes; writes 32.
  [[gnu::target("avx2")]] static void decode32(const std::uint8_t* in, std::uint8_t* out) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // Characters to values by adding an offset chosen by the high nibble; '/'
    // shares its nibble with '+' and takes the entry before it.
    const __m256i offsets = _mm256_setr_epi8(0, 63 - '/', 62 - '+', 52 - '0', 0 - 'A', 0 - 'A',
                                             26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 63 - '/', 62 - '+', 52 - '0', 0 - 'A', 0 - 'A',
                                             26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(text, 4), _mm256_set1_epi8(0x0F));
    const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
    const __m256i values =
        _mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
    // Four 6-bit values to one 24-bit number per 32-bit word, then its three
    // bytes high to low, packed to the low 24 bytes.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i lanes = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i packed =
        _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }

  // Whole groups 32 characters at a time; a last block that would run past
  // them starts earlier and decodes some groups twice, to the same bytes.
  [[gnu::target("avx2")]] static std::uint8_t* decodeValid(const std::uint8_t* in, std::size_t n,
                                                           std::uint8_t* out) {
    const std::size_t groups = n / 4;
    if (groups < 8) return Portable::decodeValid(in, n, out);
    std::size_t g = 0;
    for (; g + 8 <= groups; g += 8) decode32(in + 4 * g, out + 3 * g);
    if (g < groups) decode32(in + 4 * (groups - 8), out + 3 * (groups - 8));
    return decodeShortGroup(in + 4 * groups, n % 4, out + 3 * groups);
  }
};
#endif

// A line cut off by the end of the text meets the 0 there, which is neither a
// Base64 character nor a line end; so does a CR at the very end.
template <class Kernel>
inline Decoder::Progress fastLines(const std::uint8_t* in, std::uint8_t* out,
                                   const std::uint8_t* out_limit) {
  while (out <= out_limit) {
    const std::size_t n = Kernel::firstInvalid(in);
    if (n > kPieceChars) break;
    std::size_t next;
    if (in[n] == '\n') {
      next = n + 1;
    } else if (in[n] == '\r' && in[n + 1] == '\n') {
      next = n + 2;
    } else {
      break;
    }
    out = Kernel::decodeValid(in, n, out);
    in += next;
  }
  return {in, out};
}

Decoder::Progress fastLinesPortable(const std::uint8_t* in, std::uint8_t* out,
                                    const std::uint8_t* out_limit) {
  return fastLines<Portable>(in, out, out_limit);
}

#if DEBASE_AVX2
// flatten: the kernels are inlined here, where AVX2 may be used.
[[gnu::target("avx2"), gnu::flatten]] Decoder::Progress fastLinesAvx2(
    const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* out_limit) {
  return fastLines<Avx2>(in, out, out_limit);
}
#endif

Decoder::FastLines pickFastLines() {
#if DEBASE_AVX2
  if (__builtin_cpu_supports("avx2")) return fastLinesAvx2;
#endif
  return fastLinesPortable;
}

}  // namespace

Decoder::Decoder() : fast_lines_(pickFastLines()) {}

Decoder::Progress Decoder::decode(const std::uint8_t* in, const std::uint8_t* end,
                                  std::uint8_t* out, const std::uint8_t* out_limit) {
  while (in < end && out <= out_limit && !stopped_) {
    if (length_ == 0) {
      const Progress fast = fast_lines_(in, out, out_limit);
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
