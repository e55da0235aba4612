// The data of a message made piece by piece (DataStuffer): the first byte
// of the input says where the text after it is cut (each of its bits a cut
// after that many eighths of the text), the rest is the text. Whatever the
// cuts, the pieces make the bytes of the text whole; count() says what add()
// makes; no bare CR or LF is in the data, every line that began with a stop
// begins with two, and the only line of a stop alone is the last.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/message_data.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavro::smtp::DataStuffer;
  if (size == 0) return 0;
  const unsigned cuts = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (bool keep : {false, true}) {
    DataStuffer whole;
    std::string expected;
    whole.add(text, expected);
    whole.finish(expected, keep);

    DataStuffer cut, counter;
    std::string out;
    uint64_t counted = 0;
    size_t from = 0;
    for (unsigned k = 1; k <= 8; ++k) {
      if (k < 8 && !(cuts & (1u << k))) continue;
      const size_t to = k == 8 ? text.size() : text.size() * k / 8;
      const std::string_view piece = text.substr(from, to - from);
      cut.add(piece, out);
      counted += counter.count(piece);
      from = to;
    }
    cut.finish(out, keep);
    counted += counter.finishCount(keep);
    FUZZ_CHECK(out == expected, "the pieces make the data of the text whole");
    FUZZ_CHECK(counted == out.size(), "count() says what add() makes");
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\r') FUZZ_CHECK(i + 1 < out.size() && out[i + 1] == '\n', "no bare CR");
      if (out[i] == '\n') FUZZ_CHECK(i > 0 && out[i - 1] == '\r', "no bare LF");
    }
    FUZZ_CHECK(out.ends_with(DataStuffer::kEnd), "the data ends with the final dot");
    FUZZ_CHECK(out.find("\r\n.\r\n") == out.size() - 5 || (out.size() == 5),
               "no line of a stop alone but the last");
    if (text.starts_with('.')) FUZZ_CHECK(out.starts_with(".."), "a first stop is doubled");
  }
  return 0;
}
