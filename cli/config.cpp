#include "cli/config.h"

#include <sysexits.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli/commands.h"
#include "cli/netrc.h"
#include "cli/safe_text.h"
#include "cli/server_options.h"
#include "cli/private_file.h"
#include "platform/files.h"
#include "platform/wire_text.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

void say(std::string_view text) { std::fputs(("tavro: " + safeText(text) + "\n").c_str(), stderr); }

// Takes off spaces and tabs only, so a carriage return must be removed beforehand. The result is a
// view into the caller's text.
std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

enum class Kind { Text, Path, Port, Flag, Security, Fingerprint };

// Where a key's value goes: a connection key into the keys of the server it
// is for, any other into the account.
struct Key {
  // Decides how keyValue checks the value and which of text, flag and port carries the result.
  Kind kind;
  // One of the two functions is set in each table entry; keyValue tests account to tell a value
  // stored at once from one that waits for endSection.
  std::function<void(ServerKeys&, const std::string&, bool, int)> server;  // a connection key
  std::function<void(Account&, const std::string&, bool)> account;       // any other
};

// Builds the setter for one member. The member's type picks which converted value is stored, so
// the Kind beside it in the table must agree: Port with an int, Flag with a bool, the others with
// a string. Kind::Text on an int member would compile and store port's initial 0.
template <class T>
auto into(std::optional<T> ServerKeys::*member) {
  return [member](ServerKeys& k, const std::string& text, bool flag, int port) {
    if constexpr (std::is_same_v<T, std::string>) k.*member = text;
    if constexpr (std::is_same_v<T, bool>) k.*member = flag;
    if constexpr (std::is_same_v<T, int>) k.*member = port;
  };
}

// The map is built on the first call and lives to the end of the program, so Parser::Pending may
// keep pointers to its entries.
const std::map<std::string, Key, std::less<>>& connectionKeys() {
  static const std::map<std::string, Key, std::less<>> keys = {
      {"server", {Kind::Text, into(&ServerKeys::server), {}}},
      {"port", {Kind::Port, into(&ServerKeys::port), {}}},
      {"security", {Kind::Security, into(&ServerKeys::security), {}}},
      {"cafile", {Kind::Path, into(&ServerKeys::caFile), {}}},
      {"fingerprint", {Kind::Fingerprint, into(&ServerKeys::fingerprint), {}}},
      {"tls-host", {Kind::Text, into(&ServerKeys::tlsHost), {}}},
      {"insecure-skip-verify", {Kind::Flag, into(&ServerKeys::insecure), {}}},
      {"mechanism", {Kind::Text, into(&ServerKeys::mechanism), {}}},
      {"oauth2", {Kind::Flag, into(&ServerKeys::oauth2), {}}},
      {"user", {Kind::Text, into(&ServerKeys::user), {}}},
      {"password-file", {Kind::Path, into(&ServerKeys::passwordFile), {}}},
      // Run by the shell, which expands a ~ of its own.
      {"password-command", {Kind::Text, into(&ServerKeys::passwordCommand), {}}},
  };
  return keys;
}

const std::map<std::string, Key, std::less<>>& accountKeys() {
  static const std::map<std::string, Key, std::less<>> keys = {
      {"from", {Kind::Text, {}, [](Account& a, const std::string& v, bool) { a.from = v; }}},
      {"hello", {Kind::Text, {}, [](Account& a, const std::string& v, bool) { a.hello = v; }}},
      {"set-from", {Kind::Text, {}, [](Account& a, const std::string& v, bool) { a.setFrom = v; }}},
      {"undisclosed-recipients",
       {Kind::Flag, {}, [](Account& a, const std::string&, bool f) { a.undisclosed = f; }}},
      {"maildir",
       {Kind::Path, {}, [](Account& a, const std::string& v, bool) { a.delivery.maildir = v; }}},
      {"mbox", {Kind::Path, {}, [](Account& a, const std::string& v, bool) { a.delivery.mbox = v; }}},
      {"mda", {Kind::Text, {}, [](Account& a, const std::string& v, bool) { a.delivery.mda = v; }}},
      {"keep", {Kind::Flag, {}, [](Account& a, const std::string&, bool f) { a.delivery.keep = f; }}},
      {"queue", {Kind::Text, {}, [](Account& a, const std::string& v, bool) { a.queue = v; }}},
      {"logfile", {Kind::Path, {}, [](Account& a, const std::string& v, bool) { a.logfile = v; }}},
  };
  return keys;
}

