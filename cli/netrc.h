// The .netrc file as a source of logins: $NETRC, or ~/.netrc.
//
// Its words are separated by spaces, tabs and line ends: "machine NAME"
// opens an entry, "default" opens the entry for every machine, and "login",
// "password" and "account" each take the next word into the entry open.
// "macdef NAME" opens a macro, whose lines run to the first empty line and
// are skipped. A word in double quotes may hold spaces, with \" \\ \n \r \t
// inside. A line whose first word begins with "#" is a comment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::cli {

// Far beyond any .netrc; a larger file is not read.
inline constexpr size_t kLongestNetrc = 1 << 20;

struct NetrcEntry {
  std::string login, password;
};

// The first entry for `machine` (any case; "default" for every machine)
// with `login`, or with no login of its own; any login when `login` is
// empty. nullopt when none has a password.
std::optional<NetrcEntry> findNetrcEntry(std::string_view text, std::string_view machine,
                                         std::string_view login);

// $NETRC when it is set and not empty, else .netrc in the home folder.
std::filesystem::path netrcFile();

// The entry from netrcFile(). A missing file has none; one that cannot be
// read, is no regular file or is larger than kLongestNetrc is said on
// standard error and has none either; one that the group or others can
// read is used, with a warning said once in the process.
std::optional<NetrcEntry> netrcEntry(std::string_view machine, std::string_view login);

// Says once, on standard error, that `file` can be read by the group or
// others when its `mode` lets them.
void warnIfReadableByOthers(const std::filesystem::path& file, unsigned mode);

}  // namespace tavro::cli
