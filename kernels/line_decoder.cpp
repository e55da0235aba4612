#include "kernels/line_decoder.h"

#include <array>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(TAVRO_KERNELS_PORTABLE)
#include <immintrin.h>
#define KERNELS_AVX2 1
#if !defined(TAVRO_KERNELS_NO_AVX512)
#define KERNELS_AVX512 1
#endif
#endif

namespace kernels {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value to its 6-bit value, or to `invalid`.
constexpr std::array<std::uint8_t, 256> makeValues(std::uint8_t invalid) {
  std::array<std::uint8_t, 256> t{};
  t.fill(invalid);
  for (std::uint8_t v = 0; v < 64; ++v) t[static_cast<unsigned char>(kAlphabet[v])] = v;
  return t;
}
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::array<std::uint8_t, 256> kValues = makeValues(kInvalid);
constexpr bool valid(std::uint8_t v) { return (v & kInvalid) == 0; }

// The last group of a line whose n = 0..3 characters are all valid: n - 1 bytes.
inline std::uint8_t* decodeShortGroup(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  if (n >= 2) *out++ = static_cast<std::uint8_t>(kValues[in[0]] << 2 | kValues[in[1]] >> 4);
  if (n == 3) *out++ = static_cast<std::uint8_t>(kValues[in[1]] << 4 | kValues[in[2]] >> 2);
  return out;
}

// The bytes that a line of n valid characters gives.
constexpr std::size_t lineBytes(std::size_t n) { return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1); }

// The end of a line of n valid characters at `in`: the offset of the next
// line, or 0 when the characters are not followed by LF or CR LF.
inline std::size_t lineEnd(const std::uint8_t* in, std::size_t n) {
  if (in[n] == '\n') return n + 1;
  if (in[n] == '\r' && in[n + 1] == '\n') return n + 2;
  return 0;
}

// A line's groups while all four of their characters are valid, then its
// last group; no separate scan.
LineRun linesPortable(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* out_limit) {
  while (out <= out_limit) {
    std::uint8_t* o = out;
    std::size_t g = 0;
    for (; g < (kMaxLineChars + 1) / 4; ++g, o += 3) {
      const std::uint8_t* p = in + 4 * g;
      const std::uint8_t a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]],
                         d = kValues[p[3]];
      if (!valid(a | b | c | d)) break;
      const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 |
                              std::uint32_t{c} << 6 | d;
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
    }
    if (g == (kMaxLineChars + 1) / 4) break;
    const std::uint8_t* p = in + 4 * g;
    std::size_t j = 0;
    while (j < 3 && valid(kValues[p[j]])) ++j;
    const std::size_t next = lineEnd(in, 4 * g + j);
    if (next == 0) break;
    out = decodeShortGroup(p, j, o);
    in += next;
  }
  return {in, out};
}

// Six bits of every byte, placed for each of the four positions of a group;
// characters outside the alphabet give zero bits.
struct ZeroFillTables {
  std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
  constexpr ZeroFillTables() {
    for (unsigned v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      d0[c] = v << 18;
      d1[c] = v << 12;
      d2[c] = v << 6;
      d3[c] = v;
    }
  }
};
constexpr ZeroFillTables kZeroFill;

void zeroFillPortable(const std::uint8_t* in, std::size_t groups, std::uint8_t* out) {
  for (; groups != 0; --groups, in += 4, out += 3) {
    const std::uint32_t v =
        kZeroFill.d0[in[0]] | kZeroFill.d1[in[1]] | kZeroFill.d2[in[2]] | kZeroFill.d3[in[3]];
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
}

#if KERNELS_AVX2
#define KERNELS_TARGET_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

struct Avx2Block {
  __m256i values;        // the 6-bit values (garbage where invalid)
  __m256i fine;          // 0xFF where the character is valid
};

// Validity: each low nibble has a set of classes of high nibbles for which it
// is invalid; the byte is invalid when its high nibble's class is in that
// set. Class 0x10 holds the high nibbles with no valid character at all: 0, 1
// and 8 to 15. Values: the character plus an offset chosen by its high
// nibble; '/' shares its nibble with '+' and takes the entry before it.
KERNELS_TARGET_AVX2 Avx2Block lookup32(__m256i text) {
  const __m256i low_sets = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_classes = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(
      0, 63 - '/', 62 - '+', 52 - '0', 0 - 'A', 0 - 'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0,
      0, 63 - '/', 62 - '+', 52 - '0', 0 - 'A', 0 - 'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(text, 4), nibble);
  const __m256i low = _mm256_and_si256(text, nibble);
  const __m256i hits = _mm256_and_si256(_mm256_shuffle_epi8(low_sets, low),
                                        _mm256_shuffle_epi8(high_classes, high));
  const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
  return {_mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash))),
          _mm256_cmpeq_epi8(hits, _mm256_setzero_si256())};
}

