#include "base64/clean.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVRO_CLEAN_AVX512 1
#endif

namespace tavro::base64 {
namespace {

constexpr std::array<uint8_t, 256> makeKeep() {
  std::array<uint8_t, 256> keep{};
  for (auto& k : keep) k = 1;
  keep['\r'] = keep['\n'] = keep[' '] = 0;
  return keep;
}
constexpr std::array<uint8_t, 256> kKeep = makeKeep();

// Every byte is stored, and the position moves on past those kept: no branch
// that the processor could mispredict. `out` may be `in` or lie before it.
size_t cleanInto(const char* in, size_t n, char* out) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    out[kept] = c;
    kept += kKeep[static_cast<unsigned char>(c)];
  }
  return kept;
}

#if TAVRO_CLEAN_AVX512
// 64 bytes at a time: a mask of those kept, packed to the front of a register
// and stored whole. The store reaches at most 64 bytes past the write
// position, which never passes the end of the block just read, so no byte is
// overwritten before it has been loaded.
[[gnu::target("avx512f,avx512bw,avx512vbmi2")]] size_t cleanAvx512(char* text, size_t n) {
  const __m512i cr = _mm512_set1_epi8('\r'), lf = _mm512_set1_epi8('\n'), sp = _mm512_set1_epi8(' ');
  size_t in = 0, out = 0;
  for (; in + 64 <= n; in += 64) {
    const __m512i v = _mm512_loadu_si512(text + in);
    const __mmask64 drop = _mm512_cmpeq_epi8_mask(v, cr) | _mm512_cmpeq_epi8_mask(v, lf) |
                           _mm512_cmpeq_epi8_mask(v, sp);
    if (drop == 0) {
      _mm512_storeu_si512(text + out, v);
      out += 64;
      continue;
    }
    _mm512_storeu_si512(text + out, _mm512_maskz_compress_epi8(~drop, v));
    out += static_cast<size_t>(64 - __builtin_popcountll(drop));
  }
  return out + cleanInto(text + in, n - in, text + out);
}
#endif

}  // namespace

size_t cleanPortable(char* text, size_t n) { return cleanInto(text, n, text); }

Cleaner pickCleaner() {
#if TAVRO_CLEAN_AVX512
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi2"))
    return cleanAvx512;
#endif
  return cleanPortable;
}

}  // namespace tavro::base64
