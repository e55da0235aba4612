#include "cli/netrc.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "cli/private_file.h"
#include "cli/safe_text.h"
#include "platform/wire_text.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

void say(std::string_view text) { std::fputs(("tavro: " + safeText(text) + "\n").c_str(), stderr); }

// The words of one line; a quoted word without its closing quote runs to
// the end of the line.
std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        char c = line[i];
        // Inside quotes a backslash takes the next character with it, so \" does not close the
        // word. One that ends the line stands for itself.
        if (c == '\\' && i + 1 < line.size()) {
          c = line[++i];
          c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
        word += c;
      }
      // Without a closing quote i is now line.size() + 1, so the loops must compare with < and not
      // with !=.
      ++i;  // the closing quote
    } else {
      while (i < line.size() && !space(line[i])) word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

std::optional<NetrcEntry> findNetrcEntry(std::string_view text, std::string_view machine,
                                         std::string_view login) {
  struct Open {
    bool matches = false;
    NetrcEntry entry;
    bool hasPassword = false;
  };
  std::optional<Open> open;
  // Asked only when the next entry begins or the text ends, because the login may come after the
  // password. An empty login, in the entry or in the request, fits any.
  auto fits = [&]() -> bool {
    return open && open->matches && open->hasPassword && !open->entry.password.empty() &&
           (login.empty() || open->entry.login.empty() || open->entry.login == login);
  };
  // A word such as "login" takes the word after it, on the same line or the next.
  std::string pendingKey;
  bool inMacro = false;
  // With <= a text that ends in a line feed gives one more, empty line, which adds no words.
  for (size_t at = 0; at <= text.size();) {
    size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(at, lf - at);
    at = lf + 1;
    std::vector<std::string> words = wordsOf(line);
    if (inMacro) {
      inMacro = !words.empty();  // a macro ends at an empty line
      continue;
    }
    if (!words.empty() && words.front().starts_with('#')) continue;
    for (std::string& w : words) {
      // The word after a key is its value whatever it says, so a password "default" starts no new
      // entry. The value of "account", or one before any entry, is dropped.
      if (!pendingKey.empty()) {
        const std::string key = std::exchange(pendingKey, {});
        if (key == "machine") {
          if (fits()) return open->entry;
          open.emplace();
          open->matches = platform::equalsIgnoringCase(w, machine);
        } else if (key == "macdef") {
          inMacro = true;
        } else if (open && key == "login") {
          open->entry.login = std::move(w);
        } else if (open && key == "password") {
          open->entry.password = std::move(w);
          open->hasPassword = true;
        }
        continue;
      }
      if (w == "default") {
        if (fits()) return open->entry;
        open.emplace();
        open->matches = true;
      } else if (w == "machine" || w == "login" || w == "password" || w == "account" ||
                 w == "macdef") {
        pendingKey = w;
      }
    }
    // The rest of a macdef line is its name's; the macro begins below it.
    if (inMacro) pendingKey.clear();
  }
  if (fits()) return open->entry;
  return std::nullopt;
}

// The first setting that is present and not empty decides, even if no file exists there. An empty
// path means that no place was found.
fs::path netrcFile() {
  if (const char* p = std::getenv("NETRC"); p && *p) return p;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".netrc";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir) / ".netrc";
  return {};
}

void warnIfReadableByOthers(const fs::path& file, unsigned mode) {
  if (!(mode & (S_IRGRP | S_IROTH))) return;
  static std::mutex mutex;
  static std::set<fs::path> warned;
  std::lock_guard lock(mutex);
  // insert() reports false for a path already in the set, so each file is warned about once per
  // process.
  if (!warned.insert(file).second) return;
  say("warning: " + file.string() +
      " holds a password and can be read by other users; make it yours alone (chmod 600 " +
      file.string() + ")");
}

std::optional<NetrcEntry> netrcEntry(std::string_view machine, std::string_view login) {
  const fs::path file = netrcFile();
  if (file.empty()) return std::nullopt;
  PrivateFile f = readPrivateFile(file, {.maxBytes = kLongestNetrc});
  if (f.state == PrivateFile::Missing) return std::nullopt;
  if (f.state == PrivateFile::NotOpened) {
    say(file.string() + ": cannot be read (" + std::generic_category().message(f.error) +
        "); it is not used");
    return std::nullopt;
  }
  if (f.state == PrivateFile::WrongKind || f.state == PrivateFile::TooLarge) {
    say(file.string() + ": not a regular file of at most " + std::to_string(kLongestNetrc) +
        " bytes; it is not used");
    return std::nullopt;
  }
  if (f.state != PrivateFile::Read) return std::nullopt;  // a read that failed: as empty
  warnIfReadableByOthers(file, f.mode);
  std::string& text = f.content;
  auto entry = findNetrcEntry(text, machine, login);
  // The password is a secret: the copy of the whole file goes with it.
  std::fill(text.begin(), text.end(), '\0');
  return entry;
}

}  // namespace tavro::cli
