// The header parser behind parseMail: sender, subject and attachment flag of
// a raw message, from the text alone.
//
// - atch is "1" when the text holds boundary="= anywhere (exact case).
// - The text is split into lines at CR LF only; a lone CR or LF stays part of
//   its line. Every line is tested, header and body alike, until both values
//   are non-empty: "From" beginning within the first 4 characters sets from,
//   "Subject" within the first 3 sets subj, each to the text behind the
//   line's first colon (the whole line when it has none), spaces trimmed.
//   A later matching line overwrites, also with an empty value.
#pragma once

#include <string_view>

#include "tavro/variant.h"

namespace tavro::engine {

parsed parseMail(std::string_view msg);

}  // namespace tavro::engine
