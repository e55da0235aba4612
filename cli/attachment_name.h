// The name an attachment is saved under. The sender chooses every byte of a
// file name: what comes out is one plain name within the folder it is saved
// in, never a path, a hidden file, an option, or a control for the terminal.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tavro::cli {

// The longest name made, in bytes: room is left for "-NNNN" within the
// 255 bytes a Linux file name may have.
inline constexpr size_t kLongestFileName = 200;

// `name` as a safe file name: only what follows its last / or \, each control
// character, C1 control, bidirectional control (isBidiControl, safe_text.h)
// and byte of no valid UTF-8 made "_", dots, spaces and
// dashes taken from its start and dots and spaces from its end, cut to
// kLongestFileName bytes at a character's end, its extension kept. What is
// left empty becomes "part-N" with an extension for `contentType` ("bin"
// for a type it does not know).
std::string safeFileName(std::string_view name, size_t n, std::string_view contentType);

// The n-th other name for a name taken already: "a.pdf" becomes "a-n.pdf".
std::string numberedName(std::string_view name, size_t n);

// The names to try, in turn, for files saved into one folder: a name
// itself, then its numbered names. Each name goes on from the number after
// the last one handed out for it, so that many attachments of one name cost
// one try each, not one for every name before them; a name found taken
// (another file, or one created meanwhile) is simply passed over.
class FreeNames {
 public:
  // The next name to try for `name`.
  std::string next(const std::string& name);

 private:
  std::unordered_map<std::string, size_t> tried_;  // the numbers handed out, by name
};

}  // namespace tavro::cli
