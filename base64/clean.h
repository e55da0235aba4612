// Removing the line breaks and spaces from Base64 text, for prepMIME.
#pragma once

#include <cstddef>

namespace tavro::base64 {

// Moves every byte of text[0, n) that is not CR, LF or space to the front,
// in order, and returns how many there are. The bytes after them are left
// undefined.
using Cleaner = size_t (*)(char* text, size_t n);

// The fastest cleaner this processor runs (AVX-512 VBMI2 where it has it),
// and the portable one, which the tests hold the others to.
Cleaner pickCleaner();
size_t cleanPortable(char* text, size_t n);

}  // namespace tavro::base64
