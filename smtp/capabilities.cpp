/*
 * Turns a complete EHLO reply into a Capabilities in one pass. parseEhlo checks each line's 250
 * code and hands what follows it, from the second line on, to one Reader, whose line() records the
 * keyword and sets a flag, the size or the mechanisms. The Reader keeps state across lines, so
 * their order matters: the first SIZE wins and mechanisms stay in the order offered. A later line
 * that cannot be used is skipped rather than failing the parse.
 */
#include "smtp/capabilities.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/wire_text.h"
#include "smtp/reply_framer.h"

namespace tavro::smtp {

// Were these limits lower than the framer's, the last lines of a reply it had passed would be lost
// without notice.
static_assert(Capabilities::kMaxLines == ReplyFramer::kMaxLines);
static_assert(Capabilities::kMaxBytes == ReplyFramer::kMaxReply);

namespace {

using platform::equalsIgnoringCase;
using platform::isBlank;
using platform::nextWord;

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isKeyword(std::string_view k) {
  return !k.empty() && isAlnum(k.front()) &&
         std::all_of(k.begin(), k.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

void addMechanism(std::vector<std::string>& mechanisms, std::string_view name) {
  sasl::addOffered(mechanisms, name);
}

void addMechanisms(std::vector<std::string>& mechanisms, std::string_view words) {
  for (std::string_view w = nextWord(words); !w.empty(); w = nextWord(words))
    addMechanism(mechanisms, w);
}

// "SIZE" alone is 0 (no fixed limit), as is "SIZE 0"; anything but plain
// digits that fit in 64 bits is no known limit.
std::optional<uint64_t> readSize(std::string_view params) {
  const std::string_view number = nextWord(params);
  if (number.empty()) return 0;
  uint64_t value = 0;
  // from_chars stops at the first non-digit, so "100K" gives 100 with `end` at the K and is
  // refused below; 18446744073709551616 is refused through `ec`.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

struct Reader {
  Capabilities caps;
  // Kept apart from caps.size, which also stays empty after an unreadable number: once "SIZE abc"
  // was read, a later "SIZE 100" is ignored.
  bool sizeSeen = false;

  // One ehlo-line, its reply code gone.
  void line(std::string_view text) {
    const std::string_view keyword = nextWord(text);
    // Tested before isKeyword, which would refuse the "=". In "AUTH=PLAIN LOGIN" the keyword is
    // "AUTH=PLAIN": PLAIN comes from substr(5), LOGIN from the words left in `text`.
    if (keyword.size() >= 5 && equalsIgnoringCase(keyword.substr(0, 5), "AUTH=")) {
      // Held to visible characters, as a keyword is: a stray CR or a control
      // character must not come out in a keyword that someone prints.
      if (!std::all_of(keyword.begin(), keyword.end(),
                       [](char c) { return c > ' ' && c < '\x7f'; }))
        return;
      caps.keywords.emplace_back(keyword);
      addMechanism(caps.auth, keyword.substr(5));
      addMechanisms(caps.auth, text);
      return;
    }
    if (!isKeyword(keyword)) return;
    caps.keywords.emplace_back(keyword);
    static constexpr std::pair<std::string_view, bool Capabilities::*> kFlags[] = {
        {"STARTTLS", &Capabilities::startTls},
        {"PIPELINING", &Capabilities::pipelining},
        {"8BITMIME", &Capabilities::eightBitMime},
        {"SMTPUTF8", &Capabilities::smtpUtf8},
        {"CHUNKING", &Capabilities::chunking},
        {"ENHANCEDSTATUSCODES", &Capabilities::enhancedStatusCodes},
    };
    for (const auto& [name, flag] : kFlags)
      if (equalsIgnoringCase(keyword, name)) {
        caps.*flag = true;
        return;
      }
    if (equalsIgnoringCase(keyword, "AUTH")) {
      addMechanisms(caps.auth, text);
    } else if (equalsIgnoringCase(keyword, "SIZE") && !sizeSeen) {
      sizeSeen = true;
      caps.size = readSize(text);
    }
  }
};

}  // namespace

// Compares whole keywords: after "AUTH=PLAIN" alone, has("AUTH") is false although `auth` holds
// PLAIN.
bool Capabilities::has(std::string_view keyword) const {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return equalsIgnoringCase(k, keyword); });
}

Capabilities parseEhlo(std::string_view reply) {
  Reader r;
  bool coded = true;  // the first line is a 250 line
  platform::forEachLine(reply, Capabilities::kMaxBytes, Capabilities::kMaxLines,
                        [&](std::string_view line, size_t n) {
                          const bool is250 = line.size() >= 3 && line.substr(0, 3) == "250" &&
                                             (line.size() == 3 || line[3] == '-' || line[3] == ' ');
                          if (!is250) {
                            coded = n > 0;
                            return n > 0;
                          }
                          // A bare "250" has three characters, and substr(4) on it would throw.
                          if (n > 0) r.line(line.substr(std::min<size_t>(4, line.size())));
                          return !(line.size() == 3 || line[3] == ' ');
                        });
  if (!coded) return {};
  return std::move(r.caps);
}

}  // namespace tavro::smtp
