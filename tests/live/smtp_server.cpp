#include "tests/live/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace tavro::testing {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// Generous: a loaded CI machine may take a while to start Python. This only
// bounds a start that never completes; no test result depends on it.
constexpr auto kStartLimit = 60s;
constexpr int kPortAttempts = 5;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that nothing listens on right now. Another process may take it
// before the server binds it; the server then exits and start() tries again.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in a = loopback(0);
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

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The child's environment: ours, with the handler module first on PYTHONPATH.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  std::string pythonPath = TAVRO_LIVE_MODULE_DIR;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("PYTHONPATH=")) {
      if (kv.size() > 11) pythonPath.append(":").append(kv.substr(11));
    } else if (!kv.starts_with("PYTHONDONTWRITEBYTECODE=") && !kv.starts_with("PYTHONUNBUFFERED=")) {
      env.emplace_back(kv);
    }
  }
  env.push_back("PYTHONPATH=" + pythonPath);
  env.push_back("PYTHONDONTWRITEBYTECODE=1");  // no __pycache__ in the source tree
  env.push_back("PYTHONUNBUFFERED=1");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

MaildirSmtpServer::MaildirSmtpServer() {
  std::string tmpl = (fs::temp_directory_path() / "tavro-live-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = tmpl;
  maildir_ = root_ / "Maildir";
  log_ = root_ / "server.log";

  std::string why;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (start(freePort(), why)) return;
  }
  std::string output = log();
  std::error_code ec;
  fs::remove_all(root_, ec);
  throw std::runtime_error("the SMTP server (" TAVRO_LIVE_PYTHON " -m aiosmtpd) did not start: " +
                           why + "\n--- its output ---\n" + output);
}

MaildirSmtpServer::~MaildirSmtpServer() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

bool MaildirSmtpServer::start(uint16_t port, std::string& why) {
  std::vector<std::string> args = {TAVRO_LIVE_PYTHON,
                                   "-m",
                                   "aiosmtpd",
                                   "-n",
                                   "-l",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-c",
                                   "tavro_maildir.Handler",
                                   maildir_.string()};
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> argv = pointers(args), envp = pointers(env);

  int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    why = std::string("cannot open its log: ") + std::strerror(errno);
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return false;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The server goes
    // with the test process, should that die without running destructors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(forkErrno);
    return false;
  }
  pid_ = pid;
  port_ = port;

  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                              : "it was killed by signal " + std::to_string(WTERMSIG(status));
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  why = "it did not accept connections on 127.0.0.1:" + std::to_string(port_);
  stop();
  return false;
}

void MaildirSmtpServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

size_t MaildirSmtpServer::count() const {
  std::error_code ec;
  auto it = fs::directory_iterator(maildir_ / "new", ec);
  if (ec) return 0;
  return static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}

std::vector<StoredMail> MaildirSmtpServer::messages() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(maildir_ / "new", ec))
    names.push_back(e.path().filename().string());
  // Names begin with the time of arrival in nanoseconds, all of one length.
  std::sort(names.begin(), names.end());

  std::vector<StoredMail> mails;
  for (const auto& name : names) {
    StoredMail m;
    m.content = readFile(maildir_ / "new" / name);
    std::istringstream env(readFile(maildir_ / "envelope" / name));
    for (std::string line; std::getline(env, line);) {
      auto tab = line.find('\t');
      std::string field = line.substr(0, tab), value = tab == line.npos ? "" : line.substr(tab + 1);
      if (field == "mail_from") m.mailFrom = value;
      else if (field == "rcpt_to") m.rcptTos.push_back(value);
    }
    mails.push_back(std::move(m));
  }
  return mails;
}

std::string MaildirSmtpServer::log() const {
  std::error_code ec;
  if (!fs::exists(log_, ec)) return {};
  return readFile(log_);
}

}  // namespace tavro::testing
