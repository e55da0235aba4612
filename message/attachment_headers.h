// The Content-Type and Content-Disposition of an attached file, written as
// the mail programs in wide use write them, so that each of them finds the
// file's name. GMime would write a name beyond ASCII as RFC 2231 pieces
// alone, cut inside a character; these values are written instead.
//
// A name of printable ASCII that fits on its line goes plain, quoted:
//   name="a b.pdf"  /  filename="a b.pdf"
// Any other name (beyond ASCII, holding a control character, or looking like
// an encoded word) goes as RFC 2047 encoded words (Q) in name= and
// filename=, for readers that know no RFC 2231, and as RFC 2231 beside it
// (filename*= or filename*0*=, filename*1*=, ...), each piece and each word
// whole characters; a printable name too long for its line goes plain and in
// RFC 2231 pieces. No byte of the name reaches the header raw but printable
// ASCII, so no name can end the header or add a line to it.
#pragma once

#include <string>
#include <string_view>

namespace tavro::message {

// The values as a header's raw value is held: beginning with the blank
// after the colon, folded with LF and a blank, ending in LF. `type` is
// "type/subtype" and may carry parameters already ("; charset=utf-8"); an
// empty name adds no parameter.
std::string contentTypeValue(std::string_view type, std::string_view name);
std::string dispositionValue(std::string_view name);

}  // namespace tavro::message
