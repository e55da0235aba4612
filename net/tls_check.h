// The OpenSSL side of the transport's TLS: a client context for a set of
// options, the record of what the certificate's verification found, and the
// words for a failed handshake. Internal to platform/: it exposes OpenSSL
// types, which nothing above the transport sees.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/error_code.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/tls.h"

namespace tavro::net::tls {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first fault the chain's verification met (it stops there), with the
// certificate it concerns and the server's own.
struct Verdict {
  int error = X509_V_OK;
  int depth = 0;
  X509Ptr cert;
  X509Ptr leaf;
};

// What one handshake is to check, worked out from the options before any
// byte goes out.
struct Plan {
  std::string name;          // the name or address checked and told
  bool nameIsAddress = false;
  bool verify = true;        // chain and name; false with a pin or insecure
  std::optional<Sha256> pin;
};

// Checks the options and makes the plan: throws tavro::Error
// kInvalidPropertyValue for a fingerprint that is not one.
Plan makePlan(const TlsOptions& options, const std::string& host);

// A client context: TLS 1.2 or later, the system's trust anchors and the
// caFile's. Throws tavro::Error kFileNotFound naming a caFile that cannot be
// loaded.
std::unique_ptr<asio::ssl::context> makeContext(const TlsOptions& options);

// Sets the server name, the name check and the verification mode on one
// connection's SSL; the verdict is filled while the handshake runs and must
// outlive it.
void prepare(SSL* ssl, const Plan& plan, Verdict* verdict);

// Why the handshake failed, in words; `upgrade` is whether it followed a
// plain dialogue (STARTTLS), where plain text from the server is data before
// the handshake rather than a wrong port.
std::pair<TlsProblem, std::string> describeFailure(const asio::error_code& e,
                                                   const Verdict& verdict, const Plan& plan,
                                                   bool upgrade);

// After a handshake that succeeded: a pinned certificate that is not the
// server's, or nothing.
std::optional<std::string> checkPin(SSL* ssl, const Plan& plan);

}  // namespace tavro::net::tls
