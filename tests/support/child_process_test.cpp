// The tests' child-process helper against small real programs: the shell,
// cat, Python, and the command-line host copied into a folder that only root
// may enter.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// More than a pipe holds, so that feeding and reading must interleave.
const std::string kBig = [] {
  std::string s;
  for (int i = 0; s.size() < (1u << 20); ++i) s += std::to_string(i) + "\n";
  return s;
}();

struct Case {
  const char* why;
  std::vector<std::string> argv;
  std::string input;
  int status, signal;
  std::string out, err;
};

TEST(RunChild, CapturesWhatTheChildSaysAndHowItEnded) {
  const Case kCases[] = {
      {"output and error apart, with the exit status",
       {"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, "", 3, 0, "out", "err"},
      {"a signal's end is 128 + n", {"/bin/sh", "-c", "printf x; kill -9 $$"}, "", 137, 9, "x", ""},
      {"input fed whole while output is read", {"/bin/cat"}, kBig, 0, 0, kBig, ""},
      {"a child that reads none of its input", {"/bin/sh", "-c", "exit 0"}, kBig, 0, 0, "", ""},
      {"input ends: a reader sees its end", {"/bin/sh", "-c", "wc -c"}, "abc", 0, 0, "3\n", ""},
  };
  for (const Case& c : kCases) {
    RunResult r = runChild({.argv = c.argv, .input = c.input});
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.signal, c.signal) << c.why;
    EXPECT_TRUE(r.out == c.out) << c.why << ": out has " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, c.err) << c.why;
    EXPECT_FALSE(r.killed) << c.why;
  }
}

TEST(RunChild, TheChildIsWhatTheSpecAsks) {
  // A session of its own (its session id is its pid), the given umask, only
  // the given environment.
  RunResult r = runChild({.argv = {"/bin/sh", "-c",
                                   "read -r _ _ _ _ _ sid _ </proc/$$/stat; "
                                   "[ \"$sid\" = $$ ] && echo own; umask; echo \"[$A][$HOME]\""},
                          .env = std::vector<std::string>{"A=given"},
                          .umask = 027});
  EXPECT_EQ(r.out, "own\n0027\n[given][]\n") << r.err;

  r = runChild({.argv = {"/bin/sh", "-c", "read -r _ _ _ _ _ sid _ </proc/$$/stat; "
                                          "[ \"$sid\" = $$ ] || echo shared"},
                .newSession = false});
  EXPECT_EQ(r.out, "shared\n");

  r = runChild({.argv = {"sh", "-c", "exit 4"}, .searchPath = true});
  EXPECT_EQ(r.status, 4) << "looked up in PATH";
}

TEST(RunChild, AProgramThatCannotStartThrowsWithItsName) {
  for (RunSpec spec : {RunSpec{.argv = {"/no/such/program"}},
                       RunSpec{.argv = {"sh", "-c", "exit 0"}}}) {  // not looked up
    try {
      runChild(spec);
      ADD_FAILURE() << spec.argv[0] << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT) << e.what();
      EXPECT_NE(std::string(e.what()).find(spec.argv[0]), std::string::npos) << e.what();
    }
  }
}

TEST(RunChild, AChildPastItsLimitIsKilled) {
  RunResult r = runChild({.argv = {"/bin/sh", "-c", "printf started; exec sleep 600"},
                          .limit = 200ms});
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started") << "what it said before is kept";
}

TEST(RunChild, AGrandchildHoldingThePipesIsNotWaitedFor) {
  RunResult r = runChild({.argv = {"/bin/sh", "-c", "sleep 600 & echo $!"}});
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.out.empty());
  ::kill(static_cast<pid_t>(std::stol(r.out)), SIGKILL);
}

TEST(RunChild, MemoryIsMeasuredAndCanBeLimited) {
  RunResult r = runChild({.argv = {"python3", "-c", "b = bytearray(96 << 20); b[::4096] = b'x' * len(b[::4096])"},
                          .searchPath = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(r.peakRssKiB, 96 << 10);

  r = runChild({.argv = {"python3", "-c", "bytearray(2 << 30)"},
                .searchPath = true,
                .addressSpace = 512ull << 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("MemoryError"), std::string::npos) << r.err;
}

TEST(EnvironmentWith, DropsWhatItReplacesOrIsToldTo) {
  ASSERT_EQ(::setenv("TAVRO_CHILD_A", "ours", 1), 0);
  ASSERT_EQ(::setenv("TAVRO_CHILD_B", "ours", 1), 0);
  std::vector<std::string> env = environmentWith({"TAVRO_CHILD_A=given"}, {"TAVRO_CHILD_B"});
  ::unsetenv("TAVRO_CHILD_A");
  ::unsetenv("TAVRO_CHILD_B");
  std::vector<std::string> ours;
  for (const std::string& kv : env)
    if (kv.starts_with("TAVRO_CHILD_")) ours.push_back(kv);
  EXPECT_EQ(ours, std::vector<std::string>{"TAVRO_CHILD_A=given"});
  EXPECT_NE(std::find_if(env.begin(), env.end(), [](auto& kv) { return kv.starts_with("PATH="); }),
            env.end());
}

// The command-line host and its library, copied into a folder that only root
// may enter, as a checkout in a private home folder is: run as nobody, the
// program and the library it loads through LD_LIBRARY_PATH both come from
// copies nobody can reach, and nobody still cannot read root's files.
TEST(RunChild, AsAnotherUserAProgramInAPrivateFolderRunsFromACopy) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root, to become another user";
  const char* cli = std::getenv("TAVRO_CLI");
  const char* lib = std::getenv("TAVRO_LIB");
  ASSERT_TRUE(cli && lib) << "run through ctest";
  std::string tmpl = (fs::temp_directory_path() / "tavro-private-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  const fs::path priv = tmpl;  // mode 0700
  fs::create_directories(priv / "bin");
  fs::create_directories(priv / "lib");
  fs::copy_file(cli, priv / "bin" / "tavro");
  // TAVRO_LIB names the file by the name the loader looks for.
  fs::copy_file(fs::canonical(lib), priv / "lib" / fs::path(lib).filename());
  std::ofstream(priv / "secret") << "root's\n";

  std::vector<std::string> env = environmentWith({"LD_LIBRARY_PATH=" + (priv / "lib").string()});
  RunResult r = runChild(
      {.argv = {(priv / "bin" / "tavro").string(), "--version"}, .env = env, .user = kNobody});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find('.'), std::string::npos) << r.out;

  r = runChild({.argv = {"/bin/sh", "-c", "id -u; cat \"$0\"", (priv / "secret").string()},
                .user = kNobody});
  EXPECT_EQ(r.out, "65534\n");
  EXPECT_NE(r.status, 0) << "nobody read root's private file";

  std::error_code ec;
  fs::remove_all(priv, ec);
}

}  // namespace
}  // namespace tavro::testing
