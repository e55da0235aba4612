/*
 * Fills a lib's tables with the Base64 alphabet and the sixteen nibbles as binary and hexadecimal
 * text, then converts single values by looking them up. buildTables has to run first, for
 * b64Index, binToHex and hexToBin only read the tables. splitGroups and divMod work without them.
 */
#include "base64/helpers.h"

#include "tavro/error.h"

namespace tavro::base64 {

void buildTables(lib& t) {
  for (int k = 0; k < 26; ++k) t.b64Chr[k] = std::string(1, static_cast<char>('A' + k));
  for (int k = 26; k < 52; ++k) t.b64Chr[k] = std::string(1, static_cast<char>('a' + k - 26));
  for (int k = 52; k < 62; ++k) t.b64Chr[k] = std::to_string(k - 52);
  t.b64Chr[62] = "+";
  t.b64Chr[63] = "/";
  t.b64Chr[64] = "=";
  for (int k = 0; k < 16; ++k) {
    std::string bits;
    for (int b = 3; b >= 0; --b) bits += (k >> b & 1) ? '1' : '0';
    t.binHex[k] = bits;
    t.hexChr[k] = std::string(1, "0123456789ABCDEF"[k]);
  }
}

int b64Index(const lib& t, std::string_view ch) {
  if (ch.empty()) throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
  unsigned char c = static_cast<unsigned char>(ch[0]);
  int first = (c > 64 && c < 91) ? 0 : (c > 96 && c < 123) ? 26 : 52;
  // The range only picks where the search begins: "a" is 97, so it starts and matches at 26.
  // Running out gives 0, the same answer as for "A".
  for (int i = first; i <= 64; ++i)
    if (t.b64Chr[i].find(ch) != std::string::npos) return i;
  return 0;
}

StringArray splitGroups(std::string_view text, int n) {
  StringArray out;
  out.items.emplace_back();
  // A remainder shorter than n is dropped: "ABCDEFG" by 4 gives "" and "ABCD".
  for (size_t i = 0; i + static_cast<size_t>(n) <= text.size(); i += static_cast<size_t>(n))
    out.items.emplace_back(text.substr(i, static_cast<size_t>(n)));
  return out;
}

std::string divMod(int32_t total, int16_t divisor) {
  if (divisor <= 0) throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
  // Division truncates toward zero: -7 by 2 gives "-3,-1".
  return std::to_string(total / divisor) + "," + std::to_string(total % divisor);
}

std::string binToHex(const lib& t, std::string_view bits) {
  // "101" becomes "00000101" and so "05"; digits past the eighth are ignored.
  std::string padded = std::string(bits.size() < 8 ? 8 - bits.size() : 0, '0') + std::string(bits);
  std::string out;
  for (size_t half = 0; half < 2; ++half) {
    std::string piece = padded.substr(half * 4, 4);
    for (int k = 0; k < 16; ++k) {
      if (piece == t.binHex[k]) {
        piece = t.hexChr[k];
        break;
      }
    }
    out += piece;
  }
  return out;
}

std::string hexToBin(const lib& t, std::string_view hex) {
  std::string h = hex.size() == 1 ? "0" + std::string(hex) : std::string(hex);
  std::string out;
  for (size_t i = 0; i < 2 && i < h.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    // Letters must be capitals: "A" is 65 and gives 10, while "a" gives 42 and throws.
    int k = (c >= '0' && c <= '9') ? c - '0' : c - 55;
    if (k < 0 || k > 16) throw Error(Error::kSubscriptOutOfRange, "Subscript out of range");
    out += t.binHex[k];
  }
  return out;
}

}  // namespace tavro::base64
