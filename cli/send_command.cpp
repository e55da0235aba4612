#include <sysexits.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/compose_command.h"
#include "cli/secret.h"
#include "cli/server_options.h"
#include "cli/terminal.h"
#include "platform/wire_text.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/loop.h"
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

// The classic dialogue: one message to one recipient, no TLS and no login.
int sendClassic(const Common& common, const SendArgs& args, const std::string& to,
                const std::string& file) {
  int status = EX_OK;
  auto message = readInput(file, status);
  if (!message) return status;
  Terminal term(terminalOptions(common));
  applyTimeout(common.timeout);
  // The library ends the message with CR LF "." CR LF: the file's own last
  // line end is that CR LF, not an empty line before it.
  if (message->ends_with("\r\n")) message->resize(message->size() - 2);
  // In brackets, as strict servers want the sender.
  const int32_t port = args.connection.port != 0 ? args.connection.port : kSmtpPort;
  tavroEngine().sendMail(to, "<" + args.from + ">", *message, args.connection.server, Variant(port),
                         Variant(common.debug));
  // The library has its own copy now; ours would only double the memory
  // for as long as the dialogue lasts.
  message.reset();
  while (sendStatus().state == SendStatus::Running) {
    waitMessage();
    pumpMessages();
  }
  term.finish();
  waitWhileOpen(common, "frmSend");
  SendStatus s = sendStatus();
  switch (s.state) {
    case SendStatus::Sent:
      if (common.verbose) say("sent");
      return EX_OK;
    case SendStatus::Refused:
      say("the server refused: " + firstLine(s.detail));
      return EX_PROTOCOL;
    case SendStatus::TimedOut:
      return timedOut(s.detail);
    case SendStatus::LimitExceeded:
      say(s.detail);
      return EX_PROTOCOL;
    case SendStatus::Cancelled:
      say("cancelled: the message was not sent");
      return kEndedByUser;
    default:
      return EX_UNAVAILABLE;
  }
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

}  // namespace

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
    // Composed before any password is asked for: a missing attachment ends it.
    std::optional<std::string> composed;
    if (composing(args)) {
      if (int s = composeForSend(args, composed.emplace()); s != EX_OK) return s;
    } else if (securityOf(c) == Security::None && recipients.size() == 1 && files.size() == 1 &&
        args.user.empty() && args.hello.empty())
      return sendClassic(common, args, recipients[0], files[0]);

    int status = EX_OK;
    std::string secret;
    if (!args.user.empty()) {
      auto s = readSecret({c.passwordFile, c.passwordCommand, args.user, c.server, c.oauth2,
                           helperLimit(common.timeout)},
                          status);
      if (!s) return status;
      secret = std::move(*s);
    }
    std::vector<OutgoingMail> mails;
    mails.reserve(files.size());
    if (composed)
      mails.push_back({.from = args.from,
                       .recipients = recipients,
                       .message = std::move(*composed),
                       .partial = args.partial});
    for (const std::string& file : composed ? std::vector<std::string>{} : files) {
      auto message = readInput(file, status);
      if (!message) return status;
      mails.push_back({.from = args.from,
                       .recipients = recipients,
                       .message = std::move(*message),
                       .partial = args.partial});
    }
    warnIfUnverified(c);
    Terminal term(terminalOptions(common));
    applyTimeout(common.timeout);
    ServerOptions options = serverOptions(c, args.user, std::move(secret));
    options.helloName = args.hello;
    attach(options, term, common);
    if (!common.windows)
      options.sending = [&term, count = mails.size()](size_t message, uint64_t sent,
                                                      uint64_t total) {
        term.showSending(message, count, sent, total);
      };
    const SubmitResult r = submitMail(options, std::move(mails));
    term.finish();
    waitWhileOpen(common, "frmSend");
    sayRefused(r, files, recipients, args.partial);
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
