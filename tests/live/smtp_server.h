// A real SMTP server for live tests: aiosmtpd on 127.0.0.1, on a free port,
// keeping every accepted message in a Maildir of its own (tavro_maildir.py).
//
// The constructor returns once the server accepts connections, and throws
// std::runtime_error, with the server's own output, when it cannot be started:
// a live test then fails, it is never skipped. The destructor stops the server
// by its process id and reaps it, then removes the Maildir.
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
  bool start(uint16_t port, std::string& why);

  std::filesystem::path root_, maildir_, log_;
  ServerProcess process_;
};

}  // namespace tavro::testing
