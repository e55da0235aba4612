// How send and check reach a server: the options of a secure connection and
// a login as given on the command line, the library's ServerOptions made of
// them, and a session's Result as an exit status and the line that says why.
#pragma once

#include <optional>
#include <string>

#include "tavro/mail.h"

namespace tavro::cli {

// Exit statuses of the secure sessions, past sysexits.h's range.
inline constexpr int kExitCertificate = 79;  // the server's certificate was not accepted
inline constexpr int kExitNoTls = 80;        // no secure connection could be made
inline constexpr int kExitNoLogin = 81;      // no login is possible on this connection

struct ConnectionArgs {
  std::string server;
  int port = 0;          // 0: the default of the session and its security
  std::string security;  // "tls", "starttls", "none"; empty: by the port
  std::string caFile, fingerprint, tlsHost, mechanism;
  bool insecure = false;
  bool oauth2 = false;
  std::string passwordFile, passwordCommand;
  bool operator==(const ConnectionArgs&) const = default;
};

Security securityOf(const ConnectionArgs& args);

// Whether `text` is a SHA-256 fingerprint: 64 hex digits, each pair
// optionally separated by one colon.
bool isFingerprint(std::string_view text);

// The options without their callbacks; `user` and `secret` as given.
ServerOptions serverOptions(const ConnectionArgs& args, std::string user, std::string secret);

// "host:port", the port the session uses when none was given.
std::string serverName(const ServerOptions& options);

struct Verdict {
  int status = 0;
  std::string message;  // the line to say; empty: nothing to say
};

// The exit status of a session that ended with `result`, and what to say:
// the detail of the result, with what the user can do about it where the
// kind of failure tells. `security` is the one the session had. A Refused
// submission is told message by message by the caller; its verdict here
// has only the status.
Verdict verdict(const Result& result, Security security, bool smtp);

}  // namespace tavro::cli
