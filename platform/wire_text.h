// Checks on the caller's values that a session writes into a command line.
#pragma once

#include <string>
#include <string_view>

#include "tavro/error.h"

namespace tavro::platform {

// A line break in a value would end the command early and start one of the
// caller's choosing on the wire.
inline bool hasLineBreak(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

// `what` names the value in the description ("user name"). Throws
// tavro::Error kInvalidArgument.
inline void checkNoLineBreak(std::string_view value, const char* what) {
  if (hasLineBreak(value))
    throw Error(Error::kInvalidArgument, std::string("The ") + what + " contains a line break");
}

// ASCII letters compared without case, as protocol keywords are.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts the next word (ended by a space or a TAB) off the front of `s`.
inline std::string_view nextWord(std::string_view& s) {
  size_t b = 0;
  while (b < s.size() && isBlank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !isBlank(s[e])) ++e;
  const std::string_view word = s.substr(b, e - b);
  s.remove_prefix(e);
  return word;
}

// Calls fn(line, n) for the lines of a reply, n counting from 0, each without
// its CR LF or bare LF (the last may have none), until fn returns false, the
// `maxLines` have been seen, or the text ends. Only whole lines within the
// first `maxBytes` count: a line cut there ("SIZE 35882577" as "SIZE 35")
// must not be read as another.
template <class Fn>
void forEachLine(std::string_view text, size_t maxBytes, size_t maxLines, Fn&& fn) {
  if (text.size() > maxBytes) {
    text = text.substr(0, maxBytes);
    const size_t lastEnd = text.rfind('\n');
    text = lastEnd == std::string_view::npos ? std::string_view() : text.substr(0, lastEnd + 1);
  }
  size_t pos = 0;
  for (size_t n = 0; pos < text.size() && n < maxLines; ++n) {
    const size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line, n)) return;
  }
}

}  // namespace tavro::platform
