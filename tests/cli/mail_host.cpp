/*
 * Joins two servers on one Maildir and reads back what they leave behind: the stored envelope
 * files and both logs.
 */
#include "tests/cli/mail_host.h"

#include <filesystem>
#include <system_error>

#include "tests/live/server_process.h"

namespace tavro::cli_test {
namespace fs = std::filesystem;

MailHost::MailHost() : smtp_(pop3_.maildir()) {}

std::vector<std::string> MailHost::envelopes() const {
  std::vector<std::string> v;
  std::error_code ec;
  // With ec, an envelope folder that cannot be opened gives an empty list.
  for (const auto& e : fs::directory_iterator(pop3_.maildir() / "envelope", ec))
    v.push_back(testing::readWholeFile(e.path()));
  return v;
}

std::string MailHost::log() const { return "[dovecot]\n" + pop3_.log() + "[smtp]\n" + smtp_.log(); }

}  // namespace tavro::cli_test
