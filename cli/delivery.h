// Where `tavro check` puts the messages it retrieves: a Maildir, an mbox
// file, a delivery command, or a folder of numbered files.
//
// The contract every destination keeps: a commit returns only once the
// message is on the disk whole (or the command has taken it and exited 0),
// because the server deletes it next; for a retrieval that deletes nothing
// it retrieves, the flush to the disk may wait for flush() instead
// (flushEachCommit(false)), which then makes every message committed so far
// durable at once. It throws DeliveryError otherwise, and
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

// A message taken as it arrives: its text in order, cut anywhere, as the
// retrieval hands it over (dot-stuffing undone, CR LF line ends, without
// the status line and the terminating line; the element itself where the
// destination wantsElement()). commit() keeps it, under the contract above,
// and returns its name (empty when it has none: an mbox, a command);
// destroyed without a commit that returned, nothing of it is left: no file,
// no part of it in an mbox, no command that saw the end of its input.
class Arrival {
 public:
  virtual ~Arrival() = default;
  virtual void take(std::string_view text) = 0;
  virtual std::string commit() = 0;
};

class Destination {
 public:
  virtual ~Destination() = default;
  // Message number `number` as it arrives.
  virtual std::unique_ptr<Arrival> receive(int32_t number) = 0;
  // Whether its arrivals take the element as received (--out --raw).
  virtual bool wantsElement() const { return false; }
  // Where the messages go, for the closing line ("inbox/", "mail.mbox").
  virtual std::string name() const = 0;

  // True (the default): each commit flushes its message, and the folder
  // that names it, to the disk before it returns. False: commits only write,
  // and flush() flushes them all in one go (the file system's syncfs), for
  // a retrieval that keeps every message it retrieves on the server too.
  void flushEachCommit(bool on) { flushEach_ = on; }
  // Every message committed so far on the disk; DeliveryError when the disk
  // cannot say so. Nothing to do for a command, which took each message.
  virtual void flush() {}

 protected:
  bool flushEach_ = true;
};

// Keeps a message that is whole already: one arrival, one piece.
std::string deliver(Destination& to, int32_t number, std::string_view text);

// A Maildir at `dir`, made with tmp/, new/ and cur/ (mode 0700) where
// missing. Each message is written to tmp/ as it arrives, with LF line
// ends, under a name no other delivery uses (seconds.pid_counter.host),
// then flushed, moved into new/ and new/ flushed.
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
// the date, its lines with LF ends and every one matching ^>*From  quoted by
// one more ">", and a blank line; flushed before commit() returns. The
// message is appended as it arrives, the locks held from its first piece to
// its commit (the From line waits for the header, at most 1 MiB of it); one
// not committed, or a write that fails, is cut off again, so the file ends
// as it was.
std::unique_ptr<Destination> openMbox(const std::filesystem::path& file, LockPatience patience = {});

// A command run by /bin/sh -c for each message (cli/helper_command.h: a
// process group of its own), the message on its standard input with LF line
// ends as it arrives, its standard output sent to our standard error; its
// input ends at commit(), and a message not committed ends the command with
// its group first, so that it never sees that input end. The message is
// kept when the command reads all of it and exits 0; any other end is a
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
