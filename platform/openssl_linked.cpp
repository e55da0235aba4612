// For programs that link the library's code and OpenSSL in: the loader has
// already mapped it.
#include "platform/openssl_library.h"

namespace tavro::platform {

void requireOpenSsl() {}

}  // namespace tavro::platform
