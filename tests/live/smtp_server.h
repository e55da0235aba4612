// A real SMTP server for live tests: aiosmtpd on 127.0.0.1, on a free port,
// keeping every accepted message in a Maildir of its own (tavro_maildir.py),
// or in one it is given, such as a POP3 server's mailbox.
//
// The constructor returns once the server accepts connections, and throws
// std::runtime_error, with the server's own output, when it cannot be started:
// a live test then fails, it is never skipped. With SmtpOptions it plays a
// provider's submission server instead (tavro_smtpd.py): STARTTLS required or
// TLS from the first byte, and AUTH required. The destructor stops the server
// by its process id and reaps it, then removes its own folder: its own
// Maildir goes with it, a Maildir it was given is left in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/live/server_process.h"
#include "tests/support/test_ca.h"

namespace tavro::testing {

// One message as the server stored it.
struct StoredMail {
  std::string content;  // the bytes received, dot-stuffing undone
  std::string mailFrom;
  std::vector<std::string> rcptTos;
  std::vector<std::string> mailOptions;  // MAIL FROM's parameters, in capitals ("BODY=8BITMIME")
};

// Off by default: the plain server every classic test talks to.
struct SmtpOptions {
  enum class Tls {
    None,
    // STARTTLS offered and required: before it, every command but EHLO, NOOP
    // and QUIT is answered "530 Must issue a STARTTLS command first".
    StartTls,
    // TLS from the first byte (SMTPS); no STARTTLS.
    Implicit,
  };
  Tls tls = Tls::None;
  // AUTH SCRAM-SHA-256, SCRAM-SHA-1, PLAIN and LOGIN with
  // MaildirSmtpServer::kUser and kPassword, required before MAIL ("530 5.7.0
  // Authentication required"). With StartTls it is offered only once TLS is
  // up; with Implicit or None at once (None: so that a test can see a client
  // refuse to send its password in clear).
  bool auth = false;
  // Not 0: EHLO says SIZE sizeLimit, and a larger message is refused (552).
  size_t sizeLimit = 0;
  // Not empty: every recipient at this domain is refused ("550 5.1.1
  // Recipient refused"), the others are accepted.
  std::string_view refusedDomain = {};
  // The certificate shown; none: TestCa::get().server().
  const TestCertificate* certificate = nullptr;
};

class MaildirSmtpServer {
 public:
  static constexpr std::string_view kUser = "sender@example.org";
  static constexpr std::string_view kPassword = "smtp-9Vw#kT";

  MaildirSmtpServer();
  explicit MaildirSmtpServer(SmtpOptions options);
  // Delivers into the Maildir at the given path, made if it does not exist;
  // the folders it lacks (tmp, new, cur and envelope) are added. Run as root,
  // the server gives every file and folder it makes to the Maildir's owner.
  // Another program may take messages out of new (a POP3 server moves them to
  // cur): count() and messages() see only those still in new.
  explicit MaildirSmtpServer(std::filesystem::path maildir, SmtpOptions options = {});
  ~MaildirSmtpServer();
  MaildirSmtpServer(const MaildirSmtpServer&) = delete;
  MaildirSmtpServer& operator=(const MaildirSmtpServer&) = delete;

  // The server listens on 127.0.0.1 at this port.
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

  SmtpOptions options_;
  std::filesystem::path root_, maildir_, log_;
  ServerProcess process_;
};

}  // namespace tavro::testing
