// A TLS server for one connection on 127.0.0.1, run by OpenSSL in a thread
// of its own, for testing the client side of TLS on a real socket. It greets,
// then echoes each line it reads until the client closes.
//
// Every wait of the server is bounded (10 s on the socket, the stop of the
// destructor), so a client that never comes or never finishes fails its test
// instead of hanging it; the destructor cuts the connection and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace tavro::testing {

class TlsServer {
 public:
  enum class Mode {
    Implicit,     // TLS from the first byte
    Upgrade,      // "+OK plain\r\n", waits for "STLS\r\n", "+OK begin TLS\r\n", then TLS
    InjectAfterHello,  // as Upgrade, but answers the ClientHello with plain "+OK injected\r\n"
    UpgradeStalls,     // as Upgrade, but after "+OK begin TLS" only reads until the client closes
    Plain,        // greets in plain text (the greeting below) and reads until the client closes
  };
  struct Spec {
    Mode mode = Mode::Implicit;
    std::filesystem::path cert = {}, key = {};
    // The newest TLS version offered (an OpenSSL constant); 0: any.
    int maxVersion = 0;
    std::string greeting = "+OK hello\r\n";
  };

  explicit TlsServer(Spec spec);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  // The server name the client sent in its handshake ("" when none).
  std::string serverName() const;
  // Writes plain bytes on the connection, from the test's thread (UpgradeStalls:
  // the server's bytes that come between its consent and the handshake).
  // Returns once they are on the loopback.
  void sendPlain(const std::string& bytes);

 private:
  void serve();
  void serveConnection(int fd);

  Spec spec_;
  int listen_ = -1;
  int stop_ = -1;  // eventfd
  std::atomic<int> conn_{-1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string serverName_;
  std::thread thread_;
};

}  // namespace tavro::testing
