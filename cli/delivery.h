// Where `tavro check` puts the messages it retrieves: a Maildir, an mbox
// file, a delivery command, or a folder of numbered files.
//
// The contract every destination keeps: deliver() returns only once the
// message is on the disk whole (or the command has taken it and exited 0),
// because the server deletes it next. It throws DeliveryError otherwise, and
// leaves nothing of the message behind where a reader would see it: no name
// in a Maildir's new/, no partial message at the end of an mbox, no partial
// file in the folder. Nothing already there is ever overwritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro::cli {

// A message that could not be kept; `status` is the exit status it calls for
// (EX_IOERR for a file, EX_TEMPFAIL for a command that refused it).
class DeliveryError : public std::runtime_error {
 public:
  DeliveryError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A message as retrieved: its number on the server and the element as the
// retrieval hands it over (status line, dot-stuffed lines, terminating line).
struct Incoming {
  int32_t number = 0;
  std::string_view element;
};

// A message taken as it arrives: the pieces of its element in order, cut
// anywhere (the status line in front of the first, the terminating line at
// the end of the last). commit() keeps it, under the same contract as
// deliver(), and returns its name; without commit() nothing of it is left.
class Arrival {
 public:
  virtual ~Arrival() = default;
  virtual void take(std::string_view piece) = 0;
  virtual std::string commit() = 0;
};

class Destination {
 public:
  virtual ~Destination() = default;
  // The message number `number` as it arrives; null where the message must
  // be whole first (an mbox is locked while it is written, a command must
  // not see a message that may yet be cut off).
  virtual std::unique_ptr<Arrival> receive(int32_t /*number*/) { return nullptr; }
  // Whether receive() gives arrivals.
  virtual bool takesArrivals() const { return false; }
  // Keeps the message; returns the name it was written under, or empty when
  // it has none (an mbox, a command).
  virtual std::string deliver(const Incoming& message) = 0;
  // Where the messages go, for the closing line ("inbox/", "mail.mbox").
  virtual std::string name() const = 0;
};

// The plain message of an element that comes in pieces: status line,
// terminating line and dot-stuffing removed, with `lf` every CR LF as LF
// alone, exactly as messageWithLf / messageWithCrLf make it of the whole.
// It holds back the last bytes of each piece (at most four) until it knows
// whether they end the message.
class Unstuffer {
 public:
  explicit Unstuffer(bool lf) : lf_(lf) {}
  // Adds the piece; returns the text that is certain now.
  std::string_view take(std::string_view piece);
  // The element is whole: the rest of the text.
  std::string_view finish();

 private:
  std::string_view convert(bool last);

  bool lf_;
  bool inStatus_ = true;    // the status line is still being passed over
  bool lineStart_ = true;   // the next byte starts a line
  bool anyText_ = false;    // some text was consumed already
  char before_[2] = {};     // the two bytes of text consumed last
  std::string work_;        // what was held back, then the piece
  std::string out_;
};

// The message as a mail folder holds it: status line, terminating line and
// dot-stuffing removed, every line ending in LF alone.
std::string messageWithLf(std::string_view element);
// The same with its CR LF line ends kept.
std::string messageWithCrLf(std::string_view element);

// A Maildir at `dir`, made with tmp/, new/ and cur/ (mode 0700) where
// missing. Each message is written to tmp/ under a name no other delivery
// uses (seconds.pid_counter.host), flushed, moved into new/ and new/ flushed.
std::unique_ptr<Destination> openMaildir(const std::filesystem::path& dir);

// How long an mbox writer waits for the locks that a mail reader holds.
struct LockPatience {
  std::chrono::milliseconds wait{30000};
  // A dot-lock older than this was left by a writer that died: removed.
  std::chrono::seconds stale{300};
};

// An mbox file (mboxrd), made with mode 0600 when missing. Each message is
// appended under the dot-lock FILE.lock, an fcntl write lock and an flock on
// FILE (on NFS, where flock is the fcntl lock, that lock only), each waited
// for at most patience.wait:
// a "From " line with the sender of its Return-Path (else MAILER-DAEMON) and
// the date, its lines with every one matching ^>*From  quoted by one more
// ">", and a blank line; flushed before deliver() returns. A write that
// fails is cut off again, so the file ends as it was.
std::unique_ptr<Destination> openMbox(const std::filesystem::path& file, LockPatience patience = {});

// A command run by /bin/sh -c for each message (cli/helper_command.h: a
// process group of its own), the message on its standard input with LF line
// ends, its standard output sent to our standard error. The message is kept
// when the command reads all of it and exits 0; any other end is a
// DeliveryError with EX_TEMPFAIL: a command that exits 0 leaving some of it
// unread, and a command still running after `limit`, which is then ended
// with its whole group.
std::unique_ptr<Destination> openMda(const std::string& command,
                                     std::chrono::milliseconds limit = std::chrono::seconds(600));

// The folder of `--out`: message n as n.eml, or n-2.eml, n-3.eml ... when
// that name is taken; with `raw` the element exactly as received, else the
// plain message with its CR LF line ends. The folder must exist.
std::unique_ptr<Destination> openOutFolder(const std::filesystem::path& dir, bool raw);

// "time.pid_counter.host" of a Maildir delivery: the host name with "/" and
// ":" written as \057 and \072, as Maildir readers expect.
std::string maildirName(int64_t seconds, int pid, uint64_t counter, std::string_view host);

// A line of an mbox body quoted for mboxrd: one more ">" when it matches
// ^>*From , else unchanged.
bool needsFromQuote(std::string_view line);

}  // namespace tavro::cli
