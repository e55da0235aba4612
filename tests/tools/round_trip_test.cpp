// MIME and DEBASE together, and against coreutils' base64 as an independent
// encoder and decoder.
#include "program.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

struct Pair {
  Program mime, debase;
};

// GoogleTest wants parameter names that are unique and made of letters, digits and underscores;
// joining both names gives, for example, MIME_AVX2_DEBASE.
std::string pairName(const testing::TestParamInfo<Pair>& info) {
  return std::string(info.param.mime.name) + "_" + info.param.debase.name;
}

using RoundTripTest = TempDirTestWithParam<Pair>;

std::string runToFile(const Program& program, const fs::path& in, const fs::path& out) {
  const Result r = run(program.path(), {in, out});
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.output, "");
  return readFile(out);
}

TEST_P(RoundTripTest, EveryLengthUpTo300) {
  const fs::path bin = dir_ / "data.bin", asc = dir_ / "data.asc", back = dir_ / "back.bin";
  for (std::size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    // The length is also the seed, so a failing length gives the same bytes again on the next run.
    const std::string data = randomBytes(n, static_cast<unsigned>(n));
    writeFile(bin, data);
    runToFile(GetParam().mime, bin, asc);
    ASSERT_EQ(runToFile(GetParam().debase, asc, back), data);
  }
}

TEST_P(RoundTripTest, RandomFilesOfAFewMiB) {
  const fs::path bin = dir_ / "data.bin", asc = dir_ / "data.asc", back = dir_ / "back.bin";
  // 3 MiB leaves 12 bytes after its full 54-byte lines and 5 MiB + 1 leaves 21, so both texts end
  // in a shorter line.
  for (const std::size_t n : {std::size_t{3} << 20, (std::size_t{5} << 20) + 1}) {
    SCOPED_TRACE(n);
    const std::string data = randomBytes(n, 42);
    writeFile(bin, data);
    runToFile(GetParam().mime, bin, asc);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
    EXPECT_TRUE(runToFile(GetParam().debase, asc, back) == data);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, RoundTripTest,
                         testing::Values(Pair{kMime, kDebase}, Pair{kMimeAvx2, kDebase},
                                         Pair{kMimePortable, kDebasePortable}),
                         pairName);

// The lengths that matter for coreutils' lines of 76 and ours of 72, and two
// large files.
const std::size_t kLengths[] = {0,  1,  2,   3,   53,  54,      55,           56,
                                57, 58, 107, 108, 109, 1 << 20, (1 << 20) + 2};

std::string coreutils(const std::vector<std::string>& args) {
  // A bare name rather than a path, so it is looked up on PATH.
  const Result r = run("base64", args);
  EXPECT_TRUE(r.exited_zero) << "coreutils base64 failed";
  return r.output;
}

using CoreutilsTest = TempDirTestWithParam<Program>;
using CoreutilsDecodeTest = CoreutilsTest;
using CoreutilsEncodeTest = CoreutilsTest;

TEST_P(CoreutilsDecodeTest, DecodesPaddedLinesOf76ByteExact) {
  const fs::path bin = dir_ / "data.bin", b64 = dir_ / "data.b64", back = dir_ / "back.bin";
  for (const std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string data = randomBytes(n, static_cast<unsigned>(n) + 7);
    writeFile(bin, data);
    writeFile(b64, coreutils({bin}));
    EXPECT_TRUE(runToFile(GetParam(), b64, back) == data);
  }
}

TEST_P(CoreutilsEncodeTest, TheTextIsCoreutilsUnpaddedInLinesOf72) {
  const fs::path bin = dir_ / "data.bin", asc = dir_ / "data.asc";
  for (const std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string data = randomBytes(n, static_cast<unsigned>(n) + 11);
    writeFile(bin, data);
    const std::string text = runToFile(GetParam(), bin, asc);

    // Lines of exactly 72 characters and CR LF; the shorter last one, if
    // any, without a line end.
    std::string joined;
    std::size_t at = 0;
    // at grows by 74 only while at least 74 characters remain, so the unsigned subtraction cannot
    // wrap. For 55 bytes the text has 74 + 2 characters: one pass, then a rest of 2.
    for (; text.size() - at >= 74; at += 74) {
      ASSERT_EQ(text.substr(at + 72, 2), "\r\n") << "line end at " << at + 72;
      joined.append(text, at, 72);
    }
    const std::string rest = text.substr(at);
    // A rest of 72 or 73 characters would be a full line without its whole CR LF.
    ASSERT_LT(rest.size(), 72u);
    ASSERT_EQ(rest.find_first_of("\r\n="), std::string::npos);
    joined += rest;

    // For 55 bytes joined has 74 characters, 74 % 4 is 2, and two '=' are added. The outer % 4
    // turns the 4 that a whole number of groups would give into 0.
    joined.append((4 - joined.size() % 4) % 4, '=');
    // With -w 0 base64 writes one unbroken line with no line end, so the texts can be compared
    // directly.
    EXPECT_TRUE(joined == coreutils({"-w", "0", bin}));
  }
}

// Both suite names are aliases of one fixture type; the separate names let the decoders be given
// to one suite and the encoders to the other.
INSTANTIATE_TEST_SUITE_P(Builds, CoreutilsDecodeTest, testing::Values(kDebase, kDebasePortable),
                         programName);
INSTANTIATE_TEST_SUITE_P(Builds, CoreutilsEncodeTest,
                         testing::Values(kMime, kMimeAvx2, kMimePortable), programName);

}  // namespace
}  // namespace tools_test
