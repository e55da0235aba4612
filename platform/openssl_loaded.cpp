// libtavro.so loads OpenSSL at its first TLS connection, not at its own
// load: a plain session, `tavro --version` and every host that never speaks
// TLS skip the cost of mapping and relocating libssl and libcrypto (about a
// millisecond of every process start, and a fifth of its page faults).
//
// Every OpenSSL function that the library's code calls (its own TLS code
// and asio's, in the headers) is defined here under its own name and hands
// the call on to the function that dlopen found. These definitions are
// local to libtavro.so (cmake/tavro.map exports none of them), so they
// stand in for OpenSSL in libtavro's code alone: another OpenSSL user in the
// process binds to the real library as before. The compiler checks every
// signature below against OpenSSL's own declaration of the name.
//
// Programs that link the library's code in (tavro_core) link OpenSSL itself
// and have openssl_linked.cpp instead of this file.
#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/openssl_library.h"
#include "tavro/error.h"

// The calls, as (result, name, parameters, arguments). A call that a new
// piece of TLS code needs is added here: the link of libtavro.so fails on
// --no-undefined until it is.
#define TAVRO_OPENSSL_CALLS(X) \
  X(const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING* a0), (a0)) \
  X(int, ASN1_STRING_length, (const ASN1_STRING* a0), (a0)) \
  X(int, ASN1_STRING_to_UTF8, (unsigned char** a0, const ASN1_STRING* a1), (a0, a1)) \
  X(int, ASN1_TIME_to_tm, (const ASN1_TIME* a0, struct tm* a1), (a0, a1)) \
  X(long, BIO_ctrl, (BIO* a0, int a1, long a2, void* a3), (a0, a1, a2, a3)) \
  X(size_t, BIO_ctrl_pending, (BIO* a0), (a0)) \
  X(int, BIO_free, (BIO* a0), (a0)) \
  X(BIO*, BIO_new, (const BIO_METHOD* a0), (a0)) \
  X(int, BIO_new_bio_pair, (BIO** a0, size_t a1, BIO** a2, size_t a3), (a0, a1, a2, a3)) \
  X(int, BIO_read, (BIO* a0, void* a1, int a2), (a0, a1, a2)) \
  X(const BIO_METHOD*, BIO_s_mem, (), ()) \
  X(int, BIO_write, (BIO* a0, const void* a1, int a2), (a0, a1, a2)) \
  X(void, CRYPTO_free, (void* a0, const char* a1, int a2), (a0, a1, a2)) \
  X(int, CRYPTO_get_ex_new_index, (int a0, long a1, void* a2, CRYPTO_EX_new* a3, CRYPTO_EX_dup* a4, CRYPTO_EX_free* a5), (a0, a1, a2, a3, a4, a5)) \
  X(void, ERR_clear_error, (), ()) \
  X(void, ERR_error_string_n, (unsigned long a0, char* a1, size_t a2), (a0, a1, a2)) \
  X(unsigned long, ERR_get_error, (), ()) \
  X(const char*, ERR_lib_error_string, (unsigned long a0), (a0)) \
  X(const char*, ERR_reason_error_string, (unsigned long a0), (a0)) \
  X(const EVP_MD*, EVP_sha256, (), ()) \
  X(void, GENERAL_NAMES_free, (GENERAL_NAMES* a0), (a0)) \
  X(int, OPENSSL_sk_num, (const OPENSSL_STACK* a0), (a0)) \
  X(void*, OPENSSL_sk_value, (const OPENSSL_STACK* a0, int a1), (a0, a1)) \
  X(long, SSL_CTX_ctrl, (SSL_CTX* a0, int a1, long a2, void* a3), (a0, a1, a2, a3)) \
  X(void, SSL_CTX_free, (SSL_CTX* a0), (a0)) \
  X(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* a0), (a0)) \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* a0), (a0)) \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* a0, int a1), (a0, a1)) \
  X(int, SSL_CTX_load_verify_locations, (SSL_CTX* a0, const char* a1, const char* a2), (a0, a1, a2)) \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* a0), (a0)) \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* a0, void* a1), (a0, a1)) \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* a0), (a0)) \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX* a0, int a1, void* a2), (a0, a1, a2)) \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX* a0, uint64_t a1), (a0, a1)) \
  X(int, SSL_accept, (SSL* a0), (a0)) \
  X(int, SSL_connect, (SSL* a0), (a0)) \
  X(long, SSL_ctrl, (SSL* a0, int a1, long a2, void* a3), (a0, a1, a2, a3)) \
  X(void, SSL_free, (SSL* a0), (a0)) \
  X(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* a0), (a0)) \
  X(X509*, SSL_get0_peer_certificate, (const SSL* a0), (a0)) \
  X(int, SSL_get_error, (const SSL* a0, int a1), (a0, a1)) \
  X(void*, SSL_get_ex_data, (const SSL* a0, int a1), (a0, a1)) \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ()) \
  X(BIO*, SSL_get_rbio, (const SSL* a0), (a0)) \
  X(int, SSL_get_shutdown, (const SSL* a0), (a0)) \
  X(SSL*, SSL_new, (SSL_CTX* a0), (a0)) \
  X(int, SSL_pending, (const SSL* a0), (a0)) \
  X(int, SSL_read, (SSL* a0, void* a1, int a2), (a0, a1, a2)) \
  X(int, SSL_set1_host, (SSL* a0, const char* a1), (a0, a1)) \
  X(void, SSL_set_bio, (SSL* a0, BIO* a1, BIO* a2), (a0, a1, a2)) \
  X(int, SSL_set_ex_data, (SSL* a0, int a1, void* a2), (a0, a1, a2)) \
  X(void, SSL_set_hostflags, (SSL* a0, unsigned int a1), (a0, a1)) \
  X(void, SSL_set_verify, (SSL* a0, int a1, SSL_verify_cb a2), (a0, a1, a2)) \
  X(int, SSL_write, (SSL* a0, const void* a1, int a2), (a0, a1, a2)) \
  X(const SSL_METHOD*, TLS_client_method, (), ()) \
  X(const SSL_METHOD*, TLS_method, (), ()) \
  X(const SSL_METHOD*, TLS_server_method, (), ()) \
  X(int, X509_LOOKUP_ctrl, (X509_LOOKUP* a0, int a1, const char* a2, long a3, char** a4), (a0, a1, a2, a3, a4)) \
  X(int, X509_LOOKUP_ctrl_ex, (X509_LOOKUP* a0, int a1, const char* a2, long a3, char** a4, OSSL_LIB_CTX* a5, const char* a6), (a0, a1, a2, a3, a4, a5, a6)) \
  X(void*, X509_LOOKUP_get_method_data, (const X509_LOOKUP* a0), (a0)) \
  X(X509_STORE*, X509_LOOKUP_get_store, (const X509_LOOKUP* a0), (a0)) \
  X(X509_LOOKUP_METHOD*, X509_LOOKUP_hash_dir, (), ()) \
  X(X509_LOOKUP_METHOD*, X509_LOOKUP_meth_new, (const char* a0), (a0)) \
  X(int, X509_LOOKUP_meth_set_get_by_subject, (X509_LOOKUP_METHOD* a0, X509_LOOKUP_get_by_subject_fn a1), (a0, a1)) \
  X(int, X509_LOOKUP_set_method_data, (X509_LOOKUP* a0, void* a1), (a0, a1)) \
  X(X509_LOOKUP_METHOD*, X509_LOOKUP_store, (), ()) \
  X(ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY* a0), (a0)) \
  X(X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_NAME* a0, int a1), (a0, a1)) \
  X(int, X509_NAME_get_index_by_NID, (const X509_NAME* a0, int a1, int a2), (a0, a1, a2)) \
  X(int, X509_NAME_print_ex, (BIO* a0, const X509_NAME* a1, int a2, unsigned long a3), (a0, a1, a2, a3)) \
  X(X509*, X509_OBJECT_get0_X509, (const X509_OBJECT* a0), (a0)) \
  X(X509_OBJECT*, X509_OBJECT_retrieve_by_subject, (struct stack_st_X509_OBJECT* a0, X509_LOOKUP_TYPE a1, const X509_NAME* a2), (a0, a1, a2)) \
  X(int, X509_OBJECT_set1_X509, (X509_OBJECT* a0, X509* a1), (a0, a1)) \
  X(X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX* a0), (a0)) \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* a0), (a0)) \
  X(int, X509_STORE_CTX_get_error, (const X509_STORE_CTX* a0), (a0)) \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* a0), (a0)) \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* a0, int a1), (a0, a1)) \
  X(X509_LOOKUP*, X509_STORE_add_lookup, (X509_STORE* a0, X509_LOOKUP_METHOD* a1), (a0, a1)) \
  X(struct stack_st_X509_OBJECT*, X509_STORE_get0_objects, (const X509_STORE* a0), (a0)) \
  X(int, X509_STORE_lock, (X509_STORE* a0), (a0)) \
  X(int, X509_STORE_unlock, (X509_STORE* a0), (a0)) \
  X(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* a0, const char* a1), (a0, a1)) \
  X(int, X509_digest, (const X509* a0, const EVP_MD* a1, unsigned char* a2, unsigned int* a3), (a0, a1, a2, a3)) \
  X(void, X509_free, (X509* a0), (a0)) \
  X(const ASN1_TIME*, X509_get0_notAfter, (const X509* a0), (a0)) \
  X(const ASN1_TIME*, X509_get0_notBefore, (const X509* a0), (a0)) \
  X(const char*, X509_get_default_cert_file, (), ()) \
  X(const char*, X509_get_default_cert_file_env, (), ()) \
  X(void*, X509_get_ext_d2i, (const X509* a0, int a1, int* a2, int* a3), (a0, a1, a2, a3)) \
  X(X509_NAME*, X509_get_issuer_name, (const X509* a0), (a0)) \
  X(X509_NAME*, X509_get_subject_name, (const X509* a0), (a0)) \
  X(int, X509_load_cert_crl_file, (X509_LOOKUP* a0, const char* a1, int a2), (a0, a1, a2)) \
  X(int, X509_up_ref, (X509* a0), (a0)) \
  X(const char*, X509_verify_cert_error_string, (long a0), (a0))

