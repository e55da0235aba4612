// A loopback proxy that holds a session at a chosen point, so that a test can
// act on a window while the session is known to wait there: once the client
// has sent `trigger`, `more` bytes still reach the client, then nothing more
// until release(). One connection; blocking reads and writes on two threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tavro::gui_test {

class GateProxy {
 public:
  // Listens on 127.0.0.1 and forwards to 127.0.0.1:upstream. Throws
  // std::system_error when it cannot listen.
  GateProxy(uint16_t upstream, std::string trigger, size_t more);
  ~GateProxy();
  GateProxy(const GateProxy&) = delete;
  GateProxy& operator=(const GateProxy&) = delete;

  uint16_t port() const { return port_; }
  // Blocks until the session is held, or the connection is over; true when held.
  bool waitHeld();
  // Blocks until the client has closed its side of the connection (bounded
  // like waitHeld); true when it has. A window that drops its session is
  // known to have acted once this returns.
  bool waitClientGone();
  void release();

 private:
  void run();
  void toServer(int client, int server);
  void toClient(int server, int client);

  uint16_t upstream_, port_ = 0;
  std::string trigger_;
  size_t more_;
  int listen_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool triggered_ = false, held_ = false, released_ = false, over_ = false, clientGone_ = false;
  size_t budget_ = 0;
  std::thread thread_;
};

}  // namespace tavro::gui_test
