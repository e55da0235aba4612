// tavro sendmail: a message from standard input, sent through the account
// that its envelope sender names (or the default one), its header changed on
// the way as tavro send changes a file's.
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/mail_header.h"
#include "cli/send_job.h"
#include "cli/sendmail_options.h"
#include "platform/files.h"
#include "platform/wire_text.h"
#include "tavro/limits.h"

namespace tavro::cli {
using namespace detail;
namespace {

// Standard input a piece at a time: a line with its line break, or the
// first 64 KiB of a longer one.
class Input {
 public:
  // False at the end of the input.
  bool next(std::string& piece) {
    piece.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return !piece.empty();
        ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("standard input: ") + std::strerror(errno));
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        if (n == 0) {
          eof_ = true;
          continue;
        }
      }
      const char* nl = static_cast<const char*>(std::memchr(buf_ + pos_, '\n', len_ - pos_));
      const size_t take = nl ? static_cast<size_t>(nl - (buf_ + pos_)) + 1 : len_ - pos_;
      piece.append(buf_ + pos_, take);
      pos_ += take;
      if (nl || piece.size() >= sizeof buf_) return true;
    }
  }

 private:
  char buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

bool dotLine(const std::string& piece) { return piece == "." || piece == ".\n" || piece == ".\r\n"; }

// The address of an account's from ("Me <me@x>": me@x).
std::string addressOf(const std::string& from) {
  const std::vector<std::string> a = addressList(from);
  return a.empty() ? std::string() : a.front();
}

}  // namespace

int runSendmail(const std::vector<std::string>& argv) {
  if (!argv.empty() && argv.front() == "--help") {
    std::fputs(
        "Usage: tavro sendmail [-t] [-i|-oi] [-f SENDER] [-F NAME] [-N NOTIFY] [-R full|hdrs]\n"
        "                      [-V ENVID] [-v] [--] [RECIPIENT...]\n"
        "Sends the message of standard input through the account whose from is the sender\n"
        "(-f), else the default account; -t adds the recipients of To, Cc and Bcc. Bcc\n"
        "fields are removed, Date, Message-ID and From added where missing. Run by the\n"
        "name sendmail, tavro does the same. See tavro(1), SENDMAIL.\n",
        stdout);
    return EX_OK;
  }
  const SendmailParse parsed = parseSendmailArgs(argv);
  if (!parsed.error.empty()) {
    say("sendmail: " + parsed.error);
    return parsed.status;
  }
  const SendmailOptions& o = parsed.options;
  Common common;
  common.verbose = o.verbose;
  // Its caller (git send-email, mutt) owns the terminal: no status line there.
  common.quiet = !o.verbose;

  // The account: the one whose from is the envelope sender, else the default.
  Config config;
  try {
    config = readConfig(configFile());
  } catch (const ConfigError& e) {
    say(e.what());
    return e.status();
  }
  std::string name;
  if (o.senderGiven && !o.sender.empty())
    for (const Account& a : config.accounts)
      if (a.from && platform::equalsIgnoringCase(addressOf(*a.from), o.sender)) {
        name = a.name;
        break;
      }
  const Account* account = name.empty() ? config.find(config.defaultAccount) : config.find(name);
  if (!account) {
    say("sendmail: no account to send through: " + configFile().string() +
        " has none whose from is " + (o.sender.empty() ? "the sender" : o.sender) +
        ", and no default account");
    return EX_CONFIG;
  }
  if (!account->smtp.server) {
    say("sendmail: the account " + account->name + " has no server");
    return EX_CONFIG;
  }
  SendArgs args;
  const bool nullSender = o.senderGiven && o.sender.empty();
  if (o.senderGiven) args.from = nullSender ? "<>" : o.sender;
  if (int status = useAccount(account->name, args,
                              [&](std::string_view option) { return option == "--from" && o.senderGiven; }))
    return status;
  if (args.from.empty()) {
    say("sendmail: no envelope sender: give -f, or from in the account " + account->name);
    return EX_USAGE;
  }
  const std::string sender = nullSender ? std::string() : addressOf(args.from);
  // Without -F, the name of the account's from when it is the sender.
  std::string fullName = o.fullName;
  if (fullName.empty() && account->from && platform::equalsIgnoringCase(addressOf(*account->from), sender))
    fullName = displayName(*account->from);

  try {
    // The header into memory, the body into a private file as it comes.
    Input in;
    std::string piece, header;
    bool ended = false, more = false;
    const uint64_t limit = sessionLimits().maxMessageSize;
    uint64_t total = 0;
    while ((more = in.next(piece))) {
      if (o.dotEnds && dotLine(piece)) {
        ended = true;
        break;
      }
      total += piece.size();
      header += piece;
      if (piece == "\n" || piece == "\r\n") break;
      if (header.size() > kLongestHeader) {
        say("sendmail: no end of the message's header within its first " +
            std::to_string(kLongestHeader) + " bytes (no blank line, or a line longer than that)");
        return EX_DATAERR;
      }
    }
    std::vector<std::string> recipients;
    auto add = [&](const std::string& r) {
      if (std::find(recipients.begin(), recipients.end(), r) == recipients.end()) recipients.push_back(r);
    };
    if (o.readRecipients)
      for (const std::string& r : headerRecipients(header)) add(r);
    for (const std::string& r : o.recipients) add(r);
    if (recipients.empty()) {
      say(o.readRecipients ? "sendmail: no recipient: none in To, Cc or Bcc, and none on the command line"
                           : "sendmail: no recipient (give them, or -t to take them from the header)");
      return EX_USAGE;
    }
    for (const std::string& r : recipients)
      if (platform::hasLineBreak(r)) {
        say("sendmail: a recipient cannot contain a line break");
        return EX_USAGE;
      }

    const int spool = privateSpool();
    if (spool < 0) {
      say(std::string("sendmail: the message cannot be kept in a temporary file: ") + std::strerror(errno));
      return EX_CANTCREAT;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{spool};
    const HeaderChanges changes{.sender = sender,
                                .fullName = fullName,
                                .setFrom = args.setFrom,
                                .undisclosed = args.undisclosed,
                                .date = dateNow(),
                                .messageId = newMessageId(sender)};
    const std::optional<std::string> changed = changedHeader(header, changes);
    platform::writeAll(spool, changed ? *changed : header, "a temporary file");
    while (!ended && more && in.next(piece)) {
      if (o.dotEnds && dotLine(piece)) break;
      total += piece.size();
      if (limit != 0 && total > limit) {
        say("sendmail: the message is larger than the largest message, " + std::to_string(limit) + " bytes");
        return EX_IOERR;
      }
      platform::writeAll(spool, piece, "a temporary file");
    }
    return sendJob(common, {.connection = args.connection,
                            .user = args.user,
                            .hello = args.hello,
                            .from = sender,
                            .recipients = recipients,
                            .files = {"-"},
                            .partial = false,
                            .written = "/proc/self/fd/" + std::to_string(spool),
                            .fullName = fullName,
                            .setFrom = args.setFrom,
                            .undisclosed = args.undisclosed,
                            .keepHeader = true,
                            .notify = o.notify,
                            .ret = o.ret,
                            .envid = o.envid,
                            // The account's queue = auto and logfile: a
                            // daemon's mail waits for the server, logged.
                            .queue = args.queue,
                            .account = args.account,
                            .logFile = args.logFile});
  } catch (const std::exception& e) {
    say(std::string("sendmail: ") + e.what());
    return EX_IOERR;
  }
}

}  // namespace tavro::cli
