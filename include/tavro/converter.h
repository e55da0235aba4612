// b64convert: Base64 of character arrays and whole files, and the cleaning of
// Base64 text before decoding.
//
// A character array is a StringArray whose elements 1 to n each hold one
// character (one byte); element 0, where present, is empty. The encoder's
// dialect: the standard alphabet, "=" padding, CR LF behind every 72nd output
// character. The decoder reads every character outside the alphabet (line
// breaks and spaces too) as six zero bits: clean the text with prepMIME first.
//
// Failures of the Base64 operations are shown in message boxes
// (tavro/msgbox.h) and the operations return normally (an empty Variant for
// the engines); prepMIME throws tavro::Error instead. How the last file
// conversion or prepMIME of the calling thread ended is kept for hosts that
// must tell (conversionStatus).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/export.h"
#include "tavro/variant.h"

namespace tavro {

// What the first argument of prepMIME is.
enum ArgType : int32_t { isString = 0, isPath = 1 };

// The converter's lookup tables: the alphabet and "=" (b64Chr 0 to 65, 65
// empty), the four binary digits of 0 to 15 (binHex 0 to 16, 16 empty) and
// the hexadecimal digits (hexChr 0 to 16, 16 empty).
struct lib {
  std::array<std::string, 66> b64Chr;
  std::array<std::string, 17> binHex;
  std::array<std::string, 17> hexChr;
};

class TAVRO_API b64convert {
 public:
  b64convert();

  // Writes the Base64 text of the file to `path` + "_64enc" (replaced if it
  // exists), in chunks of 3024 bytes with a progress window for files of 3024
  // bytes and more.
  void b64FileEncode(std::string_view path) const;

  // Decodes the Base64 text in `path` (line breaks removed, see prepMIME) into
  // `SaveAs`, chunk by chunk: each 3024-character chunk is decoded on its own.
  void b64FileDecode(std::string_view path, std::string_view SaveAs) const;

  // Encodes the character array in `it`; returns the Base64 character array
  // (element 0 empty, CR LF behind every 72nd element), or an empty Variant
  // after a failure. Each converted element of `it` is left holding the eight
  // binary digits of its former character.
  Variant b64EncodeEngine(Variant& it) const;

  // Decodes the Base64 character array in `it` (left unchanged); returns the
  // byte character array, or an empty Variant after a failure.
  Variant b64DecodeEngine(Variant& it) const;

  // Removes every CR, LF and space: string mode returns the cleaned text;
  // path mode (prepFile exactly isPath) replaces the file's content with it
  // atomically and returns an empty Variant. Throws tavro::Error on failure.
  Variant prepMIME(std::string_view pthOrStr, int32_t prepFile) const;

  const lib& tables() const { return tables_; }

 private:
  lib tables_;
};

// How the calling thread's last b64FileEncode, b64FileDecode or prepMIME
// ended, whichever object ran it. The message boxes say the same to a user;
// this says it to a host, which must never read it from their texts.
struct ConversionStatus {
  enum State {
    Idle,          // no conversion yet on this thread
    Running,       // under way, as a host event run by the conversion's own pumping sees it
    Done,          // the output was written whole (a damage notice may have been shown)
    FileNotFound,  // no file at the input path (a folder is none); nothing was written
    ReadFailed,    // the input could not be read (an empty one cannot); detail says why
    WriteFailed,   // the output could not be created or written; an older one is as it was
    Failed,        // anything else: a text that cannot be decoded, the output being the
                   // input, memory; detail says what
  };
  State state = Idle;
  std::string detail;  // the platform's description of the failure, as the boxes show it
};
TAVRO_API ConversionStatus conversionStatus();

}  // namespace tavro

extern "C" {
// conversionStatus() for hosts that load the library by name. The detail
// belongs to the library: it stays valid on this thread until the next call
// of tavroConversionStatus, and holds detailLength bytes with a NUL behind them.
typedef struct tavroConversionOutcome {
  int32_t state;  // tavro::ConversionStatus::State
  const char* detail;
  size_t detailLength;
} tavroConversionOutcome;
TAVRO_API void tavroConversionStatus(tavroConversionOutcome* out);
}