// 32 values of 6 bits to 24 bytes in the low 24 of the result: four values to
// one 24-bit number per 32-bit word, then its three bytes high to low.
KERNELS_TARGET_AVX2 __m256i pack24(__m256i values) {
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i lanes = _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// Decodes 32 characters to `out` (writes 32 bytes, 24 of them decoded) and
// returns a bit for each character that is invalid.
KERNELS_TARGET_AVX2 std::uint32_t line32(const std::uint8_t* in, std::uint8_t* out) {
  const Avx2Block b = lookup32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pack24(b.values));
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(b.fine));
}

// As on the AVX-512 path below, each line is first taken to be as long as the
// one before it (72 characters and CR LF at the start), so that the step to
// the next line is known before the line is read: its whole groups as blocks
// of 32 characters, the last block moved back to end with them (for 72
// characters: at 0, 32 and 40; the overlap decodes to the same bytes twice),
// its last one to three characters looked up one by one, and one test for
// all. A line shorter than 32 characters, or one whose guess fails, is
// decoded 32 characters at a time up to its first invalid byte.
[[gnu::target("avx2")]] LineRun linesAvx2(const std::uint8_t* in, std::uint8_t* out,
                                          const std::uint8_t* out_limit) {
  std::size_t chars = 72, step = 74, bytes = 54;
  bool crlf = true;
  while (out <= out_limit) {
    if (chars == 72) {
      // The common line in straight code.
      const std::uint32_t bad =
          line32(in, out) | line32(in + 32, out + 24) | line32(in + 40, out + 30);
      if (bad == 0 &&
          (crlf ? in[72] == '\r' && in[73] == '\n' : in[72] == '\n')) {
        in += step;
        out += 54;
        continue;
      }
    } else if (chars >= 32) {
      const std::size_t groups = chars / 4;
      std::uint32_t bad = 0;
      std::size_t g = 0;
      for (; g + 8 <= groups; g += 8) bad |= line32(in + 4 * g, out + 3 * g);
      if (g < groups) bad |= line32(in + 4 * (groups - 8), out + 3 * (groups - 8));
      const std::uint8_t* const rest = in + 4 * groups;
      for (std::size_t j = 0; j < chars % 4; ++j) bad |= kValues[rest[j]];
      if (bad == 0 &&
          (crlf ? in[chars] == '\r' && in[chars + 1] == '\n' : in[chars] == '\n')) {
        decodeShortGroup(rest, chars % 4, out + 3 * groups);
        in += step;
        out += bytes;
        continue;
      }
    }
    std::size_t k = 0;
    std::uint32_t stop;
    while ((stop = line32(in + k, out + k / 4 * 3)) == 0) {
      k += 32;
      if (k == kMaxLineChars + 1) return {in, out};
    }
    const std::size_t n = k + static_cast<std::size_t>(__builtin_ctz(stop));
    const std::size_t next = lineEnd(in, n);
    if (next == 0) break;
    out = decodeShortGroup(in + n / 4 * 4, n % 4, out + n / 4 * 3);
    in += next;
    if (n != 0) {
      chars = n;
      step = next;
      bytes = lineBytes(n);
      crlf = next == n + 2;
    }
  }
  return {in, out};
}

// Eight groups at a time while a whole 32-byte store fits, the rest portable.
[[gnu::target("avx2")]] void zeroFillAvx2(const std::uint8_t* in, std::size_t groups,
                                          std::uint8_t* out) {
  for (; groups >= 11; groups -= 8, in += 32, out += 24) {
    const Avx2Block b = lookup32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        pack24(_mm256_and_si256(b.values, b.fine)));
  }
  zeroFillPortable(in, groups, out);
}
#endif

