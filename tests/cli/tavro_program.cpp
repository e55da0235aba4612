#include "tests/cli/tavro_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

extern char** environ;

namespace tavro::cli_test {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) fail(errno, "pipe2");
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::vector<std::string> childEnvironment(const fs::path& dir,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TAVRO_PASSWORD=") || kv.starts_with("XDG_CONFIG_HOME=") ||
        kv.starts_with("XDG_DATA_HOME="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Tavro::Tavro() {
  std::string tmpl = (fs::temp_directory_path() / "tavro-cli-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fail(errno, "mkdtemp");
  dir_ = tmpl;
}

Tavro::~Tavro() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Outcome Tavro::operator()(const std::vector<std::string>& args, std::string_view input,
                          const std::vector<std::string>& extraEnv) const {
  // A child that exits without reading all its input must not take us along.
  static const bool ignoringSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignoringSigpipe;

  std::vector<std::string> argv = {TAVRO_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment(dir_, extraEnv);
  std::vector<char*> argp = pointers(argv), envp = pointers(env);

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawnError = ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnError != 0) fail(spawnError, std::string("cannot start ") + TAVRO_CLI);
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  Outcome result;
  std::string_view pending = input;
  if (pending.empty())
    in.closeEnd(1);
  else
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fail(errno, "poll");
    }
    if (fds[2].revents) {
      ssize_t n = ::write(in.fd[1], pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.closeEnd(1);
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      Pipe& p = i == 0 ? out : err;
      char buf[65536];
      ssize_t n = ::read(p.fd[0], buf, sizeof buf);
      if (n > 0)
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        p.closeEnd(0);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail(errno, "waitpid");
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  if (!f) fail(errno, "cannot write " + path.string());
}

}  // namespace tavro::cli_test
