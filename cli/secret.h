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
// memory. Nor can they take longer than the sources' limit: a command still
// running then is ended with its process group (cli/helper_command.h), and
// a password file that is a pipe (a FIFO, or /dev/fd/N of a shell's process
// substitution) is read as its writer writes, for that long at most.
#pragma once

#include <chrono>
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
  // How long the file (when it is a pipe) or the command may take: five
  // times --timeout, as a reply may.
  std::chrono::milliseconds limit{600000};
};

// The secret, or nullopt with `status` set (sysexits.h) and a line said on
// standard error: EX_NOINPUT or EX_IOERR for a file that cannot be read,
// EX_USAGE for a command that fails or prints nothing, for a secret with a
// line break, and when no source has one; EX_TEMPFAIL for a command or a
// pipe that the limit ran out on.
std::optional<std::string> readSecret(const SecretSources& sources, int& status);

// The first line that `command` prints on its standard output, run by
// /bin/sh -c with standard input from /dev/null and standard error passed
// through. nullopt, with `why` in words, when it cannot be started, ends
// other than with status 0, prints nothing, or prints a first line longer
// than kLongestSecret; also, with `late` set, when it has not closed its
// output and ended within `limit`, and was ended with its group. What it
// prints after the first line is read and dropped, so that a command
// printing more (a password store's entry) ends as it would on a terminal.
std::optional<std::string> commandOutputLine(const std::string& command,
                                             std::chrono::milliseconds limit, std::string& why,
                                             bool& late);

}  // namespace tavro::cli