// Any other word gives nullopt, so that keyValue refuses a misspelt flag and does not take it for
// no.
std::optional<bool> flagOf(std::string_view v) {
  for (std::string_view yes : {"yes", "true", "on", "1"})
    if (platform::equalsIgnoringCase(v, yes)) return true;
  for (std::string_view no : {"no", "false", "off", "0"})
    if (platform::equalsIgnoringCase(v, no)) return false;
  return std::nullopt;
}

std::optional<int> portOf(std::string_view v) {
  // At most five digits reach std::stoi, so it can neither throw nor overflow: 99999 is converted
  // and then refused by the range, while a sign or a blank is refused here.
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const int port = std::stoi(std::string(v));
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

fs::path homeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) : fs::path();
}

// "~" and "~/..." are the home folder; "~name" is no file name of ours.
std::optional<std::string> pathOf(std::string_view v) {
  if (!v.starts_with('~')) return std::string(v);
  // A view of "~" alone has no second character, hence the length test first.
  if (v.size() > 1 && v[1] != '/') return std::nullopt;
  const fs::path home = homeFolder();
  if (home.empty()) return std::nullopt;
  // The slash after ~ is kept: with HOME=/home/u, "~/mail" becomes "/home/u/mail" and "~" becomes
  // "/home/u".
  return (home.string() + std::string(v.substr(1)));
}

