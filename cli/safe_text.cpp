#include "cli/safe_text.h"

#include <algorithm>
#include <cstdio>

namespace tavro::cli {
namespace {

// The length of the valid UTF-8 sequence that begins at s[i] (the ranges of
// the Unicode standard's table of well-formed byte sequences), with its code
// point; 0 when s[i] begins none.
size_t sequenceAt(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) low = 0xa0;   // no overlong form
    if (b0 == 0xed) high = 0x9f;  // no surrogate
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;   // no overlong form
    if (b0 == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  const unsigned char b1 = byte(1);
  if (b1 < low || b1 > high) return 0;
  cp = b0 & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(k);
    if (b < 0x80 || b > 0xbf) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return length;
}

enum class Style { Terminal, Json };

std::string hex(const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// The escape that stands for the code point (or, `invalid`, for the byte),
// or an empty string when it passes as it is.
std::string escapeOf(char32_t cp, bool invalid, Style style) {
  const bool json = style == Style::Json;
  if (invalid) return hex(json ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(cp));
  switch (cp) {
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    case '"': return json ? "\\\"" : "";
    case '\\': return json ? "\\\\" : "";
    default: break;
  }
  if (cp < 0x20 || cp == 0x7f) return hex(json ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(cp));
  if ((cp >= 0x80 && cp <= 0x9f) || isBidiControl(cp)) return hex("\\u%04x", static_cast<unsigned>(cp));
  return {};
}

// Appends the escaped text to out; stops before a piece that would take out
// past max, and returns false then.
bool append(std::string& out, std::string_view text, Style style, size_t max) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && (style == Style::Terminal || (c != '"' && c != '\\'))) {
      if (out.size() >= max) return false;
      out += static_cast<char>(c);  // the common case, without an escape to look up
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t length = sequenceAt(text, i, cp);
    const bool invalid = length == 0;
    if (invalid) {
      cp = static_cast<unsigned char>(text[i]);
      length = 1;
    }
    const std::string escape = escapeOf(cp, invalid, style);
    const std::string_view piece = escape.empty() ? text.substr(i, length) : escape;
    if (piece.size() > max - out.size()) return false;
    out += piece;
    i += length;
  }
  return true;
}

}  // namespace

std::string safeText(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(max, text.size()));
  append(out, text, Style::Terminal, max);
  return out;
}

std::string safeTranscript(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find("\r\n", start);
    append(out, text.substr(start, end == std::string_view::npos ? end : end - start),
           Style::Terminal, std::string::npos);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 2;
  }
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  append(out, text, Style::Json, std::string::npos);
  return out + "\"";
}

std::string_view cutAtCharacter(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  // Back to the first byte of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace tavro::cli
