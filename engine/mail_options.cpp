#include "engine/mail_options.h"

namespace tavro {

int32_t effectivePort(const ServerOptions& server, bool smtp) {
  if (server.port != 0) return server.port;
  if (server.security == Security::Tls) return smtp ? kSubmissionsPort : kPop3sPort;
  if (server.security == Security::None && smtp) return kSmtpPort;
  return smtp ? kSubmissionPort : kPop3Port;
}

Security effectiveSecurity(const ServerOptions& server, bool smtp) {
  if (server.security != Security::Default) return server.security;
  // With Default, the port decides: kPop3sPort gives Tls, while 2525, or port 0 resolved to
  // kSubmissionPort, gives StartTls. Default does not turn into None.
  const int32_t port = effectivePort(server, smtp);
  return port == kSubmissionsPort || port == kPop3sPort ? Security::Tls : Security::StartTls;
}

namespace engine {

net::TlsOptions tlsOptions(const ServerOptions& server) {
  return {.verifyHost = server.verifyHost,
          .caFile = server.caFile,
          .fingerprint = server.fingerprint,
          .insecure = server.insecure};
}

}  // namespace engine
}  // namespace tavro
