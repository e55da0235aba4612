// The command line's side of composed and unpacked messages: send's
// --subject/--attach/--body, extract, and parse's decoded summary.
#pragma once

#include <string>
#include <string_view>

#include "cli/commands.h"

namespace tavro::cli {

// Whether send composes the message itself (--subject, --attach or --body).
bool composing(const SendArgs& args);

// The message that send's options describe, written to `fd` (a private
// file: it is never held whole): From --from, To
// every --to, Cc every --cc (never the --bcc), the text of --body (a file,
// or - for standard input). Returns 0, or the exit status when an
// attachment or the text cannot be read, an address is none, or the
// message would be larger than the largest message; it has said why.
int composeForSend(const SendArgs& args, int fd);

// parse without --raw: decoded sender and subject, and whether any part is
// an attachment; with `json` the attachments listed too. Where parts were
// left out (tavro::Unread) it says so on standard error and returns 65, and
// with no attachment among the parts read the answer is "unknown" (null).
int printSummary(std::string_view message, bool json);

// extract: every attachment saved in `dir`, each under a name of its own,
// never over a file that is there, each path printed as it is written.
// Where parts were left out it says so on standard error and returns 65.
int runExtract(const Common& common, const std::string& file, const std::string& dir);

}  // namespace tavro::cli
