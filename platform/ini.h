// A small sectioned key/value text: "[section]" lines, then "key=value" lines.
//
// Any byte may stand in a section, key or value: bytes below 0x20, "\",
// "=", "[" and "]" are written as \xHH. Lines that are not understood are
// skipped when reading, so a damaged file yields what can still be read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

class IniFile {
 public:
  static IniFile parse(std::string_view text);
  std::string serialize() const;

  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Returns whether anything was removed.
  bool remove(std::string_view section, std::string_view key);
  bool removeSection(std::string_view section);

  using Section = std::map<std::string, std::string, std::less<>>;
  const std::map<std::string, Section, std::less<>>& sections() const { return sections_; }

 private:
  std::map<std::string, Section, std::less<>> sections_;
};

}  // namespace tavro::platform
