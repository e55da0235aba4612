// A transport: one byte stream to one server, driven by the thread's message
// loop. Sessions speak through this interface; TCP, plain or with TLS, is the
// real transport (makeTcpTransport), and tests give a session a scripted one.
//
// Contract, call by call:
// - connect(host, port) returns at once; name resolution and the connection
//   run in the background of the loop and end in the connected event, or in
//   the failed event with the error's description. connect on a transport
//   that is not closed throws tavro::Error kSocketInvalidOperation; a port
//   outside 1 to 65535 throws kInvalidPropertyValue and leaves it closed.
// - send(bytes) writes the bytes in order; empty bytes write nothing. Throws
//   tavro::Error kSocketWrongState when not connected. A write that fails
//   later is reported as a failure.
// - send(std::string&&) is the same for bytes that the caller gives up: a
//   transport may take the buffer instead of copying it (TCP does), which is
//   what a large message needs. What is left in the argument afterwards is
//   unspecified. By default it copies.
// - wrote(n) tells that n more bytes of what was sent have left the client:
//   written to the socket, or with TLS encrypted into it. The counts come in
//   the order of the sends and add up to every byte sent while the
//   connection works; a count never runs ahead of what was sent. A large
//   send is written in slices (kWriteSlice at most per write), so that its
//   progress is told while it goes out, not only at its end; sends of one
//   turn still go out together as far as a slice holds them. Bytes sent
//   during an upgrade are told once they go out after it. A failed write
//   tells nothing of its bytes: the failure is the news.
// - close() drops the connection at once: no more events of it are
//   delivered. On a closed transport it does nothing.
// - received(bytes) hands over each arrival of data as it came; the bytes are
//   valid during the call only.
// - When the peer closes, whatever it sent first is received, then
//   closedByPeer follows; the state stays PeerClosed until close().
// - A connection's end is told once: by failed or by closedByPeer, whichever
//   comes first. The transport shows nothing itself: whoever owns the session
//   tells the user.
// - connectTls(host, port, options) is connect followed by the TLS handshake
//   (TLS from the first byte): the connected event comes once the handshake
//   is done and the certificate has passed the checks that options ask for.
//   A port outside 1 to 65535 throws kInvalidPropertyValue; a fingerprint
//   that is not one throws kInvalidPropertyValue; a caFile that cannot be
//   read throws kFileNotFound, naming it. The transport stays closed.
// - startTls(options) upgrades an open plain connection (after the server
//   has agreed to STARTTLS or STLS) and returns at once; the secured event
//   follows the handshake. The name checked by default is the host given to
//   connect. Throws kSocketWrongState unless connected, kSocketInvalidOperation
//   when it is secure already or upgrading; the options' errors throw as for
//   connectTls, leaving the connection plain and open. Bytes sent during the
//   upgrade wait for it and go out encrypted. No byte that reaches the
//   transport after the call and before the handshake is delivered: the
//   server has no right to speak then, and what it says might be taken for
//   the secure dialogue, so the upgrade fails with kTlsDataBeforeHandshake.
//   Every arrival before the call has been handed out whole; what the
//   caller keeps of it beyond the reply that led to the upgrade is its own
//   to refuse.
// - A failure of the handshake or of the certificate's checks is the failed
//   event with a description in words ("the certificate expired on ...");
//   tlsFailure() says which kind it was until the next connect. An answer in
//   plain text on a TLS port fails at once with kTlsPlainTextAnswer, not
//   after the session's time limit.
// - secure() is true from the connected event of connectTls, or the secured
//   event of startTls, until close().
// - close() on a secure connection sends no close_notify: the protocols
//   above end their dialogues themselves (QUIT), so a cut-off is theirs to
//   notice. For the same reason a peer that closes without close_notify is
//   closedByPeer, like one that sends it.
// Events never run inside a call of the client. Destroying the transport
// closes it; doing so inside one of its own events is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/tls.h"

namespace tavro::net {

class Transport {
 public:
  enum class State { Closed, Connecting, Connected, PeerClosed, Failed };

  struct Events {
    std::function<void()> connected;
    std::function<void(std::string_view bytes)> received;
    std::function<void()> closedByPeer;
    std::function<void(const std::string& description)> failed;
    // The upgrade of startTls is done; sends go out encrypted from here on.
    std::function<void()> secured = {};
    // n more bytes of what was sent have been written (see above).
    std::function<void(size_t bytes)> wrote = {};
  };

  // The most that one write of the TCP transport takes.
  static constexpr size_t kWriteSlice = 256 * 1024;

  virtual ~Transport() = default;

  virtual void setEvents(Events events) = 0;
  virtual void connect(const std::string& host, int32_t port) = 0;
  virtual void connectTls(const std::string& host, int32_t port, const TlsOptions& options) = 0;
  virtual void startTls(const TlsOptions& options) = 0;
  virtual void send(std::string_view bytes) = 0;
  virtual void send(std::string&& bytes) { send(std::string_view(bytes)); }
  // A literal would fit both of the above.
  void send(const char* bytes) { send(std::string_view(bytes)); }
  virtual void close() = 0;
  virtual std::string localHostName() const = 0;
  virtual State state() const = 0;
  virtual bool secure() const = 0;
  virtual TlsProblem tlsFailure() const = 0;
};

// A TCP connection on this thread's message loop.
std::unique_ptr<Transport> makeTcpTransport();

// The transport that windows make: TCP, or whatever the factory set below
// makes.
std::unique_ptr<Transport> makeTransport();

// Replaces the transports that windows get from makeTransport (for harnesses
// that drive the windows over a scripted transport); an empty factory
// restores TCP. Returns the previous factory. A session tested on its own
// needs none: it is given its transport.
using TransportFactory = std::function<std::unique_ptr<Transport>()>;
TransportFactory setTransportFactory(TransportFactory factory);

// The host name of this machine, as localHostName reports it.
std::string localHostName();

// Tests may replace the host name that transports report; empty restores it.
void setLocalHostNameForTesting(std::string name);

}  // namespace tavro::net
