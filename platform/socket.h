// The socket component: one TCP client connection at a time, driven by the
// thread's message loop.
//
// Contract, call by call:
// - Connect(host, port) returns at once; name resolution and the connection
//   run in the background of the loop and end in the Connect event, or in a
//   message box naming the error followed by the Error event. Connect on a
//   socket that is not closed throws tavro::Error 40020; a port outside 1 to
//   65535 throws 380.
// - SendData(text) writes the text, one byte per character, in order; an empty
//   text writes nothing. Throws tavro::Error 40006 when not connected. A write
//   that fails later is reported like a connection error. A connection's end
//   is told once: by its error or by its close, whichever comes first.
// - GetData() takes all data that has arrived and not been taken yet.
// - Close() drops the connection at once (no more events of it are delivered);
//   on a closed socket it does nothing.
// - DataArrival(bytesTotal) follows every arrival of data, bytesTotal being the
//   bytes that are waiting for GetData.
// - When the peer closes the connection, any data it sent first is delivered,
//   then a message box names the close and the Close event follows. The socket
//   is then in state PeerClosed until Close().
// Destroying the socket closes it; doing so inside one of its own events is
// allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::platform {

class Socket {
 public:
  enum class State { Closed, Connecting, Connected, PeerClosed, Error };

  struct Events {
    std::function<void()> connect;
    std::function<void(int32_t bytesTotal)> dataArrival;
    std::function<void(int number, const std::string& description)> error;
    std::function<void()> close;
  };

  virtual ~Socket() = default;

  virtual void setEvents(Events events) = 0;
  virtual void Connect(const std::string& host, int32_t port) = 0;
  virtual void SendData(std::string_view text) = 0;
  virtual std::string GetData() = 0;
  virtual void Close() = 0;
  virtual std::string LocalHostName() const = 0;
  virtual State state() const = 0;
};

// A socket on this thread's message loop, or whatever the factory set below
// makes.
std::unique_ptr<Socket> makeSocket();

// Replaces the sockets that windows get from makeSocket (for tests and fuzzing
// with a scripted socket that needs no network); an empty factory restores the
// real ones. Returns the previous factory.
using SocketFactory = std::function<std::unique_ptr<Socket>()>;
SocketFactory setSocketFactory(SocketFactory factory);

// The host name of this machine, as LocalHostName reports it.
std::string localHostName();

// Tests may replace the host name that sockets report; empty restores it.
void setLocalHostNameForTesting(std::string name);

}  // namespace tavro::platform
