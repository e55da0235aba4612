#include "cli/commands.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <span>
#include <string>
#include <system_error>

#include "cli/safe_text.h"
#include "cli/terminal.h"
#include "platform/files.h"
#include "platform/wire_text.h"
#include "tavro/com.h"
#include "tavro/converter.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/loop.h"
#include "tavro/typelib.h"
#include "tavro/windows.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

// A line of the program's own on standard error. What it says may quote a
// server or a message: it is escaped, as everything printed from mail is.
void say(std::string_view text) { std::fputs(("tavro: " + safeText(text) + "\n").c_str(), stderr); }

// The library file this program runs with, as the loader found it.
fs::path libraryFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname)
    return {};
  return fs::absolute(info.dli_fname).lexically_normal();
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd > STDIN_FILENO) ::close(fd);
  }
};

// The whole input, FILE or standard input ("-"), read once into one string: a
// message may be large, and each copy of it counts. Each bare LF becomes
// CR LF as it is read, as mail's line ends are; CR LF stays. More than the largest message
// (sessionLimits().maxMessageSize, 0: no limit) is refused before it is all
// read, so an endless input stops there.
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

using platform::hasLineBreak;

// --timeout S: the server may stay silent for S, take 5 S to complete a
// reply, and must move a message at the floor's rate in every S.
void applyTimeout(double seconds) {
  SessionLimits limits = sessionLimits();
  const std::chrono::milliseconds s(std::llround(seconds * 1000));
  limits.idleTimeout = s;
  limits.replyTimeout = 5 * s;
  limits.floorTime = s;
  setSessionLimits(limits);
}

// A session that a time limit ended: the limit, in words.
int timedOut(const std::string& detail) {
  say(detail);
  return EX_TEMPFAIL;
}

// An empty host name would reach the resolver as no name at all, which
// connects to this machine: it is no server.
int noServer() {
  say("--server needs a host name or an address");
  return EX_USAGE;
}

// The library fails a call only for a window that cannot load its saved
// position, or for a fault of its own.
int failure(const Error& e) {
  if (auto* damaged = dynamic_cast<const SettingsError*>(&e)) {
    say(std::string(e.what()) + ": a saved window position (MainLeft or MainTop) in " +
        damaged->file() + " is not a number; repair or remove it");
    return EX_CONFIG;
  }
  say(e.what());
  return EX_SOFTWARE;
}

