// The names of SASL mechanisms as servers offer them (EHLO's AUTH, CAPA's
// SASL): what both sessions keep of such a list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::sasl {

// The longest name a mechanism may have (RFC 4422), and how many offered
// names are kept: real servers offer fewer than 15, and no list may make the
// duplicate check costly.
inline constexpr size_t kMaxMechanismName = 20;
inline constexpr size_t kMaxOffered = 64;

// Adds `name`, upper-cased, to the offered list unless it is there already,
// the list is full, or it is no mechanism name: 1 to 20 characters of
// letters, digits, '-' and '_'.
inline void addOffered(std::vector<std::string>& offered, std::string_view name) {
  if (name.empty() || name.size() > kMaxMechanismName) return;
  std::string up(name.size(), '\0');
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_') return;
    up[i] = c;
  }
  if (offered.size() >= kMaxOffered) return;
  if (std::find(offered.begin(), offered.end(), up) == offered.end())
    offered.push_back(std::move(up));
}

}  // namespace tavro::sasl