namespace tavro::platform {
namespace {

#define TAVRO_STRINGIFY_(x) #x
#define TAVRO_STRINGIFY(x) TAVRO_STRINGIFY_(x)
// The library of the major version the code was compiled against; libssl
// brings the libcrypto it was built with, and dlsym on its handle finds the
// names of both.
constexpr const char* kLibraryFile = "libssl.so." TAVRO_STRINGIFY(OPENSSL_VERSION_MAJOR);

enum Call : size_t {
#define TAVRO_OPENSSL_INDEX(result, name, parameters, arguments) k_##name,
  TAVRO_OPENSSL_CALLS(TAVRO_OPENSSL_INDEX) k_CONF_modules_unload, kCalls
#undef TAVRO_OPENSSL_INDEX
};

constexpr std::array<const char*, kCalls> kNames = {
#define TAVRO_OPENSSL_NAME(result, name, parameters, arguments) #name,
    TAVRO_OPENSSL_CALLS(TAVRO_OPENSSL_NAME) "CONF_modules_unload"
#undef TAVRO_OPENSSL_NAME
};

struct Library {
  std::array<void*, kCalls> at{};
  std::string error;  // empty: every name was found
};

std::atomic<bool> opened{false};

Library open() {
  Library l;
  // Never closed: OpenSSL keeps state for the process (its error queues,
  // its providers) that outlives any one connection.
  void* handle = ::dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    l.error = why ? why : kLibraryFile;
    return l;
  }
  for (size_t i = 0; i < kCalls; ++i) {
    l.at[i] = ::dlsym(handle, kNames[i]);
    if (!l.at[i]) {
      l.error = std::string(kLibraryFile) + " has no " + kNames[i];
      return l;
    }
  }
  opened.store(true, std::memory_order_release);
  return l;
}

const Library& library() {
  static const Library l = open();
  return l;
}

// The function that dlopen found for `C`. The transport asks
// requireOpenSsl() before it makes anything of OpenSSL, so a call without
// the library is a call from code that skipped it: it cannot go on.
template <Call C, typename F>
F resolved() {
  const Library& l = library();
  if (!l.error.empty()) {
    std::fprintf(stderr, "tavro: %s called without its library: %s\n", kNames[C],
                 l.error.c_str());
    std::abort();
  }
  return reinterpret_cast<F>(l.at[C]);
}

}  // namespace

void requireOpenSsl() {
  // "Error in loading DLL", as for the message library.
  constexpr int kLoadError = 48;
  const Library& l = library();
  if (!l.error.empty())
    throw Error(kLoadError,
                std::string("The TLS library ") + kLibraryFile + " cannot be loaded: " + l.error);
}

}  // namespace tavro::platform

extern "C" {

#define TAVRO_OPENSSL_FORWARD(result, name, parameters, arguments)                      \
  result name parameters {                                                              \
    return tavro::platform::resolved<tavro::platform::k_##name, decltype(&::name)>() \
        arguments;                                                                      \
  }
TAVRO_OPENSSL_CALLS(TAVRO_OPENSSL_FORWARD)
#undef TAVRO_OPENSSL_FORWARD

// asio calls it at the process's exit, whether or not a connection was ever
// secured: without the library there is nothing to unload.
void CONF_modules_unload(int all) {
  if (!tavro::platform::opened.load(std::memory_order_acquire)) return;
  tavro::platform::resolved<tavro::platform::k_CONF_modules_unload,
                            decltype(&::CONF_modules_unload)>()(all);
}

}  // extern "C"
