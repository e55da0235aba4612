// A server program that a live test (or benchmark) runs as its own child on
// 127.0.0.1, and the loopback port helpers that go with it.
//
// Header-only on purpose: the POP3 benchmark builds dovecot_server.cpp on its
// own when the tests are not configured, and this must come along with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tavro::testing {

// A port on 127.0.0.1 that nothing listens on right now. Another process may
// take it before the server binds it; the server then exits, and the caller
// starts it again on another port. Throws std::system_error when no socket can
// be made or bound.
uint16_t freeLoopbackPort();

// A new connection to 127.0.0.1:port (close-on-exec), or -1 when none can be
// made: the caller owns and closes the descriptor.
int connectLoopback(uint16_t port);

// Whether 127.0.0.1:port accepts a connection right now; the connection, if
// any, is closed at once.
bool acceptsLoopback(uint16_t port);

// The whole content of the file at p, byte for byte. Throws std::system_error
// when it cannot be read.
std::string readWholeFile(const std::filesystem::path& p);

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

  // Stops the child if one runs: SIGTERM, then SIGKILL when it has not exited
  // within timing.stopGrace; it is reaped either way and pid() is then -1.
  // Does nothing when no child runs.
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

// ---------------------------------------------------------------------------
// Implementation.

namespace server_process_detail {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace server_process_detail

inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in a = server_process_detail::loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = server_process_detail::loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool acceptsLoopback(uint16_t port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline bool ServerProcess::start(Launch launch, uint16_t port, std::string& why) {
  stop();
  output_ = launch.output;
  port_ = port;
  if (launch.args.empty()) {
    why = "no program to start";
    return false;
  }
  std::vector<char*> argv = server_process_detail::pointers(launch.args);
  std::vector<char*> envp;
  if (launch.env) envp = server_process_detail::pointers(*launch.env);
  char** childEnv = launch.env ? envp.data() : environ;

  int outFd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outFd < 0 || nullFd < 0) {
    why = "cannot open its output file " + output_.string() + ": " + std::strerror(errno);
    if (outFd >= 0) ::close(outFd);
    if (nullFd >= 0) ::close(nullFd);
    return false;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The server goes
    // with its parent, should that die without running destructors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::execve(argv[0], argv.data(), childEnv);
    static constexpr char kExecFailed[] = "the server's program cannot be executed\n";
    [[maybe_unused]] ssize_t w = ::write(2, kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(outFd);
  ::close(nullFd);
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(forkErrno);
    return false;
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + timing_.startLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                              : "it was killed by signal " + std::to_string(WTERMSIG(status));
      return false;
    }
    if (acceptsLoopback(port_)) return true;
    std::this_thread::sleep_for(timing_.poll);
  }
  why = "it did not accept connections on 127.0.0.1:" + std::to_string(port_);
  stop();
  return false;
}

inline void ServerProcess::stop() {
  using namespace std::chrono_literals;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + timing_.stopGrace;
  do {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

inline std::string readWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ServerProcess::output() const {
  std::error_code ec;
  if (output_.empty() || !std::filesystem::exists(output_, ec)) return {};
  return readWholeFile(output_);
}

}  // namespace tavro::testing
