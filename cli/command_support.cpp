#include "cli/command_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "cli/safe_text.h"
#include "cli/secret.h"
#include "platform/wire_text.h"
#include "tavro/limits.h"
#include "tavro/loop.h"
#include "tavro/windows.h"

namespace tavro::cli {
namespace detail {
namespace {

namespace fs = std::filesystem;

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd > STDIN_FILENO) ::close(fd);
  }
};

// The session windows loaded on the desktop, as the renderer passes their
// changes on to the observer it found installed.
std::set<std::string>& openWindows() {
  static std::set<std::string> open;
  return open;
}

}  // namespace

using platform::hasLineBreak;

void say(std::string_view text) { std::fputs(("tavro: " + safeText(text) + "\n").c_str(), stderr); }

std::optional<std::string> readInput(const std::string& file, int& status) {
  const bool standardInput = file == "-";
  const std::string name = standardInput ? "standard input" : file;
  if (!standardInput) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      say(file + ": " + (fs::exists(file, ec) ? "not a regular file" : "no such file"));
      status = EX_NOINPUT;
      return std::nullopt;
    }
  }
  Descriptor in{standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    say(name + ": cannot be read");
    status = EX_IOERR;
    return std::nullopt;
  }
  const uint64_t limit = sessionLimits().maxMessageSize;
  auto tooLarge = [&] {
    say(name + ": larger than the largest message, " + std::to_string(limit) +
        " bytes (see --max-message-size)");
    status = EX_IOERR;  // as an input too large for the memory left
    return std::nullopt;
  };
  std::string text;
  struct stat st{};
  if (::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Standard input may be a file read in part already.
    const off_t at = std::clamp<off_t>(::lseek(in.fd, 0, SEEK_CUR), 0, st.st_size);
    const uint64_t left = static_cast<uint64_t>(st.st_size - at);
    if (limit != 0 && left > limit) return tooLarge();
    // Room for the CR of one line in 32, as mail's lines are short; a text
    // with more bare LFs grows the string once more.
    text.reserve(left + left / 32);
  }
  char buf[1 << 16];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(name + ": cannot be read");
      status = EX_IOERR;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (limit != 0 && total > limit) return tooLarge();
    std::string_view chunk(buf, static_cast<size_t>(n));
    // The last byte kept tells whether an LF that opens this piece follows
    // a CR of the piece before.
    for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
      text.append(chunk.substr(0, lf));
      if (text.empty() || text.back() != '\r') text += '\r';
      text += '\n';
      chunk.remove_prefix(lf + 1);
    }
    text.append(chunk);
  }
  return text;
}

void applyTimeout(double seconds) {
  SessionLimits limits = sessionLimits();
  const std::chrono::milliseconds s(std::llround(seconds * 1000));
  limits.idleTimeout = s;
  limits.replyTimeout = 5 * s;
  limits.floorTime = s;
  setSessionLimits(limits);
}

std::chrono::milliseconds helperLimit(double seconds) {
  return 5 * std::chrono::milliseconds(std::llround(seconds * 1000));
}

int timedOut(const std::string& detail) {
  say(detail);
  return EX_TEMPFAIL;
}

int failure(const Error& e) {
  if (auto* damaged = dynamic_cast<const SettingsError*>(&e)) {
    say(std::string(e.what()) + ": a saved window position (MainLeft or MainTop) in " +
        damaged->file() + " is not a number; repair or remove it");
    return EX_CONFIG;
  }
  say(e.what());
  return EX_SOFTWARE;
}

TerminalOptions terminalOptions(const Common& common) {
  return {.verbose = common.verbose, .debug = common.debug, .windows = common.windows,
          .quiet = common.quiet};
}

void waitWhileOpen(const Common& common, const char* window) {
  if (!common.windows || !common.debug) return;
  while (openWindows().contains(window)) {
    waitMessage();
    pumpMessages();
  }
}

bool stoppedByWindow(const Result& r) { return r.state == Result::Stopped && r.signal == 0; }

std::string connectionProblem(const ConnectionArgs& c) {
  // An empty host name would reach the resolver as no name at all, which
  // connects to this machine: it is no server.
  if (c.server.empty()) return "--server needs a host name or an address";
  if (hasLineBreak(c.server) || hasLineBreak(c.tlsHost) || hasLineBreak(c.mechanism))
    return "the server name, --tls-host and --mechanism cannot contain line breaks";
  if (!c.fingerprint.empty() && !isFingerprint(c.fingerprint))
    return "--fingerprint takes the SHA-256 of the certificate: 64 hex digits, colons optional";
  return {};
}

void warnIfUnverified(const ConnectionArgs& c) {
  if (c.insecure && securityOf(c) != Security::None)
    say("warning: the server's certificate is not verified: anyone on the way can read and "
        "change this session");
}

void attach(ServerOptions& options, Terminal& term, const Common& common) {
  if (common.windows) {
    options.window = true;
    if (common.debug) options.transcript = [](std::string_view) {};
    return;
  }
  options.status = [&term](std::string_view text) { term.showStatus(text); };
  if (common.debug)
    options.transcript = [&term](std::string_view line) { term.showTranscript(line); };
}

std::optional<ServerOptions> sessionOptions(const Common& common, const ConnectionArgs& c,
                                            const std::string& user, int& status) {
  if (std::string why = connectionProblem(c); !why.empty()) {
    say(why);
    status = EX_USAGE;
    return std::nullopt;
  }
  if (hasLineBreak(user)) {
    say("the user name cannot contain line breaks");
    status = EX_USAGE;
    return std::nullopt;
  }
  auto pass = readSecret(
      {c.passwordFile, c.passwordCommand, user, c.server, c.oauth2, helperLimit(common.timeout)},
      status);
  if (!pass) return std::nullopt;
  warnIfUnverified(c);
  return serverOptions(c, user, std::move(*pass));
}

}  // namespace detail

using namespace detail;

bool showWindows() {
  // Installed first, so that the renderer, which passes every change on to
  // the observer it finds, keeps it informed.
  setWindowObserver([](const WindowView& w, WindowChange change, const ControlView*) {
    if (change == WindowChange::Loaded) openWindows().emplace(w.name);
    if (change == WindowChange::Unloaded) openWindows().erase(std::string(w.name));
  });
  if (useRealWindows()) return true;
  setWindowObserver(nullptr);
  say("no display: showing no windows");
  return false;
}

}  // namespace tavro::cli
