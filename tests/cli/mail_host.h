// Two real servers that share one mailbox, for the command-line tests: aiosmtpd
// (tests/live/tavro_maildir.py) delivering every message it accepts into the
// Maildir that Dovecot serves over POP3 for one user, both on free ports of
// 127.0.0.1, with private configurations in a temporary folder.
//
// The live fixtures each keep a mailbox of their own (DovecotServer's is
// filled by deliver(), MaildirSmtpServer's is private to it); this one joins
// them, so that a message sent with `tavro send` can be retrieved with
// `tavro check`. It says the same facts to Dovecot as DovecotServer does.
//
// The constructor returns once both servers accept connections and throws
// std::runtime_error, with their logs, when either cannot be started: a live
// test then fails, it is never skipped. The destructor stops both by their
// process ids and removes the folder. As root the mailbox belongs to
// "nobody" (Dovecot runs no mail process as uid 0); the SMTP server, running
// as root, gives each message it stores to the mailbox's owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/live/server_process.h"

namespace tavro::cli_test {

class MailHost {
 public:
  static constexpr std::string_view kUser = "ann";
  static constexpr std::string_view kPassword = "pw-9Ws&cli";

  MailHost();
  ~MailHost();
  MailHost(const MailHost&) = delete;
  MailHost& operator=(const MailHost&) = delete;

  uint16_t smtpPort() const { return smtp_.port(); }
  uint16_t pop3Port() const { return pop3_.port(); }

  // How many messages the mailbox holds (Maildir/new and Maildir/cur).
  size_t count() const;
  // The envelope of every message the SMTP server has accepted, in no
  // particular order, as tavro_maildir.py writes it: "mail_from<TAB>sender",
  // then "rcpt_to<TAB>recipient" for each recipient, a line each.
  std::vector<std::string> envelopes() const;
  // What both servers have written to their logs.
  std::string log() const;

 private:
  void prepare();
  bool startPop3(uint16_t port, std::string& why);
  bool startSmtp(uint16_t port, std::string& why);

  std::filesystem::path root_, home_, maildir_;
  uid_t mailUid_ = 0;
  gid_t mailGid_ = 0;
  testing::ServerProcess pop3_, smtp_;
};

}  // namespace tavro::cli_test