// The account a section line opens, or nullopt when it opens none.
std::optional<std::string> sectionName(std::string_view line) {
  // The line must start with [ and end with ], which line() has checked; it then has two
  // characters at least and the subtraction cannot wrap. "[ account work ]" leaves "account work".
  std::string_view inside = trim(line.substr(1, line.size() - 2));
  // "account" has seven letters and the eighth character must be a blank, so "accounts x" opens
  // nothing. The length test keeps inside[7] within the view.
  if (!inside.starts_with("account") || inside.size() < 8 || (inside[7] != ' ' && inside[7] != '\t'))
    return std::nullopt;
  std::string_view name = trim(inside.substr(7));
  if (name.empty() || name.find_first_of(" \t[]") != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// The state of one pass over one file: line() for every line in order, then finish() once, which
// moves the result out and leaves the parser spent.
struct Parser {
  explicit Parser(const fs::path& f) : file(f) {}
  // Held by reference, so the path must outlive the parser.
  const fs::path& file;
  size_t lineNo = 0;
  Config config;
  // 0 stands for no default seen yet, which works because lines count from 1.
  size_t defaultLine = 0;
  // Per account: where each key was given, so that a key given twice is
  // named with both lines.
  std::map<std::string, size_t> seen;
  // The keys with "smtp-" or "pop3-", applied over the plain ones at the end
  // of the section, whatever their order in it.
  struct Pending {
    // Points into the static map of connectionKeys.
    const Key* key;
    // Both are true for a plain key, just one for a prefixed key.
    bool smtp, pop3;
    std::string text;
    bool flag;
    int port;
  };
  std::vector<Pending> pending;

  // Callers count on this not returning: section(), for one, dereferences its name right after the
  // check.
  [[noreturn]] void fail(const std::string& why) const {
    throw ConfigError(EX_CONFIG, file.string() + ":" + std::to_string(lineNo) + ": " + why);
  }

  // Runs when the next section opens and at the end of the file. On the first section there is no
  // account yet and nothing can be pending, since keyValue refuses connection keys before a
  // section.
  void endSection() {
    if (config.accounts.empty()) return;
    Account& a = config.accounts.back();
    // The plain keys first, for both servers; then each server's own.
    for (int round = 0; round < 2; ++round)
      for (const Pending& p : pending) {
        // True for a prefixed key, which waits for round 1. With "smtp-port = 587" above "port =
        // 995", round 0 sets both ports to 995 and round 1 sets SMTP back to 587.
        const bool own = p.smtp != p.pop3;
        if (own != (round == 1)) continue;
        if (p.smtp) p.key->server(a.smtp, p.text, p.flag, p.port);
        if (p.pop3) p.key->server(a.pop3, p.text, p.flag, p.port);
      }
    pending.clear();
    seen.clear();
    const Delivery& d = a.delivery;
    // The tests add up as 0 or 1 each, so two destinations give 2. The message names the account
    // and no line, because lineNo has by now moved on to the next section or the end.
    if (!d.maildir.empty() + !d.mbox.empty() + !d.mda.empty() > 1)
      throw ConfigError(EX_CONFIG, file.string() + ": account " + a.name +
                                       ": give one of maildir, mbox and mda, not more");
  }

  void section(std::string_view line) {
    auto name = sectionName(line);
    if (!name) fail("not a section of accounts: use [account NAME]");
    if (config.find(*name)) fail("the account " + *name + " is given twice");
    // Must come before the new account is added: endSection writes to the last account in the
    // list.
    endSection();
    config.accounts.emplace_back().name = *name;
  }

  void keyValue(std::string_view key, std::string_view value) {
    if (config.accounts.empty()) {
      if (key != "default") fail(std::string(key) + " stands before any [account NAME]");
      if (defaultLine != 0) fail("default is given twice");
      if (value.empty()) fail("default needs the name of an account");
      // Not looked up yet, as the accounts come further down; finish() does that.
      config.defaultAccount = value;
      defaultLine = lineNo;
      return;
    }
    bool smtp = true, pop3 = true;
    std::string_view bare = key;
    if (bare.starts_with("smtp-")) {
      pop3 = false;
      bare.remove_prefix(5);
    } else if (bare.starts_with("pop3-")) {
      smtp = false;
      bare.remove_prefix(5);
    }
    const Key* k = nullptr;
    if (auto it = connectionKeys().find(bare); it != connectionKeys().end()) k = &it->second;
    // Skipped for a prefixed key, so smtp-keep is an unknown key.
    if (smtp && pop3)
      if (auto it = accountKeys().find(key); it != accountKeys().end()) k = &it->second;
    if (!k) fail("unknown key " + std::string(key));
    // The key is recorded with its prefix: port and smtp-port may stand together, a second port
    // may not. emplace leaves an existing entry alone, so it->second is the line of the first.
    if (auto [it, fresh] = seen.emplace(std::string(key), lineNo); !fresh)
      fail(std::string(key) + " is given twice in this account (first on line " +
           std::to_string(it->second) + ")");
    if (value.empty()) fail(std::string(key) + " needs a value");

    // Only the variable that fits the key's kind gets a converted value; the setter picks that one
    // and ignores the rest.
    std::string text(value);
    bool flag = false;
    int port = 0;
    switch (k->kind) {
      case Kind::Text:
        break;
      case Kind::Path:
        // Also fails when HOME is unset or empty and the value starts with ~.
        if (auto p = pathOf(value)) {
          text = *p;
        } else {
          fail(std::string(key) + ": only ~ and ~/ stand for a home folder, not " + text);
        }
        break;
      case Kind::Port:
        if (auto p = portOf(value)) {
          port = *p;
        } else {
          fail(std::string(key) + " is a port from 1 to 65535, not " + text);
        }
        break;
      case Kind::Flag:
        if (auto f = flagOf(value)) {
          flag = *f;
        } else {
          fail(std::string(key) + " is yes or no, not " + text);
        }
        break;
      case Kind::Security:
        // Unlike the flags, these words are compared exactly: "TLS" is refused.
        if (value != "tls" && value != "starttls" && value != "none")
          fail(std::string(key) + " is tls, starttls or none, not " + text);
        break;
      case Kind::Fingerprint:
        // Checked only; the text is stored as it was written.
        if (!isFingerprint(value))
          fail(std::string(key) + " is a SHA-256: 64 hex digits, colons optional");
        break;
    }
    // Account keys have no prefix to weigh, so their order does not matter and they are stored at
    // once. Connection keys wait until the section is complete.
    if (k->account) {
      k->account(config.accounts.back(), text, flag);
    } else {
      pending.push_back({k, smtp, pop3, std::move(text), flag, port});
    }
  }

  void line(std::string_view raw) {
    // Counted before anything is skipped, so blank and comment lines keep the numbers in messages
    // right.
    ++lineNo;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = trim(raw);
    // A comment needs a line of its own: # or ; after a value is part of the value.
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) return;
    if (line.find('\0') != std::string_view::npos) fail("a NUL byte is no text");
    if (line.starts_with('[')) {
      if (!line.ends_with(']')) fail("a section line ends with ]");
      return section(line);
    }
    // The first = divides the line, so a value may contain more of them: "a = b=c" gives key a and
    // value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail("not a line of key = value");
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) fail("a key is missing before =");
    keyValue(key, trim(line.substr(eq + 1)));
  }

  Config finish() {
    // The last section has no successor to close it; without this its connection keys would be
    // lost.
    endSection();
    if (!config.defaultAccount.empty() && !config.find(config.defaultAccount)) {
      // Sends the message back to the line that gave the default, not the last line read.
      lineNo = defaultLine;
      fail("default names the account " + config.defaultAccount + ", which the file does not have");
    }
    config.file = file;
    return std::move(config);
  }
};

