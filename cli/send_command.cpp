#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/compose_command.h"
#include "cli/mail_log.h"
#include "cli/mail_queue.h"
#include "cli/mail_header.h"
#include "cli/secret.h"
#include "cli/send_job.h"
#include "cli/server_options.h"
#include "cli/terminal.h"
#include "platform/files.h"
#include "platform/wire_text.h"
#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/mail.h"

namespace tavro::cli {
using namespace detail;
namespace {

using platform::hasLineBreak;

// Whatever goes into a command line on the wire: a CR or LF in it would end
// that command early and send the rest as a command of its own.
bool anyLineBreak(std::initializer_list<const std::vector<std::string>*> lists) {
  for (const auto* list : lists)
    for (const std::string& s : *list)
      if (hasLineBreak(s)) return true;
  return false;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// A message's file as submitMail reads it: a regular file by its name;
// standard input that is no regular file read from the start (a pipe, a
// terminal) first copied into a private file without a name in $TMPDIR,
// which goes when the program does.
struct MessageFile {
  std::string path;
  int spool = -1;
  MessageFile() = default;
  MessageFile(MessageFile&& o) noexcept : path(std::move(o.path)), spool(std::exchange(o.spool, -1)) {}
  MessageFile& operator=(MessageFile&&) = delete;
  ~MessageFile() {
    if (spool >= 0) ::close(spool);
  }
};

std::optional<MessageFile> messageFile(const std::string& file, int& status) {
  const bool standardInput = file == "-";
  const std::string name = standardInput ? "standard input" : file;
  const uint64_t limit = sessionLimits().maxMessageSize;
  auto tooLarge = [&] {
    say(name + ": larger than the largest message, " + std::to_string(limit) +
        " bytes (see --max-message-size)");
    status = EX_IOERR;  // as an input too large for the memory left
    return std::nullopt;
  };
  auto unreadable = [&] {
    say(name + ": cannot be read");
    status = EX_IOERR;
    return std::nullopt;
  };
  MessageFile out;
  struct stat st{};
  if (!standardInput) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      say(file + ": " + (std::filesystem::exists(file, ec) ? "not a regular file" : "no such file"));
      status = EX_NOINPUT;
      return std::nullopt;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadable();
    const bool sized = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!sized) return unreadable();
    if (limit != 0 && static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
    out.path = file;
    return out;
  }
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
      ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
    if (limit != 0 && static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
    out.path = "/proc/self/fd/0";
    return out;
  }
  out.spool = privateSpool();
  if (out.spool < 0) {
    say(std::string("standard input: cannot be kept in a temporary file: ") +
        std::strerror(errno));
    status = EX_CANTCREAT;
    return std::nullopt;
  }
  char buf[1 << 16];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable();
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (limit != 0 && total > limit) return tooLarge();
    try {
      platform::writeAll(out.spool, std::string_view(buf, static_cast<size_t>(n)),
                         "a temporary file");
    } catch (const std::exception& e) {
      say(std::string("standard input: ") + e.what());
      status = EX_IOERR;
      return std::nullopt;
    }
  }
  out.path = "/proc/self/fd/" + std::to_string(out.spool);
  return out;
}

std::string fileName(const std::string& file) { return file == "-" ? "standard input" : file; }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// "a@x (550 no such user), b@y (550 ...)": the recipients refused, each
// with the server's reply.
std::string refusals(const SubmitResult::Message& m) {
  std::string out;
  for (size_t i = 0; i < m.refusedRecipients.size(); ++i) {
    out += (out.empty() ? "" : ", ") + m.refusedRecipients[i];
    if (i < m.recipientReplies.size()) out += " (" + firstLine(m.recipientReplies[i]) + ")";
  }
  return out;
}

// How each message that was not sent to all its recipients fared, a line
// each. A refused recipient keeps the message from every other one unless
// --partial: the line says so, since the others might think it sent.
void sayRefused(const SubmitResult& r, const std::vector<std::string>& files,
                const std::vector<std::string>& recipients, bool partial) {
  for (size_t i = 0; i < r.messages.size() && i < files.size(); ++i) {
    const SubmitResult::Message& m = r.messages[i];
    const std::string which = "message " + std::to_string(i + 1) + " (file " + fileName(files[i]) + ")";
    if (m.sent && !m.refusedRecipients.empty()) {
      std::vector<std::string> reached;
      for (const std::string& to : recipients)
        if (std::find(m.refusedRecipients.begin(), m.refusedRecipients.end(), to) ==
            m.refusedRecipients.end())
          reached.push_back(to);
      say(which + " went to " + joined(reached) + " only: the server refused " + refusals(m));
      continue;
    }
    if (m.sent || (m.reply.empty() && m.command.empty())) continue;
    if (m.command == "RCPT" && !m.refusedRecipients.empty()) {
      say(which + " went to nobody: the server refused " + refusals(m) +
          (partial ? std::string(", and accepted no other recipient")
                   : ", and a message goes to all its recipients or to none (--partial sends "
                     "it to the others)"));
      continue;
    }
    std::string line = which + " was refused: " + (m.reply.empty() ? m.command : firstLine(m.reply));
    if (!m.refusedRecipients.empty()) line += " (refused: " + joined(m.refusedRecipients) + ")";
    say(line);
  }
}

// The log's line for each message, and with job.queue each message that met
// a temporary failure put in the queue ("queued as ID: why"); those are
// then left out of what the caller says. True when nothing is left to say:
// every message was sent or queued, and some queued.
bool settle(const SendJob& job, const ServerOptions& options, const std::vector<OutgoingMail>& mails,
            SubmitResult& r) {
  MailLog log(job.logFile, job.syslog, [](const std::string& line) { say(line); });
  const std::string server = serverName(options);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  size_t queued = 0, done = 0;
  for (size_t i = 0; i < mails.size(); ++i) {
    const MessageFate f = fateOf(r, i);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(mails[i].file, ec);
    const char* result = f.kind == MessageFate::Sent      ? "sent"
                         : f.kind == MessageFate::Refused ? "refused"
                                                          : "failed";
    if (f.kind == MessageFate::Sent) ++done;
    if (f.kind == MessageFate::Temporary && job.queue) {
      Envelope e{.account = job.account,
                 .server = server,
                 .from = job.from,
                 .recipients = job.recipients,
                 .queued = now,
                 .attempts = 1,
                 .nextTry = now + backoffSeconds(1),
                 .lastReply = f.reason,
                 .connection = job.connection,
                 .user = job.user,
                 .hello = job.hello,
                 .partial = job.partial};
      try {
        const std::string id = MailQueue(mailQueueFolder()).add(std::move(e), mails[i].file);
        say("queued as " + id + ": " + f.reason);
        result = "queued";
        ++queued;
        ++done;
        if (i < r.messages.size()) r.messages[i] = {};  // nothing more to say of it
      } catch (const QueueError& q) {
        say(std::string("cannot be queued: ") + q.what());
      }
    }
    if (log.active())
      log.write({.time = now,
                 .account = job.account,
                 .server = server,
                 .from = job.from,
                 .recipients = job.recipients,
                 .size = size,
                 .reply = f.reason,
                 .result = result});
  }
  return queued > 0 && done == mails.size();
}

// The message of `path` with its header changed as `changes` says, in a
// private file; nullopt and status EX_OK when it needs no change.
std::optional<MessageFile> changedMessage(const std::string& path, const std::string& name,
                                          const HeaderChanges& changes, int& status) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    say(name + ": cannot be read");
    status = EX_IOERR;
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  std::string head;
  char buf[1 << 16];
  std::optional<size_t> end;
  bool eof = false;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(name + ": cannot be read");
      status = EX_IOERR;
      return std::nullopt;
    }
    eof = n == 0;
    head.append(buf, static_cast<size_t>(n));
    end = headerEnd(head);
    if (!end) {
      say(name + ": no end of a header within its first " + std::to_string(kLongestHeader) +
          " bytes (no blank line, or a line longer than that): not a message");
      status = EX_DATAERR;
      return std::nullopt;
    }
    if (*end < head.size() || eof) break;
  }
  std::optional<std::string> header = changedHeader(std::string_view(head).substr(0, *end), changes);
  if (!header) return std::nullopt;
  MessageFile out;
  out.spool = privateSpool();
  if (out.spool < 0) {
    say(name + ": cannot be kept in a temporary file: " + std::strerror(errno));
    status = EX_CANTCREAT;
    return std::nullopt;
  }
  try {
    platform::writeAll(out.spool, *header, "a temporary file");
    platform::writeAll(out.spool, std::string_view(head).substr(*end), "a temporary file");
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot be read");
      if (n == 0) break;
      platform::writeAll(out.spool, std::string_view(buf, static_cast<size_t>(n)), "a temporary file");
    }
  } catch (const std::exception& e) {
    say(name + ": " + e.what());
    status = EX_IOERR;
    return std::nullopt;
  }
  out.path = "/proc/self/fd/" + std::to_string(out.spool);
  return out;
}

}  // namespace

