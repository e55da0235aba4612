#include <sysexits.h>

#include <cstdio>
#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/compose_command.h"
#include "cli/safe_text.h"
#include "tavro/engine.h"

namespace tavro::cli {
using namespace detail;

int runParse(const Common&, const std::string& file, bool json, bool raw) {
  int status = EX_OK;
  // Lines end in CR LF in mail; a file may have them as LF alone.
  auto text = readInput(file, status);
  if (!text) return status;
  if (!raw) return printSummary(*text, json);
  const parsed r = tavroEngine().parseMail(*text);
  text.reset();
  if (json) {
    std::printf("{\"from\": %s, \"subject\": %s, \"attachment\": %s}\n", jsonString(r.from).c_str(),
                jsonString(r.subj).c_str(), r.atch == "1" ? "true" : "false");
  } else {
    std::printf("From: %s\nSubject: %s\nAttachment: %s\n", safeText(r.from).c_str(),
                safeText(r.subj).c_str(), r.atch == "1" ? "yes" : "no");
  }
  return EX_OK;
}

}  // namespace tavro::cli