[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
  throw ConfigError(EX_CONFIG, file.string() + ": " + why + "; it is not read");
}

}  // namespace

// Names must match exactly, case included. The pointer leads into accounts, so it holds only while
// this Config and its list stay as they are.
const Account* Config::find(std::string_view name) const {
  for (const Account& a : accounts)
    if (a.name == name) return &a;
  return nullptr;
}

fs::path configFile() { return platform::userConfigDir() / "tavro" / "config"; }

// A last line without a newline counts, and a final newline adds no empty line: "a\nb" and
// "a\nb\n" both give two lines.
Config parseConfig(std::string_view text, const fs::path& file) {
  Parser p(file);
  for (size_t at = 0; at < text.size();) {
    const size_t lf = text.find('\n', at);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    p.line(text.substr(at, end - at));
    at = end + 1;
  }
  return p.finish();
}

Config readConfig(const fs::path& file) {
  PrivateFile f = readPrivateFile(file, {.maxBytes = kLongestConfig, .ownOnly = true});
  if (f.state == PrivateFile::Missing) return Config{file, {}, {}};
  if (f.state != PrivateFile::Read) refuse(file, f.why);
  return parseConfig(f.content, file);
}

// No name and no default is no error and gives nullptr; a name that the file lacks throws. The
// result points into config.
const Account* chooseAccount(const Config& config, const std::string& name) {
  const std::string& wanted = name.empty() ? config.defaultAccount : name;
  if (wanted.empty()) return nullptr;
  if (const Account* a = config.find(wanted)) return a;
  std::string known;
  for (const Account& a : config.accounts) known += (known.empty() ? "" : ", ") + a.name;
  throw ConfigError(EX_USAGE, "no account " + wanted + " in " + config.file.string() +
                                  (known.empty() ? "" : " (it has " + known + ")"));
}

