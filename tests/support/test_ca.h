// A throwaway certificate authority for the tests of secure connections: a CA
// and the server certificates a test points a server or a client at, made
// with OpenSSL when first asked for, once per test process, in a temporary
// folder that goes when the process exits.
//
// Every key is a P-256 EC key (cheap to make: the whole set takes a few
// milliseconds). Certificates and keys are PEM files, readable by everyone,
// and the folder can be entered by everyone, because servers started as root
// drop to users of their own before they read them; the keys protect nothing
// but the tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavro::testing {

struct TestCertificate {
  std::filesystem::path cert, key;
  // SHA-256 of the certificate's DER encoding, as 64 lowercase hex digits:
  // what a client that pins a certificate compares.
  std::string sha256;
};

class TestCa {
 public:
  // This process's CA, made at the first call (thread-safe). Throws
  // std::runtime_error naming the failed step when it cannot be made.
  static const TestCa& get();

  const std::filesystem::path& folder() const { return folder_; }
  // The CA's certificate (what a client trusts) and key.
  const std::filesystem::path& caCert() const { return caCert_; }
  const std::filesystem::path& caKey() const { return caKey_; }

  // Signed by the CA for 127.0.0.1, 127.0.0.2 (IP addresses) and localhost
  // (a DNS name), valid from a day ago for ten years: what the servers show
  // unless a test says otherwise.
  const TestCertificate& server() const { return server_; }
  // The same names, signed by the CA, but its validity ended a day ago.
  const TestCertificate& expired() const { return expired_; }
  // Signed by the CA, valid, for mail.example.org only: a client that
  // connects to 127.0.0.1 or localhost must find the name wrong.
  const TestCertificate& otherName() const { return otherName_; }
  // The same names, signed by the CA, but valid only from tomorrow.
  const TestCertificate& notYetValid() const { return notYetValid_; }
  // The server's names, valid, but signed by its own key: no CA vouches for it.
  const TestCertificate& selfSigned() const { return selfSigned_; }
  // Signed by the CA for the server's names, valid, but for TLS clients
  // only (extended key usage clientAuth): no server may show it.
  const TestCertificate& clientOnly() const { return clientOnly_; }
  // The server's names, valid, but signed by a certificate that the CA
  // issued as no CA (CA:FALSE): the chain must be refused. `cert` holds
  // both, the server's first, as a server sends them.
  const TestCertificate& notCaIssued() const { return notCaIssued_; }
  // The server's names, valid, signed by an intermediate CA below one that
  // allows no CA below it (pathlen:0): the chain is too long. `cert` holds
  // the three, the server's first.
  const TestCertificate& pathTooLong() const { return pathTooLong_; }

  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

 private:
  TestCa();

  std::filesystem::path folder_, caCert_, caKey_;
  TestCertificate server_, expired_, notYetValid_, otherName_, selfSigned_, clientOnly_,
      notCaIssued_, pathTooLong_;
  pid_t creator_;
};

}  // namespace tavro::testing
