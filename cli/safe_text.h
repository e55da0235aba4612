// Text that comes from a message or a server, made safe to print.
//
// A sender or a server chooses every byte of a subject, a reply or a
// transcript; printed as they are, ESC, CSI (U+009B), a bare CR or a NUL can
// move the cursor, retitle the window, hide a line or forge one. Everything
// the command line prints from mail goes through one of these, so that a
// control shows as visible text and valid UTF-8 shows as itself:
//
//   TAB, CR, LF                  \t  \r  \n
//   other C0 controls, DEL       \x1b  \x00  \x7f  (two lower-case hex digits)
//   C1 controls U+0080-U+009F    \u009b            (when validly encoded)
//   bidirectional controls       \u202e            (see isBidiControl)
//   a byte of no valid UTF-8     \xNN              (raw 0x80-0x9F included)
//
// Overlong forms, surrogates (U+D800-U+DFFF) and code points past U+10FFFF
// are no valid UTF-8: each of their bytes is escaped on its own. A backslash
// is left as it is, so an escape cannot always be told from the same text
// written out; what matters is that the terminal sees no control.
#pragma once

#include <string>
#include <string_view>

namespace tavro::cli {

// The invisible controls of bidirectional text (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069): a right-to-left override shows
// "invoice\u202efdp.exe" as "invoiceexe.pdf", so that text reads otherwise
// than it is.
constexpr bool isBidiControl(char32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The text escaped as above. With `max`, the result is at most that many
// bytes: it ends before the first escape or character that would not fit
// whole, so it never shows half a character.
std::string safeText(std::string_view text, size_t max = std::string::npos);

// A transcript of a dialogue, for --debug: each CR LF ends a line and becomes
// "\n"; everything else, a bare CR or LF included, is escaped as safeText
// does. A CR LF split between two calls must be handed over whole: see
// Terminal, which holds back a final CR.
std::string safeTranscript(std::string_view text);

// A JSON string, quotes included, that stays exact JSON whatever the bytes:
// the quote, the backslash, \n \r \t, every other C0 control and DEL as
// \u00NN, C1 controls as \u0080-\u009f, the bidirectional controls as
// \u202e and the like, and each byte of no valid UTF-8 as
// \u00NN of its value (0xff becomes \u00ff): a reader gets valid text, and
// the byte's value is still there to see. Valid UTF-8 passes as it is.
std::string jsonString(std::string_view text);

// `text` cut to at most `max` bytes without splitting a UTF-8 character; for
// text already escaped, which is valid UTF-8.
std::string_view cutAtCharacter(std::string_view text, size_t max);

}  // namespace tavro::cli
