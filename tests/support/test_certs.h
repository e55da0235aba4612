// Throwaway certificates for the TLS tests, made once per process with the
// OpenSSL library into a private temporary folder that goes with the
// process: a CA, and leaves that each have one thing wrong with them (or
// nothing).
#pragma once

#include <filesystem>
#include <string>

namespace tavro::testing {

struct TestCert {
  std::filesystem::path cert, key;  // PEM
  std::string fingerprint;          // SHA-256, lower-case hex pairs joined by colons
};

struct TestCerts {
  std::filesystem::path caFile;  // the CA "tavro test CA"
  TestCert good;                 // by the CA, for localhost and 127.0.0.1
  TestCert expired;              // the same names, expired yesterday
  TestCert notYetValid;          // the same names, valid from tomorrow
  TestCert otherHost;            // by the CA, for mail.example.org only
  TestCert selfSigned;           // for localhost and 127.0.0.1, signed by itself

  // Made on first use; throws std::runtime_error when OpenSSL fails.
  static const TestCerts& get();
};

}  // namespace tavro::testing
