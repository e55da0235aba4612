#include "cli/helper_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

extern char** environ;

namespace tavro::cli {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The signals that get their default action in the command.
sigset_t defaultSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

// Milliseconds to `until`, rounded up, for poll; 0 once it has passed.
int msUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

HelperCommand::HelperCommand(const std::string& command, int in, int out,
                             std::chrono::milliseconds limit)
    : limit_(limit), deadline_(Clock::now() + limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : STDERR_FILENO, STDOUT_FILENO);
  // Ours the terminal's foreground group: the command's group takes that
  // place while it runs, so that it reads the terminal (a password prompt)
  // and gets what is typed there (Ctrl-C), as it would in ours.
  tty_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty_ >= 0 && ::tcgetpgrp(tty_) == ::getpgrp()) {
    posix_spawn_file_actions_addtcsetpgrp_np(&actions, tty_);
    foreground_ = true;
    // Our status line goes on being written from the background meanwhile,
    // which a terminal with TOSTOP answers with SIGTTOU unless it is held.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &beforeForeground_);
  } else if (tty_ >= 0) {
    ::close(tty_);
    tty_ = -1;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults = defaultSignals(), none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, whose id is its process id: what it starts can be
  // ended with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);
  std::string shell = "/bin/sh", dashC = "-c", text = command;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    takeTerminalBack();
    fail(spawned, "/bin/sh cannot be started");
  }
  // Ours and not yet reaped: the pidfd is the command's, whatever happens.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    const int error = errno;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    takeTerminalBack();
    fail(error, "the command cannot be watched");
  }
}

HelperCommand::~HelperCommand() {
  if (!exited_) end();
  reap();
  takeTerminalBack();
  if (pidfd_ >= 0) ::close(pidfd_);
}

HelperCommand::Event HelperCommand::wait(int fd, short events, bool watchExit) {
  for (;;) {
    if (watchExit && exited_) return Event::Exited;
    pollfd p[2];
    nfds_t n = 0;
    if (fd >= 0) p[n++] = {fd, events, 0};
    const nfds_t atExit = n;
    if (watchExit) p[n++] = {pidfd_, POLLIN, 0};
    const int ready = ::poll(p, n, msUntil(deadline_));
    if ((ready < 0 && errno == EINTR) || (ready == 0 && Clock::now() < deadline_)) continue;
    if (ready <= 0) return Event::TimedOut;
    if (watchExit && p[atExit].revents != 0) {
      siginfo_t info{};
      // Not reaped yet: until then its id still names its group.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
          info.si_pid == pid_) {
        exited_ = true;
        status_ = info.si_code == CLD_EXITED   ? (info.si_status & 0xff) << 8
                  : info.si_code == CLD_DUMPED ? info.si_status | 0x80
                                               : info.si_status;
        const bool interrupted = foreground_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGINT;
        takeTerminalBack();
        // Ctrl-C, typed while the command had the terminal, ends us too, as
        // it would have had we kept it.
        if (interrupted) ::raise(SIGINT);
        return Event::Exited;
      }
    }
    if (fd >= 0 && p[0].revents != 0) return Event::Ready;
  }
}

void HelperCommand::end() {
  if (reaped_) return;
  ::kill(-pid_, SIGTERM);
  if (!exited_) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto until = Clock::now() + kHelperGrace;
    for (;;) {
      const int ready = ::poll(&p, 1, msUntil(until));
      if (ready >= 0 || errno != EINTR) break;
    }
  }
  // The command is at most a zombie now, not yet reaped: its id still names
  // its group, and whatever is left in the group is killed.
  ::kill(-pid_, SIGKILL);
  exited_ = true;
  reap();
  takeTerminalBack();
}

void HelperCommand::takeTerminalBack() {
  if (foreground_) {
    // Asked for from what is a background group now, SIGTTOU still held.
    ::tcsetpgrp(tty_, ::getpgrp());
    pthread_sigmask(SIG_SETMASK, &beforeForeground_, nullptr);
    foreground_ = false;
  }
  if (tty_ >= 0) ::close(tty_);
  tty_ = -1;
}

void HelperCommand::reap() {
  if (reaped_ || pid_ < 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tavro::cli