int privateSpool() {
  const char* dir = std::getenv("TMPDIR");
  const std::string folder = dir && *dir ? dir : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without O_TMPFILE: a name, at once removed.
  std::string name = folder + "/tavro-send-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}


int runSend(const Common& common, const SendArgs& args) {
  const ConnectionArgs& c = args.connection;
  if (std::string why = connectionProblem(c); !why.empty()) {
    say(why);
    return EX_USAGE;
  }
  std::vector<std::string> recipients = args.to;
  recipients.insert(recipients.end(), args.cc.begin(), args.cc.end());
  recipients.insert(recipients.end(), args.bcc.begin(), args.bcc.end());
  const std::vector<std::string> one = {args.from, args.user, args.hello};
  if (anyLineBreak({&one, &recipients})) {
    say("addresses, --user and --hello cannot contain line breaks");
    return EX_USAGE;
  }
  if (recipients.empty()) {
    say("send needs a recipient: --to, --cc or --bcc");
    return EX_USAGE;
  }
  if (composing(args) && !args.files.empty()) {
    say("a message FILE goes as it is: it cannot have --subject, --attach or --body");
    return EX_USAGE;
  }
  const std::vector<std::string> files =
      args.files.empty() ? std::vector<std::string>{"-"} : args.files;
  if (std::count(files.begin(), files.end(), "-") > 1) {
    say("standard input (-) can be one message only");
    return EX_USAGE;
  }
  if (args.user.empty() &&
      (c.oauth2 || !c.mechanism.empty() || !c.passwordFile.empty() || !c.passwordCommand.empty())) {
    say("--mechanism, --oauth2 and the password options need --user");
    return EX_USAGE;
  }
  try {
    // Composed before any password is asked for: a missing attachment ends
    // it. Into a private file, which goes out as it is read.
    std::optional<MessageFile> composed;
    if (composing(args)) {
      MessageFile& m = composed.emplace();
      m.spool = privateSpool();
      if (m.spool < 0) {
        say(std::string("the message cannot be kept in a temporary file: ") + std::strerror(errno));
        return EX_CANTCREAT;
      }
      if (int s = composeForSend(args, m.spool); s != EX_OK) return s;
      m.path = "/proc/self/fd/" + std::to_string(m.spool);
    }

    // A from of the accounts may name the sender ("Ann Lee <ann@x>"): the
    // envelope has the address, a From written has the name too.
    std::string from = args.from, name;
    if (from.find('<') != std::string::npos) {
      const std::vector<std::string> a = addressList(from);
      name = displayName(from);
      from = a.empty() ? std::string() : a.front();
    }
    return sendJob(common, {.connection = c,
                            .user = args.user,
                            .hello = args.hello,
                            .from = from,
                            .recipients = recipients,
                            .files = files,
                            .partial = args.partial,
                            .written = composed ? composed->path : std::string(),
                            .fullName = name,
                            .setFrom = args.setFrom,
                            .undisclosed = args.undisclosed,
                            .keepHeader = false,
                            .queue = args.queue,
                            .account = args.account,
                            .logFile = args.logFile,
                            .syslog = args.syslog});
  } catch (const Error& e) {
    return failure(e);
  }
}

int sendJob(const Common& common, const SendJob& job) {
  const ConnectionArgs& c = job.connection;
  const std::vector<std::string>& files = job.files;
  const std::vector<std::string>& recipients = job.recipients;
  try {
    int status = EX_OK;
    std::string secret;
    if (!job.user.empty()) {
      auto s = readSecret({c.passwordFile, c.passwordCommand, job.user, c.server, c.oauth2,
                           helperLimit(common.timeout)},
                          status);
      if (!s) return status;
      secret = std::move(*s);
    }
    std::vector<OutgoingMail> mails;
    std::vector<MessageFile> sources;
    mails.reserve(files.size());
    sources.reserve(files.size());
    if (!job.written.empty())
      mails.push_back({.from = job.from,
                       .recipients = recipients,
                       .partial = job.partial,
                       .file = job.written,
                       .notify = job.notify,
                       .ret = job.ret,
                       .envid = job.envid});
    for (const std::string& file : job.written.empty() ? files : std::vector<std::string>{}) {
      auto source = messageFile(file, status);
      if (!source) return status;
      if (!job.keepHeader) {
        const HeaderChanges changes{.sender = job.from,
                                    .fullName = job.fullName,
                                    .setFrom = job.setFrom,
                                    .undisclosed = job.undisclosed,
                                    .date = dateNow(),
                                    .messageId = newMessageId(job.from)};
        auto changed = changedMessage(source->path, fileName(file), changes, status);
        if (!changed && status != EX_OK) return status;
        if (changed) source.emplace(std::move(*changed));
      }
      sources.push_back(std::move(*source));
      mails.push_back({.from = job.from,
                       .recipients = recipients,
                       .partial = job.partial,
                       .file = sources.back().path,
                       .notify = job.notify,
                       .ret = job.ret,
                       .envid = job.envid});
    }
    warnIfUnverified(c);
    Terminal term(terminalOptions(common));
    applyTimeout(common.timeout);
    ServerOptions options = serverOptions(c, job.user, std::move(secret));
    options.helloName = job.hello;
    attach(options, term, common);
    if (!common.windows)
      options.sending = [&term, count = mails.size()](size_t message, uint64_t sent,
                                                      uint64_t total) {
        term.showSending(message, count, sent, total);
      };
    SubmitResult r = submitMail(options, std::move(mails));
    term.finish();
    waitWhileOpen(common, "frmSend");
    if (settle(job, options, mails, r)) return EX_OK;
    sayRefused(r, files, recipients, job.partial);
    // A refusal of the session itself (the greeting, EHLO) gives no message
    // a verdict: the server's words say why.
    if (r.state == Result::Refused &&
        std::none_of(r.messages.begin(), r.messages.end(), [](const SubmitResult::Message& m) {
          return m.sent || !m.reply.empty() || !m.command.empty();
        }))
      say("the server refused: " + firstLine(r.detail));
    if (stoppedByWindow(r)) {
      const auto sent = std::count_if(r.messages.begin(), r.messages.end(),
                                      [](const SubmitResult::Message& m) { return m.sent; });
      say(sent == 0 && r.messages.size() == 1
              ? std::string("cancelled: the message was not sent")
              : "cancelled: " + std::to_string(sent) + " of " + std::to_string(r.messages.size()) +
                    " messages were sent");
      return kEndedByUser;
    }
    const Verdict v = verdict(r, effectiveSecurity(options, true), true);
    if (!v.message.empty()) say(v.message);
    const auto sent = std::count_if(r.messages.begin(), r.messages.end(),
                                    [](const SubmitResult::Message& m) { return m.sent; });
    if (r.state != Result::Done && r.state != Result::Refused && sent > 0)
      say(std::to_string(sent) + " of " + std::to_string(r.messages.size()) +
          " messages were sent before that");
    if (v.status == EX_OK && common.verbose) say("sent");
    return v.status;
  } catch (const Error& e) {
    return failure(e);
  }
}

}  // namespace tavro::cli
