#include "tests/support/test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tavro::testing {
namespace fs = std::filesystem;
namespace {

constexpr long kDay = 24L * 60 * 60;
// Clients that connect by address need the IP entries: verification does not match an address
// against DNS names.
const char* const kServerNames = "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost";

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Throws with OpenSSL's own reasons for the failed step, oldest first.
[[noreturn]] void fail(const std::string& step) {
  std::string why = "test CA: " + step;
  // ERR_get_error() also removes what it returns, so the queue is empty afterwards and a later
  // failure does not repeat these reasons.
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    why += "; ";
    why += text;
  }
  throw std::runtime_error(why);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("EC key");
  return k;
}

struct Spec {
  const char* commonName;
  const char* altNames;  // nullptr: none
  bool ca;
  long notBefore, notAfter;  // seconds from now
  const char* constraints = nullptr;  // the basic constraints; nullptr: as `ca` says
  const char* purpose = "serverAuth";  // a leaf's extended key usage
};

// A certificate for `key`, signed by issuerKey as issuer (itself when issuer
// is null). The extensions are those that strict verification asks for: key
// identifiers on both sides, the CA's key usage, serverAuth on a leaf.
Cert makeCert(const Spec& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert c(X509_new());
  if (!c || !X509_set_version(c.get(), 2) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial) ||
      !X509_gmtime_adj(X509_getm_notBefore(c.get()), s.notBefore) ||
      !X509_gmtime_adj(X509_getm_notAfter(c.get()), s.notAfter) || !X509_set_pubkey(c.get(), key))
    fail("certificate fields");
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("tavro tests"), -1, -1,
                                  0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(s.commonName), -1, -1, 0))
    fail("subject name");
  X509* signer = issuer ? issuer : c.get();
  if (!X509_set_issuer_name(c.get(), X509_get_subject_name(signer))) fail("issuer name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, c.get(), nullptr, nullptr, 0);
  std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints,
       s.constraints ? s.constraints : s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, s.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
      {NID_ext_key_usage, s.ca ? nullptr : s.purpose},
      {NID_subject_alt_name, s.altNames},
  };
  for (const auto& [nid, value] : extensions) {
    if (!value) continue;
    std::unique_ptr<X509_EXTENSION, Free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    if (!ext || !X509_add_ext(c.get(), ext.get(), -1)) fail(std::string("extension ") + value);
  }
  if (!X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256())) fail("signing");
  return c;
}

