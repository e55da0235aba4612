/*
 * Makes a small CA and five server certificates with OpenSSL, writes them as PEM files into a
 * temporary folder and hands back their paths and fingerprints. The first call of get() creates
 * the folder and then runs make(), which builds the CA first because four of the leaves are signed
 * with its key. A step that fails its check() throws and abandons the whole set. The finished set
 * is a static, so later calls share the same files.
 */
#include "tests/support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tavro::testing {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// EC keys: made in microseconds, where RSA keys would cost the suite time.
Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "no key");
  return key;
}

// Both certificates go into the context because some values are computed from them: "hash" from
// the subject's public key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a
// copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "no extension");
  X509_EXTENSION_free(ext);
}

struct CertSpec {
  const char* cn;
  const char* san;  // null: none
  long from, until;  // seconds from now
  bool ca = false;
};

// Signed by issuer/issuerKey, or by itself when issuer is null.
Cert makeCert(const CertSpec& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  static long serial = 1;
  Cert cert(X509_new());
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions.
  X509_set_version(c, 2);
  // The increment comes first, so the CA gets serial 2 and the leaves 3 to 7; one issuer must not
  // repeat a serial.
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), s.from);
  X509_gmtime_adj(X509_getm_notAfter(c), s.until);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  // A self-signed certificate is its own signer, so its subject key identifier must be added
  // before the authority key identifier that is taken from it, and the public key must be set
  // before both.
  X509* signer = issuer ? issuer : c;
  addExt(c, signer, NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(c, signer, NID_subject_key_identifier, "hash");
  if (s.ca) addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!s.ca) addExt(c, signer, NID_authority_key_identifier, "keyid:always");
  if (s.san) addExt(c, signer, NID_subject_alt_name, s.san);
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than 0.
  check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "not signed");
  return cert;
}

void writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "cannot write");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM not written");
}

std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(X509_digest(cert, EVP_sha256(), md, &n) == 1, "no digest");
  std::string out;
  // Room for a colon, two digits and the NUL: bytes 0x0a, 0xff come out as "0a:ff".
  char hex[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", md[i]);
    out += hex;
  }
  return out;
}

// The folder and everything in it go when the process ends normally.
struct Folder {
  fs::path path;
  Folder() {
    fs::path base = fs::temp_directory_path() / "tavro-certs-XXXXXX";
    std::string t = base.string();
    check(mkdtemp(t.data()) != nullptr, "no temporary folder");
    path = t;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TestCerts make(const fs::path& dir) {
  constexpr long kDay = 24 * 3600;
  const char* kNames = "DNS:localhost,IP:127.0.0.1";
  TestCerts out;
  Key caKey = newKey();
  Cert ca = makeCert({"tavro test CA", nullptr, -kDay, 30 * kDay, true}, caKey.get(), nullptr,
                     nullptr);
  out.caFile = dir / "ca.pem";
  writePem(out.caFile, ca.get(), nullptr);

  struct Leaf {
    TestCert* slot;
    const char* file;
    CertSpec spec;
    bool selfSigned;
  };
  // Times are relative to now: "expired" runs from 30 days ago to one day ago, "future" starts
  // tomorrow. The CA itself is valid now, so only the leaf's dates can fail.
  const Leaf leaves[] = {
      {&out.good, "good", {"localhost", kNames, -kDay, 30 * kDay}, false},
      {&out.expired, "expired", {"localhost", kNames, -30 * kDay, -kDay}, false},
      {&out.notYetValid, "future", {"localhost", kNames, kDay, 30 * kDay}, false},
      {&out.otherHost, "other", {"mail.example.org", "DNS:mail.example.org", -kDay, 30 * kDay},
       false},
      {&out.selfSigned, "self", {"localhost", kNames, -kDay, 30 * kDay}, true},
  };
  for (const Leaf& l : leaves) {
    Key key = newKey();
    Cert cert = l.selfSigned ? makeCert(l.spec, key.get(), nullptr, nullptr)
                             : makeCert(l.spec, key.get(), ca.get(), caKey.get());
    l.slot->cert = dir / (std::string(l.file) + ".pem");
    l.slot->key = dir / (std::string(l.file) + ".key");
    writePem(l.slot->cert, cert.get(), nullptr);
    writePem(l.slot->key, nullptr, key.get());
    l.slot->fingerprint = fingerprintOf(cert.get());
  }
  return out;
}

}  // namespace

const TestCerts& TestCerts::get() {
  // Constructed before certs and therefore destroyed after it. If make() throws, certs stays
  // uninitialised and the next call tries again in the same folder.
  static Folder folder;
  static const TestCerts certs = make(folder.path);
  return certs;
}

}  // namespace tavro::testing
