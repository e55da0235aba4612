#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/store.h>
#include <openssl/x509v3.h>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/verify_mode.hpp>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "net/tls_check.h"
#include "tavro/error.h"

namespace tavro::net {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Sha256> parseFingerprint(std::string_view text) {
  Sha256 hash{};
  size_t digits = 0;
  for (char c : text) {
    if (c == ':') continue;
    const int d = hexDigit(c);
    if (d < 0 || digits == 2 * hash.size()) return std::nullopt;
    hash[digits / 2] = static_cast<unsigned char>((hash[digits / 2] << 4) | d);
    ++digits;
  }
  if (digits != 2 * hash.size()) return std::nullopt;
  return hash;
}

std::string formatFingerprint(const Sha256& hash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : hash) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace tls {
namespace {

std::string nameText(const X509_NAME* name) {
  // The common name alone reads best; a name without one is written whole.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) {
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      return cn;
    }
  }
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return text;
}

std::string timeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The names and addresses a certificate is for, as a user would write them.
std::string certNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(s);
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf))
        names.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(sans);
  // Without alternative names the common name is what it claims.
  if (names.empty()) names.push_back(nameText(X509_get_subject_name(cert)));
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
  return all;
}

int verifyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records the first fault and stops the handshake at it.
int onVerify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verdict = ssl ? static_cast<Verdict*>(SSL_get_ex_data(ssl, verifyIndex())) : nullptr;
  if (!ok && verdict && verdict->error == X509_V_OK) {
    verdict->error = X509_STORE_CTX_get_error(store);
    verdict->depth = X509_STORE_CTX_get_error_depth(store);
    if (X509* c = X509_STORE_CTX_get_current_cert(store); c && X509_up_ref(c) == 1)
      verdict->cert.reset(c);
    if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf && X509_up_ref(leaf) == 1)
      verdict->leaf.reset(leaf);
  }
  return ok;
}

std::pair<TlsProblem, std::string> describeVerdict(const Verdict& v, const Plan& plan) {
  X509* cert = v.cert ? v.cert.get() : v.leaf.get();
  // Which certificate: the server's own, or one of its chain by name.
  const std::string which = v.depth == 0 || !cert
                                ? "the certificate"
                                : "the certificate of " + nameText(X509_get_subject_name(cert)) +
                                      " in its chain";
  switch (v.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {TlsProblem::Expired,
              which + " expired on " + timeText(cert ? X509_get0_notAfter(cert) : nullptr)};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {TlsProblem::NotYetValid,
              which + " is not valid before " +
                  timeText(cert ? X509_get0_notBefore(cert) : nullptr)};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      X509* leaf = v.leaf ? v.leaf.get() : cert;
      return {TlsProblem::WrongHost, "the certificate is for " +
                                         (leaf ? certNames(leaf) : std::string("another host")) +
                                         ", not " + plan.name};
    }
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return {TlsProblem::SelfSigned,
              "the certificate is self-signed and not trusted" +
                  (cert ? " (" + nameText(X509_get_subject_name(cert)) + ")" : std::string())};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return {TlsProblem::UnknownIssuer,
              "the certificate's issuer is not trusted" +
                  (cert ? " (" + nameText(X509_get_issuer_name(cert)) + ")" : std::string())};
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      // The certificate told is the issuer that may not be one.
      return {TlsProblem::BadChain, which +
                                        " may not issue certificates, yet the chain has it as "
                                        "an issuer (" +
                                        X509_verify_cert_error_string(v.error) + ")"};
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      // ... and here the issuer whose limit the chain goes past.
      return {TlsProblem::BadChain, which + " allows fewer issuers below it than the chain has (" +
                                        X509_verify_cert_error_string(v.error) + ")"};
    case X509_V_ERR_INVALID_PURPOSE:
      return {TlsProblem::BadChain, which + " is not for a TLS server (" +
                                        X509_verify_cert_error_string(v.error) + ")"};
    default:
      // Whatever else the chain's verification refused is still the
      // certificate refused, not a handshake that broke off.
      return {TlsProblem::BadChain,
              which + " did not verify: " + X509_verify_cert_error_string(v.error)};
  }
}

}  // namespace

Plan makePlan(const TlsOptions& options, const std::string& host) {
  Plan plan;
  plan.name = options.verifyHost.empty() ? host : options.verifyHost;
  asio::error_code ec;
  asio::ip::make_address(plan.name, ec);
  plan.nameIsAddress = !ec;
  if (!options.fingerprint.empty()) {
    plan.pin = parseFingerprint(options.fingerprint);
    if (!plan.pin)
      throw Error(Error::kInvalidPropertyValue,
                  "the fingerprint is not a SHA-256 hash in hex: " + options.fingerprint);
  }
  plan.verify = !plan.pin && !options.insecure;
  return plan;
}

