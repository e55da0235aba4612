#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tavro::testing {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::string_view nameOf(std::string_view kv) { return kv.substr(0, kv.find('=')); }

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0) fail(errno, "pipe2");
    read.reset(fd[0]);
    write.reset(fd[1]);
  }
};

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits up to `timeout` (none: for ever) for the child behind pidfd to end.
bool awaitEnd(int pidfd, std::optional<std::chrono::milliseconds> timeout) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) fail(errno, "poll on a child's pidfd");
  }
}

// What the child is to become before it executes the program. Every field is
// prepared before fork: between fork and exec only async-signal-safe calls.
struct Exec {
  std::string path;  // what is executed; argv[0] may differ
  std::vector<std::string> argv, env;
  int in = -1, out = -1, err = -1;  // -1: the child keeps ours
  bool newSession = false;
  std::optional<User> user;
  unsigned long long addressSpace = 0;
  int umask = -1;
  std::string_view cannotExecute;  // written to the child's standard error when exec fails
};

enum Step : int { kBecomeUser = 1, kExec = 2 };
constexpr const char* kStepNames[] = {"", "becoming the user", "exec"};

struct Report {
  int step = 0;  // 0: the program runs
  int error = 0;
};

// Forks and executes. The child tells through a close-on-exec pipe which step
// failed, if any, and then exits with status 127; the caller still reaps it.
pid_t spawn(Exec& e, Report& report) {
  std::vector<char*> argv = pointers(e.argv), envp = pointers(e.env);
  Pipe told;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) fail(errno, "fork");
  if (pid == 0) {
    // The child goes with us, should we die without stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A signal we ignore (SIGPIPE, say) would stay ignored across exec.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (e.newSession) ::setsid();
    if (e.in >= 0) ::dup2(e.in, 0);
    if (e.out >= 0) ::dup2(e.out, 1);
    if (e.err >= 0) ::dup2(e.err, 2);
    Report r;
    if (e.user && (::setgroups(0, nullptr) != 0 || ::setgid(e.user->gid) != 0 ||
                   ::setuid(e.user->uid) != 0)) {
      r = {kBecomeUser, errno};
    } else {
      if (e.umask >= 0) ::umask(static_cast<mode_t>(e.umask));
      if (e.addressSpace) {
        rlimit limit{e.addressSpace, e.addressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      ::execve(e.path.c_str(), argv.data(), envp.data());
      r = {kExec, errno};
      if (!e.cannotExecute.empty()) {
        [[maybe_unused]] ssize_t w = ::write(2, e.cannotExecute.data(), e.cannotExecute.size());
      }
    }
    [[maybe_unused]] ssize_t w = ::write(told.write.get(), &r, sizeof r);
    ::_exit(127);
  }
  told.write.reset();
  report = {};
  ssize_t n;
  while ((n = ::read(told.read.get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof report)) report = {};
  return pid;
}

pid_t reap(pid_t pid, int& status, rusage* usage) {
  pid_t r;
  while ((r = ::wait4(pid, &status, 0, usage)) < 0 && errno == EINTR) {
  }
  return r;
}

// A name without a slash, looked up in PATH as a shell would.
std::string lookUp(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return name;
    dirs.remove_prefix(colon + 1);
  }
}

// Whether `user` may access `path` with `mode`: asked of a child that has
// become that user, so that every folder on the way counts as it would.
bool reachable(const std::string& path, User user, int mode) {
  pid_t pid = ::fork();
  if (pid < 0) fail(errno, "fork");
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      ::_exit(2);
    ::_exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  if (reap(pid, status, nullptr) != pid) fail(errno, "waitpid");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) fail(EPERM, "cannot become another user");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Copies of the programs (and their libraries) that a user cannot reach where
// they were built, in one folder of this process that any user may enter but
// not list (0711), removed when the process ends.
class Staging {
 public:
  struct Staged {
    std::string path;    // the program to execute
    std::string libDir;  // the copied libraries, or empty
  };

  static Staging& instance() {
    static Staging staging;
    return staging;
  }

  ~Staging() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // `env` is the run's: its LD_LIBRARY_PATH decides which libraries load.
  Staged stage(const std::string& program, User user, const std::vector<std::string>& env) {
    std::lock_guard lock(mutex_);
    std::string key = std::to_string(user.uid) + ":" + program;
    for (const std::string& kv : env)
      if (nameOf(kv) == "LD_LIBRARY_PATH") key += ":" + kv;
    if (auto it = staged_.find(key); it != staged_.end()) return it->second;
    Staged s{program, {}};
    if (!reachable(program, user, X_OK)) s.path = copy(program, "bin", staged_.size());
    for (const auto& [name, path] : libraries(program, env)) {
      if (reachable(path, user, R_OK)) continue;
      copy(path, "lib", name);
      s.libDir = (root() / "lib").string();
    }
    if (!reachable(s.path, user, X_OK))
      fail(EACCES, "user " + std::to_string(user.uid) + " cannot reach even a copy of " + program +
                       " in " + root().string() + ": is the temporary folder private?");
    return staged_[key] = s;
  }

 private:
  const fs::path& root() {
    if (root_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "tavro-staged-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) fail(errno, "mkdtemp " + tmpl);
      root_ = tmpl;
      for (const fs::path& dir : {root_, root_ / "bin", root_ / "lib"}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0711));
      }
    }
    return root_;
  }

  std::string copy(const std::string& from, const char* folder, size_t n) {
    return copy(from, folder, std::to_string(n) + "-" + fs::path(from).filename().string());
  }
  std::string copy(const std::string& from, const char* folder, const std::string& name) {
    fs::path to = root() / folder / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to.string();
  }

  // The shared libraries that the loader finds for `program`, by the name it
  // looks for and the file it takes.
  static std::vector<std::pair<std::string, std::string>> libraries(
      const std::string& program, const std::vector<std::string>& env) {
    RunSpec ldd{.argv = {"ldd", program}, .searchPath = true, .env = env};
    RunResult r = runChild(ldd);
    if (r.status != 0) fail(ENOEXEC, "ldd " + program + ": " + r.err);
    std::vector<std::pair<std::string, std::string>> libs;
    std::string_view text = r.out;
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      size_t arrow = line.find(" => /");
      if (arrow == std::string_view::npos) continue;
      std::string_view name = line.substr(0, arrow);
      name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
      std::string_view path = line.substr(arrow + 4);
      path = path.substr(0, path.find(" ("));
      libs.emplace_back(name, path);
    }
    return libs;
  }

  std::mutex mutex_;
  fs::path root_;
  std::map<std::string, Staged> staged_;
};

