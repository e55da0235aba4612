// The subcommands of the command-line host. Each calls the library's C++ API
// directly and returns the exit status (sysexits.h), which it takes from the
// typed outcomes the library reports, never from the texts it shows.
//
// send and parse read their input whole, at most the largest message of the
// thread's session limits (tavro/limits.h: maxMessageSize, set from
// --max-message-size); a larger input is refused with EX_IOERR, as
// one that the memory cannot hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/mail_header.h"
#include "cli/server_options.h"
#include "tavro/engine.h"

namespace tavro::cli {

// Why writing into `dir`, a folder that every user can write and that has
// no sticky bit (platform::openToAll), is unsafe, with how to make it
// safe: the warning of check --out and extract --dir.
std::string sharedFolderWarning(const std::string& dir);

struct Common {
  bool verbose = false;
  bool debug = false;
  double timeout = 120;  // --timeout: seconds of silence; replies and the floor follow from it
  // --gui, and the library's windows are drawn on the desktop: the terminal
  // shows neither their status line nor their message boxes.
  bool windows = false;
  bool quiet = false;  // no status line on a terminal (sendmail, unless -v)
};

// --gui: has the library draw its windows. False, after saying so in one
// line, when there is no display or no renderer; the windows then show on
// the terminal as without --gui.
bool showWindows();

struct SendArgs {
  ConnectionArgs connection;
  std::string from, user, hello;
  std::vector<std::string> to, cc, bcc;  // every one an envelope recipient
  bool partial = false;  // a message goes to the recipients accepted when some are refused
  std::vector<std::string> files;        // each one message; none: standard input
  // The message composed instead (see compose_command.h): its subject, its
  // text (a file, - for standard input) and the files attached.
  std::optional<std::string> subject, body;
  std::vector<std::string> attach;
  // --queue: a message that meets a temporary failure goes to the queue
  // (cli/mail_queue.h). --logfile, --syslog: a line per message.
  bool queue = false;
  std::string logFile;
  bool syslog = false;
  std::string account;  // the account used, for the queue and the log
  // The account's set-from and undisclosed-recipients (mail_header.h).
  SetFrom setFrom = SetFrom::Missing;
  bool undisclosed = false;
};

struct QueueRunArgs {
  bool all = false;  // every message, due or not
  std::string logFile;
  bool syslog = false;
};

struct CheckArgs {
  ConnectionArgs connection;
  std::string user;
  // The destination: at most one. None: nothing is deleted, the mailbox is
  // listed.
  std::string out, maildir, mbox, mda;
  bool raw = false;
  bool keep = false;                  // --keep: leave every message on the server
  std::optional<int> deleteAfterDays;  // with keep: delete what was first fetched this long ago
  // From the account: where to deliver when the command line names no
  // destination, and whether to keep when it gives no --keep.
  Delivery delivery;
};

struct ListArgs {
  ConnectionArgs connection;
  std::string user;
  bool json = false;
};

int runSend(const Common& common, const SendArgs& args);
int runCheck(const Common& common, const CheckArgs& args);
int runList(const Common& common, const ListArgs& args);
// The queue (cli/mail_queue.h): what it holds, a run through it, a removal.
int runQueueList(const Common& common);
int runQueueRun(const Common& common, const QueueRunArgs& args);
int runQueueRemove(const Common& common, const std::string& id);
// raw: the classic header parser's values (parseMail); else decoded ones.
int runParse(const Common& common, const std::string& file, bool json, bool raw);
int runEncode(const Common& common, const std::string& file);
int runDecode(const Common& common, const std::string& file, const std::string& saveAs);
int runPrep(const Common& common, const std::optional<std::string>& file,
            const std::optional<std::string>& text);
int runRegister(const Common& common, bool unregister);
// tavro sendmail, and the program run as sendmail: its arguments after the
// program's (or the subcommand's) name.
int runSendmail(const std::vector<std::string>& args);

}  // namespace tavro::cli
