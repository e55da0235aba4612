// tavro: the command-line host of the tavro mail toolkit.
#include <sysexits.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/byte_size.h"
#include "cli/commands.h"
#include "cli/safe_text.h"
#include "platform/files.h"
#include "tavro/limits.h"

namespace {

constexpr const char* kExitStatuses = R"(Exit status:
  0   success
  64  bad arguments (EX_USAGE)
  66  an input file is missing (EX_NOINPUT)
  69  the connection failed or was lost (EX_UNAVAILABLE)
  70  an unexpected failure inside the library (EX_SOFTWARE)
  74  a file could not be read or written, or a message to send or parse is
      larger than --max-message-size (EX_IOERR)
  75  a time limit ran out: the server fell silent or was too slow (EX_TEMPFAIL)
  76  the server refused a command, its reply could not be read, or it broke
      a size limit (EX_PROTOCOL)
  77  the login was denied (EX_NOPERM)
  78  a stored setting is damaged (EX_CONFIG))";

// --timeout takes seconds from a thousandth to a day: finite, and far from
// any overflow once turned into milliseconds and multiplied for the reply.
constexpr double kShortestTimeout = 0.001;
constexpr double kLongestTimeout = 86400;

std::string checkTimeout(const std::string& text) {
  const std::string why = "the time-out is a number of seconds from 0.001 to 86400";
  char* end = nullptr;
  errno = 0;
  const double s = std::strtod(text.c_str(), &end);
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
  CLI::App app{"tavro: send, retrieve, parse and convert mail.", "tavro"};
  app.set_version_flag("--version", "tavro " TAVRO_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // --verbose after the subcommand too
  app.footer(kExitStatuses);

  Common common;
  app.add_flag("--verbose", common.verbose, "show the status line even when standard error is no terminal");

  auto session = [&](CLI::App* sub) {
    sub->add_flag("--debug", common.debug, "print the dialogue with the server as it goes");
    sub->add_option("--timeout", common.timeout,
                    "seconds the server may stay silent (default 120, 0.001 to 86400); a reply "
                    "may take 5 times as long, and a message must move 16 KiB in every such time")
        ->check(CLI::Validator(checkTimeout, "SECONDS"));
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
        ->check(byteSize);
  };

  SendArgs send;
  CLI::App* sendCmd = app.add_subcommand("send", "send one message through an SMTP server");
  sendCmd->add_option("--server", send.server, "SMTP server host name or address")->required();
  sendCmd->add_option("--port", send.port, "port (default " + std::to_string(tavro::kSmtpPort) + ")")->check(CLI::Range(1, 65535));
  sendCmd->add_option("--from", send.from, "envelope sender")->required();
  sendCmd->add_option("--to", send.to, "envelope recipient")->required();
  sendCmd->add_option("FILE", send.file, "the complete message, headers included (- or none: standard input)");
  session(sendCmd);
  sizeLimit(sendCmd);
  sendCmd->footer(kExitStatuses);

  CheckArgs check;
  CLI::App* checkCmd = app.add_subcommand(
      "check", "retrieve every message of a POP3 mailbox, deleting each once received");
  checkCmd->add_option("--server", check.server, "POP3 server host name or address")->required();
  checkCmd->add_option("--port", check.port, "port (default " + std::to_string(tavro::kPop3Port) + ")")->check(CLI::Range(1, 65535));
  checkCmd->add_option("--user", check.user, "user name")->required();
  checkCmd->add_option("--password-file", check.passwordFile,
                       "file whose first line is the password (else $TAVRO_PASSWORD, else a prompt)");
  checkCmd->add_option("--out", check.out, "write message n to DIR/n.eml (the folder must exist)");
  checkCmd->add_flag("--raw", check.raw, "with --out: write each message exactly as received");
  session(checkCmd);
  sizeLimit(checkCmd);
  checkCmd->footer(kExitStatuses);

  std::string parseFile = "-";
  bool json = false;
  CLI::App* parseCmd = app.add_subcommand("parse", "show sender, subject and attachment flag of a message");
  parseCmd->add_option("FILE", parseFile, "the message (- or none: standard input)");
  parseCmd->add_flag("--json", json, "print a JSON object");
  sizeLimit(parseCmd);

  std::string encodeFile;
  CLI::App* encodeCmd = app.add_subcommand("encode", "write the Base64 text of FILE to FILE_64enc");
  encodeCmd->add_option("FILE", encodeFile, "the file")->required();

  std::string decodeFile, saveAs;
  CLI::App* decodeCmd = app.add_subcommand("decode", "decode the Base64 text in FILE into SAVEAS");
  decodeCmd->add_option("FILE", decodeFile, "the Base64 text, line breaks removed (see prep)")->required();
  decodeCmd->add_option("SAVEAS", saveAs, "the file to write")->required();

  std::optional<std::string> prepFile, prepText;
  CLI::App* prepCmd = app.add_subcommand("prep", "remove CR, LF and spaces from a Base64 text");
  auto* prepFileOpt = prepCmd->add_option("FILE", prepFile, "clean this file in place");
  auto* prepTextOpt = prepCmd->add_option("--string", prepText, "clean this text and print it");
  prepFileOpt->excludes(prepTextOpt);
  prepCmd->require_option(1);

  CLI::App* registerCmd = app.add_subcommand("register", "register the library's classes for this user");
  CLI::App* unregisterCmd = app.add_subcommand("unregister", "remove the library's registrations");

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
  try {
    if (*sendCmd) return runSend(common, send);
    if (*checkCmd) return runCheck(common, check);
    if (*parseCmd) return runParse(common, parseFile, json);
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
