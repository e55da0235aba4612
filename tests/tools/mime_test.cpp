// MIME: the exact text for short inputs, around the 72-character line.
#include "program.h"

namespace tools_test {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

struct EncodeCase {
  std::string in, out;
  const char* why;
};

// Each group of 3 bytes becomes 4 characters, so 54 bytes fill a line of 72 exactly. The last row
// has 36 * 3 + 2 = 110 bytes: two full lines, then 2 bytes that become YWI. The NUL row builds its
// string from a count because the literal "\0" would convert to an empty string.
const EncodeCase kEncode[] = {
    {"", "", "an empty file gives an empty text"},
    {std::string(1, '\0'), "AA", "one byte: two characters, no padding, no line end"},
    {"a", "YQ", "one byte left: two characters"},
    {"ab", "YWI", "two bytes left: three characters"},
    {"abc", "YWJj", "one whole group"},
    {"\xff\xfe\xfd", "//79", "the top of the alphabet"},
    {"\r\n\x1a", "DQoa", "CR, LF and Ctrl-Z are data like any other byte"},
    {repeat("abc", 18), repeat("YWJj", 18) + "\r\n", "54 bytes: one full line and its CR LF"},
    {repeat("abc", 18) + "a", repeat("YWJj", 18) + "\r\nYQ",
     "55 bytes: no line end after the shorter last line"},
    {repeat("\r\n\x1a", 36) + "ab", repeat(repeat("DQoa", 18) + "\r\n", 2) + "YWI",
     "two full lines of line-end bytes, then a group of two"},
};

using MimeTest = TempDirTestWithParam<Program>;

TEST_P(MimeTest, WritesTheExactText) {
  const auto in = dir_ / "in.bin";
  const auto out = dir_ / "out.asc";
  for (const EncodeCase& c : kEncode) {
    SCOPED_TRACE(c.why);
    // Both paths are reused, so from the second row on the program finds an output file already
    // there and must replace what it holds.
    writeFile(in, c.in);
    const Result r = run(GetParam().path(), {in, out});
    EXPECT_TRUE(r.exited_zero);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(readFile(out), c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, MimeTest, testing::Values(kMime, kMimeAvx2, kMimePortable),
                         programName);

}  // namespace
}  // namespace tools_test
