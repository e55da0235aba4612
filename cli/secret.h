// The secret a login sends: a password, or an OAuth 2.0 bearer token, taken
// from the first source that has one, in this order: a file (its first
// line), a command (the first line it prints), the server's entry in .netrc
// (cli/netrc.h), $TAVRO_PASSWORD, and a prompt on the terminal, never echoed.
// A password file or .netrc that the group or others can read is used, with
// a warning.
//
// Whatever the source, a secret is one line: the line end that closes it (LF
// or CR LF) is dropped, and a CR or LF left in it refuses it, since it would
// end the command that carries it early and send the rest as a command of
// its own. A first line longer than kLongestSecret is no secret either, and
// reading stops there: a huge file or an endless command cannot fill the
// memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavro::cli {

inline constexpr size_t kLongestSecret = 4096;

struct SecretSources {
  std::string file;     // --password-file
  std::string command;  // --password-command, run by /bin/sh -c
  std::string user;     // named in the prompt, and the login looked for in .netrc
  std::string machine;  // the server, looked for in .netrc; empty: .netrc is not read
  bool token = false;   // the prompt asks for a token
};

// The secret, or nullopt with `status` set (sysexits.h) and a line said on
// standard error: EX_NOINPUT or EX_IOERR for a file that cannot be read,
// EX_USAGE for a command that fails or prints nothing, for a secret with a
// line break, and when no source has one.
std::optional<std::string> readSecret(const SecretSources& sources, int& status);

// The first line that `command` prints on its standard output, run by
// /bin/sh -c with standard input from /dev/null and standard error passed
// through. nullopt, with `why` in words, when it cannot be started, ends
// other than with status 0, prints nothing, or prints a first line longer
// than kLongestSecret. What it prints after the first line is read and
// dropped, so that a command printing more (a password store's entry) ends
// as it would on a terminal.
std::optional<std::string> commandOutputLine(const std::string& command, std::string& why);

}  // namespace tavro::cli
