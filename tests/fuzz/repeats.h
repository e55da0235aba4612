// The input of the message harnesses, with repeats written short, so that a
// few bytes of input reach a message of a million parts: 0x1D, a byte n, a
// byte L and L bytes stand for those L bytes 16·n² times (n = 255: about a
// million). The whole text is at most kMostExpanded bytes; a 0x1D without
// the two bytes after it is itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::fuzz {

inline constexpr size_t kMostExpanded = 8u << 20;

inline std::string expandRepeats(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    const size_t mark = in.find('\x1d');
    if (mark == std::string_view::npos || in.size() - mark < 3) break;
    out.append(in.substr(0, mark));
    const size_t n = static_cast<unsigned char>(in[mark + 1]);
    const size_t length = static_cast<unsigned char>(in[mark + 2]);
    in.remove_prefix(mark + 3);
    const std::string_view piece = in.substr(0, length);
    in.remove_prefix(piece.size());
    for (size_t i = 0; i < 16 * n * n && !piece.empty(); ++i) {
      if (out.size() + piece.size() > kMostExpanded) return out;
      out.append(piece);
    }
  }
  if (out.size() + in.size() > kMostExpanded) in = in.substr(0, kMostExpanded - out.size());
  out.append(in);
  return out;
}

}  // namespace tavro::fuzz