#if KERNELS_AVX512
// GCC 12 takes the undefined upper halves inside its own AVX-512 intrinsics
// for uninitialized values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KERNELS_TARGETS_512 "avx512f,avx512bw,avx512vl,avx512vbmi"
#define KERNELS_TARGET_512 [[gnu::target(KERNELS_TARGETS_512), gnu::always_inline]] inline

// Tables of the low seven bits of a byte: vpermi2b looks up 128 entries in
// two registers. In the line table an invalid character has its high bit
// set; in the zero-fill table it is 0. Bytes of 0x80 and above are told
// apart by their own high bit.
struct alignas(64) Lookup128 {
  std::array<std::uint8_t, 128> line, zero;
  constexpr Lookup128() : line(), zero() {
    for (std::size_t c = 0; c < 128; ++c) {
      line[c] = kValues[c];
      zero[c] = valid(kValues[c]) ? kValues[c] : 0;
    }
  }
};
constexpr Lookup128 kLookup128;

// Where each of 48 decoded bytes stands among the 24-bit numbers of 16 words.
struct alignas(64) PackIndex {
  std::array<std::uint8_t, 64> at;
  constexpr PackIndex() : at() {
    for (std::size_t j = 0; j < 48; ++j) at[j] = static_cast<std::uint8_t>(4 * (j / 3) + 2 - j % 3);
  }
};
constexpr PackIndex kPack;

struct Tables512 {
  __m512i low, high, pack;
};

KERNELS_TARGET_512 __m512i load512(const std::uint8_t* p) {
  return _mm512_loadu_si512(static_cast<const void*>(p));
}

// 64 values of 6 bits to 48 bytes in the low 48 of the result.
KERNELS_TARGET_512 __m512i pack48(__m512i values, __m512i pack) {
  const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
  const __m512i words = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
  return _mm512_permutexvar_epi8(pack, words);
}

// Decodes the characters of `text` that `keep` selects (the others count as
// zero bits and valid, so that a last group of two or three characters gives
// its bytes) and returns a bit for each invalid one.
KERNELS_TARGET_512 std::uint64_t line64(__m512i text, __mmask64 keep, const Tables512& t,
                                        __m512i& decoded) {
  const __m512i values = _mm512_maskz_permutex2var_epi8(keep, t.low, text, t.high);
  decoded = pack48(values, t.pack);
  return _mm512_movepi8_mask(_mm512_or_si512(values, text));
}

// Each line is first taken to be as long as the one before it (72 characters
// and CR LF at the start): its blocks of 64 characters, the last one loaded
// masked, are decoded and tested together, and the line end is checked only
// then. Lines keep their length in most texts, so the step to the next line
// is known before any of this line's bytes are read, and the branches are
// foreseen. When the guess fails, the line is decoded 64 characters at a time
// up to its first invalid byte, and its length is the next guess. Every store
// is a plain one: what it writes behind the decoded bytes is overwritten by
// the next line or lies in the write slack; masked loads read nothing behind
// the guessed line.
[[gnu::target(KERNELS_TARGETS_512 ",bmi2")]] LineRun linesAvx512(const std::uint8_t* in,
                                                                 std::uint8_t* out,
                                                                 const std::uint8_t* out_limit) {
  const Tables512 t{load512(kLookup128.line.data()), load512(kLookup128.line.data() + 64),
                    load512(kPack.at.data())};
  std::size_t chars = 72, step = 74, bytes = 54;
  bool crlf = true;
  while (out <= out_limit) {
    std::uint64_t bad = 0;
    if (chars == 72) {
      // The common line in straight code: a block of 64 and one of 8 (a
      // 16-byte load, within the read slack).
      __m512i head, tail;
      bad = line64(load512(in), ~__mmask64{0}, t, head) |
            line64(_mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64))),
                   0xFF, t, tail);
      _mm512_storeu_si512(out, head);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm512_castsi512_si128(tail));
    } else {
      for (std::size_t k = 0; k < chars; k += 64) {
        // bzhi counts with the low eight bits only.
        const std::size_t left = chars - k < 64 ? chars - k : 64;
        const __mmask64 keep = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
        __m512i decoded;
        bad |= line64(_mm512_maskz_loadu_epi8(keep, in + k), keep, t, decoded);
        _mm512_storeu_si512(out + k / 4 * 3, decoded);
      }
    }
    if (bad == 0 && (crlf ? in[chars] == '\r' && in[chars + 1] == '\n' : in[chars] == '\n')) {
      in += step;
      out += bytes;
      continue;
    }
    std::size_t k = 0;
    std::uint64_t stop;
    for (;;) {
      __m512i decoded;
      stop = line64(load512(in + k), ~__mmask64{0}, t, decoded);
      _mm512_storeu_si512(out + k / 4 * 3, decoded);
      if (stop != 0) break;
      k += 64;
      if (k == kMaxLineChars + 1) return {in, out};
    }
    const std::size_t n = k + static_cast<std::size_t>(__builtin_ctzll(stop));
    const std::size_t next = lineEnd(in, n);
    if (next == 0) break;
    out = decodeShortGroup(in + n / 4 * 4, n % 4, out + n / 4 * 3);
    in += next;
    if (n != 0) {
      chars = n;
      step = next;
      bytes = lineBytes(n);
      crlf = next == n + 2;
    }
  }
  return {in, out};
}

