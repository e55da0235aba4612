// The converter's table and bit helpers, with the results the converter's
// tables define. The engines do not go through them (they work on bytes with
// tables of their own); they serve the cases where a single conversion is
// wanted, and they pin down what the tables mean.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/converter.h"
#include "tavro/variant.h"

namespace tavro::base64 {

void buildTables(lib& tables);

// The alphabet index (0 to 64) of a one-character string: letters, digits,
// "+", "/" and "=" give their index; every other character, and any string of
// more than one character, gives 0. Throws for an empty string.
int b64Index(const lib& tables, std::string_view ch);

// Cuts `text` into pieces of n characters: element 0 empty, then the pieces.
StringArray splitGroups(std::string_view text, int n);

// "quotient,remainder" of total / divisor.
std::string divMod(int32_t total, int16_t divisor);

// Up to eight binary digits -> two upper-case hexadecimal digits.
std::string binToHex(const lib& tables, std::string_view bits);

// A one- or two-digit hexadecimal text -> eight binary digits.
std::string hexToBin(const lib& tables, std::string_view hex);

}  // namespace tavro::base64
