#include <sysexits.h>

#include <cstdio>
#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/safe_text.h"
#include "cli/server_options.h"
#include "cli/terminal.h"
#include "tavro/error.h"
#include "tavro/mail.h"
#include "tavro/message.h"

namespace tavro::cli {
using namespace detail;
namespace {

// A sender or subject is the sender's own choice of bytes: decoded, then
// escaped, a field holds no TAB or line break and the terminal sees no
// control, also none that an encoded word held.
struct Listed {
  std::string from, subject;
};
Listed listed(const MailboxEntry& m) {
  return {decodeHeaderText(headerField(m.header, "From")),
          decodeHeaderText(headerField(m.header, "Subject"))};
}

}  // namespace

namespace detail {

int listMailbox(const Common& common, ServerOptions options, bool withUid, bool json) {
  Terminal term(terminalOptions(common));
  applyTimeout(common.timeout);
  attach(options, term, common);
  ListResult r;
  {
    StopSignals stop;
    r = listMail(options, true);
  }
  term.finish();
  waitWhileOpen(common, "frmCheckMail");
  for (const MailboxEntry& m : r.messages) {
    const Listed l = listed(m);
    std::string line;
    if (json) {
      line = "{\"number\": " + std::to_string(m.number) + ", \"size\": " + std::to_string(m.size) +
             ", \"uid\": " + (m.uid.empty() ? "null" : jsonString(m.uid)) +
             ", \"from\": " + jsonString(l.from) + ", \"subject\": " + jsonString(l.subject) + "}\n";
    } else {
      line = std::to_string(m.number) + "\t" + std::to_string(m.size) + "\t" +
             (withUid ? safeText(m.uid) + "\t" : "") + safeText(l.from) + "\t" +
             safeText(l.subject) + "\n";
    }
    std::fputs(line.c_str(), stdout);
  }
  std::fflush(stdout);
  const Verdict v = verdict(r, effectiveSecurity(options, false), false);
  if (!v.message.empty()) say(v.message);
  return stoppedByWindow(r) ? kEndedByUser : v.status;
}

}  // namespace detail

int runList(const Common& common, const ListArgs& args) {
  int status = EX_OK;
  auto options = sessionOptions(common, args.connection, args.user, status);
  if (!options) return status;
  try {
    return listMailbox(common, std::move(*options), true, args.json);
  } catch (const Error& e) {
    return failure(e);
  }
}

}  // namespace tavro::cli
