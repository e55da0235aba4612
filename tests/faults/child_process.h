// Running the programs as built, as separate processes, the way a user runs
// them: standard input fed and closed, standard output and error captured,
// the exit status and the peak memory of the run returned. A run may be made
// as the unprivileged user "nobody", for the cases that root's privileges
// would hide (permissions).
//
// And what the tests measure of their own process: resident memory and open
// file descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tavro::faults {

using testing::kSanitized;

// status (128 + n when signal n ended it), out, err, peakRssKiB, killed.
using Outcome = testing::RunResult;

struct RunOptions {
  std::vector<std::string> env;  // NAME=value, added to (or replacing in) ours
  std::string stdinText;         // standard input, then its end
  // Run as "nobody"; a program that nobody cannot reach where it was built
  // runs from a copy that it can.
  bool asNobody = false;
  // The child's address space in bytes (RLIMIT_AS), 0 for no limit: how a
  // test makes memory run out. Programs built with AddressSanitizer cannot
  // run under such a limit.
  unsigned long long addressSpace = 0;
  int umask = -1;  // the child's file mode creation mask; -1: ours
  // Bounds a run that never ends; no result depends on it.
  std::chrono::seconds limit{300};
};

// Runs argv[0] (a path, not looked up) with the arguments, in a session of its
// own. The environment is ours less TAVRO_PASSWORD, plus options.env. Throws
// std::system_error when the program cannot be started.
Outcome runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// The paths of the programs under test, from the environment the build gives
// the test (TAVRO_CLI, MIME, DEBASE).
std::string programPath(const char* variable);

// This process: resident memory (VmRSS) and open file descriptors.
long residentKiB();
size_t openFileDescriptors();

// A folder of the test's own, removed with everything in it at the end (after
// any mount in it has been undone).
class TempDir {
 public:
  explicit TempDir(const char* prefix = "tavro-faults");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes content to path byte for byte; throws std::system_error.
void writeFile(const std::filesystem::path& path, std::string_view content);
// The whole content of a file; throws std::system_error.
std::string readFile(const std::filesystem::path& path);

// Puts this process into a mount namespace of its own (once), so that the
// mounts a test makes are seen by it and its children only and vanish with
// it. Then mounts a tmpfs of `bytes` at dir, read-only when asked. Throws
// std::runtime_error naming what failed: a test that needs a mount fails
// without one, it does not skip.
void mountTmpfs(const std::filesystem::path& dir, size_t bytes, bool readOnly = false);
// Remounts an existing mount read-only (or writable again).
void remount(const std::filesystem::path& dir, bool readOnly);
void unmount(const std::filesystem::path& dir);

}  // namespace tavro::faults
