/*
 * Turns a CAPA reply into a Capabilities in one pass: parseCapa judges the status line, stops at
 * the terminator and undoes dot stuffing, and readLine sorts each line in between. Such a line is
 * kept whole whether recognised or not, so has() can also answer for names without a field of
 * their own.
 */
#include "pop3/capabilities.h"

#include <algorithm>
#include <utility>

#include "platform/wire_text.h"

namespace tavro::pop3 {

namespace {

using platform::equalsIgnoringCase;
using platform::isBlank;
using platform::nextWord;

std::string trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void addMechanism(std::vector<std::string>& mechanisms, std::string_view name) {
  sasl::addOffered(mechanisms, name);
}

void keepFirst(std::optional<std::string>& field, std::string_view params) {
  // Presence decides, not content: a bare "EXPIRE" stores an empty string, and a later "EXPIRE 30"
  // no longer changes it.
  if (!field) field = trimmed(params);
}

void readLine(Capabilities& caps, std::string_view text) {
  // Must come before nextWord, which cuts the name off `text` and leaves only the parameters.
  caps.lines.emplace_back(text);
  const std::string_view name = nextWord(text);
  static constexpr std::pair<std::string_view, bool Capabilities::*> kFlags[] = {
      {"STLS", &Capabilities::stls},
      {"USER", &Capabilities::user},
      {"PIPELINING", &Capabilities::pipelining},
      {"UIDL", &Capabilities::uidl},
      {"TOP", &Capabilities::top},
      {"RESP-CODES", &Capabilities::respCodes},
      {"AUTH-RESP-CODE", &Capabilities::authRespCode},
  };
  for (const auto& [flagName, flag] : kFlags)
    if (equalsIgnoringCase(name, flagName)) {
      caps.*flag = true;
      return;
    }
  if (equalsIgnoringCase(name, "SASL")) {
    for (std::string_view w = nextWord(text); !w.empty(); w = nextWord(text))
      addMechanism(caps.sasl, w);
  } else if (equalsIgnoringCase(name, "EXPIRE")) {
    keepFirst(caps.expire, text);
  } else if (equalsIgnoringCase(name, "LOGIN-DELAY")) {
    keepFirst(caps.loginDelay, text);
  } else if (equalsIgnoringCase(name, "IMPLEMENTATION")) {
    keepFirst(caps.implementation, text);
  }
}

}  // namespace

bool Capabilities::has(std::string_view name) const {
  // An empty or blank line has an empty first word, yet names nothing.
  return !name.empty() && std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    // nextWord advances this view, not the stored line. A first word holds no blank, so has("SASL
    // PLAIN") is false.
    std::string_view rest = line;
    return equalsIgnoringCase(nextWord(rest), name);
  });
}

Capabilities parseCapa(std::string_view reply) {
  Capabilities caps;
  bool ok = true;
  platform::forEachLine(reply, Capabilities::kMaxBytes, Capabilities::kMaxLines,
                        [&](std::string_view line, size_t n) {
                          // The assignment records the verdict and, when false, also ends the
                          // walk.
                          if (n == 0)
                            return ok = line.size() >= 3 &&
                                        equalsIgnoringCase(line.substr(0, 3), "+OK");
                          // Tested before the dot is removed: a stuffed ".." becomes the line "."
                          // and does not end the list.
                          if (line == ".") return false;
                          if (!line.empty() && line.front() == '.') line.remove_prefix(1);
                          readLine(caps, line);
                          return true;
                        });
  if (!ok) return {};
  return caps;
}

}  // namespace tavro::pop3