// 64 characters to 48 bytes, bytes of 0x80 and above to zero bits too.
KERNELS_TARGET_512 __m512i zeroFill64(__m512i text, const Tables512& t) {
  return pack48(
      _mm512_maskz_permutex2var_epi8(~_mm512_movepi8_mask(text), t.low, text, t.high), t.pack);
}

// Sixteen groups at a time; plain stores while 64 bytes fit, masked loads and
// stores for the rest.
[[gnu::target(KERNELS_TARGETS_512)]] void zeroFillAvx512(const std::uint8_t* in,
                                                         std::size_t groups, std::uint8_t* out) {
  const Tables512 t{load512(kLookup128.zero.data()), load512(kLookup128.zero.data() + 64),
                    load512(kPack.at.data())};
  for (; groups >= 22; groups -= 16, in += 64, out += 48)
    _mm512_storeu_si512(out, zeroFill64(load512(in), t));
  while (groups != 0) {
    const std::size_t g = groups < 16 ? groups : 16;
    const __mmask64 load_mask = g == 16 ? ~__mmask64{0} : (__mmask64{1} << (4 * g)) - 1;
    const __mmask64 store_mask = (__mmask64{1} << (3 * g)) - 1;
    const __m512i text = _mm512_maskz_loadu_epi8(load_mask, in);
    _mm512_mask_storeu_epi8(out, store_mask, zeroFill64(text, t));
    groups -= g;
    in += 4 * g;
    out += 3 * g;
  }
}
#pragma GCC diagnostic pop
#endif

constexpr DecodePath kAll[] = {
#if KERNELS_AVX512
    DecodePath::Avx512,
#endif
#if KERNELS_AVX2
    DecodePath::Avx2,
#endif
    DecodePath::Portable};

struct Supported {
  std::array<DecodePath, std::size(kAll)> paths{};
  std::size_t count = 0;
  Supported() {
    for (const DecodePath p : kAll) {
      bool runs = true;
#if KERNELS_AVX512
      if (p == DecodePath::Avx512)
        runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
#endif
#if KERNELS_AVX2
      if (p == DecodePath::Avx2) runs = __builtin_cpu_supports("avx2");
#endif
      if (runs) paths[count++] = p;
    }
  }
};

}  // namespace

const char* pathName(DecodePath path) {
  switch (path) {
    case DecodePath::Avx512:
      return "avx512";
    case DecodePath::Avx2:
      return "avx2";
    case DecodePath::Portable:
      break;
  }
  return "portable";
}

std::span<const DecodePath> decodePaths() {
  static const Supported supported;
  return {supported.paths.data(), supported.count};
}

// A path this build lacks falls back to the portable one; decodePaths() says
// which ones it has.
LineDecoder lineDecoder(DecodePath path) {
#if KERNELS_AVX512
  if (path == DecodePath::Avx512) return linesAvx512;
#endif
#if KERNELS_AVX2
  if (path == DecodePath::Avx2) return linesAvx2;
#endif
  (void)path;
  return linesPortable;
}

GroupDecoder zeroFillDecoder(DecodePath path) {
#if KERNELS_AVX512
  if (path == DecodePath::Avx512) return zeroFillAvx512;
#endif
#if KERNELS_AVX2
  if (path == DecodePath::Avx2) return zeroFillAvx2;
#endif
  (void)path;
  return zeroFillPortable;
}

}  // namespace kernels
