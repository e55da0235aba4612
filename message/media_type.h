// The type an attached file is sent as, when the caller names none.
//
// The file name's extension says it first, through the system's MIME type
// database (/etc/mime.types; TAVRO_MIME_TYPES names another file), in any
// case: "x.PDF" is application/pdf. Without an extension that it knows,
// libmagic is asked, and only what it tells reliably is taken: a text in
// ASCII or UTF-8 (as text/plain, whatever kind of text it thinks it is) and
// images, PDF and archives with a strong signature. Anything else is
// application/octet-stream: a guess from a few bytes that happen to look
// like some format's header is worse than none. A text type carries the
// charset of its bytes where they have a clear one (utf-8 for valid UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace tavro::message {

// "type/subtype", with "; charset=..." for a text. `head` is the start of
// the content, `whole` whether it is all of it.
std::string attachmentType(std::string_view fileName, std::string_view head, bool whole);

}  // namespace tavro::message
