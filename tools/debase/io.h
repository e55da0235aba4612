// DEBASE's reads and writes, shared with DEBASE-floor, the program that does
// exactly these and no decoding (the floor that DEBASE is measured against).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/console_io.h"

namespace debase {

inline constexpr std::size_t kInputBytes = 512 * 1024;
inline constexpr std::size_t kOutputBytes = kInputBytes / 4 * 3;

// Reserves blocks for the most the text can decode to, three bytes for every
// four (console::reserveOutput says the rest).
inline bool reserveOutput(int in, int out) {
  return console::reserveOutput(in, out, 4, [](std::uint64_t n) { return n / 4 * 3; });
}

using console::cutTo;
using console::readFull;
using console::writeFull;

}  // namespace debase
