// Child processes for the tests: a program run to its end with its standard
// streams captured (runChild), and a server program kept running on a port of
// 127.0.0.1 until it is stopped by its process id (ServerProcess), with the
// loopback helpers that go with it.
//
// Errors: runChild throws std::system_error naming the step and the program
// when the program cannot be started; ServerProcess::start reports a failed
// start through its `why` instead, since a fixture retries on another port.
// Nothing here waits by spinning: a child's end is awaited on its pidfd.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::testing {

// This process's environment less every variable named in `drop` or set by
// `add`, followed by `add` (NAME=value) in its order.
std::vector<std::string> environmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop = {});

struct User {
  uid_t uid;
  gid_t gid;
};
// Root reads every file whatever its permission bits: a test that needs a
// permission to count runs the program as this user.
inline constexpr User kNobody{65534, 65534};

struct RunSpec {
  // argv[0] is the program: a path, or with searchPath a name looked up in
  // PATH. The child sees argv[0] as given, even when a copy of the program is
  // what runs (see `user`).
  std::vector<std::string> argv{};
  bool searchPath = false;
  // The whole environment as NAME=value; none: ours, unchanged.
  std::optional<std::vector<std::string>> env{};
  // Written to the child's standard input (a pipe), which is then closed. A
  // child that exits without reading it all is no error.
  std::string input{};
  // Whether standard error is captured; false: the child writes to ours.
  bool captureErr = true;
  // A session of its own: no controlling terminal, so nothing can prompt on
  // the terminal that the tests were started from.
  bool newSession = true;
  // Run as this user (the caller is root). The program and the libraries it
  // loads must be reachable by that user; those that are not (a checkout in a
  // folder of mode 0700) are copied once per test process into a folder that
  // any user can enter, and the copy runs, with LD_LIBRARY_PATH pointing at
  // the copied libraries. Throws std::system_error when even the copy cannot
  // be reached (TMPDIR itself private).
  std::optional<User> user{};
  // RLIMIT_AS in bytes, 0 for none: how a test makes memory run out. Programs
  // built with AddressSanitizer cannot run under such a limit.
  unsigned long long addressSpace = 0;
  int umask = -1;  // the child's file mode creation mask; -1: ours
  // A child still running after this long is killed (SIGKILL) and the result
  // says so; none: no limit. It only bounds a run that never ends.
  std::optional<std::chrono::milliseconds> limit{};
};

struct RunResult {
  int status = -1;  // the exit status; 128 + n when signal n ended it
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out, err;
  long peakRssKiB = 0;  // the child's peak resident memory
  bool killed = false;  // it outlived the limit and was killed
};

// Starts the program, feeds its input, gathers its output and waits for it to
// end. Output that a grandchild keeps writing after the child's end is not
// waited for. Throws std::system_error when a pipe, fork, becoming the user
// or exec fails.
RunResult runChild(const RunSpec& spec);

// A port on 127.0.0.1 that nothing listens on right now. Another process may
// take it before the server binds it; the server then exits, and the caller
// starts it again on another port. Throws std::system_error when no socket can
// be made or bound.
uint16_t freeLoopbackPort();

// 127.0.0.1:port, ready for bind or connect.
sockaddr_in loopbackAddress(uint16_t port);

// A socket listening on 127.0.0.1 at a port the system picks, which `port`
// receives (close-on-exec; the caller owns and closes it). Throws
// std::system_error when none can be made.
int listenLoopback(uint16_t& port, int backlog = 1);

// Built with AddressSanitizer: memory figures are several times larger, and
// address-space limits cannot be used.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A port of 127.0.0.1 that refuses every connection for as long as this
// lives: it is bound and never listened on, so no server of a test running
// beside this one can take it in the meantime.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A new connection to 127.0.0.1:port (close-on-exec), or -1 when none can be
// made: the caller owns and closes the descriptor.
int connectLoopback(uint16_t port);

// Whether 127.0.0.1:port accepts a connection right now; the connection, if
// any, is closed at once.
bool acceptsLoopback(uint16_t port);

// The whole content of the file at p, byte for byte. Throws std::system_error
// when it cannot be read.
std::string readWholeFile(const std::filesystem::path& p);

// Sends SIGTERM to a child of ours, waits up to `grace` for it to end, then
// sends SIGKILL; reaps it either way.
void stopChild(pid_t pid, std::chrono::milliseconds grace);

// Whether a process, ours or not, ends within `limit` (or is gone already),
// waited for on its pidfd; one still running then is killed. The limit is
// one that only a hang reaches.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit);

// One child process at a time: a server program that listens on a given port
// of 127.0.0.1. Not copyable; the destructor stops a child that still runs.
class ServerProcess {
 public:
  struct Timing {
    // Between two looks at the port (and at the child) while it starts.
    std::chrono::milliseconds poll;
    // Bounds a start that never completes; no test result depends on it.
    std::chrono::milliseconds startLimit;
    // How long stop() waits after SIGTERM before it sends SIGKILL.
    std::chrono::milliseconds stopGrace;
  };

  struct Launch {
    // args[0] is the program's path (it is not looked up in PATH); the rest
    // are its arguments.
    std::vector<std::string> args;
    // The child's environment as NAME=value strings; none: ours, unchanged.
    std::optional<std::vector<std::string>> env;
    // The child's standard output and error, truncated at each start. Its
    // standard input is /dev/null.
    std::filesystem::path output;
  };

  explicit ServerProcess(Timing timing) : timing_(timing) {}
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program and returns true once 127.0.0.1:port accepts a
  // connection, with the child running. Returns false, with the reason in why
  // and no child left running, when the output file cannot be opened, fork
  // fails, the child exits first (its exit status or signal is said), or the
  // port does not accept within timing.startLimit (the child is then stopped
  // as stop() does). A child still running from an earlier start is stopped
  // first. A program that cannot be executed says so in the output file and
  // exits with status 127. The child is killed (SIGKILL) should the process
  // that started it die without stopping it.
  bool start(Launch launch, uint16_t port, std::string& why);

  // Stops the child if one runs, as stopChild does with timing.stopGrace;
  // pid() is then -1. Does nothing when no child runs.
  void stop();

  // The running child's process id, or -1 when none runs.
  pid_t pid() const { return pid_; }
  // The port given to the latest start().
  uint16_t port() const { return port_; }
  // What the child has written to its standard output and error: empty when
  // nothing was started or the file is gone. Throws std::system_error when the
  // file exists but cannot be read.
  std::string output() const;

 private:
  Timing timing_;
  std::filesystem::path output_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavro::testing
