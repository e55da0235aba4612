// tavro: the command-line host of the tavro mail toolkit.
#include <sysexits.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/byte_size.h"
#include "cli/commands.h"
#include "cli/compose_command.h"
#include "cli/config.h"
#include "cli/safe_text.h"
#include "cli/secret.h"
#include "platform/files.h"
#include "tavro/limits.h"
#include "tavro/windows.h"

namespace {

// One row of the exit status help. A meaning that needs a second line carries its own line break
// and six spaces, which is the column where exitStatuses() starts the first line of a meaning.
struct ExitStatus {
  int code;
  const char* meaning;
};

constexpr ExitStatus kExitStatuses[] = {
    {0, "success"},
    {64, "bad arguments (EX_USAGE)"},
    {65, "parse or extract left parts of the message out: too many, nested too\n"
         "      deep, or past its first lines of parts and fields (EX_DATAERR)"},
    {66, "an input file is missing (EX_NOINPUT)"},
    {69, "the connection failed or was lost (EX_UNAVAILABLE)"},
    {70, "an unexpected failure inside the library (EX_SOFTWARE)"},
    {74, "a file could not be read or written, or a message to send or parse is\n"
         "      larger than --max-message-size (EX_IOERR)"},
    {75, "a time limit ran out: the server fell silent or was too slow, or a\n"
         "      password command, password pipe or --mda took longer than 5 times\n"
         "      --timeout; --mda refused or did not read a message; an mbox stayed\n"
         "      locked (EX_TEMPFAIL)"},
    {76, "the server refused a command or a recipient, broke the protocol, or\n"
         "      broke a size limit (EX_PROTOCOL)"},
    {77, "the login was denied: wrong user name or password, or the server could\n"
         "      not prove that it knows the password (EX_NOPERM)"},
    {78, "the accounts file or the state of check --keep is refused (another\n"
         "      user can have written it or changed the way to it) or is damaged\n"
         "      (EX_CONFIG)"},
    {79, "the server's certificate was not accepted: expired, not valid yet, for\n"
         "      another name, from an issuer not trusted, with a chain that is not\n"
         "      valid, or not the one pinned"},
    {80, "no secure connection could be made: the server offers no STARTTLS,\n"
         "      refused it, or the TLS handshake failed"},
    {81, "no login is possible: no mechanism in common, or the server allows no\n"
         "      plaintext login on this connection"},
};

// The statuses a session with a server can end with; the other subcommands
// end with the few of their files.
constexpr int kSessionStatuses[] = {0, 64, 66, 69, 70, 74, 75, 76, 77, 78, 79, 80, 81};
constexpr int kFileStatuses[] = {0, 64, 66, 70, 74};
constexpr int kMessageStatuses[] = {0, 64, 65, 66, 70, 74};
// register and unregister take no input file, so 66 is not among theirs.
constexpr int kRegisterStatuses[] = {0, 64, 70, 74};

// The table of exit statuses, of those in `codes` only when it is given.
std::string exitStatuses(std::span<const int> codes = {}) {
  std::string text = "Exit status:";
  for (const ExitStatus& s : kExitStatuses) {
    // An empty span means no filter, so the call without arguments prints the full table.
    if (!codes.empty() && std::find(codes.begin(), codes.end(), s.code) == codes.end()) continue;
    std::string code = std::to_string(s.code);
    // Two spaces and the code padded to four columns put each meaning at column six: "0" gets
    // three spaces after it, "64" gets two. A code of more than four digits would make 4 -
    // code.size() wrap to a huge count, and the string constructor would throw.
    text += "\n  " + code + std::string(4 - code.size(), ' ') + s.meaning;
  }
  return text;
}

// A function and not a constant, because the path comes from configFile() at run time. main()
// builds this text before it parses, so it is made on every run, with or without --help.
std::string files() {
  return "Files:\n"
         "  " + tavro::cli::configFile().string() +
         "\n      accounts: what send, check and list take when the command line does\n"
         "      not say it (--account NAME, or the default account)\n"
         "  $NETRC or ~/.netrc\n"
         "      logins and passwords by server, after --password-file and\n"
         "      --password-command and before $TAVRO_PASSWORD";
}

// --timeout takes seconds from a thousandth to a day: finite, and far from
// any overflow once turned into milliseconds and multiplied for the reply.
constexpr double kShortestTimeout = 0.001;
// A day is 86,400,000 ms, and five times that, the reply limit named in the help of --timeout, is
// 432,000,000, still below the 2,147,483,647 of a 32-bit int.
constexpr double kLongestTimeout = 86400;

// Follows the CLI11 rule for validators: an empty string accepts the value, anything else is the
// error shown to the user.
std::string checkTimeout(const std::string& text) {
  const std::string why = "the time-out is a number of seconds from 0.001 to 86400";
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left from an
  // earlier call would look like a failure here.
  errno = 0;
  const double s = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "10s" leaves end on the "s" and is
  // refused. An empty text would pass that test, its start being its end, and needs its own.
  // strtod also reads "nan" and "inf"; a NaN compares false with both bounds, so only isfinite()
  // keeps it out.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(s) ||
      s < kShortestTimeout || s > kLongestTimeout)
    return why + ", not " + text;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro::cli;
  // Ctrl-C, a kill or a closed terminal leaves no hidden part of a message
  // file behind.
  tavro::platform::removeTemporariesOnSignals();
  // A run from a shell leaves no window positions behind, and a damaged
  // settings file cannot stop it.
  tavro::setSettingsStore(tavro::SettingsStore::Memory);
  // Run as sendmail, or tavro sendmail: the options mail programs give the
  // machine's sendmail, which CLI11 does not parse.
  {
    const std::string_view self = argv[0] ? argv[0] : "";
    const size_t slash = self.rfind('/');
    const bool asSendmail = self.substr(slash == std::string_view::npos ? 0 : slash + 1) == "sendmail";
    if (asSendmail || (argc > 1 && std::string_view(argv[1]) == "sendmail")) {
      std::vector<std::string> args(argv + (asSendmail ? 1 : 2), argv + argc);
      try {
        return runSendmail(args);
      } catch (const std::bad_alloc&) {
        std::fputs("tavro: not enough memory for this input\n", stderr);
        return EX_IOERR;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro: %s\n", safeText(e.what()).c_str());
        return EX_SOFTWARE;
      }
    }
  }
  CLI::App app{"tavro: send, retrieve, parse and convert mail.", "tavro"};
  app.set_version_flag("--version", "tavro " TAVRO_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // --verbose after the subcommand too
  app.footer(exitStatuses() + "\n\n" + files());

  Common common;
  app.add_flag("--verbose", common.verbose, "show the status line even when standard error is no terminal");
  bool gui = false;
  app.add_flag("--gui", gui,
               "send, check, encode and decode: show the library's windows on the desktop "
               "(with --debug their debug windows, open until closed) instead of the status "
               "line; without a display, go on without them");

  auto session = [&](CLI::App* sub) {
    sub->add_flag("--debug", common.debug, "print the dialogue with the server as it goes")
        ->group("Session");
    sub->add_option("--timeout", common.timeout,
                    "seconds the server may stay silent (default 120, 0.001 to 86400); a reply "
                    "may take 5 times as long, and a message must move 16 KiB in every such time")
        ->check(CLI::Validator(checkTimeout, "SECONDS"))
        ->group("Session");
  };

  // One value for whichever subcommand runs; it becomes the thread's session
  // limit, which the sessions and the reading of a message both obey.
  std::string maxMessageSize;
  const CLI::Validator byteSize(
      [](std::string& value) {
        return parseByteSize(value) ? std::string()
                                    : "not a size: digits and at most one of K, M, G";
      },
      "SIZE");
  auto sizeLimit = [&](CLI::App* sub) {
    sub->add_option("--max-message-size", maxMessageSize,
                    "largest message, in bytes or with K, M, G (default 256M; 0: no limit)")
        ->check(byteSize)
        ->group("Session");
  };

  // The account of the configuration file whose settings fill in what the
  // command line leaves out.
  std::string account;
  auto accountOption = [&](CLI::App* sub) {
    sub->add_option("--account", account,
                    "take what the command line does not say from this account of " +
                        configFile().string() + " (default: its default account)")
        ->group("Server");
  };
  auto given = [](CLI::App* sub) {
    return [sub](std::string_view option) { return sub->count(std::string(option)) > 0; };
  };

  // How send and check reach their server, its certificate and the login.
  auto connection = [&](CLI::App* sub, ConnectionArgs& c, bool smtp) {
    accountOption(sub);
    const std::string what = smtp ? "SMTP" : "POP3";
    sub->add_option("--server", c.server, what + " server host name or address")
        ->group("Server");
    sub->add_option("--port", c.port,
                    smtp ? "port (default 587; 465 with --security tls, 25 with none)"
                         : "port (default 110; 995 with --security tls)")
        ->check(CLI::Range(1, 65535))
        ->group("Server");
    sub->add_option("--security", c.security,
                    std::string("tls: TLS from the first byte; starttls: plain, then ") +
                        (smtp ? "STARTTLS" : "STLS") +
                        ", required; none: no TLS at all (default: tls on port " +
                        (smtp ? "465" : "995") + ", starttls on every other)")
        ->check(CLI::IsMember({"tls", "starttls", "none"}))
        ->group("Security");
    sub->add_option("--cafile", c.caFile,
                    "a PEM file of CA certificates to trust besides the system's")
        ->check(CLI::ExistingFile)
        ->group("Security");
    sub->add_option("--fingerprint", c.fingerprint,
                    "trust only the certificate with this SHA-256 (hex, colons optional)")
        ->group("Security");
    sub->add_option("--tls-host", c.tlsHost,
                    "the name the certificate must be for, when it differs from --server")
        ->group("Security");
    sub->add_flag("--insecure-skip-verify", c.insecure,
                  "do not check the server's certificate at all (anyone on the way can read "
                  "and change the session)")
        ->group("Security");
    sub->add_option("--mechanism", c.mechanism,
                    smtp ? "the SASL mechanism to log in with (default: the strongest offered)"
                         : "the SASL mechanism to log in with, or USER for USER/PASS "
                           "(default: the strongest offered)")
        ->group("Login");
    sub->add_flag("--oauth2", c.oauth2, "the secret is an OAuth 2.0 bearer token")
        ->group("Login");
    sub->add_option("--password-file", c.passwordFile, "file whose first line is the password")
        ->group("Login");
    sub->add_option("--password-command", c.passwordCommand,
                    "command (run by /bin/sh -c) whose first output line is the password; the "
                    "password is taken from --password-file, --password-command, .netrc, "
                    "$TAVRO_PASSWORD, a prompt, in that order")
        ->group("Login");
  };

  SendArgs send;
  CLI::App* sendCmd =
      app.add_subcommand("send", "send messages through an SMTP server, all on one connection");
  connection(sendCmd, send.connection, true);
  sendCmd->add_option("--user", send.user, "log in as this user (AUTH); none: no login")
      ->group("Login");
  sendCmd->add_option("--from", send.from, "envelope sender");
  sendCmd->add_option("--to", send.to, "envelope recipient (repeat for more)")
      ->allow_extra_args(false);
  sendCmd->add_option("--cc", send.cc, "envelope recipient too (repeat for more)")
      ->allow_extra_args(false);
  sendCmd
      ->add_option("--bcc", send.bcc,
                   "envelope recipient too (repeat for more); the message is sent as it is, "
                   "so no header names it")
      ->allow_extra_args(false);
  sendCmd->add_option("--hello", send.hello, "the name to give in EHLO (default: this machine's)");
  sendCmd->add_flag("--partial", send.partial,
                    "when the server refuses some recipients, send to those it accepts (and "
                    "exit 76 naming the others); without it a message goes to all or to none");
  sendCmd->add_option("FILE", send.files,
                      "a complete message, headers included; each FILE is one message (- or "
                      "none: standard input)");
  sendCmd->add_option("--subject", send.subject,
                      "compose the message: its subject (any UTF-8; To and Cc name --to and "
                      "--cc, never --bcc)");
  sendCmd->add_option("--body", send.body, "compose the message: its text from FILE (- : standard input)");
  sendCmd
      ->add_option("--attach", send.attach,
                   "compose the message: attach FILE, its type found from its bytes (repeat "
                   "for more)")
      ->allow_extra_args(false);
  sendCmd->add_flag("--queue", send.queue,
                    "a message that meets a temporary failure (server unreachable, a 4xx reply) "
                    "goes to the queue for tavro queue run; exit 0");
  auto logOptions = [&](CLI::App* sub, std::string& file, bool& syslog) {
    sub->add_option("--logfile", file, "append a line per message to FILE (made 0600)")
        ->group("Log");
    sub->add_flag("--syslog", syslog, "log a line per message to syslog (facility mail)")
        ->group("Log");
  };
  logOptions(sendCmd, send.logFile, send.syslog);
  session(sendCmd);
  sizeLimit(sendCmd);
  sendCmd->footer(exitStatuses(kSessionStatuses));

  CheckArgs check;
  CLI::App* checkCmd = app.add_subcommand(
      "check", "retrieve the messages of a POP3 mailbox into a Maildir, an mbox or a command, "
               "deleting each once it is kept there");
  connection(checkCmd, check.connection, false);
  checkCmd
      ->add_option("--user", check.user, "user name (default: the login of the server in .netrc)")
      ->group("Login");
  checkCmd->add_option("--maildir", check.maildir, "deliver into this Maildir (made if missing)")
      ->group("Destination");
  checkCmd->add_option("--mbox", check.mbox, "append to this mbox file (locked as mail readers do)")
      ->group("Destination");
  checkCmd
      ->add_option("--mda", check.mda,
                   "run this command (by /bin/sh -c) for each message, on its standard input; "
                   "kept when it exits 0")
      ->group("Destination");
  checkCmd
      ->add_option("--out", check.out,
                   "write message n to DIR/n.eml, or n-2.eml ... when taken (the folder must "
                   "exist)")
      ->group("Destination");
  checkCmd->add_flag("--raw", check.raw, "with --out: write each message exactly as received")
      ->group("Destination");
  checkCmd
      ->add_flag("--keep", check.keep,
                 "leave the messages on the server; with UIDL, fetch each only once")
      ->group("Destination");
  checkCmd
      ->add_option("--delete-after", check.deleteAfterDays,
                   "with --keep: delete a message first fetched DAYS ago or more")
      ->check(CLI::Range(0, 36500))
      ->group("Destination");
  session(checkCmd);
  sizeLimit(checkCmd);
  checkCmd->footer(exitStatuses(kSessionStatuses));

  ListArgs list;
  CLI::App* listCmd = app.add_subcommand(
      "list", "list a POP3 mailbox: number, size, UIDL, sender and subject; deletes nothing");
  connection(listCmd, list.connection, false);
  listCmd
      ->add_option("--user", list.user, "user name (default: the login of the server in .netrc)")
      ->group("Login");
  listCmd->add_flag("--json", list.json, "one JSON object per message");
  session(listCmd);
  listCmd->footer(exitStatuses(kSessionStatuses));

  CLI::App* queueCmd =
      app.add_subcommand("queue", "the messages that send --queue kept for a later try");
  queueCmd->require_subcommand(1);
  CLI::App* queueListCmd =
      queueCmd->add_subcommand("list", "id, age, attempts, sender, recipients and last reply");
  QueueRunArgs queueRun;
  CLI::App* queueRunCmd = queueCmd->add_subcommand(
      "run", "send every message that is due, oldest first, one connection per account");
  queueRunCmd->add_flag("--all", queueRun.all, "every message, due or not");
  logOptions(queueRunCmd, queueRun.logFile, queueRun.syslog);
  session(queueRunCmd);
  std::string queueId;
  CLI::App* queueRemoveCmd = queueCmd->add_subcommand("remove", "take a message out of the queue");
  queueRemoveCmd->add_option("ID", queueId, "as queue list shows it")->required();

  std::string parseFile = "-";
  bool json = false, rawParse = false;
  CLI::App* parseCmd = app.add_subcommand("parse", "show sender, subject and attachment flag of a message");
  parseCmd->add_option("FILE", parseFile, "the message (- or none: standard input)");
  parseCmd->add_flag("--json", json, "print a JSON object, the attachments listed");
  parseCmd->add_flag("--raw", rawParse,
                     "the classic values: header lines as they are, an attachment only where a "
                     "boundary begins with =");
  sizeLimit(parseCmd);
  parseCmd->footer(exitStatuses(kMessageStatuses));

  std::string extractFile = "-", extractDir = ".";
  CLI::App* extractCmd =
      app.add_subcommand("extract", "save the attachments of a message, each in a new file");
  extractCmd->add_option("MESSAGE", extractFile, "the message (- or none: standard input)");
  extractCmd->add_option("--dir", extractDir, "the folder to save them in (default: this one)");
  sizeLimit(extractCmd);
  extractCmd->footer(exitStatuses(kMessageStatuses));

  std::string encodeFile;
  CLI::App* encodeCmd = app.add_subcommand("encode", "write the Base64 text of FILE to FILE_64enc");
  encodeCmd->add_option("FILE", encodeFile, "the file")->required();
  encodeCmd->footer(exitStatuses(kFileStatuses));

  std::string decodeFile, saveAs;
  CLI::App* decodeCmd = app.add_subcommand("decode", "decode the Base64 text in FILE into SAVEAS");
  decodeCmd->add_option("FILE", decodeFile, "the Base64 text, line breaks removed (see prep)")->required();
  decodeCmd->add_option("SAVEAS", saveAs, "the file to write")->required();
  decodeCmd->footer(exitStatuses(kFileStatuses));

  std::optional<std::string> prepFile, prepText;
  CLI::App* prepCmd = app.add_subcommand("prep", "remove CR, LF and spaces from a Base64 text");
  auto* prepFileOpt = prepCmd->add_option("FILE", prepFile, "clean this file in place");
  auto* prepTextOpt = prepCmd->add_option("--string", prepText, "clean this text and print it");
  prepFileOpt->excludes(prepTextOpt);
  prepCmd->require_option(1);
  prepCmd->footer(exitStatuses(kFileStatuses));

  // Parsed by hand before the others (runSendmail): here for the list.
  app.add_subcommand("sendmail",
                     "send a message from standard input as the machine's sendmail does (-t, -i, "
                     "-f ADDR, ...; see tavro(1), SENDMAIL)")
      ->allow_extras();
  CLI::App* registerCmd = app.add_subcommand("register", "register the library's classes for this user");
  CLI::App* unregisterCmd = app.add_subcommand("unregister", "remove the library's registrations");
  registerCmd->footer(exitStatuses(kRegisterStatuses));
  unregisterCmd->footer(exitStatuses(kRegisterStatuses));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return EX_USAGE;
  }

