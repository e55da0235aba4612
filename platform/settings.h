// The per-user settings store: application, section, key -> text.
//
// Each application keeps one file, <config>/<application>/settings.ini, where
// <config> is $XDG_CONFIG_HOME or ~/.config; the folder is made on the first
// write, owner-only. A write replaces the file atomically under a lock, so a
// crash or a second process never leaves a damaged store; a write of the
// value already stored touches nothing. A damaged file reads as far as it can
// be understood.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::platform {

// The stored text, or `fallback` when nothing is stored or the store cannot be
// read.
std::string getSetting(std::string_view app, std::string_view section, std::string_view key,
                       std::string_view fallback);

// Stores the text. Throws std::system_error when the store cannot be written,
// tavro::Error (5) for an application name that is not a plain file name.
void saveSetting(std::string_view app, std::string_view section, std::string_view key,
                 std::string_view value);

std::filesystem::path settingsFile(std::string_view app);

}  // namespace tavro::platform