// SIGPIPE blocked in this thread while a child's input is written: a child
// that exits without reading it must not take the test along.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    // A SIGPIPE raised by our writes is pending now: take it before the mask
    // opens again.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{};
    while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  auto dropped = [&](std::string_view kv) {
    std::string_view name = nameOf(kv);
    for (const std::string& d : drop)
      if (d == name) return true;
    for (const std::string& a : add)
      if (nameOf(a) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

RunResult runChild(const RunSpec& spec) {
  if (spec.argv.empty()) fail(EINVAL, "runChild: no program");
  const std::string& program = spec.argv[0];
  Exec e;
  e.path = spec.searchPath ? lookUp(program) : program;
  e.argv = spec.argv;
  e.env = spec.env ? *spec.env : environmentWith({});
  e.newSession = spec.newSession;
  e.user = spec.user;
  e.addressSpace = spec.addressSpace;
  e.umask = spec.umask;
  if (spec.user) {
    Staging::Staged staged = Staging::instance().stage(e.path, *spec.user, e.env);
    e.path = staged.path;
    if (!staged.libDir.empty()) {
      std::string value = staged.libDir;
      for (auto it = e.env.begin(); it != e.env.end(); ++it) {
        if (nameOf(*it) != "LD_LIBRARY_PATH") continue;
        value += ":" + it->substr(it->find('=') + 1);
        e.env.erase(it);
        break;
      }
      e.env.push_back("LD_LIBRARY_PATH=" + value);
    }
  }

  Pipe in, out;
  std::optional<Pipe> err;
  if (spec.captureErr) err.emplace();
  e.in = in.read.get();
  e.out = out.write.get();
  e.err = err ? err->write.get() : -1;
  Report report;
  pid_t pid = spawn(e, report);
  in.read.reset();
  out.write.reset();
  if (err) err->write.reset();
  if (report.step != 0) {
    int status = 0;
    reap(pid, status, nullptr);
    fail(report.error, "cannot start " + program + ": " + kStepNames[report.step]);
  }

  Fd pidfd(openPidfd(pid));
  if (pidfd.get() < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    reap(pid, status, nullptr);
    fail(error, "pidfd_open");
  }

  RunResult result;
  NoSigpipe noSigpipe;
  std::string_view pending = spec.input;
  if (pending.empty())
    in.write.reset();
  else
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  Fd* readers[2] = {&out.read, err ? &err->read : nullptr};
  std::string* sinks[2] = {&result.out, &result.err};
  // Before the child's end: one read per readiness. At its end: what is left,
  // without waiting for a grandchild that may hold the pipe open for ever.
  auto drain = [&](int i, bool ended) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(readers[i]->get(), buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (!ended) return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {  // the end, an error, or nothing more for now once it has ended
        readers[i]->reset();
        return;
      }
    }
  };

  auto deadline = spec.limit ? std::optional(std::chrono::steady_clock::now() + *spec.limit)
                             : std::nullopt;
  bool ended = false;
  while (!ended) {
    pollfd fds[4] = {{out.read.get(), POLLIN, 0},
                     {err ? err->read.get() : -1, POLLIN, 0},
                     {in.write.get(), POLLOUT, 0},
                     {pidfd.get(), POLLIN, 0}};
    int timeout = -1;
    if (deadline && !result.killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    int r = ::poll(fds, 4, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::kill(pid, SIGKILL);
      int status = 0;
      reap(pid, status, nullptr);
      fail(error, "poll");
    }
    if (r == 0) {
      ::kill(pid, SIGKILL);
      result.killed = true;
      continue;
    }
    if (fds[2].revents) {
      ssize_t n = ::write(in.write.get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.write.reset();
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].revents && readers[i]) drain(i, false);
    if (fds[3].revents) ended = true;
  }
  in.write.reset();
  // What the child wrote before its end is in the pipes now.
  for (int i = 0; i < 2; ++i) {
    if (!readers[i] || readers[i]->get() < 0) continue;
    ::fcntl(readers[i]->get(), F_SETFL, O_NONBLOCK);
    drain(i, true);
  }

  int status = 0;
  rusage usage{};
  if (reap(pid, status, &usage) != pid) fail(errno, "wait4");
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + result.signal;
  result.peakRssKiB = usage.ru_maxrss;
  return result;
}

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The port is free once the socket that held it is gone.
uint16_t freeLoopbackPort() { return ClosedLoopbackPort().port(); }

ClosedLoopbackPort::ClosedLoopbackPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail(errno, "socket");
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail(errno, "bind 127.0.0.1:0");
  port_ = ntohs(a.sin_port);
  fd_ = fd.release();
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

int listenLoopback(uint16_t& port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail(errno, "socket");
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail(errno, "listen on 127.0.0.1");
  port = ntohs(a.sin_port);
  return fd.release();
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool acceptsLoopback(uint16_t port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string readWholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail(errno, "cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  Fd pidfd(openPidfd(pid));
  if (pidfd.get() < 0) return errno == ESRCH;
  const bool ended = awaitEnd(pidfd.get(), limit);
  if (!ended) ::kill(pid, SIGKILL);
  return ended;
}

void stopChild(pid_t pid, std::chrono::milliseconds grace) {
  Fd pidfd(openPidfd(pid));
  ::kill(pid, SIGTERM);
  if (pidfd.get() < 0 || !awaitEnd(pidfd.get(), grace)) ::kill(pid, SIGKILL);
  int status = 0;
  reap(pid, status, nullptr);
}

namespace {

// The sockets that listen on `port` (of any address), as the links of a
// process's descriptors name them: "socket:[inode]".
std::set<std::string> listenersOn(uint16_t port) {
  std::set<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
        found.insert("socket:[" + inode + "]");
    }
  }
  return found;
}

// Whether `pid` or one of its descendants holds a socket listening on
// `port`. A port that accepts connections may be another program's: one
// that was handed the port by the kernel between our choice of it and the
// child's bind, which then fails.
bool treeListensOn(pid_t pid, uint16_t port) {
  const std::set<std::string> sockets = listenersOn(port);
  if (sockets.empty()) return false;
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process gone meanwhile fails the read with ESRCH,
    // which a file stream would throw.
    std::string text(512, '\0');
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) continue;
    text.resize(static_cast<size_t>(n));
    const size_t end = text.rfind(')');  // the command name may hold anything
    if (end == std::string::npos) continue;
    std::istringstream rest(text.substr(end + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[static_cast<pid_t>(std::stol(name))] = parent;
  }
  std::set<pid_t> tree{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [child, parent] : parents)
      if (tree.count(parent) && tree.insert(child).second) grew = true;
  }
  for (pid_t p : tree) {
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      std::error_code linkError;
      const fs::path target = fs::read_symlink(fd.path(), linkError);
      if (!linkError && sockets.count(target.string())) return true;
    }
  }
  return false;
}

}  // namespace

