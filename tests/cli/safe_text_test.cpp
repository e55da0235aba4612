// What the command line makes of text from mail before it prints it, and of
// the sizes it is given.
#include "cli/safe_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "cli/byte_size.h"

namespace tavro::cli {
namespace {

using namespace std::string_view_literals;

// One table row; why is printed when the output differs. The fields are string_views so that a NUL
// can be part of the text: the sv suffix keeps the literal's full length, where a char pointer
// would stop at the NUL.
struct Case {
  std::string_view in, out;
  const char* why;
};

const Case kSafe[] = {
    {"Quarterly report <ann@example.org>", "Quarterly report <ann@example.org>", "plain ASCII"},
    {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
     "two, three and four bytes of valid UTF-8"},
    {"a\\x1b\\b", "a\\x1b\\b", "a backslash stays"},
    {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07", "ESC and BEL: clear screen, retitle"},
    {"a\tb\rc\nd", "a\\tb\\rc\\nd", "TAB, CR and LF by name"},
    {"a\0b"sv, "a\\x00b", "NUL"},
    {"\x01\x1f\x7f", "\\x01\\x1f\\x7f", "the ends of C0, and DEL"},
    {"\xc2\x9b" "31m", "\\u009b31m", "CSI as valid UTF-8"},
    {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0", "the ends of C1; U+00A0 is text"},
    {"\x9b" "31m\x80", "\\x9b31m\\x80", "C1 as raw bytes, no valid UTF-8"},
    {"\xff\xfe\xc1\xbf", "\\xff\\xfe\\xc1\\xbf", "bytes that begin no character"},
    {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf", "overlong forms of /"},
    {"\xed\xa0\x80", "\\xed\\xa0\\x80", "a surrogate"},
    {"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf\\xf4\\x90\\x80\\x80",
     "U+10FFFF is text, past it is not"},
    {"caf\xc3", "caf\\xc3", "a character cut at the end"},
    {"\xc3\x1b[2J", "\\xc3\\x1b[2J", "an ESC in place of a continuation byte is still escaped"},
    {"\xe2\x82x", "\\xe2\\x82x", "two of three bytes"},
    {"invoice\xe2\x80\xae" "fdp.exe", "invoice\\u202efdp.exe", "a right-to-left override"},
    {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d",
     "the other embeddings and overrides"},
    {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069",
     "the isolates"},
    {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c", "the marks"},
    {"\xe2\x80\x8d\xe2\x80\xaf\xd7\x90", "\xe2\x80\x8d\xe2\x80\xaf\xd7\x90",
     "a joiner, a narrow space and Hebrew text are text"},
};

TEST(SafeText, EscapesControlsAndBrokenBytesAndLeavesTextAlone) {
  for (const Case& c : kSafe) EXPECT_EQ(safeText(c.in), c.out) << c.why;
}

// The limit counts bytes of output, not of input: "abc\x1b" is four bytes long but comes out as
// seven, so a limit of 4 leaves only abc and a limit of 7 just holds it all.
TEST(SafeText, ALimitEndsBeforeAPieceThatWouldNotFitWhole) {
  const struct {
    std::string_view in;
    size_t max;
    std::string_view out;
    const char* why;
  } cases[] = {
      {"abc\x1b", 4, "abc", "the escape takes four bytes"},
      {"abc\x1b", 7, "abc\\x1b", "exactly full"},
      {"ab\xc3\xa9", 3, "ab", "no half of a character"},
      {"abc", 0, "", "nothing at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeText(c.in, c.max), c.out) << c.why;
}

// Every string of one and two bytes: what comes out has no control in it and
// is valid UTF-8 (as the C library reads it), and where the input was already
// such text it comes out unchanged.
TEST(SafeText, NoByteSequenceOfTwoGetsAControlThrough) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // Valid UTF-8 without C0, DEL, C1 or a bidirectional control.
  auto plainText = [](std::string_view s) {
    std::mbstate_t state{};
    while (!s.empty()) {
      wchar_t w;
      const size_t n = std::mbrtowc(&w, s.data(), s.size(), &state);
      if (n == 0 || n > s.size()) return false;  // NUL, invalid or cut off
      if (w < 0x20 || (w >= 0x7f && w <= 0x9f) || isBidiControl(static_cast<char32_t>(w))) return false;
      s.remove_prefix(n);
    }
    return true;
  };
  for (unsigned first = 0; first < 256; ++first) {
    for (int second = -1; second < 256; ++second) {
      std::string in(1, static_cast<char>(first));
      if (second >= 0) in += static_cast<char>(second);
      const std::string out = safeText(in);
      ASSERT_TRUE(plainText(out)) << std::hex << first << " " << second << ": " << out;
      if (plainText(in)) {
        ASSERT_EQ(out, in) << std::hex << first << " " << second;
      }
    }
  }
  std::setlocale(LC_CTYPE, "C");
}

// Only a CR directly followed by LF ends a line, and the pair comes out as one LF. In "a\r\r\n"
// the second CR belongs to the pair, so the first is escaped.
const Case kTranscript[] = {
    {"HELO host\r\n250 ok\r\n", "HELO host\n250 ok\n", "CR LF ends a line"},
    {"+OK\r\n\r\n.\r\n", "+OK\n\n.\n", "an empty line is a line"},
    {"From: a\nb\r\n", "From: a\\nb\n", "a bare LF is no line end"},
    {"Subject: a\rb\r\n", "Subject: a\\rb\n", "a bare CR is no line end"},
    {"\x1b[2J\xc2\x9b\x80\r\n", "\\x1b[2J\\u009b\\x80\n", "controls and broken bytes inside a line"},
    {"250 ok", "250 ok", "a line not yet ended"},
    {"a\r\r\n", "a\\r\n", "a CR before the line end"},
};

TEST(SafeTranscript, KeepsTheLineStructureAndEscapesTheRest) {
  for (const Case& c : kTranscript) EXPECT_EQ(safeTranscript(c.in), c.out) << c.why;
}

const Case kJson[] = {
    {"Ann <ann@example.org>", "\"Ann <ann@example.org>\"", "plain ASCII"},
    {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\"", "the quote and the backslash"},
    {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\"", "TAB, CR and LF by name"},
    {"\x1b\0\x1f"sv, "\"\\u001b\\u0000\\u001f\"", "other C0 controls"},
    {"\x7f\xc2\x9b", "\"\\u007f\\u009b\"", "DEL and C1"},
    {"\xff\x80 \xc3", "\"\\u00ff\\u0080 \\u00c3\"", "each byte of no valid UTF-8 as its value"},
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "valid UTF-8 as it is"},
    {"a\xe2\x80\xae" "b", "\"a\\u202eb\"", "a bidirectional control, the same character in JSON"},
};

TEST(JsonString, StaysExactJsonWhateverTheBytes) {
  for (const Case& c : kJson) EXPECT_EQ(jsonString(c.in), c.out) << c.why;
}

TEST(CutAtCharacter, NeverSplitsACharacter) {
  const std::string_view text = "ab\xc3\xa9\xe6\x97\xa5";  // a b é 日
  // Indexed by max: the length of the longest prefix of whole characters that fits. The characters
  // take 1, 1, 2 and 3 bytes, so a cut may fall at 0, 1, 2, 4 or 7; max 3 falls back to 2, max 6
  // to 4, and max 8 keeps all 7.
  const size_t kept[] = {0, 1, 2, 2, 4, 4, 4, 7, 7};
  for (size_t max = 0; max < std::size(kept); ++max)
    EXPECT_EQ(cutAtCharacter(text, max), text.substr(0, kept[max])) << max;
}

TEST(ByteSize, DigitsAndOneBinarySuffix) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The limit applies after the suffix is multiplied in: 17179869183 is 2^34 - 1, and times 2^30
  // it gives 2^64 - 2^30, which fits; one G more is exactly 2^64 and must be refused, not wrapped
  // to 0.
  const struct {
    std::string_view in;
    std::optional<uint64_t> out;
    const char* why;
  } cases[] = {
      {"0", 0, "zero"},
      {"1048576", 1048576, "plain bytes"},
      {"512K", 512 * 1024, "K"},
      {"512k", 512 * 1024, "either case"},
      {"16M", uint64_t{16} << 20, "M"},
      {"1G", uint64_t{1} << 30, "G"},
      {"18446744073709551615", kMax, "the largest"},
      {"17179869183G", kMax - ((uint64_t{1} << 30) - 1), "the largest in G"},
      {"18446744073709551616", std::nullopt, "one past the largest"},
      {"17179869184G", std::nullopt, "past the largest in G"},
      {"", std::nullopt, "nothing"},
      {"K", std::nullopt, "a suffix alone"},
      {"-1", std::nullopt, "a sign"},
      {"+1", std::nullopt, "a plus sign"},
      {"1.5M", std::nullopt, "a fraction"},
      {"1 M", std::nullopt, "a space"},
      {"1T", std::nullopt, "an unknown suffix"},
      {"1MB", std::nullopt, "two letters"},
      {"0x10", std::nullopt, "hexadecimal"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseByteSize(c.in), c.out) << c.why;
}

}  // namespace
}  // namespace tavro::cli
