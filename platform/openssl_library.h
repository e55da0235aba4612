// Whether OpenSSL is there for a TLS connection. libtavro.so loads it at the
// first connection that needs it (openssl_loaded.cpp); programs that link
// the library's code in have it linked (openssl_linked.cpp).
#pragma once

namespace tavro::platform {

// Loads OpenSSL if it is not yet loaded. Throws tavro::Error 48 naming the
// file when it cannot be loaded; the transport calls it before anything of
// a TLS connection is made, so the connection fails as a bad option would.
void requireOpenSsl();

}  // namespace tavro::platform
