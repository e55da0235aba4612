// The queue of `tavro send --queue`: messages that met a temporary failure
// (the server could not be reached, or answered 4xx), kept until `tavro
// queue run` sends them.
//
// A folder, $XDG_STATE_HOME/tavro/queue (default ~/.local/state), laid out
// as a Maildir is: an entry is a folder of its own holding the message
// ("message") and its envelope ("envelope", a small text file beside it),
// both written into tmp/ID, flushed to the disk, and the entry renamed whole
// into new/ID, new/ then flushed too. An entry is in the queue from that
// rename on, whole or not at all: a crash leaves at most a tmp/ leftover,
// which the queue ignores and removes once the process that wrote it is gone
// (or a day later). A removal renames the entry out of new/ into tmp/ first.
// failed/ holds the messages a server refused for good, the reply in their
// envelope. The folders are made 0700, and a queue that others can write, or
// that lies on a way others can change (platform::untrustedPath), is refused
// as the state of check --keep is.
//
// Two runs never send the same message: a run holds the queue's lock (flock
// on the file "lock") while it sends; a second one fails at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/server_options.h"
#include "tavro/mail.h"

namespace tavro::cli {

// $XDG_STATE_HOME/tavro/queue, or ~/.local/state/tavro/queue.
std::filesystem::path mailQueueFolder();

// What the queue keeps about a message besides its text.
struct Envelope {
  std::string account = {};  // the account it was sent from, or empty
  std::string server = {};   // host:port
  std::string from = {};     // the envelope sender; empty: <>
  std::vector<std::string> recipients = {};
  uint64_t size = 0;      // bytes of the message file
  int64_t queued = 0;     // seconds since 1970
  int32_t attempts = 0;   // tries that failed, the one that queued it included
  int64_t nextTry = 0;    // not sent again before, seconds since 1970
  std::string lastReply = {};  // the server's last reply, or why it was not reached
  // How send reached the server, the account's settings filled in: queue
  // run reaches it the same way. The password's source, never a password.
  ConnectionArgs connection = {};
  std::string user = {}, hello = {};
  bool partial = false;
  bool operator==(const Envelope&) const = default;
};

// The envelope as its file holds it: "key: value" lines, a line "to: ..."
// per recipient, the connection's keys as the accounts file names them, in each value every byte below 0x20, 0x7F and '%' written
// as %XX so that any address stays one line. parseEnvelope gives nothing for
// a text that is no envelope (a key missing, a number that is none).
std::string formatEnvelope(const Envelope& e);
std::optional<Envelope> parseEnvelope(std::string_view text);

// The wait before the next try after `attempts` failed ones: 1 minute,
// doubling with each, at most an hour.
int64_t backoffSeconds(int32_t attempts);

// A queue that cannot be used. `status` is EX_CONFIG when it is not to be
// trusted, EX_TEMPFAIL when its lock is held, EX_NOINPUT for an unknown id,
// EX_IOERR/EX_CANTCREAT when it cannot be read or written. what() names the
// folder or file.
class QueueError : public std::runtime_error {
 public:
  QueueError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct QueuedMessage {
  std::string id;
  Envelope envelope;
  std::filesystem::path message;  // the message's file
};

// How a message of a submission fared: sent; refused for good (a 5xx, too
// large for the server); a temporary failure, worth another try later (a
// 4xx to MAIL, RCPT, DATA or the data, a 421, the connection refused or
// lost, or a time-out before its data was accepted); or a failure of the
// session that another try would meet again (TLS, the login, the
// protocol), which send reports as it always has. `reason` is the server's
// reply, first line, or the session's detail.
struct MessageFate {
  enum Kind { Sent, Refused, Temporary, Failed };
  Kind kind = Failed;
  std::string reason;
};
MessageFate fateOf(const SubmitResult& result, size_t message);

class MailQueue {
 public:
  // Makes the folders (0700) when missing and judges them; throws
  // QueueError.
  explicit MailQueue(std::filesystem::path root);

  // Puts a copy of the message (read from `fd`, from its current offset, or
  // from `path`) in the queue with its envelope, whose size is set from what
  // was copied. Returns the new id once the entry is on the disk.
  std::string add(Envelope envelope, int fd);
  std::string add(Envelope envelope, const std::filesystem::path& path);

  // The entries of new/ (or failed/), oldest first (by the time queued,
  // then by id). An entry whose envelope cannot be read is left out.
  std::vector<QueuedMessage> list() const;
  std::vector<QueuedMessage> failed() const;

  // Takes the entry out of the queue (new/ or failed/); false when no entry
  // has that id.
  bool remove(std::string_view id);
  // Writes the entry's envelope anew, atomically.
  void update(const QueuedMessage& m);
  // Moves the entry to failed/, with the reply in its envelope.
  void fail(QueuedMessage m, std::string_view reply);

  // Removes what crashed writers left in tmp/: entries whose process is gone
  // or that are older than a day. The constructor calls it.
  void cleanTemporaries() const;

  // Holds the queue's lock while alive.
  class Lock {
   public:
    explicit Lock(int fd) : fd_(fd) {}
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    int fd_;
  };
  // The lock, or QueueError EX_TEMPFAIL at once when another holds it.
  std::unique_ptr<Lock> lock() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::string newId() const;
  std::string addFrom(Envelope envelope, int fd);
  std::vector<QueuedMessage> entries(const char* folder) const;
  std::filesystem::path root_;
};

}  // namespace tavro::cli
