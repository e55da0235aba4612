// The command line of tavro sendmail, as mail programs write it for the
// machine's sendmail: single-letter options, values attached or not
// (-fme@x, -f me@x), -oi, -bm. Parsed by hand.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tavro::cli {

struct SendmailOptions {
  bool readRecipients = false;  // -t: To, Cc and Bcc, and the command line's too
  bool dotEnds = true;          // without -i / -oi, a line "." alone ends the message
  bool verbose = false;         // -v
  bool senderGiven = false;     // -f or -r, "<>" among them
  std::string sender;           // the envelope sender, without angle brackets
  std::string fullName;         // -F
  std::string notify, ret, envid;  // -N, -R, -V
  std::vector<std::string> recipients;
};

struct SendmailParse {
  SendmailOptions options;
  std::string error;  // empty: parsed
  int status = 0;     // EX_USAGE with an error
};

SendmailParse parseSendmailArgs(std::span<const std::string> args);

}  // namespace tavro::cli
