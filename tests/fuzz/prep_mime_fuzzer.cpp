// prepMIME in string mode on any text: the result holds no CR, LF or space
// and is the text with exactly those removed, everything else in its order.
// Every prepFile value but isPath selects string mode; the first input byte
// chooses one of them, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/converter.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tavro::b64convert cv;
  if (size == 0) return 0;
  constexpr int32_t kModes[] = {tavro::isString, 2, -1, INT32_MIN};
  const int32_t mode = kModes[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const tavro::Variant r = cv.prepMIME(text, mode);
  const std::string* out = r.get<std::string>();
  FUZZ_CHECK(out != nullptr, "string mode gives a string");
  FUZZ_CHECK(out->find_first_of("\r\n ") == std::string::npos, "no CR, LF or space is left");
  std::string kept;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ') kept += c;
  FUZZ_CHECK(*out == kept, "everything else stays, in its order");
  return 0;
}
