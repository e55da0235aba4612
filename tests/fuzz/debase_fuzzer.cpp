// DEBASE's line decoder on any text, fed the way the program feeds it (in
// blocks that end in a 0, with readable bytes of any value behind them, and
// an output buffer written out whenever it passes its limit), against the
// rules it documents, applied byte by byte: every CR dropped, 0x1A ends the
// input, LF ends a line, a line longer than 511 characters is decoded as
// pieces of 511, a NUL ends a line's text, groups of four restart on every
// line, and each byte is written only when both of its characters are Base64
// characters.
//
// Every line decoder that this processor runs is checked on every input.
//
// The first input byte chooses the block size, the second the output limit;
// the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/check.h"
#include "tools/debase/decode.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(uint8_t c) {
  const size_t v = c == 0 ? std::string_view::npos : kAlphabet.find(static_cast<char>(c));
  return v == std::string_view::npos ? -1 : static_cast<int>(v);
}

void decodeLine(std::string_view line, std::string& out) {
  line = line.substr(0, line.find('\0'));
  auto at = [&](size_t i) { return i < line.size() ? valueOf(static_cast<uint8_t>(line[i])) : -1; };
  for (size_t i = 0; i < line.size(); i += 4) {
    const int s1 = at(i), s2 = at(i + 1), s3 = at(i + 2), s4 = at(i + 3);
    if (s1 >= 0 && s2 >= 0) out += static_cast<char>((s1 << 2 | s2 >> 4) & 0xFF);
    if (s2 >= 0 && s3 >= 0) out += static_cast<char>((s2 << 4 | s3 >> 2) & 0xFF);
    if (s3 >= 0 && s4 >= 0) out += static_cast<char>((s3 << 6 | s4) & 0xFF);
  }
}

std::string byTheRules(std::string_view text) {
  std::string out, line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\x1a') break;
    if (c == '\n') {
      decodeLine(line, out);
      line.clear();
      continue;
    }
    line += c;
    if (line.size() == debase::kPieceChars) {
      decodeLine(line, out);
      line.clear();
    }
  }
  if (!line.empty()) decodeLine(line, out);
  return out;
}

std::string asTheProgramFeedsIt(kernels::DecodePath path, std::string_view text,
                                size_t blockSize, size_t outLimit) {
  debase::Decoder decoder(path);
  std::vector<uint8_t> out(outLimit + debase::kPieceBytes + debase::kWriteSlack);
  std::vector<uint8_t> block;
  size_t taken = 0;
  bool last = false;
  const uint8_t* in = nullptr;
  const uint8_t* end = nullptr;
  // Exactly as large as the decoder may read, so that reading further is
  // caught; the bytes behind the 0 are Base64 characters, which must not
  // matter.
  auto readMore = [&] {
    const size_t got = std::min(blockSize, text.size() - taken);
    block.assign(got + 1 + debase::kReadSlack, 'A');
    std::memcpy(block.data(), text.data() + taken, got);
    block[got] = 0;
    taken += got;
    last = got < blockSize;
    in = block.data();
    end = block.data() + got;
  };
  std::string result;
  uint8_t* decoded = out.data();
  const uint8_t* limit = out.data() + outLimit;
  readMore();
  for (;;) {
    const debase::Decoder::Progress p = decoder.decode(in, end, decoded, limit);
    FUZZ_CHECK(p.in >= in && p.in <= end, "the decoder takes text only from its block");
    FUZZ_CHECK(p.out >= decoded && p.out <= limit + debase::kPieceBytes,
               "the decoder writes no further than its limit and one piece");
    in = p.in;
    decoded = p.out;
    if (decoded > limit) {
      result.append(reinterpret_cast<const char*>(out.data()),
                    static_cast<size_t>(decoded - out.data()));
      decoded = out.data();
      if (!decoder.stopped()) continue;
    }
    if (decoder.stopped() || last) break;
    FUZZ_CHECK(in == end, "the decoder returns early only for a full output or a Ctrl-Z");
    readMore();
  }
  decoded = decoder.finish(decoded);
  result.append(reinterpret_cast<const char*>(out.data()),
                static_cast<size_t>(decoded - out.data()));
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t blockSize = data[0] == 255 ? text.size() + 1 : 1 + size_t{data[0]} * 8;
  const size_t outLimit = 1 + size_t{data[1]} * 16;
  const std::string want = byTheRules(text);
  for (const kernels::DecodePath path : kernels::decodePaths())
    FUZZ_CHECK(asTheProgramFeedsIt(path, text, blockSize, outLimit) == want,
               "the decoder gives the bytes that its rules give");
  return 0;
}
