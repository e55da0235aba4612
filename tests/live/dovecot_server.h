// A real POP3 server for live tests and benchmarks: Dovecot on 127.0.0.1, on a
// free port, with a private configuration in a temporary folder of its own
// and one user whose mailbox is a Maildir there.
//
// With DovecotOptions::tls it also serves as a provider does: POP3 with STLS
// and POP3S on 127.0.0.2, where a login in clear is refused until TLS is up.
//
// The constructor returns once the server accepts connections, and throws
// std::runtime_error, with the server's own log, when it cannot be started: a
// live test then fails, it is never skipped. The server runs in the
// foreground as our child; the destructor stops it by its process id, reaps
// it and removes the folder.
//
// Weak spots, said plainly: Dovecot refuses to run mail processes as uid 0, so
// as root the mailbox belongs to "nobody"; its login and auth processes run as
// its own users, so the folder is made traversable by everyone. The password
// is in a file readable by everyone, which is fine for a test account only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/live/server_process.h"
#include "tests/support/test_ca.h"

namespace tavro::testing {

// Off by default: the plain server every classic test talks to.
struct DovecotOptions {
  // Adds two listeners on kTlsHost: POP3 offering STLS (stlsPort) and POP3S,
  // TLS from the first byte (pop3sPort). There, before STLS, USER is
  // answered "-ERR [AUTH] Plaintext authentication disallowed on non-secure
  // (SSL/TLS) connections." and AUTH PLAIN or LOGIN "-ERR [AUTH] Plaintext
  // authentication disabled." The SASL mechanisms are PLAIN, LOGIN,
  // SCRAM-SHA-1 and SCRAM-SHA-256; the certificate is shown on both. SCRAM
  // sends no password, so Dovecot offers and allows it in clear too.
  //
  // The trap: Dovecot counts a connection whose two ends have one address as
  // secure and then allows logins in clear. A client connecting to 127.0.0.2
  // without binding speaks from 127.0.0.1 (the loopback route's source), so
  // it is refused; port() on 127.0.0.1 stays plain and allows them.
  bool tls = false;
  // The certificate shown; none: TestCa::get().server().
  const TestCertificate* certificate = nullptr;
  // The address of the TLS listeners; none: kTlsHost. On 127.0.0.1 a proxy
  // there can reach them, but the trap above then allows logins in clear.
  const char* tlsAddress = nullptr;
  // A Maildir that another program filled, served as the user's mailbox
  // instead of an empty one; empty: none. It is moved into the server's
  // folder (maildir() is where it is then), since the server reads it as
  // another user who cannot enter the private folders it may have been made
  // in; as root every folder and file in it is given to mailUid() and
  // mailGid(). Missing tmp, new or cur folders are made.
  std::filesystem::path adoptMaildir{};
};

class DovecotServer {
 public:
  static constexpr std::string_view kUser = "tavro";
  static constexpr std::string_view kPassword = "pw-7Qx!zR";

  // Where the listeners of DovecotOptions::tls are.
  static constexpr std::string_view kTlsHost = "127.0.0.2";

  explicit DovecotServer(DovecotOptions options = {});
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // The plain POP3 listener on 127.0.0.1.
  uint16_t port() const { return process_.port(); }
  // With DovecotOptions::tls, the listeners on kTlsHost; 0 without.
  uint16_t stlsPort() const { return stlsPort_; }
  uint16_t pop3sPort() const { return pop3sPort_; }
  // The address they listen on.
  std::string tlsAddress() const {
    return options_.tlsAddress ? options_.tlsAddress : std::string(kTlsHost);
  }
  pid_t pid() const { return process_.pid(); }

  // The user's mailbox: a Maildir whose tmp, new and cur folders exist from
  // the start (DovecotOptions::adoptMaildir, or empty). Another program may deliver into it as deliver() does; every
  // file and folder it puts there must belong to mailUid() and mailGid(), the
  // user Dovecot reads and removes the mail as ("nobody" when we are root).
  const std::filesystem::path& maildir() const { return maildir_; }
  uid_t mailUid() const { return mailUid_; }
  gid_t mailGid() const { return mailGid_; }

  // Puts a message into the mailbox as a delivery agent does: written into
  // Maildir/tmp, then renamed into Maildir/new. Messages are numbered in the
  // order of delivery: the first one delivered is message 1.
  void deliver(std::string_view content);
  // How many messages the mailbox holds (Maildir/new and Maildir/cur).
  size_t count() const;
  // The count once it is `expected`, or as it stands after `limit`: a client
  // that sends QUIT and closes without its reply leaves the server deleting
  // after the client has gone.
  size_t countOnceSettled(size_t expected,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Removes every message file behind the server's back, as a user emptying
  // the Maildir by hand does; the server notices at its next look.
  void clear();

  // A plain POP3 client on a connection of its own: reads the greeting, sends
  // each command (CR LF is added) and returns each reply exactly as received;
  // the reply to a RETR, or to a UIDL or LIST without argument, that begins
  // "+OK" is read up to and including its terminating line. The connection is then closed without QUIT, so nothing
  // is deleted, unless QUIT was one of the commands.
  std::vector<std::string> talk(const std::vector<std::string>& commands) const;
  // What the server sends for RETR n, for every message of the mailbox, laid
  // out as the check-mail window's list: element 0 empty, element n the reply
  // to RETR n. Nothing is deleted.
  std::vector<std::string> retrReplies() const;

  // What the server has written to its log.
  std::string log() const;

 private:
  bool start(uint16_t port, std::string& why);
  void writeConfig(uint16_t port) const;
  void adopt(const std::filesystem::path& from) const;

  DovecotOptions options_;
  uint16_t stlsPort_ = 0, pop3sPort_ = 0;
  std::filesystem::path root_, home_, maildir_, config_, log_;
  uid_t mailUid_ = 0;
  gid_t mailGid_ = 0;
  ServerProcess process_;
  unsigned delivered_ = 0;
};

}  // namespace tavro::testing
