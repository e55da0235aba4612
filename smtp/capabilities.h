// What an SMTP server says it can do, read out of its reply to EHLO.
//
// parseEhlo takes one complete reply as the reply framer hands it:
//
//   250-mail.example.org Hello client.example.net
//   250-SIZE 35882577
//   250-AUTH PLAIN LOGIN
//   250 STARTTLS
//
// The first line is the server's greeting, never a keyword, even when it
// looks like one. Each later line is a keyword (letters, digits and "-",
// beginning with a letter or digit) and its parameters, in any case. A line
// that is not "250-" or "250 " followed by such a keyword is passed over, and
// nothing after the reply's last line ("250 ...") is read. A reply that does
// not begin with 250 (500 or 502 from a server without EHLO, after which the
// session falls back to HELO) gives an empty Capabilities.
//
// The old spelling "AUTH=PLAIN LOGIN" that some servers still send beside, or
// instead of, "AUTH PLAIN LOGIN" adds its mechanisms too.
//
// Bounded whatever the server sent: at most kMaxLines lines and the whole
// lines within the first kMaxBytes bytes are looked at (the framer already
// caps a reply at both), at most kMaxMechanisms mechanisms are kept. Lines
// may end in CR LF or a bare LF; the last one may lack its end. Nothing in the
// reply makes it throw; only running out of memory does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sasl/mechanisms.h"

namespace tavro::smtp {

struct Capabilities {
  static constexpr size_t kMaxLines = 256;
  static constexpr size_t kMaxBytes = 65536;
  // RFC 4422 allows a mechanism name 20 characters from [A-Z0-9-_]; a name
  // that breaks either rule is not kept.
  static constexpr size_t kMaxMechanismName = sasl::kMaxMechanismName;
  // Real servers offer fewer than 15.
  static constexpr size_t kMaxMechanisms = sasl::kMaxOffered;

  bool startTls = false;
  bool pipelining = false;
  bool eightBitMime = false;
  bool smtpUtf8 = false;
  bool chunking = false;
  bool enhancedStatusCodes = false;
  // The largest message the server takes, in octets, from the first SIZE
  // line: 0 for "SIZE" alone or "SIZE 0", which say there is no fixed limit.
  // Nothing when no line says SIZE or its number cannot be read (not all
  // digits, past 2^64 - 1): no limit is known then either. Whether MAIL FROM
  // may carry SIZE= is has("SIZE").
  std::optional<uint64_t> size;
  // SASL mechanisms in capitals, each once, in the order first offered.
  std::vector<std::string> auth;
  // Each line's keyword as the server spelled it, in the order of the reply,
  // repeats kept; the old "AUTH=..." form appears as sent ("AUTH=PLAIN").
  std::vector<std::string> keywords;

  // Whether some line's keyword is `keyword`, in any case.
  bool has(std::string_view keyword) const;

  bool operator==(const Capabilities&) const = default;
};

Capabilities parseEhlo(std::string_view reply);

}  // namespace tavro::smtp
