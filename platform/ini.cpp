/*
 * Turns sectioned key/value text into nested ordered maps and back. Parsing cuts the text into
 * lines and unescapes names and values only after finding the structural characters, and
 * serializing escapes them before adding its own. Lookups and edits work on the unescaped strings
 * in the maps. Comments and line order from the input are not kept: output follows map order.
 */
#include "platform/ini.h"

namespace tavro::platform {
namespace {

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a signed char of 0x80 or more would be negative, pass the < 0x20 test and
  // index kHex out of range.
  for (unsigned char c : s) {
    if (c < 0x20 || c == '\\' || c == '=' || c == '[' || c == ']') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Gives nothing for a cut-off or malformed escape, so the caller drops the whole item. "\x3D"
// becomes 3 * 16 + 13 = 61, "=".
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return std::nullopt;
    int hi = hexValue(s[i + 2]), lo = hexValue(s[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return out;
}

}  // namespace

IniFile IniFile::parse(std::string_view text) {
  IniFile ini;
  std::optional<std::string> section;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // A damaged header leaves no section, so the keys after it are skipped instead of landing in
      // the previous section.
      section.reset();
      if (line.back() == ']') section = unescape(line.substr(1, line.size() - 2));
      continue;
    }
    // The first "=" splits the line; later ones stay in the value.
    size_t eq = line.find('=');
    if (!section || eq == std::string_view::npos) continue;
    auto key = unescape(line.substr(0, eq));
    auto value = unescape(line.substr(eq + 1));
    // A repeated key keeps its last value, and repeated headers merge.
    if (key && value) ini.sections_[*section][*key] = *value;
  }
  return ini;
}

std::string IniFile::serialize() const {
  std::string out;
  for (const auto& [name, section] : sections_) {
    if (section.empty()) continue;
    out += '[' + escape(name) + "]\n";
    for (const auto& [key, value] : section) out += escape(key) + '=' + escape(value) + '\n';
    out += '\n';
  }
  return out;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

void IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
  sections_[std::string(section)][std::string(key)] = std::string(value);
}

bool IniFile::remove(std::string_view section, std::string_view key) {
  auto s = sections_.find(section);
  if (s == sections_.end()) return false;
  auto k = s->second.find(key);
  if (k == s->second.end()) return false;
  s->second.erase(k);
  // Dropping the emptied section keeps it out of sections().
  if (s->second.empty()) sections_.erase(s);
  return true;
}

bool IniFile::removeSection(std::string_view section) {
  auto s = sections_.find(section);
  if (s == sections_.end()) return false;
  sections_.erase(s);
  return true;
}

}  // namespace tavro::platform
