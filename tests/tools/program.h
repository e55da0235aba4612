// Running the console programs as built, and the files they work on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tools_test {

// A build of a program: its name in test output and its path, taken from
// the environment variable of that name (set by CTest).
struct Program {
  const char* name;
  std::string path() const;
};
inline const Program kMime{"MIME"};
inline const Program kMimePortable{"MIME_PORTABLE"};
inline const Program kMimeAvx2{"MIME_AVX2"};
inline const Program kDebase{"DEBASE"};
inline const Program kDebasePortable{"DEBASE_PORTABLE"};
inline const Program kDebaseAvx2{"DEBASE_AVX2"};

inline std::string programName(const testing::TestParamInfo<Program>& info) {
  return info.param.name;
}

struct Result {
  bool exited_zero;    // ended by itself with status 0
  std::string output;  // all it wrote to standard output
};

// Runs `program` (a path, or a name looked up on PATH) with `args` and waits
// for it; standard error is passed through. Fails the test when it cannot start.
Result run(const std::string& program, const std::vector<std::string>& args);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view content);
std::string randomBytes(std::size_t n, unsigned seed);

// A fresh folder for one test, removed with everything in it at its end.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_;
};

template <class P>
class TempDirTestWithParam : public TempDirTest, public testing::WithParamInterface<P> {};

}  // namespace tools_test
