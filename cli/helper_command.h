// The commands that `tavro` runs for the user while a session waits: the
// password command and the delivery command (--mda). Each runs by /bin/sh -c
// in a process group of its own, under a time limit: once the limit passes,
// the whole group is ended (SIGTERM, then SIGKILL after kHelperGrace), so
// that neither a command that never ends nor a process it left behind can
// hold the session. Nothing here waits by spinning: the command's end is
// awaited on its pidfd, its pipes with poll.
//
// When ours is the foreground group of our terminal, the command's group
// takes that place until the command ends (and then ours again): it can
// read a password typed on the terminal, and what is typed there (Ctrl-C)
// goes to it rather than to us. A command that Ctrl-C ended that way
// ends us too: SIGINT is raised here once the terminal is ours again, as
// if it had reached both, as it did when they shared a group. A signal sent
// to this process alone (kill) reaches it alone, as before.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/duration_text.h"

namespace tavro::cli {

// How long a command that was asked to end gets before it is killed.
inline constexpr std::chrono::milliseconds kHelperGrace{1000};

using platform::secondsText;

class HelperCommand {
 public:
  enum class Event {
    Ready,     // the descriptor has the events asked for
    Exited,    // the command has ended; status() says how
    TimedOut,  // the limit has passed
  };

  // Starts `command` with its standard input from `in` (-1: /dev/null) and
  // its standard output to `out` (-1: our standard error); its standard error
  // is ours. SIGPIPE, SIGINT, SIGTERM and SIGHUP have their default actions
  // in it and no signal is blocked. The limit counts from now. Throws
  // std::system_error when /bin/sh cannot be started.
  HelperCommand(const std::string& command, int in, int out, std::chrono::milliseconds limit);
  // A command still running is ended as end() does; one that has ended is
  // reaped, and what it left running in its group is left alone.
  ~HelperCommand();
  HelperCommand(const HelperCommand&) = delete;
  HelperCommand& operator=(const HelperCommand&) = delete;

  // Waits until `fd` has `events` (poll(2); fd < 0: no descriptor), until the
  // command has ended (only with `watchExit`), or until the limit passes,
  // whichever comes first.
  Event wait(int fd, short events, bool watchExit);
  // Ends the command's whole group: SIGTERM, up to kHelperGrace for the
  // command to end, then SIGKILL; reaps the command.
  void end();
  // The wait status (sys/wait.h) once wait() said Exited.
  int status() const { return status_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  void reap();
  void takeTerminalBack();

  pid_t pid_ = -1;  // also the id of its process group
  int pidfd_ = -1;
  int tty_ = -1;             // our terminal, while the command may hold it
  bool foreground_ = false;  // the command's group is the terminal's foreground
  sigset_t beforeForeground_{};  // our signal mask before SIGTTOU was held for it
  bool exited_ = false;  // it has ended (a zombie until reaped)
  bool reaped_ = false;
  int status_ = 0;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tavro::cli
