// tavro queue list, run and remove: the messages that send --queue kept.
#include <sysexits.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/mail_log.h"
#include "cli/mail_queue.h"
#include "cli/safe_text.h"
#include "cli/secret.h"
#include "cli/server_options.h"
#include "cli/terminal.h"
#include "tavro/error.h"
#include "tavro/mail.h"

namespace tavro::cli {
using namespace detail;
namespace {

std::string age(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return std::to_string(seconds) + "s";
  if (seconds < 7200) return std::to_string(seconds / 60) + "m";
  if (seconds < 172800) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The messages that go on one connection: same account, or without one the
// same way to the server and the same login.
std::string groupKey(const Envelope& e) {
  if (!e.account.empty()) return "account " + e.account;
  return formatEnvelope({.account = e.account,
                         .recipients = {"-"},
                         .connection = e.connection,
                         .user = e.user,
                         .hello = e.hello});
}

}  // namespace

int runQueueList(const Common&) {
  try {
    MailQueue q(mailQueueFolder());
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const QueuedMessage& m : q.list()) {
      const Envelope& e = m.envelope;
      std::printf("%s\t%s\t%d\t<%s>\t%s\t%s\n", m.id.c_str(), age(now - e.queued).c_str(),
                  e.attempts, safeText(e.from).c_str(), safeText(joined(e.recipients)).c_str(),
                  safeText(e.lastReply).c_str());
    }
    if (const size_t failed = q.failed().size())
      say(std::to_string(failed) + " refused for good in " + (q.root() / "failed").string());
    return EX_OK;
  } catch (const QueueError& e) {
    say(e.what());
    return e.status();
  }
}

int runQueueRemove(const Common&, const std::string& id) {
  try {
    MailQueue q(mailQueueFolder());
    if (q.remove(id)) return EX_OK;
    say(id + ": no such message in the queue");
    return EX_NOINPUT;
  } catch (const QueueError& e) {
    say(e.what());
    return e.status();
  }
}

int runQueueRun(const Common& common, const QueueRunArgs& args) {
  try {
    MailQueue q(mailQueueFolder());
    const auto lock = q.lock();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Oldest first; a group's place is that of its oldest message.
    std::vector<std::vector<QueuedMessage>> groups;
    std::map<std::string, size_t> where;
    for (QueuedMessage& m : q.list()) {
      if (!args.all && m.envelope.nextTry > now) continue;
      const auto [it, fresh] = where.emplace(groupKey(m.envelope), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(std::move(m));
    }
    size_t kept = 0, refused = 0;
    for (std::vector<QueuedMessage>& group : groups) {
      Envelope first = group.front().envelope;
      std::string logFile = args.logFile;
      // Sent from an account: by the account as it is now, a server or a
      // password's source changed since included.
      if (!first.account.empty()) {
        SendArgs now;
        now.from = first.from;
        if (useAccount(first.account, now,
                                    [](std::string_view option) { return option == "--from"; })) {
          kept += group.size();
          continue;
        }
        if (args.logFile.empty()) logFile = now.logFile;
        first.connection = now.connection;
        first.user = now.user;
        first.hello = now.hello;
      }
      const ConnectionArgs& c = first.connection;
      int status = EX_OK;
      std::string secret;
      if (!first.user.empty()) {
        auto s = readSecret({c.passwordFile, c.passwordCommand, first.user, c.server, c.oauth2,
                             helperLimit(common.timeout)},
                            status);
        if (!s) {
          kept += group.size();
          continue;
        }
        secret = std::move(*s);
      }
      std::vector<OutgoingMail> mails;
      for (const QueuedMessage& m : group)
        mails.push_back({.from = m.envelope.from,
                         .recipients = m.envelope.recipients,
                         .partial = m.envelope.partial,
                         .file = m.message.string()});
      warnIfUnverified(c);
      Terminal term(terminalOptions(common));
      applyTimeout(common.timeout);
      ServerOptions options = serverOptions(c, first.user, std::move(secret));
      options.helloName = first.hello;
      attach(options, term, common);
      // Out of the queue as soon as the server has it: a crash later in the
      // session sends again only what it had not yet taken.
      std::vector<bool> removed(group.size());
      options.accepted = [&](size_t i) {
        if (i >= group.size()) return;
        try {
          removed[i] = q.remove(group[i].id);
        } catch (const QueueError& e) {
          say(e.what());
        }
      };
      const SubmitResult r = submitMail(options, std::move(mails));
      term.finish();
      const int64_t then = static_cast<int64_t>(std::time(nullptr));
      MailLog log(logFile, args.syslog, [](const std::string& line) { say(line); });
      for (size_t i = 0; i < group.size(); ++i) {
        QueuedMessage& m = group[i];
        const MessageFate f = fateOf(r, i);
        const char* result = "queued";
        if (f.kind == MessageFate::Sent) {
          result = "sent";
          if (!removed[i]) q.remove(m.id);
          if (common.verbose) say(m.id + ": sent: " + f.reason);
        } else if (f.kind == MessageFate::Refused) {
          result = "refused";
          ++refused;
          q.fail(m, f.reason);
          say(m.id + ": refused for good, kept in " + (q.root() / "failed").string() + ": " +
              f.reason);
        } else {
          ++kept;
          m.envelope.attempts += 1;
          m.envelope.nextTry = then + backoffSeconds(m.envelope.attempts);
          m.envelope.lastReply = f.reason;
          q.update(m);
          say(m.id + ": still queued: " + f.reason);
        }
        if (log.active())
          log.write({.time = then,
                     .account = m.envelope.account,
                     .server = m.envelope.server,
                     .from = m.envelope.from,
                     .recipients = m.envelope.recipients,
                     .size = m.envelope.size,
                     .reply = f.reason,
                     .result = result});
      }
    }
    return refused ? EX_PROTOCOL : kept ? EX_TEMPFAIL : EX_OK;
  } catch (const QueueError& e) {
    say(e.what());
    return e.status();
  } catch (const Error& e) {
    return failure(e);
  }
}

}  // namespace tavro::cli
