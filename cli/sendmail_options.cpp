#include "cli/sendmail_options.h"

#include <sysexits.h>

#include <algorithm>
#include <string_view>

namespace tavro::cli {
namespace {

std::string unbracketed(std::string s) {
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') return s.substr(1, s.size() - 2);
  return s;
}

bool validNotify(std::string_view v) {
  if (v == "never") return true;
  if (v.empty()) return false;
  size_t pos = 0;
  while (pos <= v.size()) {
    const size_t comma = std::min(v.find(',', pos), v.size());
    const std::string_view word = v.substr(pos, comma - pos);
    if (word != "success" && word != "failure" && word != "delay") return false;
    pos = comma + 1;
  }
  return true;
}

}  // namespace

SendmailParse parseSendmailArgs(std::span<const std::string> args) {
  SendmailParse p;
  SendmailOptions& o = p.options;
  auto fail = [&](std::string why) {
    p.error = std::move(why);
    p.status = EX_USAGE;
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      o.recipients.insert(o.recipients.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      if (a.empty() || a == "-") return fail("\"" + a + "\" is no recipient");
      o.recipients.push_back(a);
      continue;
    }
    const char letter = a[1];
    // The options with a value, attached ("-fme@x") or the next word.
    if (std::string_view("frFNRVLhB").find(letter) != std::string_view::npos) {
      std::string value;
      if (a.size() > 2) {
        value = a.substr(2);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail(std::string("-") + letter + " needs a value");
      }
      switch (letter) {
        case 'f':
        case 'r':
          o.senderGiven = true;
          o.sender = unbracketed(value);
          break;
        case 'F': o.fullName = value; break;
        case 'N':
          if (!validNotify(value))
            return fail("-N takes never, or success, failure and delay joined by commas, not " + value);
          o.notify = value;
          break;
        case 'R':
          if (value != "full" && value != "hdrs") return fail("-R takes full or hdrs, not " + value);
          o.ret = value;
          break;
        case 'V':
          if (value.find_first_of(" \t\r\n") != std::string::npos || value.size() > 100)
            return fail("-V takes an envelope id of at most 100 characters without spaces");
          o.envid = value;
          break;
        case 'B':
          if (value != "8BITMIME" && value != "7BIT") return fail("-B takes 8BITMIME or 7BIT, not " + value);
          break;
        default: break;  // -L tag, -h hops: nothing for a submission
      }
      continue;
    }
    if (letter == 'o') {
      if (a == "-oi") o.dotEnds = false;
      else if (a.size() == 2) return fail("-o needs an option letter (-oi, -oem, ...)");
      continue;  // -oem, -oee, -odi, -odb, -odq and every other: no meaning here
    }
    if (letter == 'b') {
      if (a == "-bm") continue;
      return fail(a + ": tavro sendmail only sends a message from standard input (-bm); it keeps no "
                      "queue and runs no daemon");
    }
    if (letter == 'q') return fail(a + ": tavro sendmail keeps no queue to run");
    // Flags, several in one word ("-ti").
    for (size_t k = 1; k < a.size(); ++k) {
      switch (a[k]) {
        case 't': o.readRecipients = true; break;
        case 'i': o.dotEnds = false; break;
        case 'v': o.verbose = true; break;
        case 'U': break;  // an initial submission: every one is
        default:
          return fail("unknown option -" + std::string(1, a[k]) +
                      (a.size() > 2 ? " (in " + a + ")" : std::string()));
      }
    }
  }
  return p;
}

}  // namespace tavro::cli