bool ServerProcess::start(Launch launch, uint16_t port, std::string& why) {
  stop();
  output_ = launch.output;
  port_ = port;
  if (launch.args.empty()) {
    why = "no program to start";
    return false;
  }
  Fd out(::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out.get() < 0 || null.get() < 0) {
    why = "cannot open its output file " + output_.string() + ": " + std::strerror(errno);
    return false;
  }
  Exec e;
  e.path = launch.args[0];
  e.argv = std::move(launch.args);
  e.env = launch.env ? std::move(*launch.env) : environmentWith({});
  e.in = null.get();
  e.out = e.err = out.get();
  e.cannotExecute = "the server's program cannot be executed\n";
  Report report;
  try {
    // A failed exec is told by the child's status 127 below, as for any
    // child that exits first.
    pid_ = spawn(e, report);
  } catch (const std::system_error& error) {
    why = error.what();
    return false;
  }

  auto deadline = std::chrono::steady_clock::now() + timing_.startLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                              : "it was killed by signal " + std::to_string(WTERMSIG(status));
      return false;
    }
    // Ours only when the child holds the listener: else it is about to fail
    // its bind, and says so by its exit.
    if (acceptsLoopback(port_) && treeListensOn(pid_, port_)) return true;
    std::this_thread::sleep_for(timing_.poll);
  }
  why = "it did not accept connections on 127.0.0.1:" + std::to_string(port_);
  stop();
  return false;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  stopChild(pid_, timing_.stopGrace);
  pid_ = -1;
}

std::string ServerProcess::output() const {
  std::error_code ec;
  if (output_.empty() || !fs::exists(output_, ec)) return {};
  return readWholeFile(output_);
}

}  // namespace tavro::testing