std::optional<std::string> readPassword(const CheckArgs& args, int& status) {
  if (!args.passwordFile.empty()) {
    // Only the first line is read, and only so far: a huge file is no
    // password and must not fill the memory.
    constexpr size_t kLongestLine = 4096;
    std::ifstream in(args.passwordFile);
    std::string line;
    std::error_code ec;
    const bool regular = fs::is_regular_file(args.passwordFile, ec);
    bool any = false;
    for (char c; regular && line.size() <= kLongestLine && in.get(c);) {
      any = true;
      if (c == '\n') break;
      line += c;
    }
    if (!regular || !in.is_open() || !any) {
      say(args.passwordFile + ": cannot read the password");
      // A file that is there but cannot be opened is an I/O error; a missing
      // one, a folder or an empty file gives no input.
      status = regular && !in.is_open() ? EX_IOERR : EX_NOINPUT;
      return std::nullopt;
    }
    if (line.size() > kLongestLine) {
      say(args.passwordFile + ": the first line is longer than " + std::to_string(kLongestLine) +
          " bytes; that is no password");
      status = EX_NOINPUT;
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (const char* p = std::getenv("TAVRO_PASSWORD")) return std::string(p);
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0 || !::isatty(tty)) {
    if (tty >= 0) ::close(tty);
    say("no password: give --password-file or set TAVRO_PASSWORD");
    status = EX_USAGE;
    return std::nullopt;
  }
  termios old{}, quiet{};
  ::tcgetattr(tty, &old);
  quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  std::string prompt = "Password for " + args.user + ": ";
  [[maybe_unused]] ssize_t w = ::write(tty, prompt.data(), prompt.size());
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  std::string line;
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  ::tcsetattr(tty, TCSAFLUSH, &old);
  w = ::write(tty, "\n", 1);
  ::close(tty);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password from the first source that has one. A CR or LF left in it,
// past the line end that closes a file's line or a typed one, would end the
// PASS command early and send the rest as a command of its own: it is no
// password, whichever source it came from.
std::optional<std::string> password(const CheckArgs& args, int& status) {
  std::optional<std::string> pass = readPassword(args, status);
  if (pass && hasLineBreak(*pass)) {
    say("the password cannot contain a line break (CR or LF)");
    status = EX_USAGE;
    return std::nullopt;
  }
  return pass;
}

// Writes the file whole or not at all, owner-only: it holds the user's mail.
// The server deletes the message once this returns: the name must be on the
// disk too, not only the text.
bool writeMessage(const fs::path& path, std::string_view content) {
  try {
    platform::writeFileAtomically(path, content, {.mode = 0600, .syncFolder = true});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Whether files can be made in the folder: checked before any message is
// retrieved, since a retrieved message is deleted on the server. The probe is
// never committed, so it leaves nothing behind.
bool canWriteInto(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  try {
    platform::AtomicFile probe(dir / ".tavro-probe");
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The exit status of the conversion that has just ended.
int conversionExit() {
  switch (conversionStatus().state) {
    case ConversionStatus::Done:
      return EX_OK;
    case ConversionStatus::FileNotFound:
      return EX_NOINPUT;
    default:
      return EX_IOERR;
  }
}

}  // namespace

std::string plainMessage(std::string_view element) {
  size_t statusEnd = element.find("\r\n");
  if (statusEnd == std::string_view::npos) return {};
  std::string_view text = element.substr(statusEnd + 2);
  if (text == ".\r\n") return {};
  if (text.ends_with("\r\n.\r\n")) text.remove_suffix(3);
  std::string out;
  out.reserve(text.size());
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lineStart && text[i] == '.') {
      lineStart = false;
      continue;  // a dot-stuffed line
    }
    out += text[i];
    lineStart = text[i] == '\n' && i > 0 && text[i - 1] == '\r';
  }
  return out;
}

int runSend(const Common& common, const SendArgs& args) {
  if (hasLineBreak(args.from) || hasLineBreak(args.to) || hasLineBreak(args.server)) {
    say("addresses and the server name cannot contain line breaks");
    return EX_USAGE;
  }
  if (args.server.empty()) return noServer();
  int status = EX_OK;
  auto message = readInput(args.file, status);
  if (!message) return status;
  try {
    Terminal term({common.verbose, common.debug});
    applyTimeout(common.timeout);
    // The library ends the message with CR LF "." CR LF: the file's own last
    // line end is that CR LF, not an empty line before it.
    if (message->ends_with("\r\n")) message->resize(message->size() - 2);
    tavroEngine().sendMail(args.to, args.from, *message, args.server, Variant(int32_t{args.port}),
                           Variant(common.debug));
    // The library has its own copy now; ours would only double the memory
    // for as long as the dialogue lasts.
    message.reset();
    while (sendStatus().state == SendStatus::Running) {
      waitMessage();
      pumpMessages();
    }
    term.finish();
    SendStatus s = sendStatus();
    switch (s.state) {
      case SendStatus::Sent:
        if (common.verbose) say("sent");
        return EX_OK;
      case SendStatus::Refused:
        say("the server refused: " + s.detail.substr(0, s.detail.find("\r\n")));
        return EX_PROTOCOL;
      case SendStatus::TimedOut:
        return timedOut(s.detail);
      case SendStatus::LimitExceeded:
        say(s.detail);
        return EX_PROTOCOL;
      default:
        return EX_UNAVAILABLE;
    }
  } catch (const Error& e) {
    return failure(e);
  }
}

int runCheck(const Common& common, const CheckArgs& args) {
  if (hasLineBreak(args.user) || hasLineBreak(args.server)) {
    say("the user name and the server name cannot contain line breaks");
    return EX_USAGE;
  }
  if (args.server.empty()) return noServer();
  if (!args.out.empty() && !canWriteInto(args.out)) {
    say(args.out + ": not a folder that files can be written into; nothing was retrieved");
    return EX_IOERR;
  }
  int status = EX_OK;
  auto pass = password(args, status);
  if (!pass) return status;
  try {
    Terminal term({common.verbose, common.debug});
    applyTimeout(common.timeout);
    // With --out each message is written before the server deletes it; one
    // that cannot be written stays there, with the ones not yet retrieved.
    struct KeeperScope {
      ~KeeperScope() { setMessageKeeper(nullptr); }
    } keeperScope;
    if (!args.out.empty())
      setMessageKeeper([&](int32_t n, std::string_view element) {
        fs::path file = fs::path(args.out) / (std::to_string(n) + ".eml");
        if (writeMessage(file, args.raw ? std::string(element) : plainMessage(element)))
          return true;
        term.finish();
        say(file.string() + ": cannot be written; it stays on the server, and so do the "
                            "messages not yet retrieved");
        status = EX_IOERR;
        return false;
      });
    const tavroEngine engine;
    const StringArray messages = engine.checkMail(
        args.server, args.user, *pass, Variant(int32_t{args.port}), Variant(common.debug));
    term.finish();
    for (int32_t n = 1; n <= messages.ubound(); ++n) {
      const std::string& element = messages.at(n);
      if (element.empty()) continue;
      // A message cut off in mid-reply was not deleted: it stays on the
      // server, and no file stands for a part of it.
      if (!element.ends_with("\r\n.\r\n")) {
        say("message " + std::to_string(n) + " was cut off; it stays on the server");
        continue;
      }
      if (!args.out.empty()) continue;  // written as it came
      const parsed record = engine.parseMail(element);
      // A sender or subject is the sender's own choice of bytes: escaped, a
      // field holds no TAB or line break and the terminal sees no control.
      std::printf("%d\t%zu\t%s\t%s\n", n, plainMessage(element).size(),
                  safeText(record.from).c_str(), safeText(record.subj).c_str());
    }
    std::fflush(stdout);
    // A message that could not be written says more than how the session
    // ended after it.
    if (status != EX_OK) return status;
    CheckStatus s = checkStatus();
    switch (s.state) {
      case CheckStatus::Done:
        return status;
      case CheckStatus::ServerError:
        if (s.command == "USER" || s.command == "PASS") {
          say("login denied: " + s.detail);
          return EX_NOPERM;
        }
        say("the server refused " + s.command + ": " + s.detail);
        return EX_PROTOCOL;
      case CheckStatus::Failed:
        return EX_PROTOCOL;
      case CheckStatus::TimedOut:
        return timedOut(s.detail);
      case CheckStatus::NotKept:
        return EX_IOERR;
      case CheckStatus::LimitExceeded:
        say(s.detail);
        return EX_PROTOCOL;
      default:
        return EX_UNAVAILABLE;
    }
  } catch (const Error& e) {
    return failure(e);
  }
}

int runParse(const Common&, const std::string& file, bool json) {
  int status = EX_OK;
  // Lines end in CR LF in mail; a file may have them as LF alone.
  auto text = readInput(file, status);
  if (!text) return status;
  const parsed r = tavroEngine().parseMail(*text);
  text.reset();
  if (json) {
    std::printf("{\"from\": %s, \"subject\": %s, \"attachment\": %s}\n", jsonString(r.from).c_str(),
                jsonString(r.subj).c_str(), r.atch == "1" ? "true" : "false");
  } else {
    std::printf("From: %s\nSubject: %s\nAttachment: %s\n", safeText(r.from).c_str(),
                safeText(r.subj).c_str(), r.atch == "1" ? "yes" : "no");
  }
  return EX_OK;
}

int runEncode(const Common& common, const std::string& file) {
  Terminal term({common.verbose, common.debug});
  b64convert().b64FileEncode(file);
  term.finish();
  int status = conversionExit();
  if (status == EX_OK && common.verbose) say("wrote " + file + "_64enc");
  return status;
}

int runDecode(const Common& common, const std::string& file, const std::string& saveAs) {
  Terminal term({common.verbose, common.debug});
  b64convert().b64FileDecode(file, saveAs);
  term.finish();
  return conversionExit();
}

int runPrep(const Common& common, const std::optional<std::string>& file,
            const std::optional<std::string>& text) {
  Terminal term({common.verbose, common.debug});
  try {
    if (text) {
      std::printf("%s\n", b64convert().prepMIME(*text, isString).toString().c_str());
      return EX_OK;
    }
    b64convert().prepMIME(*file, isPath);
    return EX_OK;
  } catch (const Error& e) {
    say(e.what());
    return e.number() == Error::kFileNotFound ? EX_NOINPUT : EX_IOERR;
  } catch (const std::bad_alloc&) {
    say("Out of memory");
    return EX_IOERR;
  }
}

// "tavro.tavroEngine, tavro.b64convert, ... and tavro.tavroMail": the classes
// that the library file registers, as its type library lists them, so that a
// class added there is named here too.
std::string classNames() {
  const std::span<const ClassDesc> classes = tavroGetTypeLibrary()->classes;
  std::string names;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) names += i + 1 == classes.size() ? " and " : ", ";
    names += classes[i].progId;
  }
  return names;
}

int runRegister(const Common&, bool unregister) {
  HResult h = unregister ? DllUnregisterServer() : DllRegisterServer();
  if (hr::failed(h)) {
    say(std::string("cannot ") + (unregister ? "remove the registrations" : "register") +
        ": the registry file cannot be written");
    return EX_IOERR;
  }
  std::printf("%s %s (%s)\n", unregister ? "unregistered" : "registered", classNames().c_str(),
              libraryFile().c_str());
  return EX_OK;
}

}  // namespace tavro::cli
