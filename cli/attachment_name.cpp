#include "cli/attachment_name.h"

#include "cli/safe_text.h"

#include <utility>

namespace tavro::cli {
namespace {

// The length of the valid UTF-8 character at the start of `s` that is no
// control, or 0; `control` gets the length of a control that is valid
// UTF-8 (1 for a byte of none), which makes one "_".
size_t printableCharacter(std::string_view s, size_t& control) {
  control = 1;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c >= 0x20 && c < 0x7f) return 1;
  size_t len = 0;
  char32_t cp = 0;
  if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
  else return 0;
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  // C1 controls, and the controls that make a name read otherwise than it is
  if ((cp >= 0x80 && cp <= 0x9f) || isBidiControl(cp)) {
    control = len;
    return 0;
  }
  return len;
}

std::string_view extensionFor(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"text/plain", "txt"},       {"text/html", "html"},        {"text/csv", "csv"},
      {"text/calendar", "ics"},    {"image/png", "png"},         {"image/jpeg", "jpg"},
      {"image/gif", "gif"},        {"image/webp", "webp"},       {"application/pdf", "pdf"},
      {"application/zip", "zip"},  {"application/gzip", "gz"},   {"message/rfc822", "eml"},
      {"application/json", "json"}, {"audio/mpeg", "mp3"},       {"video/mp4", "mp4"}};
  for (const auto& [t, ext] : kKnown)
    if (t == type) return ext;
  return "bin";
}

// Where a name's extension begins (at its last dot), or npos: a short one
// after something, as extensions are.
size_t extensionAt(std::string_view name) {
  const size_t dot = name.rfind('.');
  // The 17 bytes include the dot. This bound also keeps the subtraction in safeFileName from going
  // below zero.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 17) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string safeFileName(std::string_view name, size_t n, std::string_view contentType) {
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  std::string out;
  while (!name.empty()) {
    size_t control = 1;
    const size_t len = printableCharacter(name, control);
    if (len == 0) {
      out += '_';
      name.remove_prefix(control);
    } else {
      out.append(name.substr(0, len));
      name.remove_prefix(len);
    }
  }
  out.erase(0, out.find_first_not_of(". -"));
  out.erase(out.find_last_not_of(". ") + 1);
  if (out.size() > kLongestFileName) {
    const size_t dot = extensionAt(out);
    const std::string ext = dot == std::string::npos ? std::string() : out.substr(dot);
    size_t cut = kLongestFileName - ext.size();
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out = out.substr(0, cut) + ext;
  }
  if (out.empty()) out = "part-" + std::to_string(n) + "." + std::string(extensionFor(contentType));
  return out;
}

std::string numberedName(std::string_view name, size_t n) {
  const size_t dot = extensionAt(name);
  // Without an extension `dot` is npos and the stem is the whole name; "a.tar.gz" with 2 becomes
  // "a.tar-2.gz".
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  return std::string(stem) + "-" + std::to_string(n) + std::string(ext);
}

std::string FreeNames::next(const std::string& name) {
  const auto [at, first] = tried_.try_emplace(name, 0);
  if (first) return name;
  return numberedName(name, ++at->second);
}

}  // namespace tavro::cli
