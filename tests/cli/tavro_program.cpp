#include "tests/cli/tavro_program.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

Tavro::Tavro() {
  // The folders a test makes for the program are the user's to write alone,
  // whatever umask the tests were started with (002 is common): the program
  // reads its accounts and its state only on such a way.
  ::umask(::umask(0) | 022);
  std::string tmpl = (fs::temp_directory_path() / "tavro-cli-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fail(errno, "mkdtemp");
  dir_ = tmpl;
}

Tavro::~Tavro() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Outcome Tavro::operator()(const std::vector<std::string>& args, std::string_view input,
                          const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> argv = {TAVRO_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> add = {"XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                  "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                  "XDG_STATE_HOME=" + (dir_ / "state").string(),
                                  // The user's own .netrc has no say in a test.
                                  "NETRC=" + (dir_ / "netrc").string()};
  add.insert(add.end(), extraEnv.begin(), extraEnv.end());
  testing::RunResult r = testing::runChild({.argv = std::move(argv),
                                            .env = testing::environmentWith(add, {"TAVRO_PASSWORD"}),
                                            .input = std::string(input),
                                            .limit = limit_});
  return {r.status, std::move(r.out), std::move(r.err)};
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffered bytes, so the check comes after it; a write that fails only then
  // is still reported.
  f.close();
  if (!f) fail(errno, "cannot write " + path.string());
}

}  // namespace tavro::cli_test
