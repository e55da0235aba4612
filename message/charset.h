// Text of a charset other than UTF-8, as an encoded word of a header may
// carry it, converted to UTF-8 on GMime's converters (charset.cpp). libtavro
// .so hands the call to the message library (engine/message_forward.cpp),
// so that only a header in such a charset maps GMime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro::message {

// The bytes in UTF-8, or none when the charset is unknown or the bytes are
// no text in it (or are cut off inside a character).
std::optional<std::string> charsetToUtf8(std::string_view charset, std::string_view bytes);

}  // namespace tavro::message
