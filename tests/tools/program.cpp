/*
 * Starts a command-line program as a child process and gives its exit state and standard output
 * back to a test, with helpers for the files it reads and writes. Program::path supplies the path
 * that run takes, and the fixture's SetUp makes the folder in dir_ that TearDown later deletes.
 */
#include "program.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "tests/support/child_process.h"

namespace tools_test {

std::string Program::path() const {
  const char* p = std::getenv(name);
  return p == nullptr ? std::string() : p;
}

Result run(const std::string& program, const std::vector<std::string>& args) {
  // The result starts as a failure, so a caller that goes on after either error below still sees
  // exited_zero false.
  Result result{false, {}};
  if (program.empty()) {
    ADD_FAILURE() << "no program path: run the tests through ctest";
    return result;
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    tavro::testing::RunResult r = tavro::testing::runChild(
        {.argv = std::move(argv), .searchPath = true, .captureErr = false, .newSession = false});
    result.exited_zero = r.signal == 0 && r.status == 0;
    result.output = std::move(r.out);
  } catch (const std::system_error& e) {
    ADD_FAILURE() << e.what();
  }
  return result;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void TempDirTest::SetUp() {
  std::string templ = (std::filesystem::temp_directory_path() / "tavro-tools-XXXXXX").string();
  // mkdtemp replaces the six X's inside templ itself, so dir_ can only be set afterwards.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
  dir_ = templ;
}

void TempDirTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tools_test
