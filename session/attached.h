// A session bound to the transport it speaks through: one way for every
// session to take the transport's events. A session derives from Attached,
// overrides the handlers it needs, and is bound with attach(); the transport
// is not the session's, and whoever owns both sets a new transport (or none)
// before the old one goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/transport.h"

namespace tavro::session {

class Attached {
 public:
  // The transport to speak through; the session takes its events. Null: none.
  void attach(net::Transport* transport);

 protected:
  Attached() = default;
  ~Attached() = default;
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  // Leaves the transport's events empty; the session keeps no transport.
  void detach();

  virtual void onConnected() = 0;
  virtual void onReceived(std::string_view bytes) = 0;
  virtual void onClosedByPeer() = 0;
  virtual void onTransportFailed(const std::string& description) = 0;
  // A session that upgrades to TLS, or counts its writes, takes these too.
  virtual void onSecured() {}
  virtual void onWrote(size_t bytes) { (void)bytes; }

  net::Transport* transport_ = nullptr;
};

}  // namespace tavro::session
