/*
 * Turns digits with an optional binary suffix into a byte count, testing for overflow before each
 * step that could wrap.
 */
#include "cli/byte_size.h"

#include <limits>

namespace tavro::cli {

std::optional<uint64_t> parseByteSize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  // A suffix alone, such as "K", ends here too.
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // With G the largest value is 17179869183; 17179869184G would shift to 0 and is refused.
  if (value > (kMax >> shift)) return std::nullopt;
  return value << shift;
}

}  // namespace tavro::cli
