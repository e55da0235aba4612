// A stream cut into arrivals, for the tests of the readers that must give the
// same whatever the cuts: fixed-size pieces, and every cut there is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::testing {

// `text` in pieces of `size` bytes (at least 1), the last one shorter where
// the size does not divide the text; none for an empty text.
inline std::vector<std::string> pieces(std::string_view text, size_t size) {
  if (size == 0) size = 1;
  std::vector<std::string> out;
  out.reserve(text.size() / size + 1);
  for (size_t at = 0; at < text.size(); at += size) out.emplace_back(text.substr(at, size));
  return out;
}

// Calls f(arrivals) for every way of cutting `text`: in two at each single
// point, then in pieces of each size from 1 byte (one byte at a time) to the
// whole text (not cut at all).
template <typename F>
void forEachCut(std::string_view text, F&& f) {
  for (size_t at = 1; at < text.size(); ++at)
    f(std::vector<std::string>{std::string(text.substr(0, at)), std::string(text.substr(at))});
  for (size_t size = 1; size <= text.size(); ++size) f(pieces(text, size));
}

}  // namespace tavro::testing
