// parseMail on any text (its repeats expanded, repeats.h): it never fails, the body is the text itself, the
// attachment flag says exactly whether the multipart marker is in it, and
// sender and subject are trimmed values cut from single lines of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/engine.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/repeats.h"

namespace {

constexpr std::string_view kMarker = "boundary=\"=";

// A value of a header line: a part of one line of the text, with no spaces
// at its ends.
void checkValue(std::string_view msg, const std::string& value, const char* what) {
  if (value.empty()) return;
  FUZZ_CHECK(msg.find(value) != std::string_view::npos, what);
  FUZZ_CHECK(value.find("\r\n") == std::string::npos, what);
  FUZZ_CHECK(value.front() != ' ' && value.back() != ' ', what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      tavro::fuzz::expandRepeats(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view msg = text;
  const tavro::parsed p = tavro::tavroEngine().parseMail(msg);
  FUZZ_CHECK(p.body == msg, "the body is the message unchanged");
  const bool marked = msg.find(kMarker) != std::string_view::npos;
  FUZZ_CHECK(p.atch == (marked ? "1" : "0"), "atch is \"1\" exactly when the marker is there");
  checkValue(msg, p.from, "from is a trimmed piece of one line");
  checkValue(msg, p.subj, "subj is a trimmed piece of one line");
  return 0;
}
