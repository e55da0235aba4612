// The sending of a job of messages: what tavro send and tavro sendmail do
// once their arguments are checked. One session with the server, each file
// one message to the same envelope.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/mail_header.h"

namespace tavro::cli {

struct SendJob {
  ConnectionArgs connection;
  std::string user, hello, from;  // from: the envelope sender (MAIL FROM)
  std::vector<std::string> recipients;
  std::vector<std::string> files;  // each one message; "-": standard input
  bool partial = false;  // a message goes to the recipients accepted when some are refused
  // A message already written to a private file (its /proc/self/fd path),
  // sent instead of files, which then only name it in what is said.
  std::string written;
  // How the header of each file changes on the way out (mail_header.h):
  // Bcc removed; Date, Message-ID and From (with fullName) when missing.
  std::string fullName;
  SetFrom setFrom = SetFrom::Missing;
  bool undisclosed = false;
  bool keepHeader = false;  // every file goes out byte for byte
  // Delivery status notifications (OutgoingMail): empty, the server's default.
  std::string notify = {}, ret = {}, envid = {};
  // A message that meets a temporary failure goes to the queue instead
  // (send --queue): "queued as ID: why", and it counts as sent.
  bool queue = false;
  std::string account = {};  // for the queue and the log: the account used, or empty
  std::string logFile = {};  // a line per message (cli/mail_log.h); empty: none
  bool syslog = false;
};

// A private file without a name in $TMPDIR, which goes when the program
// does: -1 and errno when none can be made.
int privateSpool();

// Asks for the password, sends, says what happened; the exit status.
int sendJob(const Common& common, const SendJob& job);

}  // namespace tavro::cli
