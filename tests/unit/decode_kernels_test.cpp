// The decoding kernels, every path this processor runs, against plain models
// of their rules: the line decoder on lines of every length it takes, spoiled
// lines and random texts; the zero-fill decoder on every byte value at every
// place, every length up to 200 groups and longer random texts. Buffers are
// exactly as large as the kernels may use and end where a page that cannot
// be touched begins, so that reading or writing further faults (masked vector
// loads and stores included, which AddressSanitizer does not see).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/line_decoder.h"

namespace {

using kernels::DecodePath;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(std::uint8_t c) {
  const std::size_t v = c == 0 ? std::string_view::npos : kAlphabet.find(static_cast<char>(c));
  return v == std::string_view::npos ? -1 : static_cast<int>(v);
}

// n bytes that end where a page without access begins.
class Fenced {
 public:
  explicit Fenced(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (n + page - 1) / page * page + page;
    void* const map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<std::uint8_t*>(map);
    ::mprotect(base_ + size_ - page, page, PROT_NONE);
    data_ = base_ + size_ - page - n;
  }
  ~Fenced() { ::munmap(base_, size_); }
  Fenced(const Fenced&) = delete;
  Fenced& operator=(const Fenced&) = delete;
  std::uint8_t* data() { return data_; }

 private:
  std::uint8_t* base_;
  std::uint8_t* data_;
  std::size_t size_;
};

// ---- The line decoder ----

struct Run {
  std::size_t taken;
  Bytes out;
  bool operator==(const Run&) const = default;
};

// Whole lines of at most 511 Base64 characters and LF or CR LF, while the
// output has not passed `limit`; each line's groups give three bytes, a last
// group of two or three characters one or two.
Run modelLines(const Bytes& text, std::size_t limit) {
  Run r{0, {}};
  while (r.out.size() <= limit) {
    const std::size_t at = r.taken;
    std::size_t n = 0;
    while (at + n < text.size() && n <= kernels::kMaxLineChars && valueOf(text[at + n]) >= 0) ++n;
    if (n > kernels::kMaxLineChars || at + n >= text.size()) break;
    std::size_t next = 0;
    if (text[at + n] == '\n') {
      next = n + 1;
    } else if (text[at + n] == '\r' && at + n + 1 < text.size() && text[at + n + 1] == '\n') {
      next = n + 2;
    } else {
      break;
    }
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bits = bits << 6 | static_cast<std::uint32_t>(valueOf(text[at + i]));
      count += 6;
      if (count >= 8) {
        count -= 8;
        r.out.push_back(static_cast<std::uint8_t>(bits >> count));
      }
      if (i % 4 == 3) {  // each group on its own
        bits = 0;
        count = 0;
      }
    }
    r.taken += next;
  }
  return r;
}

// The kernel as a caller uses it: a 0 behind the text and exactly the read
// slack behind that, the output as large as the limit allows.
Run kernelLines(DecodePath path, const Bytes& text, std::size_t limit) {
  Fenced in(text.size() + 1 + kernels::kLineReadSlack);
  std::copy(text.begin(), text.end(), in.data());
  in.data()[text.size()] = 0;
  // Values that must not matter: Base64 characters and line ends.
  for (std::size_t i = 1; i <= kernels::kLineReadSlack; ++i) in.data()[text.size() + i] = i % 74 < 72 ? 'A' : '\n';
  Fenced out(limit + kernels::kMaxLineBytes + kernels::kLineWriteSlack);
  const kernels::LineRun run = kernels::lineDecoder(path)(in.data(), out.data(), out.data() + limit);
  return {static_cast<std::size_t>(run.in - in.data()), Bytes(out.data(), run.out)};
}

