#include "session/attached.h"

namespace tavro::session {

void Attached::attach(net::Transport* transport) {
  transport_ = transport;
  if (!transport) return;
  transport->setEvents({
      .connected = [this] { onConnected(); },
      .received = [this](std::string_view bytes) { onReceived(bytes); },
      .closedByPeer = [this] { onClosedByPeer(); },
      .failed = [this](const std::string& d) { onTransportFailed(d); },
      .secured = [this] { onSecured(); },
      .wrote = [this](size_t n) { onWrote(n); },
  });
}

void Attached::detach() {
  if (transport_) transport_->setEvents({});
}

}  // namespace tavro::session
