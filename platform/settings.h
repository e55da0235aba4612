// The per-user settings store: application, section, key -> text.
//
// Each application keeps one file, <config>/<application>/settings.ini, where
// <config> is $XDG_CONFIG_HOME or ~/.config; the folder is made on the first
// write, owner-only. A write replaces the file atomically under a lock, so a
// crash or a second process never leaves a damaged store; a write of the
// value already stored touches nothing. A damaged file reads as far as it can
// be understood.
//
// What is not trusted is not read: the store must be a regular file (a link
// to one is followed; a FIFO or a device reads as an empty store and is never
// opened in a way that waits) of at most kMaxSettingsBytes, and its folder
// must be the user's own and writable by nobody else. A store that fails any
// of these reads as empty, and a write to it fails with a std::system_error
// that says why, leaving the file as it is: a store found too large is not
// silently rewritten, losing what it held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

// Far beyond any store of window positions; a store larger than this is taken
// for something else.
inline constexpr size_t kMaxSettingsBytes = 1 << 20;

// The stored text, or nothing when nothing is stored or the store cannot be
// read.
std::optional<std::string> findSetting(std::string_view app, std::string_view section,
                                       std::string_view key);

// The stored text, or `fallback` when nothing is stored or the store cannot be
// read.
std::string getSetting(std::string_view app, std::string_view section, std::string_view key,
                       std::string_view fallback);

// Stores the text. Throws std::system_error when the store cannot be written
// or is not trusted (see above), tavro::Error (5) for an application name
// that is not a plain file name.
void saveSetting(std::string_view app, std::string_view section, std::string_view key,
                 std::string_view value);

std::filesystem::path settingsFile(std::string_view app);

// Where the calls above keep their settings, for the whole process: the files
// (the default), or from now on a store in this process's memory that starts
// empty, in which saveSetting always succeeds and nothing is read from or
// written to any file. A host that must not leave state behind (the command
// line) chooses memory once, before any window loads. What the memory holds
// lasts until the process ends, also across a switch back to the files.
void keepSettingsInMemory(bool inMemory);
bool settingsInMemory();

}  // namespace tavro::platform
