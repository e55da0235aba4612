/*
 * Reads numbers and status words out of the first line of a reply. numberAfterIndicator() and
 * announcedNumber() cut out the same field, but the first throws where the second returns nothing.
 */
#include "pop3/reply_parsing.h"

#include <cmath>
#include <limits>

#include "tavro/error.h"
#include "tavro/variant.h"

namespace tavro::pop3 {

uint64_t saturatedOctets(double value) {
  // Written as a negation so that NaN, for which value > 0 is false, ends here too.
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

int okPos(std::string_view reply) {
  size_t p = reply.substr(0, 3).find("OK");
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

bool isErr(std::string_view reply) { return reply.substr(0, 5).find("ERR") != std::string_view::npos; }

int32_t numberAfterIndicator(std::string_view text, int32_t headroom) {
  std::string_view line = text.substr(0, text.find("\r\n"));
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos)
    throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos)
    throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
  double value;
  if (!detail::parseNumber(line.substr(sp1, sp2 - sp1), value))
    throw Error(Error::kTypeMismatch, "Type mismatch");
  // Rounding comes before the range test: 2147483647.9 becomes 2147483647 and fits, though a
  // headroom of 1 still refuses it.
  value = std::floor(value);
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (value < kMin || value > kMax || value + headroom > kMax || value + headroom < kMin)
    throw Error(Error::kOverflow, "Overflow");
  return static_cast<int32_t>(value);
}

std::optional<double> announcedNumber(std::string_view text) {
  std::string_view line = text.substr(0, text.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  double value;
  // The sp2 test must stay first: with sp1 at npos, substr() would throw. "+OK 1234" has no second
  // space and so announces nothing.
  if (sp2 == std::string_view::npos || !detail::parseNumber(line.substr(sp1, sp2 - sp1), value) ||
      std::isnan(value))
    return std::nullopt;
  return std::floor(value);
}

}  // namespace tavro::pop3
