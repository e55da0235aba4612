// TLS for the transport: what the caller asks of a secure connection
// (TlsOptions), why one failed (TlsProblem), and the checks that go with
// them. The handshake itself runs in the transport (tcp_transport.cpp);
// what is here needs no connection, so hosts can check their options before
// they connect.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/mail_types.h"

namespace tavro::net {

// How the server's certificate is judged. The default verifies the chain
// against the system's trust anchors (/etc/ssl/certs) and the name against
// the host connected to. TLS 1.2 is the oldest version spoken.
struct TlsOptions {
  // The name the certificate must be for; empty: the host connected to. An
  // IP address is matched against the certificate's IP addresses, a name
  // against its DNS names (wildcards in the left-most label only). Only a
  // name is sent as the server name (SNI).
  std::string verifyHost = {};
  // A PEM file of trust anchors, added to the system's.
  std::string caFile = {};
  // The SHA-256 hash of the server's own certificate, in hex, with or
  // without colons, in either case. When given, the certificate must be that
  // one, and neither its chain nor its name is checked: the pin is the trust.
  std::string fingerprint = {};
  // No check at all (the caller warns the user). A fingerprint, when given,
  // is still checked.
  bool insecure = false;
};

// Why a TLS connection or upgrade failed is a tavro::TlsProblem
// (tavro/mail_types.h), None for a failure of the plain connection beneath it.

// The descriptions of the two failures whose text does not depend on the
// certificate: the scripted transport says the same.
inline constexpr std::string_view kTlsPlainTextAnswer =
    "no TLS handshake: the server answered in plain text (is this a TLS port?)";
inline constexpr std::string_view kTlsDataBeforeHandshake =
    "the server sent data before the TLS handshake";

using Sha256 = std::array<unsigned char, 32>;

// The fingerprint of TlsOptions as bytes; nullopt unless it is 64 hex digits
// of either case once its colons are left out.
std::optional<Sha256> parseFingerprint(std::string_view text);

// A hash as the users read it: upper-case hex pairs joined by colons.
std::string formatFingerprint(const Sha256& hash);

}  // namespace tavro::net
