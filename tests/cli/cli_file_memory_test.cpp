// encode, prep and decode of a file of tens of megabytes: each streams it
// through buffers of its own size, whatever the file's, and the three give
// the file back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/cli/tavro_program.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::kSanitized;

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the converter writes, from coreutils' lines of 72: CR LF line ends,
// none after a shorter last line. The file's chunks (3024 bytes, 56 lines)
// start on line boundaries, so the whole text is coreutils' but for that.
std::string expectedText(const fs::path& data) {
  testing::RunResult r = testing::runChild(
      {.argv = {"base64", "-w", "72", data.string()}, .searchPath = true,
       .limit = std::chrono::seconds(120)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text;
  text.reserve(r.out.size() + r.out.size() / 72);
  for (char c : r.out) {
    if (c == '\n') text += '\r';
    text += c;
  }
  const size_t lastLine = text.rfind('\n', text.size() - 2);
  if (text.size() - (lastLine + 1) != 74) text.resize(text.size() - 2);
  return text;
}

TEST(CliFileMemory, EncodePrepAndDecodeOfALargeFileKeepTheirMemorySmall) {
  // Past many blocks of every step; two bytes past whole groups of three, so
  // the text ends in one pad.
  constexpr size_t kSize = (40u << 20) + 1;
  Tavro tavro;
  const fs::path data = tavro.dir() / "data.bin", text = tavro.dir() / "data.bin_64enc",
                 back = tavro.dir() / "back.bin";
  auto original = [] {
    std::string bytes(kSize, '\0');
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (char& c : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return bytes;
  };
  // The child's peak counts what this process held when it forked, so the
  // test holds nothing large while the steps run.
  writeFile(data, original());

  struct Step {
    std::vector<std::string> args;
    const char* name;
  } const steps[] = {{{"encode", data.string()}, "encode"},
                     {{"prep", text.string()}, "prep"},
                     {{"decode", text.string(), back.string()}, "decode"}};
  for (const Step& s : steps) {
    std::vector<std::string> argv{TAVRO_CLI};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    testing::RunResult r = testing::runChild(
        {.argv = argv,
         .env = testing::environmentWith({"XDG_CONFIG_HOME=" + (tavro.dir() / "config").string(),
                                          "XDG_DATA_HOME=" + (tavro.dir() / "data").string()}),
         .limit = std::chrono::seconds(300)});
    ASSERT_EQ(r.status, 0) << s.name << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "") << s.name;
    std::printf("[ figures  ] %s of a %zu-byte file: peak %ld KiB\n", s.name, kSize, r.peakRssKiB);
    // The program itself takes about 11 MiB; holding the file or its text
    // even once would take more than 40 more.
    if (!kSanitized) {
      EXPECT_LT(r.peakRssKiB, 32L << 10) << s.name;
    }
    if (s.name == std::string("encode")) {
      fs::copy_file(text, tavro.dir() / "encoded");
    }
  }
  EXPECT_TRUE(readWhole(tavro.dir() / "encoded") == expectedText(data))
      << "the text differs from coreutils'";
  const std::string cleaned = readWhole(text);
  EXPECT_EQ(cleaned.find_first_of("\r\n "), std::string::npos);
  EXPECT_TRUE(cleaned.ends_with("=") && !cleaned.ends_with("=="));
  EXPECT_TRUE(readWhole(back) == original()) << "the copy has " << fs::file_size(back) << " bytes";
}

}  // namespace
}  // namespace tavro::cli_test
