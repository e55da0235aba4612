/*
 * Fetches the secret for a login and refuses text that cannot be one. readSecret picks one source
 * and makes the last check, for line breaks, on whatever that source gave. The file and terminal
 * readers print their own errors and set the exit status, while commandOutputLine only returns its
 * reason in words, which readSecret prints.
 */
#include "cli/secret.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/netrc.h"
#include "cli/safe_text.h"
#include "platform/wire_text.h"

extern char** environ;

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

// The text is escaped before the final LF is added, so a control character in a file name shows as
// an escape and one call prints one line.
void say(std::string_view text) { std::fputs(("tavro: " + safeText(text) + "\n").c_str(), stderr); }

// What a command may print after its first line before it is taken to be
// no secret command at all: a password store's entry has a few lines more.
constexpr size_t kLongestTail = 1 << 20;

std::string dropLineEnd(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> fromFile(const std::string& file, int& status) {
  // Only the first line is read, and only so far: a huge file is no
  // password and must not fill the memory.
  std::ifstream in(file);
  std::string line;
  std::error_code ec;
  const bool regular = fs::is_regular_file(file, ec);
  bool any = false;
  // The line can reach 4097 bytes, one past the limit, which is how the check below tells too long
  // from exactly 4096. A file holding just "\n" sets any and yields an empty secret; one of no
  // bytes is an error.
  for (char c; regular && line.size() <= kLongestSecret && in.get(c);) {
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!regular || !in.is_open() || !any) {
    say(file + ": cannot read the password");
    // A file that is there but cannot be opened is an I/O error; a missing
    // one, a folder or an empty file gives no input.
    status = regular && !in.is_open() ? EX_IOERR : EX_NOINPUT;
    return std::nullopt;
  }
  if (line.size() > kLongestSecret) {
    say(file + ": the first line is longer than " + std::to_string(kLongestSecret) +
        " bytes; that is no password");
    status = EX_NOINPUT;
    return std::nullopt;
  }
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) warnIfReadableByOthers(file, st.st_mode);
  return dropLineEnd(std::move(line));
}

std::optional<std::string> fromTerminal(const SecretSources& sources, int& status) {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0 || !::isatty(tty)) {
    if (tty >= 0) ::close(tty);
    say("no password: give --password-file or --password-command, or set TAVRO_PASSWORD");
    status = EX_USAGE;
    return std::nullopt;
  }
  termios old{}, quiet{};
  ::tcgetattr(tty, &old);
  quiet = old;
  // Only echo goes off. Every way out of the read loop (LF, end of input, error, limit) reaches
  // the call that puts old back.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  std::string prompt = (sources.token ? "Token for " : "Password for ") + sources.user + ": ";
  [[maybe_unused]] ssize_t w = ::write(tty, prompt.data(), prompt.size());
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  std::string line;
  char c;
  while (line.size() <= kLongestSecret && ::read(tty, &c, 1) == 1 && c != '\n') line += c;
  ::tcsetattr(tty, TCSAFLUSH, &old);
  w = ::write(tty, "\n", 1);
  ::close(tty);
  if (line.size() > kLongestSecret) {
    say("the password typed is longer than " + std::to_string(kLongestSecret) + " bytes");
    status = EX_USAGE;
    return std::nullopt;
  }
  return dropLineEnd(std::move(line));
}

// Closes its descriptor on every early return. It must not be copied, as both copies would close
// it, and after a close by hand fd must become -1.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> commandOutputLine(const std::string& command, std::string& why) {
  Fd readEnd, writeEnd;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = "cannot be started: " + std::generic_category().message(errno);
    return std::nullopt;
  }
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 lacks close-on-exec, so the command keeps it as standard output while
  // both original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    why = "cannot be started: " + std::generic_category().message(spawned);
    return std::nullopt;
  }
  ::close(writeEnd.fd);
  // The parent's write end has to be closed before reading: while it stays open, read never
  // reports the end of the output and the loop would hang.
  writeEnd.fd = -1;

  std::string line;
  bool lineDone = false, tooLong = false;
  size_t tail = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (!lineDone) {
      const size_t lf = chunk.find('\n');
      line.append(chunk.substr(0, lf));
      lineDone = lf != std::string_view::npos;
      // 4096 bytes and a CR make 4097 and pass here; dropLineEnd then brings them to 4096. 4097
      // bytes without a CR pass too, but fail the second length check after the wait.
      if (line.size() > kLongestSecret + 1) {  // + 1: the CR of a CR LF
        tooLong = true;
        break;
      }
      // Counts what follows the LF: a chunk of 100 bytes with its LF at index 20 adds 79.
      if (lineDone) tail += chunk.size() - lf - 1;
    } else {
      tail += chunk.size();
    }
    if (tail > kLongestTail) {
      tooLong = true;
      break;
    }
  }
  // Closed before the wait: a command still printing gets SIGPIPE and ends.
  ::close(readEnd.fd);
  readEnd.fd = -1;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  line = dropLineEnd(std::move(line));
  // Tested before the wait status, because closing the pipe early may itself have killed the
  // command with SIGPIPE, and the length is the real reason.
  if (tooLong || line.size() > kLongestSecret) {
    why = "printed a first line longer than " + std::to_string(kLongestSecret) +
          " bytes, or too much after it; that is no password";
    return std::nullopt;
  }
  if (WIFSIGNALED(wstatus)) {
    why = "was ended by signal " + std::to_string(WTERMSIG(wstatus));
    return std::nullopt;
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    why = "ended with status " + std::to_string(WEXITSTATUS(wstatus));
    return std::nullopt;
  }
  if (line.empty()) {
    why = "printed no password";
    return std::nullopt;
  }
  return line;
}

// A file or command that is named but fails ends the search with nullopt; later sources are not
// tried. Only a missing .netrc entry moves on to the environment and then the prompt.
std::optional<std::string> readSecret(const SecretSources& sources, int& status) {
  std::optional<std::string> secret;
  if (!sources.file.empty()) {
    secret = fromFile(sources.file, status);
  } else if (!sources.command.empty()) {
    std::string why;
    secret = commandOutputLine(sources.command, why);
    if (!secret) {
      // The command itself is not quoted: it may hold a secret of its own.
      say("the password command " + why);
      status = EX_USAGE;
    }
  } else if (auto entry = sources.machine.empty()
                              ? std::nullopt
                              : netrcEntry(sources.machine, sources.user)) {
    secret = std::move(entry->password);
  } else if (const char* p = std::getenv("TAVRO_PASSWORD")) {
    // A variable that is set but empty counts as a source, so it gives an empty secret and no
    // prompt.
    secret = std::string(p);
  } else {
    secret = fromTerminal(sources, status);
  }
  if (secret && platform::hasLineBreak(*secret)) {
    say("the password cannot contain a line break (CR or LF)");
    status = EX_USAGE;
    return std::nullopt;
  }
  return secret;
}

}  // namespace tavro::cli
