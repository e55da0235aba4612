#include "pop3/retrieve_replies.h"

#include <algorithm>
#include <limits>

#include "platform/wire_text.h"

namespace tavro::pop3 {
namespace {

bool containsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (platform::equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
  return false;
}

}  // namespace

std::optional<int32_t> statCount(std::string_view line) {
  line = line.substr(0, line.find("\r\n"));
  if (!line.starts_with("+OK ")) return std::nullopt;
  std::string_view digits = line.substr(4);
  digits = digits.substr(0, digits.find(' '));
  const std::optional<uint64_t> n = decimalNumber(digits, 10);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(*n);
}

std::optional<uint64_t> statOctets(std::string_view line) {
  line = line.substr(0, line.find("\r\n"));
  const size_t first = line.find(' ', 4);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(first + 1);
  return decimalNumber(digits.substr(0, digits.find(' ')), std::string_view::npos);
}

std::optional<uint64_t> decimalNumber(std::string_view digits, size_t most) {
  if (digits.empty() || digits.size() > most) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

bool validUid(std::string_view uid) {
  if (uid.empty() || uid.size() > kMaxUid) return false;
  return std::all_of(uid.begin(), uid.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool refusesLoginInClear(std::string_view reply) {
  if (!containsNoCase(reply, "[AUTH]")) return false;
  for (std::string_view w : {"disallowed", "not allowed", "plaintext", "disabled"})
    if (containsNoCase(reply, w)) return true;
  return false;
}

}  // namespace tavro::pop3
