// What the mail sessions of tavro/mail.h share: the defaults of a server's
// options resolved, the TLS options the transport takes, and a transport's
// failure in the words of the public result.
#pragma once

#include "platform/tls.h"
#include "tavro/mail.h"

namespace tavro::engine {

platform::TlsOptions tlsOptions(const ServerOptions& server);

TlsProblem publicTlsProblem(platform::TlsFailure failure);

}  // namespace tavro::engine