// The system's bundle of trust anchors, read into the store the first time a
// chain asks for an issuer that the store does not hold: the bundle (some
// 140 certificates) takes about 30 ms to read, while a session whose caFile
// holds its server's CA never needs it. Once read, whatever it held is among
// the store's own certificates, where OpenSSL looks before any lookup.
int systemBundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                          X509_OBJECT* ret) {
  if (type != X509_LU_X509 || X509_LOOKUP_get_method_data(lookup) != nullptr) return 0;
  static char read;
  X509_LOOKUP_set_method_data(lookup, &read);
  const char* file = std::getenv(X509_get_default_cert_file_env());
  X509_load_cert_crl_file(lookup, file ? file : X509_get_default_cert_file(), X509_FILETYPE_PEM);
  ERR_clear_error();
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  X509* found = nullptr;
  if (X509_STORE_lock(store) == 1) {
    X509_OBJECT* o = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type,
                                                     const_cast<X509_NAME*>(name));
    found = o ? X509_OBJECT_get0_X509(o) : nullptr;
    if (found && X509_OBJECT_set1_X509(ret, found) != 1) found = nullptr;
    X509_STORE_unlock(store);
  }
  if (!found) return 0;
  // The caller takes its own reference to what `ret` names, as it does for
  // OpenSSL's lookups, which hand over the store's pointer without one.
  X509_free(found);
  return 1;
}

X509_LOOKUP_METHOD* systemBundleLookup() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tavro system bundle, read on first need");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, systemBundleBySubject);
    return m;
  }();
  return method;
}

// OpenSSL's default verify paths (SSL_CERT_FILE, SSL_CERT_DIR and the
// default store, or the places OpenSSL was built with), with the file read
// only on first need.
void trustSystemAnchors(SSL_CTX* native) {
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  X509_LOOKUP_METHOD* bundle = systemBundleLookup();
  if (!bundle || !X509_STORE_add_lookup(store, bundle)) {
    SSL_CTX_set_default_verify_paths(native);
    return;
  }
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
    X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
  ERR_clear_error();
}

std::unique_ptr<asio::ssl::context> makeContext(const TlsOptions& options) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Without the system's anchors only the caFile is trusted, which is a
  // smaller trust, not a failure. A pinned certificate or no check at all
  // needs no anchors.
  if (options.fingerprint.empty() && !options.insecure) trustSystemAnchors(native);
  if (!options.caFile.empty() &&
      SSL_CTX_load_verify_locations(native, options.caFile.c_str(), nullptr) != 1) {
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    char why[256] = "no certificate in it";
    if (err) ERR_error_string_n(err, why, sizeof why);
    throw Error(Error::kFileNotFound,
                "cannot load the trusted certificates of " + options.caFile + ": " + why);
  }
  ERR_clear_error();
  return ctx;
}

void prepare(SSL* ssl, const Plan& plan, Verdict* verdict) {
  // The server name is sent also when nothing is checked: the server may
  // choose its certificate by it. Addresses are never sent.
  if (!plan.nameIsAddress) SSL_set_tlsext_host_name(ssl, plan.name.c_str());
  if (!plan.verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  if (plan.nameIsAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), plan.name.c_str());
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, plan.name.c_str());
  }
  SSL_set_ex_data(ssl, verifyIndex(), verdict);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, onVerify);
}

std::pair<TlsProblem, std::string> describeFailure(const asio::error_code& e,
                                                   const Verdict& verdict, const Plan& plan,
                                                   bool upgrade) {
  if (verdict.error != X509_V_OK) return describeVerdict(verdict, plan);
  if (e == asio::ssl::error::stream_truncated || e == asio::error::eof)
    return {TlsProblem::Handshake, "the server closed the connection during the TLS handshake"};
  if (e.category() == asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(e.value()))) {
      // What a record that is no TLS record looks like: "220 " or "+OK"
      // read as a record's type, version and length.
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_RECORD_LENGTH_MISMATCH:
        if (upgrade) return {TlsProblem::DataBeforeHandshake, std::string(kTlsDataBeforeHandshake)};
        return {TlsProblem::NotTls, std::string(kTlsPlainTextAnswer)};
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_VERSION_TOO_LOW:
        return {TlsProblem::Protocol, "the server speaks no TLS version of 1.2 or later"};
      default:
        return {TlsProblem::Protocol, "the TLS handshake failed: " + e.message()};
    }
  }
  return {TlsProblem::Handshake, "the TLS handshake failed: " + e.message()};
}

std::optional<std::string> checkPin(SSL* ssl, const Plan& plan) {
  if (!plan.pin) return std::nullopt;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  Sha256 got{};
  unsigned int len = 0;
  if (!leaf || X509_digest(leaf, EVP_sha256(), got.data(), &len) != 1 || len != got.size())
    return std::string("the server showed no certificate to compare with the fingerprint");
  if (got == *plan.pin) return std::nullopt;
  return "the certificate's SHA-256 fingerprint is " + formatFingerprint(got) +
         ", not the one given";
}

}  // namespace tls
}  // namespace tavro::net
