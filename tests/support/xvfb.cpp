/*
 * Starts an Xvfb child and learns its display number through a pipe, while its output goes to an
 * unlinked log file that supplies the error text if the start fails. The constructor blocks until
 * the number has arrived, so display() is valid for as long as the object exists.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <filesystem>

#include "tests/support/child_process.h"

namespace tavro::testing {
namespace {

// Bounds a start that never completes; no test result depends on it.
constexpr int kStartLimitMs = 30000;

}  // namespace

Xvfb::Xvfb() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("Xvfb: no pipe");
  char logName[] = "/tmp/tavro-xvfb-XXXXXX";
  const int log = ::mkstemp(logName);
  if (log < 0) throw std::runtime_error("Xvfb: no log file");
  ::unlink(logName);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("Xvfb: fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died between fork and prctl: no death signal would come any more, but
    // the parent id has changed.
    if (::getppid() != parent) ::_exit(127);
    // The write end, the only descriptor Xvfb is given, as 3.
    ::dup2(pipeFds[1], 3);
    ::dup2(log, 1);
    ::dup2(log, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::setsid();
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Xvfb writes the display number and a newline once it is ready.
  std::string number;
  pollfd p{pipeFds[0], POLLIN, 0};
  // The number may come in pieces, so only the newline completes it. A child that exits early ends
  // the wait too, because the parent has closed its own write end; the limit applies to each wait
  // anew.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, kStartLimitMs) > 0) {
    char buf[32];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (number.find('\n') == std::string::npos) {
    // No destructor runs for a constructor that throws, so the child is stopped here.
    stopChild(pid_, std::chrono::milliseconds(2000));
    pid_ = -1;
    std::string said(4096, '\0');
    // The child shares the log's file offset and has moved it by writing, so pread names offset 0
    // itself.
    said.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(log, said.data(), said.size(), 0))));
    ::close(log);
    throw std::runtime_error("Xvfb did not start: " + said);
  }
  ::close(log);
  display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
  if (pid_ > 0) stopChild(pid_, std::chrono::milliseconds(5000));
}

}  // namespace tavro::testing

namespace tavro::testing {

std::vector<std::string> Xvfb::sanitizerEnvironment() {
  if (!kSanitized) return {};
  // Of repeated options the last one wins, so these follow the caller's: abort_on_error=1 becomes
  // abort_on_error=1:detect_leaks=0:strict_string_checks=0.
  const char* options = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (options && *options ? std::string(options) + ":" : "") +
          "detect_leaks=0:strict_string_checks=0"};
}

}  // namespace tavro::testing
