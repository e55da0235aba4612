// Base64 over bytes, as the converter defines it.
//
// Encoding: the standard alphabet, "=" padding to whole groups of four and,
// when asked, CR LF behind every 72nd output character ("=" counted).
//
// Decoding one piece of text (a chunk of a file, or the characters of an
// array): the padding is the number of the last two characters that are "=";
// every other character stands for six bits, and a character outside the
// alphabet (CR, LF, space, "=" earlier on, anything else) for six zero bits:
// nothing is skipped. The bits, less two per padding character, are cut into
// bytes; when they do not fill whole bytes the piece is "damaged" and the last
// byte is filled up with zero bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::base64 {

inline constexpr size_t kLineLength = 72;

// Characters that encode(n, lineBreaks) writes.
constexpr size_t encodedSize(size_t n, bool lineBreaks) {
  size_t chars = (n + 2) / 3 * 4;
  return lineBreaks ? chars + chars / kLineLength * 2 : chars;
}

// Encodes n bytes into out (encodedSize(n, lineBreaks) bytes); returns the
// number written.
size_t encode(const unsigned char* in, size_t n, char* out, bool lineBreaks);

struct Decoded {
  size_t bytes;
  bool damaged;
};

// The most bytes that m characters decode to.
constexpr size_t decodedCapacity(size_t m) { return (m * 6 + 7) / 8; }

// Decodes the m characters `in` that come before `pad` padding characters.
// Throws tavro::Error when there are fewer bits than padding to drop (a text
// of nothing but padding).
Decoded decodeValues(const unsigned char* in, size_t m, int pad, unsigned char* out);

// Decodes one piece of text of n characters (n >= 1), padding included.
Decoded decodePiece(const unsigned char* in, size_t n, unsigned char* out);

}  // namespace tavro::base64