namespace {

template <class T>
void fill(T& field, const std::optional<T>& value, bool given) {
  // An option that was given stays even when its value is empty, and a key absent from the account
  // leaves the field's default.
  if (!given && value) field = *value;
}

void fillConnection(ConnectionArgs& c, std::string& user, const ServerKeys& k, const Given& given) {
  fill(c.server, k.server, given("--server"));
  fill(c.port, k.port, given("--port"));
  fill(c.security, k.security, given("--security"));
  fill(c.caFile, k.caFile, given("--cafile"));
  fill(c.fingerprint, k.fingerprint, given("--fingerprint"));
  fill(c.tlsHost, k.tlsHost, given("--tls-host"));
  fill(c.insecure, k.insecure, given("--insecure-skip-verify"));
  fill(c.mechanism, k.mechanism, given("--mechanism"));
  fill(c.oauth2, k.oauth2, given("--oauth2"));
  fill(user, k.user, given("--user"));
  // One source of the password: either option on the command line sets
  // aside both of the account's.
  const bool password = given("--password-file") || given("--password-command");
  fill(c.passwordFile, k.passwordFile, password);
  fill(c.passwordCommand, k.passwordCommand, password);
}

// The account to use, or nullptr; says why and sets `status` when there is
// none to be had.
const Account* account(const std::string& name, Config& config, int& status) {
  try {
    // Read into the caller's Config, because the returned pointer leads into it. A nullptr with
    // status still 0 means that no account was wanted, so callers test status separately.
    config = readConfig(configFile());
    return chooseAccount(config, name);
  } catch (const ConfigError& e) {
    say(e.what());
    status = e.status();
    return nullptr;
  }
}

}  // namespace

int useAccount(const std::string& name, SendArgs& args, const Given& given) {
  Config config;
  int status = 0;
  if (const Account* a = account(name, config, status)) {
    fillConnection(args.connection, args.user, a->smtp, given);
    fill(args.from, a->from, given("--from"));
    fill(args.hello, a->hello, given("--hello"));
    fill(args.logFile, a->logfile, given("--logfile"));
    args.account = a->name;
    if (a->queue && !given("--queue")) {
      if (*a->queue == "auto") {
        args.queue = true;
      } else if (*a->queue != "no") {
        say(config.file.string() + ": account " + a->name + ": queue is auto or no, not " +
            *a->queue);
        return EX_CONFIG;
      }
    }
    if (a->setFrom) {
      if (*a->setFrom == "auto") args.setFrom = SetFrom::Missing;
      else if (*a->setFrom == "on") args.setFrom = SetFrom::Always;
      else if (*a->setFrom == "off") args.setFrom = SetFrom::Never;
      else {
        say(config.file.string() + ": set-from is auto, on or off, not " + *a->setFrom);
        return EX_CONFIG;
      }
    }
    args.undisclosed = a->undisclosed.value_or(false);
  }
  if (status != 0) return status;
  if (args.connection.server.empty() && !given("--server")) {
    say("send needs --server, or an account with a server");
    return EX_USAGE;
  }
  if (args.from.empty()) {
    say("send needs --from, or an account with from");
    return EX_USAGE;
  }
  return 0;
}

namespace {

// check's and list's: the POP3 server's keys, and the login of .netrc.
int usePop3Account(const std::string& name, const char* command, ConnectionArgs& connection,
                   std::string& user, Delivery* delivery, const Given& given) {
  Config config;
  int status = 0;
  if (const Account* a = account(name, config, status)) {
    fillConnection(connection, user, a->pop3, given);
    // Copied whole and not merged with the options: check's own destination and --keep have
    // separate fields in CheckArgs.
    if (delivery) *delivery = a->delivery;
  }
  if (status != 0) return status;
  if (connection.server.empty() && !given("--server")) {
    say(std::string(command) + " needs --server, or an account with a server");
    return EX_USAGE;
  }
  // As for the password, the login of the server's entry in .netrc.
  if (user.empty() && !given("--user") && !connection.server.empty())
    if (auto entry = netrcEntry(connection.server, "")) user = entry->login;
  // By now --user, the account and .netrc have been tried, in that order.
  if (user.empty()) {
    say(std::string(command) + " needs --user, or an account or a .netrc entry with one");
    return EX_USAGE;
  }
  return 0;
}

}  // namespace

int useAccount(const std::string& name, CheckArgs& args, const Given& given) {
  return usePop3Account(name, "check", args.connection, args.user, &args.delivery, given);
}

// list delivers nothing, so it passes no Delivery and the account's delivery keys are left aside.
int useAccount(const std::string& name, ListArgs& args, const Given& given) {
  return usePop3Account(name, "list", args.connection, args.user, nullptr, given);
}

}  // namespace tavro::cli