// The certificates one after the other (a chain, the server's first), or
// the key.
void writePem(const fs::path& p, std::initializer_list<X509*> certs, EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> out(BIO_new_file(p.c_str(), "w"));
  if (!out) fail("cannot write " + p.string());
  for (X509* cert : certs)
    if (!PEM_write_bio_X509(out.get(), cert)) fail("cannot write " + p.string());
  if (key && !PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    fail("cannot write " + p.string());
  out.reset();
  ::chmod(p.c_str(), 0644);
}

std::string sha256Hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &n)) fail("fingerprint");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // SHA-256 gives 32 bytes, so 64 lower-case digits; the byte 0xa7 adds 'a', then '7'.
  for (unsigned i = 0; i < n; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace

const TestCa& TestCa::get() {
  // Built by the first call, even when threads race for it; if the constructor throws, the next
  // call tries again.
  static const TestCa ca;
  return ca;
}

TestCa::TestCa() : creator_(::getpid()) {
  std::string tmpl = (fs::temp_directory_path() / "tavro-ca-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  folder_ = tmpl;
  try {
    if (::chmod(folder_.c_str(), 0755) != 0)
      throw std::system_error(errno, std::generic_category(), "chmod " + folder_.string());
    caCert_ = folder_ / "ca.pem";
    caKey_ = folder_ / "ca.key";
    Key caKey = newKey();
    Cert ca = makeCert({"tavro test CA", nullptr, true, -kDay, 3650 * kDay}, caKey.get(), nullptr,
                       nullptr, 1);
    writePem(caCert_, {ca.get()}, nullptr);
    writePem(caKey_, {}, caKey.get());

    struct Leaf {
      TestCertificate& out;
      const char* file;
      Spec spec;
      bool selfSigned;
    };
    const Leaf leaves[] = {
        {server_, "server", {"127.0.0.1", kServerNames, false, -kDay, 3650 * kDay}, false},
        {expired_, "expired", {"127.0.0.1", kServerNames, false, -30 * kDay, -kDay}, false},
        {notYetValid_,
         "not-yet-valid",
         {"127.0.0.1", kServerNames, false, kDay, 3650 * kDay},
         false},
        {otherName_,
         "other-name",
         {"mail.example.org", "DNS:mail.example.org", false, -kDay, 3650 * kDay},
         false},
        {selfSigned_, "self-signed", {"127.0.0.1", kServerNames, false, -kDay, 3650 * kDay}, true},
        {clientOnly_,
         "client-only",
         {"127.0.0.1", kServerNames, false, -kDay, 3650 * kDay, nullptr, "clientAuth"},
         false},
    };
    long serial = 2;
    for (const Leaf& l : leaves) {
      Key key = newKey();
      Cert cert = l.selfSigned ? makeCert(l.spec, key.get(), nullptr, nullptr, serial++)
                               : makeCert(l.spec, key.get(), ca.get(), caKey.get(), serial++);
      l.out.cert = folder_ / (std::string(l.file) + ".pem");
      l.out.key = folder_ / (std::string(l.file) + ".key");
      writePem(l.out.cert, {cert.get()}, nullptr);
      writePem(l.out.key, {}, key.get());
      l.out.sha256 = sha256Hex(cert.get());
    }

    // Chains that break an issuer's rules, each file the server's
    // certificate and then its issuers.
    const auto saveChain = [&](TestCertificate& out, const char* file, X509* leaf, EVP_PKEY* key,
                               std::initializer_list<X509*> chain) {
      out.cert = folder_ / (std::string(file) + ".pem");
      out.key = folder_ / (std::string(file) + ".key");
      writePem(out.cert, chain, nullptr);
      writePem(out.key, {}, key);
      out.sha256 = sha256Hex(leaf);
    };
    const Spec leafSpec{"127.0.0.1", kServerNames, false, -kDay, 3650 * kDay};
    {
      // A server's certificate of the CA's (CA:FALSE) used as an issuer.
      Key middleKey = newKey(), key = newKey();
      Cert middle = makeCert({"tavro test server, no CA", "DNS:middle.example", false, -kDay,
                              3650 * kDay},
                             middleKey.get(), ca.get(), caKey.get(), serial++);
      Cert leaf = makeCert(leafSpec, key.get(), middle.get(), middleKey.get(), serial++);
      saveChain(notCaIssued_, "not-ca-issued", leaf.get(), key.get(), {leaf.get(), middle.get()});
    }
    {
      // The CA's intermediate may have no CA below it (pathlen:0), yet has one.
      Key firstKey = newKey(), secondKey = newKey(), key = newKey();
      Cert first = makeCert({"tavro test intermediate, pathlen 0", nullptr, true, -kDay,
                             3650 * kDay, "critical,CA:TRUE,pathlen:0"},
                            firstKey.get(), ca.get(), caKey.get(), serial++);
      Cert second = makeCert({"tavro test intermediate below it", nullptr, true, -kDay, 3650 * kDay},
                             secondKey.get(), first.get(), firstKey.get(), serial++);
      Cert leaf = makeCert(leafSpec, key.get(), second.get(), secondKey.get(), serial++);
      saveChain(pathTooLong_, "path-too-long", leaf.get(), key.get(),
                {leaf.get(), second.get(), first.get()});
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw;
  }
}

TestCa::~TestCa() {
  // A forked child that exits must not take the parent's files with it.
  if (::getpid() != creator_) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

}  // namespace tavro::testing
