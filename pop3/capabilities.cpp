#include "pop3/capabilities.h"

#include <algorithm>

#include "platform/wire_text.h"

namespace tavro::pop3 {

namespace {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts the next blank-separated word off the front of `s`.
std::string_view nextWord(std::string_view& s) {
  size_t b = 0;
  while (b < s.size() && isBlank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !isBlank(s[e])) ++e;
  const std::string_view word = s.substr(b, e - b);
  s.remove_prefix(e);
  return word;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void addMechanism(std::vector<std::string>& mechanisms, std::string_view name) {
  sasl::addOffered(mechanisms, name);
}

void keepFirst(std::optional<std::string>& field, std::string_view params) {
  if (!field) field = trimmed(params);
}

void readLine(Capabilities& caps, std::string_view text) {
  caps.lines.emplace_back(text);
  const std::string_view name = nextWord(text);
  if (iequals(name, "STLS")) {
    caps.stls = true;
  } else if (iequals(name, "USER")) {
    caps.user = true;
  } else if (iequals(name, "PIPELINING")) {
    caps.pipelining = true;
  } else if (iequals(name, "UIDL")) {
    caps.uidl = true;
  } else if (iequals(name, "TOP")) {
    caps.top = true;
  } else if (iequals(name, "RESP-CODES")) {
    caps.respCodes = true;
  } else if (iequals(name, "AUTH-RESP-CODE")) {
    caps.authRespCode = true;
  } else if (iequals(name, "SASL")) {
    for (std::string_view w = nextWord(text); !w.empty(); w = nextWord(text))
      addMechanism(caps.sasl, w);
  } else if (iequals(name, "EXPIRE")) {
    keepFirst(caps.expire, text);
  } else if (iequals(name, "LOGIN-DELAY")) {
    keepFirst(caps.loginDelay, text);
  } else if (iequals(name, "IMPLEMENTATION")) {
    keepFirst(caps.implementation, text);
  }
}

}  // namespace

bool Capabilities::has(std::string_view name) const {
  // An empty or blank line has an empty first word, yet names nothing.
  return !name.empty() && std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    std::string_view rest = line;
    return iequals(nextWord(rest), name);
  });
}

Capabilities parseCapa(std::string_view reply) {
  Capabilities caps;
  bool ok = true;
  platform::forEachLine(reply, Capabilities::kMaxBytes, Capabilities::kMaxLines,
                        [&](std::string_view line, size_t n) {
                          if (n == 0)
                            return ok = line.size() >= 3 && iequals(line.substr(0, 3), "+OK");
                          if (line == ".") return false;
                          if (!line.empty() && line.front() == '.') line.remove_prefix(1);
                          readLine(caps, line);
                          return true;
                        });
  if (!ok) return {};
  return caps;
}

}  // namespace tavro::pop3
