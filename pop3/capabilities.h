// What a POP3 server says it can do, read out of its reply to CAPA.
//
// parseCapa takes the complete reply as the reply reader gathers it, status
// line, capability lines and terminator:
//
//   +OK Capability list follows
//   TOP
//   SASL PLAIN SCRAM-SHA-256
//   STLS
//   .
//
// Each line between status line and terminator is a capability name, in any
// case, and its parameters; a line that begins with "." has lost its
// stuffing dot first. Nothing after the terminator is read; a reply that
// ends before it gives what its lines say. A reply whose status line is not
// "+OK" ("-ERR" from a server without CAPA) gives an empty Capabilities.
//
// Bounded whatever the server sent: at most kMaxLines lines and the whole
// lines within the first kMaxBytes bytes are looked at, at most
// kMaxMechanisms mechanisms are kept. Lines may end in CR LF or a bare LF;
// the last one may lack its end.
// Nothing in the reply makes it throw; only running out of memory does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sasl/mechanisms.h"

namespace tavro::pop3 {

struct Capabilities {
  static constexpr size_t kMaxLines = 256;  // the status line and terminator counted
  static constexpr size_t kMaxBytes = 65536;
  // RFC 4422 allows a mechanism name 20 characters from [A-Z0-9-_]; a name
  // that breaks either rule is not kept.
  static constexpr size_t kMaxMechanismName = sasl::kMaxMechanismName;
  // Real servers offer fewer than 15.
  static constexpr size_t kMaxMechanisms = sasl::kMaxOffered;

  bool stls = false;
  bool user = false;
  bool pipelining = false;
  bool uidl = false;
  bool top = false;
  bool respCodes = false;     // RESP-CODES
  bool authRespCode = false;  // AUTH-RESP-CODE
  // The mechanisms of the SASL lines in capitals, each once, in the order
  // first offered.
  std::vector<std::string> sasl;
  // The parameters of the first EXPIRE, LOGIN-DELAY and IMPLEMENTATION lines
  // as given, blanks at their ends dropped ("NEVER", "31 USER", "900",
  // "Dovecot ready."); empty when the line has none, nothing without the line.
  // EXPIRE and LOGIN-DELAY before login may differ from after it (the USER
  // form): the caller reads which it has.
  std::optional<std::string> expire;
  std::optional<std::string> loginDelay;
  std::optional<std::string> implementation;
  // The capability lines as given, stuffing undone, without their line ends.
  // These and the texts above are the server's bytes, control characters
  // included: whoever shows them escapes them.
  std::vector<std::string> lines;

  // Whether some line's first word is `name`, in any case.
  bool has(std::string_view name) const;

  bool operator==(const Capabilities&) const = default;
};

Capabilities parseCapa(std::string_view reply);

}  // namespace tavro::pop3
