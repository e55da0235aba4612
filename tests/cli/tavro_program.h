// The command-line host as built, run as a separate process the way a user or
// a script runs it: its standard input fed and closed, its standard output
// and error captured, its exit status returned.
//
// The child has no controlling terminal (a session of its own), so nothing it
// does can prompt on the terminal the tests were started from, and its
// settings and registrations go to a folder of the test's own: the
// environment is ours less TAVRO_PASSWORD, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_STATE_HOME, and its .netrc ($NETRC) is netrc in that folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cli_test {

struct Outcome {
  int status = -1;  // the exit status; 128 + n when a signal n ended it
  std::string out, err;
};

// A fresh folder for one test: the program's XDG_CONFIG_HOME, XDG_DATA_HOME
// and XDG_STATE_HOME are config/, data/ and state/ in it, and the test keeps its own files
// there. Removed with everything in it when the object goes. Making one
// takes the write bits of group and others out of the process's umask, so
// that the folders a test makes there are a way the program trusts.
class Tavro {
 public:
  Tavro();
  ~Tavro();
  Tavro(const Tavro&) = delete;
  Tavro& operator=(const Tavro&) = delete;

  // Runs `tavro args...` and waits for it to end: `input` is written to its
  // standard input, which is then closed; `env` (NAME=value) is added to its
  // environment. Throws std::system_error when it cannot be started.
  Outcome operator()(const std::vector<std::string>& args, std::string_view input = {},
                     const std::vector<std::string>& env = {}) const;

  const std::filesystem::path& dir() const { return dir_; }

  // Each run from now on is killed (SIGKILL) once it has run this long, and
  // its status is then 128 + 9: a bound for a test of something that could
  // hang, never a measure.
  void limitEachRun(std::chrono::milliseconds limit) { limit_ = limit; }

 private:
  std::filesystem::path dir_;
  std::optional<std::chrono::milliseconds> limit_;
};

// Writes content to path byte for byte; throws std::system_error on failure.
void writeFile(const std::filesystem::path& path, std::string_view content);

}  // namespace tavro::cli_test
