#include "tests/gui_live/gate_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tests/support/child_process.h"

namespace tavro::gui_test {

GateProxy::GateProxy(uint16_t upstream, std::string trigger, size_t more)
    : upstream_(upstream), trigger_(std::move(trigger)), more_(more) {
  listen_ = testing::listenLoopback(port_);
  // Started last, since run() reads listen_.
  thread_ = std::thread([this] { run(); });
}

GateProxy::~GateProxy() {
  // Frees a toClient() that is still holding; otherwise the join below would never return.
  release();
  ::shutdown(listen_, SHUT_RDWR);  // wakes an accept that still waits
  thread_.join();
  ::close(listen_);
}

bool GateProxy::waitHeld() {
  std::unique_lock<std::mutex> l(mu_);
  // Bounded: a client that failed before it connected never comes.
  cv_.wait_for(l, std::chrono::seconds(60), [&] { return held_ || over_; });
  return held_;
}

bool GateProxy::waitClientGone() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, std::chrono::seconds(60), [&] { return clientGone_ || over_; });
  return clientGone_ || over_;
}

void GateProxy::release() {
  std::lock_guard<std::mutex> l(mu_);
  released_ = true;
  cv_.notify_all();
}

void GateProxy::run() {
  const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = testing::connectLoopback(upstream_);
  if (server >= 0) {
    std::thread up([&] { toServer(client, server); });
    toClient(server, client);
    up.join();
    ::close(server);
  }
  ::close(client);
  std::lock_guard<std::mutex> l(mu_);
  // Set once both directions have ended, so waitHeld() stops waiting if the gate never held.
  over_ = true;
  cv_.notify_all();
}

void GateProxy::toServer(int client, int server) {
  std::string seen;  // the tail that a trigger split over two reads needs
  char buf[16384];
  for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
    {
      // Armed before the bytes go on: no reply to them can pass the gate first.
      std::lock_guard<std::mutex> l(mu_);
      if (!triggered_ && seen.find(trigger_) != std::string::npos) {
        triggered_ = true;
        budget_ = more_;
      }
    }
    if (seen.size() > trigger_.size()) seen.erase(0, seen.size() - trigger_.size());
    if (::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    clientGone_ = true;
    cv_.notify_all();
  }
  ::shutdown(server, SHUT_WR);
  ::shutdown(client, SHUT_RD);
}

void GateProxy::toClient(int server, int client) {
  char buf[16384];
  for (ssize_t n; (n = ::read(server, buf, sizeof buf)) > 0;) {
    size_t at = 0;
    while (at < static_cast<size_t>(n)) {
      size_t pass = static_cast<size_t>(n) - at;
      {
        std::unique_lock<std::mutex> l(mu_);
        if (triggered_ && !released_) {
          // Reached only with server bytes in hand, so held_ means that something is really being
          // kept back. The wait gives up mu_, which release() and toServer() need.
          if (budget_ == 0) {
            held_ = true;
            cv_.notify_all();
            cv_.wait(l, [&] { return released_; });
          } else {
            // With a budget of 2000 and 16384 bytes read, 2000 pass and the next turn holds the
            // other 14384.
            pass = std::min(pass, budget_);
            budget_ -= pass;
          }
        }
      }
      if (::send(client, buf + at, pass, MSG_NOSIGNAL) != static_cast<ssize_t>(pass)) return;
      at += pass;
    }
  }
  ::shutdown(client, SHUT_WR);
  ::shutdown(server, SHUT_RD);
}

}  // namespace tavro::gui_test
