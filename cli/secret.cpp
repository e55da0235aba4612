#include "cli/secret.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "cli/helper_command.h"
#include "cli/netrc.h"
#include "cli/private_file.h"
#include "cli/safe_text.h"
#include "platform/wire_text.h"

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

// Closes its descriptor on every early return. It must not be copied, as both copies would close
// it, and after a close by hand fd must become -1.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> fromFile(const std::string& file, std::chrono::milliseconds limit,
                                    int& status) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A regular file, or a pipe: a FIFO, or one that a shell's process
  // substitution passes as /dev/fd/N. A pipe is opened without waiting for
  // a writer and then waited for up to the limit; anything else (a folder,
  // a device, a socket) is no password file.
  struct stat st{};
  const bool there = ::stat(file.c_str(), &st) == 0;
  const bool pipe = there && S_ISFIFO(st.st_mode);
  if (!there || (!S_ISREG(st.st_mode) && !pipe)) {
    say(file + ": cannot read the password" +
        (there ? ": it is neither a file nor a pipe" : ""));
    status = EX_NOINPUT;
    return std::nullopt;
  }
  PrivateFile f = readPrivateFile(
      file, {.maxBytes = kLongestSecret, .pipe = pipe, .until = until, .firstLine = true});
  switch (f.state) {
    case PrivateFile::Read:
      break;
    case PrivateFile::Missing:
    case PrivateFile::NotOpened:
    case PrivateFile::WrongKind:
    case PrivateFile::Refused:
    case PrivateFile::ReadFailed:
      // A file that is there but cannot be opened or read is an I/O error.
      say(file + ": cannot read the password");
      status = EX_IOERR;
      return std::nullopt;
    case PrivateFile::TooLarge:
      say(file + ": the first line is longer than " + std::to_string(kLongestSecret) +
          " bytes; that is no password");
      status = EX_NOINPUT;
      return std::nullopt;
    case PrivateFile::Late:
      say(file + ": no line came through the pipe within " + secondsText(limit));
      status = EX_TEMPFAIL;
      return std::nullopt;
  }
  if (f.content.empty()) {
    say(file + ": cannot read the password");
    status = EX_NOINPUT;
    return std::nullopt;
  }
  std::string line = std::move(f.content);
  if (line.back() == '\n') line.pop_back();
  warnIfReadableByOthers(file, f.mode);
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

}  // namespace

std::optional<std::string> commandOutputLine(const std::string& command,
                                             std::chrono::milliseconds limit, std::string& why,
                                             bool& late) {
  late = false;
  Fd readEnd, writeEnd;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = "cannot be started: " + std::generic_category().message(errno);
    return std::nullopt;
  }
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  std::optional<HelperCommand> run;
  try {
    run.emplace(command, -1, writeEnd.fd, limit);
  } catch (const std::system_error& e) {
    why = "cannot be started: " + std::generic_category().message(e.code().value());
    return std::nullopt;
  }
  ::close(writeEnd.fd);
  writeEnd.fd = -1;
  ::fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);

  // Read up to the end of its output, which may come before the command
  // ends or, from a process it left running, after; the limit bounds both.
  std::string line;
  bool lineDone = false, tooLong = false;
  size_t tail = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (run->wait(readEnd.fd, POLLIN, false) == HelperCommand::Event::TimedOut) {
        late = true;
        break;
      }
      continue;
    }
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (!lineDone) {
      const size_t lf = chunk.find('\n');
      line.append(chunk.substr(0, lf));
      lineDone = lf != std::string_view::npos;
      if (line.size() > kLongestSecret + 1) {  // + 1: the CR of a CR LF
        tooLong = true;
        break;
      }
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
  if (late || run->wait(-1, 0, true) == HelperCommand::Event::TimedOut) {
    run->end();
    late = true;
    why = "did not finish within " + secondsText(limit);
    return std::nullopt;
  }
  const int wstatus = run->status();
  line = dropLineEnd(std::move(line));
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

std::optional<std::string> readSecret(const SecretSources& sources, int& status) {
  std::optional<std::string> secret;
  if (!sources.file.empty()) {
    secret = fromFile(sources.file, sources.limit, status);
  } else if (!sources.command.empty()) {
    std::string why;
    bool late = false;
    secret = commandOutputLine(sources.command, sources.limit, why, late);
    if (!secret) {
      // The command itself is not quoted: it may hold a secret of its own.
      say("the password command " + why);
      status = late ? EX_TEMPFAIL : EX_USAGE;
    }
  } else if (auto entry = sources.machine.empty()
                              ? std::nullopt
                              : netrcEntry(sources.machine, sources.user)) {
    secret = std::move(entry->password);
  } else if (const char* p = std::getenv("TAVRO_PASSWORD")) {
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
