// The check before a TLS upgrade (STARTTLS, STLS). Whatever came behind the
// server's go-ahead was sent before the handshake, where a man in the middle
// puts what the secure dialogue would take for the server's words: the
// upgrade must not go on, and the connection is not to be used.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "net/tls.h"

namespace tavro::session {

struct UpgradeRefusal {
  TlsProblem failure;
  std::string_view detail;
};

// `held`: the bytes the session's reader holds behind the go-ahead.
inline std::optional<UpgradeRefusal> refuseUpgrade(size_t held) {
  if (held == 0) return std::nullopt;
  return UpgradeRefusal{TlsProblem::DataBeforeHandshake,
                        net::kTlsDataBeforeHandshake};
}

}  // namespace tavro::session
