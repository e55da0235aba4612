// A real SMTP server for live tests: aiosmtpd on 127.0.0.1, on a free port,
// keeping every accepted message in a Maildir of its own (tavro_maildir.py),
// or in one it is given, such as a POP3 server's mailbox.
//
// The constructor returns once the server accepts connections, and throws
// std::runtime_error, with the server's own output, when it cannot be started:
// a live test then fails, it is never skipped. The destructor stops the server
// by its process id and reaps it, then removes its own folder: its own
// Maildir goes with it, a Maildir it was given is left in place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/live/server_process.h"

namespace tavro::testing {

// One message as the server stored it.
struct StoredMail {
  std::string content;  // the bytes received, dot-stuffing undone
  std::string mailFrom;
  std::vector<std::string> rcptTos;
};

class MaildirSmtpServer {
 public:
  MaildirSmtpServer();
  // Delivers into the Maildir at the given path, made if it does not exist;
  // the folders it lacks (tmp, new, cur and envelope) are added. Run as root,
  // the server gives every file and folder it makes to the Maildir's owner.
  // Another program may take messages out of new (a POP3 server moves them to
  // cur): count() and messages() see only those still in new.
  explicit MaildirSmtpServer(std::filesystem::path maildir);
  ~MaildirSmtpServer();
  MaildirSmtpServer(const MaildirSmtpServer&) = delete;
  MaildirSmtpServer& operator=(const MaildirSmtpServer&) = delete;

  uint16_t port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  const std::filesystem::path& maildir() const { return maildir_; }

  // How many messages have arrived so far.
  size_t count() const;
  // Every message that has arrived, in order of arrival.
  std::vector<StoredMail> messages() const;
  // What the server has written to its standard output and error.
  std::string log() const;

 private:
  void launch(std::filesystem::path maildir);
  bool start(uint16_t port, std::string& why);

  std::filesystem::path root_, maildir_, log_;
  ServerProcess process_;
};

}  // namespace tavro::testing
