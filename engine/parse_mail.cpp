/*
 * Copies the raw text into the result, then walks its lines once, keeping the trimmed value of
 * each line that matches, and stops as soon as sender and subject are both non-empty.
 */
#include "engine/parse_mail.h"

namespace tavro::engine {
namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Whether `word` begins within the first `window` characters of the line
// (it must end inside them too).
bool within(std::string_view line, std::string_view word, size_t window) {
  // A line shorter than the window is searched whole. With window 7, a word of four letters can
  // begin at offsets 0 to 3.
  return line.substr(0, window).find(word) != std::string_view::npos;
}

}  // namespace

parsed parseMail(std::string_view msg) {
  parsed r{std::string(msg), {}, {}, "0"};
  if (msg.find("boundary=\"=") != std::string_view::npos) r.atch = "1";
  size_t start = 0;
  while (start <= msg.size() && !msg.empty()) {
    size_t end = msg.find("\r\n", start);
    std::string_view line = msg.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
    if (within(line, "From", 7)) r.from = trimSpaces(value);
    if (within(line, "Subject", 9)) r.subj = trimSpaces(value);
    if (!r.from.empty() && !r.subj.empty()) break;
    if (end == std::string_view::npos) break;
    // If the text ends in CR LF, this equals msg.size(), and one last empty line is tested.
    start = end + 2;
  }
  return r;
}

}  // namespace tavro::engine
