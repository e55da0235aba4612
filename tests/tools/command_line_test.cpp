// The command lines of MIME and DEBASE: usage, files that cannot be opened,
// the output file's creation. Every run ends with status 0.
#include <sys/stat.h>

#include "program.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

struct Tool {
  Program program;
  // The complete expected output, compared exactly, so it has no newline at its end.
  std::string usage;
  std::string sample_in, sample_out;  // a short input and what it gives
};

// Names each instance after its program; googletest accepts only unique names made of letters,
// digits and underscores.
std::string toolName(const testing::TestParamInfo<Tool>& info) { return info.param.program.name; }

using CommandLineTest = TempDirTestWithParam<Tool>;

TEST_P(CommandLineTest, ShowsTheUsageWithFewerThanTwoArguments) {
  const fs::path named = dir_ / "named";
  // One run without arguments and one with a single path, which must not be created as a side
  // effect.
  const std::vector<std::string> kArgs[] = {{}, {named}};
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args.size());
    const Result r = run(GetParam().program.path(), args);
    EXPECT_TRUE(r.exited_zero);
    EXPECT_EQ(r.output, GetParam().usage);
  }
  EXPECT_FALSE(fs::exists(named));
}

TEST_P(CommandLineTest, AMissingInputIsNamedAndNoOutputIsMade) {
  const fs::path in = dir_ / "missing.in";
  const fs::path out = dir_ / "out";
  const Result r = run(GetParam().program.path(), {in, out});
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.output, "Unable to open " + in.string() + " for input!");
  EXPECT_FALSE(fs::exists(out));
}

TEST_P(CommandLineTest, AnOutputInAMissingFolderIsNamed) {
  const fs::path in = dir_ / "in";
  const fs::path out = dir_ / "no-such-folder" / "out";
  writeFile(in, GetParam().sample_in);
  const Result r = run(GetParam().program.path(), {in, out});
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.output, "Unable to open " + out.string() + " for output!");
  // The failure to open the output must leave the input as it was.
  EXPECT_EQ(readFile(in), GetParam().sample_in);
}

TEST_P(CommandLineTest, CreatesTheOutputWithMode0664) {
  const fs::path in = dir_ / "in";
  const fs::path out = dir_ / "out";
  writeFile(in, GetParam().sample_in);
  // An input that all may read and write; a private one makes a private output.
  ASSERT_EQ(::chmod(in.c_str(), 0666), 0);
  // A child inherits the mask, and a usual 022 would turn 0664 into 0644; with 0 the mode seen is
  // the one the program set. The old mask is restored before any check can leave the test.
  const mode_t old_mask = ::umask(0);
  const Result r = run(GetParam().program.path(), {in, out});
  ::umask(old_mask);
  EXPECT_TRUE(r.exited_zero);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // 07777 keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(readFile(out), GetParam().sample_out);
}

TEST_P(CommandLineTest, EmptiesAnExistingOutputIgnoresFurtherArgumentsAndLeavesTheInput) {
  const fs::path in = dir_ / "in";
  const fs::path out = dir_ / "out";
  writeFile(in, GetParam().sample_in);
  // Without write permission for anyone, the input must be opened for reading only, unless the
  // test runs as root.
  ASSERT_EQ(::chmod(in.c_str(), 0444), 0);
  // Far longer than either sample output, so old bytes would remain visible if the file were
  // overwritten without being emptied.
  writeFile(out, std::string(100000, 'x'));
  struct stat before {};
  ASSERT_EQ(::stat(in.c_str(), &before), 0);

  const Result r = run(GetParam().program.path(), {in, out, "third", "fourth"});
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(readFile(out), GetParam().sample_out);

  struct stat after {};
  ASSERT_EQ(::stat(in.c_str(), &after), 0);
  EXPECT_EQ(readFile(in), GetParam().sample_in);
  // Mode and modification time show that the input was not written, even with the same bytes. The
  // access time is left out, since reading may change it.
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_P(CommandLineTest, RefusesToWriteIntoItsOwnInput) {
  const fs::path in = dir_ / "in";
  writeFile(in, GetParam().sample_in);
  fs::create_hard_link(in, dir_ / "hard");
  fs::create_symlink(in, dir_ / "soft");
  // Four ways to name one file: the same path, a second link to the inode, a symbolic link, and a
  // path with an extra "." in it. Comparing the names as text would catch only the first.
  for (const fs::path& out : {in, dir_ / "hard", dir_ / "soft", dir_ / "." / "in"}) {
    SCOPED_TRACE(out);
    const Result r = run(GetParam().program.path(), {in, out});
    EXPECT_TRUE(r.exited_zero);
    EXPECT_EQ(r.output, "Unable to open " + out.string() + " for output!");
    // Catches a program that empties the output on opening it and notices only afterwards that it
    // was the input.
    EXPECT_EQ(readFile(in), GetParam().sample_in) << "the input is never touched";
  }
}

// Both samples end in an incomplete group: "abc" gives "YWJj", and the lone "d" (0x64) gives "ZA"
// without padding. DEBASE gets the same text with a CR LF between the groups, which must add no
// bytes to "abcd".
INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLineTest,
    testing::Values(Tool{kMime, "Usage:\n\tMIME <infile.bin> <outfile.asc>", "abcd", "YWJjZA"},
                    Tool{kDebase, "Usage:\n\tDEBASE <infile.asc> <outfile.bin>", "YWJj\r\nZA",
                         "abcd"}),
    toolName);

}  // namespace
}  // namespace tools_test