Bytes line(std::mt19937& rng, std::size_t chars, bool crlf) {
  Bytes l;
  for (std::size_t i = 0; i < chars; ++i) l.push_back(static_cast<std::uint8_t>(kAlphabet[rng() % 64]));
  if (crlf) l.push_back('\r');
  l.push_back('\n');
  return l;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

class LineDecoderTest : public testing::TestWithParam<DecodePath> {
 protected:
  void expectAsModel(const Bytes& text, std::size_t limit = 1 << 20) {
    EXPECT_TRUE(kernelLines(GetParam(), text, limit) == modelLines(text, limit));
  }
};

TEST_P(LineDecoderTest, EveryLineLengthKeptAndThenChanged) {
  // Three lines of each length (so that the length is guessed and the guess
  // holds), then one of another length that breaks the guess, with either
  // line end; up to 512 characters, which is no longer a line it takes.
  std::mt19937 rng(1);
  for (std::size_t chars = 0; chars <= kernels::kMaxLineChars + 1; ++chars) {
    SCOPED_TRACE(chars);
    for (const bool crlf : {true, false}) {
      Bytes text;
      for (int i = 0; i < 3; ++i) append(text, line(rng, chars, crlf));
      append(text, line(rng, (chars * 7 + 13) % 300, !crlf));
      append(text, line(rng, 72, true));
      expectAsModel(text);
    }
  }
}

TEST_P(LineDecoderTest, ASpoiledLineStopsTheRunAtItsStart) {
  // After guessed lines of 72 and of 300 characters, a line of the same
  // length spoiled at each place by a byte that is no Base64 character, by a
  // line end too soon, or by a CR without its LF.
  std::mt19937 rng(2);
  const std::uint8_t kSpoilers[] = {'=', ' ', 0x80, 0xFF, 0x00, '\r', '\n', 0x1A, '-'};
  for (const std::size_t chars : {std::size_t{72}, std::size_t{300}}) {
    for (std::size_t at = 0; at < chars; ++at) {
      for (const std::uint8_t spoiler : kSpoilers) {
        SCOPED_TRACE(testing::Message() << chars << " at " << at << " by " << int{spoiler});
        Bytes text = line(rng, chars, true);
        append(text, line(rng, chars, true));
        Bytes spoiled = line(rng, chars, true);
        spoiled[at] = spoiler;
        append(text, spoiled);
        append(text, line(rng, chars, true));
        expectAsModel(text);
      }
    }
    Bytes text = line(rng, chars, true);
    Bytes lone_cr = line(rng, chars, true);
    lone_cr[chars + 1] = 'Q';  // CR and no LF behind it
    append(text, lone_cr);
    expectAsModel(text);
  }
}

TEST_P(LineDecoderTest, TheOutputLimitEndsTheRunAfterTheLineThatPassesIt) {
  std::mt19937 rng(3);
  Bytes text;
  for (int i = 0; i < 40; ++i) append(text, line(rng, i % 5 == 0 ? 300 : 72, true));
  for (const std::size_t limit : {0, 1, 53, 54, 55, 500, 1000}) {
    SCOPED_TRACE(limit);
    expectAsModel(text, limit);
  }
}

TEST_P(LineDecoderTest, RandomTextsOfMostlyGoodLines) {
  std::mt19937 rng(4);
  for (int round = 0; round < 300; ++round) {
    Bytes text;
    const std::size_t lines = 1 + rng() % 30;
    const std::size_t usual = rng() % 2 == 0 ? 72 : rng() % 512;
    for (std::size_t i = 0; i < lines; ++i) {
      Bytes l = line(rng, rng() % 4 != 0 ? usual : rng() % 520, rng() % 3 != 0);
      if (rng() % 8 == 0) l[rng() % l.size()] = static_cast<std::uint8_t>(rng());
      append(text, l);
    }
    if (rng() % 2 == 0) text.resize(rng() % (text.size() + 1));  // cut anywhere
    SCOPED_TRACE(round);
    expectAsModel(text);
  }
}

// ---- The zero-fill decoder ----

Bytes modelZeroFill(const Bytes& in) {
  Bytes out;
  for (std::size_t g = 0; g + 4 <= in.size(); g += 4) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 6 | static_cast<std::uint32_t>(std::max(valueOf(in[g + i]), 0));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// The input exactly as long as its groups, the output exactly as long as
// their bytes.
Bytes kernelZeroFill(DecodePath path, const Bytes& in) {
  const std::size_t groups = in.size() / 4;
  Fenced text(4 * groups), out(3 * groups);
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(4 * groups), text.data());
  kernels::zeroFillDecoder(path)(text.data(), groups, out.data());
  return Bytes(out.data(), out.data() + 3 * groups);
}

class ZeroFillTest : public testing::TestWithParam<DecodePath> {};

TEST_P(ZeroFillTest, EveryByteValueAtEveryPlaceOfAGroup) {
  // Each value at each of the four places, in texts long enough for the wide
  // code and with valid characters around it.
  for (std::size_t place = 0; place < 4; ++place) {
    Bytes text;
    for (int b = 0; b < 256; ++b) {
      Bytes group = {'Q', 'U', 'J', 'D'};
      group[place] = static_cast<std::uint8_t>(b);
      append(text, group);
    }
    SCOPED_TRACE(place);
    EXPECT_TRUE(kernelZeroFill(GetParam(), text) == modelZeroFill(text));
  }
}

TEST_P(ZeroFillTest, EveryLengthUpTo200GroupsAndLonger) {
  std::mt19937 rng(5);
  std::vector<std::size_t> lengths;
  for (std::size_t g = 0; g <= 200; ++g) lengths.push_back(g);
  for (const std::size_t g : {1000, 1023, 1024, 4097}) lengths.push_back(g);
  for (const std::size_t groups : lengths) {
    // Random bytes of any value, and Base64 text with a few others in it.
    for (const bool any : {true, false}) {
      Bytes text(4 * groups);
      for (auto& c : text) {
        c = any || rng() % 16 == 0 ? static_cast<std::uint8_t>(rng())
                                   : static_cast<std::uint8_t>(kAlphabet[rng() % 64]);
      }
      SCOPED_TRACE(testing::Message() << groups << (any ? " of any bytes" : " of Base64"));
      EXPECT_TRUE(kernelZeroFill(GetParam(), text) == modelZeroFill(text));
    }
  }
}

std::string pathName(const testing::TestParamInfo<DecodePath>& info) {
  return kernels::pathName(info.param);
}

const std::vector<DecodePath> kPaths(kernels::decodePaths().begin(), kernels::decodePaths().end());

INSTANTIATE_TEST_SUITE_P(Paths, LineDecoderTest, testing::ValuesIn(kPaths), pathName);
INSTANTIATE_TEST_SUITE_P(Paths, ZeroFillTest, testing::ValuesIn(kPaths), pathName);

TEST(DecodePaths, ThePortablePathIsAlwaysThereAndLast) {
  ASSERT_FALSE(kPaths.empty());
  EXPECT_EQ(kPaths.back(), DecodePath::Portable);
  EXPECT_EQ(kernels::fastestDecodePath(), kPaths.front());
}

}  // namespace
