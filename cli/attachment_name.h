// The name an attachment is saved under. The sender chooses every byte of a
// file name: what comes out is one plain name within the folder it is saved
// in, never a path, a hidden file, an option, or a control for the terminal.
#pragma once

#include <string>
#include <string_view>

namespace tavro::cli {

// The longest name made, in bytes: room is left for "-NNNN" within the
// 255 bytes a Linux file name may have.
inline constexpr size_t kLongestFileName = 200;

// `name` as a safe file name: only what follows its last / or \, each control
// character, C1 control and byte of no valid UTF-8 made "_", dots, spaces and
// dashes taken from its start and dots and spaces from its end, cut to
// kLongestFileName bytes at a character's end, its extension kept. What is
// left empty becomes "part-N" with an extension for `contentType` ("bin"
// for a type it does not know).
std::string safeFileName(std::string_view name, size_t n, std::string_view contentType);

// The n-th other name for a name taken already: "a.pdf" becomes "a-n.pdf".
std::string numberedName(std::string_view name, size_t n);

}  // namespace tavro::cli
