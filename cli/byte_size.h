// Sizes on the command line: "1048576", "512K", "16M", "1G".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::cli {

// Decimal digits and at most one suffix K, M or G (either case; powers of
// 1024). Nothing else is a size: no sign, no space, no fraction, no other
// suffix, nothing past 2^64 - 1.
std::optional<uint64_t> parseByteSize(std::string_view text);

}  // namespace tavro::cli
