// The accounts of the command line: $XDG_CONFIG_HOME/tavro/config (default
// ~/.config/tavro/config), read by send, check and list.
//
//   default = work
//   [account work]
//   server = mail.example.org       # the SMTP and the POP3 server
//   smtp-server = smtp.example.org  # ... or one of each
//   pop3-port = 995
//   user = me@example.org
//   password-command = pass show mail
//   from = Me <me@example.org>
//   maildir = ~/Mail/inbox
//
// A line is "key = value", "[account NAME]", blank, or a comment that begins
// with "#" or ";". The keys of a connection are server, port, security,
// cafile, fingerprint, tls-host, insecure-skip-verify, mechanism, oauth2,
// user, password-file and password-command; each holds for both servers,
// and with "smtp-" or "pop3-" before it for that one only, over the plain
// key. from, hello, set-from, undisclosed-recipients, queue (auto or no) and
// logfile are send's; maildir, mbox, mda and keep are check's
// (used when its command line names no destination, or gives no --keep).
// Values run to the end of the line, spaces around them dropped; a leading
// "~" of a file name is the home folder; yes/no, true/false, on/off, 1/0.
//
// Options given on the command line win over the account. A file that
// anyone but its owner can write, or that is not the user's, or that lies on
// a way another user can change (platform::untrustedPath: a folder or a link
// of another user's, a folder others can write), could make the commands run
// anything (password-command, mda) and is refused, as is any line that is
// not understood; the error names the file and the line, or the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cli {

struct SendArgs;
struct CheckArgs;
struct ListArgs;

// Far beyond any file of accounts.
inline constexpr size_t kLongestConfig = 256 * 1024;

// A configuration that cannot be used: `status` is EX_CONFIG for the file
// (refused, unreadable, a bad line), EX_USAGE for an account named on the
// command line that the file does not have. what() is the line to say.
class ConfigError : public std::runtime_error {
 public:
  ConfigError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// One server's keys as the file gives them; unset where it says nothing.
struct ServerKeys {
  std::optional<std::string> server, security, caFile, fingerprint, tlsHost, mechanism, user,
      passwordFile, passwordCommand;
  std::optional<int> port;
  std::optional<bool> insecure, oauth2;
};

// Where check puts what it retrieves, as the account says: at most one of
// maildir, mbox and mda; keep leaves the messages on the server.
struct Delivery {
  std::string maildir, mbox, mda;
  std::optional<bool> keep;
};

struct Account {
  std::string name;
  ServerKeys smtp, pop3;  // the plain keys, each protocol's own over them
  std::optional<std::string> from, hello;
  // What send does to a message's header (mail_header.h): set-from = auto
  // (a From when missing), on (always the sender's), off (never one);
  // undisclosed-recipients: To, Cc and Bcc become one empty group.
  std::optional<std::string> setFrom;
  std::optional<bool> undisclosed;
  Delivery delivery;
  // send's: "auto" queues what meets a temporary failure (send --queue),
  // "no" does not; the file that logs each message sent.
  std::optional<std::string> queue, logfile;
};

struct Config {
  std::filesystem::path file;
  std::string defaultAccount;  // empty: none
  std::vector<Account> accounts;

  const Account* find(std::string_view name) const;
};

// $XDG_CONFIG_HOME/tavro/config, or ~/.config/tavro/config.
std::filesystem::path configFile();

// The file's text as accounts; `file` names it in errors. Throws ConfigError.
Config parseConfig(std::string_view text, const std::filesystem::path& file);

// The file, read only when it is a regular file of at most kLongestConfig
// that the user owns and nobody else can write (a link to one is followed),
// on a way that no other user can change (platform::readOwnFile). A missing
// file is no accounts. Throws ConfigError.
Config readConfig(const std::filesystem::path& file);

// The account named, or without a name the file's default, or none.
// Throws ConfigError for a name the file does not have.
const Account* chooseAccount(const Config& config, const std::string& name);

// Whether the command line gave the option ("--port").
using Given = std::function<bool(std::string_view option)>;

// Reads the file and fills in what the command line left out from the
// account (`name`, or the default), then checks that what send needs is
// there. 0, or the exit status after a line said on standard error.
int useAccount(const std::string& name, SendArgs& args, const Given& given);
int useAccount(const std::string& name, CheckArgs& args, const Given& given);
int useAccount(const std::string& name, ListArgs& args, const Given& given);

}  // namespace tavro::cli
