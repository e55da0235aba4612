// Two real servers that share one mailbox, for the command-line tests: Dovecot
// (DovecotServer) serving one user's Maildir over POP3, and aiosmtpd
// (MaildirSmtpServer, tests/live/tavro_maildir.py) delivering every message it
// accepts into that Maildir, both on free ports of 127.0.0.1.
//
// The live fixtures each keep a mailbox of their own; this one joins them, so
// that a message sent with `tavro send` can be retrieved with `tavro check`.
//
// The constructor returns once both servers accept connections and throws
// std::runtime_error, with the log of the one that failed, when either cannot
// be started: a live test then fails, it is never skipped. The destructor
// stops the SMTP server, then Dovecot, by their process ids, and removes their
// folders. As root the mailbox belongs to "nobody" (Dovecot runs no mail
// process as uid 0); the SMTP server, running as root, gives each message it
// stores to the mailbox's owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/live/dovecot_server.h"
#include "tests/live/smtp_server.h"

namespace tavro::cli_test {

class MailHost {
 public:
  static constexpr std::string_view kUser = testing::DovecotServer::kUser;
  static constexpr std::string_view kPassword = testing::DovecotServer::kPassword;

  MailHost();
  MailHost(const MailHost&) = delete;
  MailHost& operator=(const MailHost&) = delete;

  uint16_t smtpPort() const { return smtp_.port(); }
  uint16_t pop3Port() const { return pop3_.port(); }

  // How many messages the mailbox holds (Maildir/new and Maildir/cur).
  size_t count() const { return pop3_.count(); }
  // The envelope of every message the SMTP server has accepted, in no
  // particular order, as tavro_maildir.py writes it: "mail_from<TAB>sender",
  // then "rcpt_to<TAB>recipient" for each recipient, a line each.
  std::vector<std::string> envelopes() const;
  // What both servers have written to their logs.
  std::string log() const;

 private:
  // Declared in this order so that the SMTP server stops first and Dovecot,
  // whose folder holds the Maildir, goes last.
  testing::DovecotServer pop3_;
  testing::MaildirSmtpServer smtp_;
};

}  // namespace tavro::cli_test