  if (check.raw && check.out.empty()) {
    std::fputs("tavro: --raw needs --out\n", stderr);
    return EX_USAGE;
  }
  if (!maxMessageSize.empty()) {
    tavro::SessionLimits limits = tavro::sessionLimits();
    limits.maxMessageSize = *parseByteSize(maxMessageSize);
    tavro::setSessionLimits(limits);
  }
  if (int status = *sendCmd    ? useAccount(account, send, given(sendCmd))
                   : *checkCmd ? useAccount(account, check, given(checkCmd))
                   : *listCmd  ? useAccount(account, list, given(listCmd))
                               : 0)
    return status;
  if (gui && (*sendCmd || *checkCmd || *encodeCmd || *decodeCmd)) common.windows = showWindows();
  try {
    if (*sendCmd) return runSend(common, send);
    if (*checkCmd) return runCheck(common, check);
    if (*listCmd) return runList(common, list);
    if (*queueListCmd) return runQueueList(common);
    if (*queueRunCmd) return runQueueRun(common, queueRun);
    if (*queueRemoveCmd) return runQueueRemove(common, queueId);
    if (*parseCmd) return runParse(common, parseFile, json, rawParse);
    if (*extractCmd) return runExtract(common, extractFile, extractDir);
    if (*encodeCmd) return runEncode(common, encodeFile);
    if (*decodeCmd) return runDecode(common, decodeFile, saveAs);
    if (*prepCmd) return runPrep(common, prepFile, prepText);
    if (*registerCmd) return runRegister(common, false);
    if (*unregisterCmd) return runRegister(common, true);
  } catch (const std::bad_alloc&) {
    std::fputs("tavro: not enough memory for this input\n", stderr);
    return EX_IOERR;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro: %s\n", safeText(e.what()).c_str());
    return EX_SOFTWARE;
  }
  return EX_USAGE;
}
