#include <unistd.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <climits>

#include "platform/loop.h"
#include "platform/transport.h"
#include "tavro/error.h"

namespace tavro::platform {
namespace {

using asio::ip::tcp;

std::string& hostNameOverride() {
  static std::string name;
  return name;
}

// One connection attempt. Completion handlers hold it, so its buffers outlive
// a close() that happens while operations are still queued; a handler whose
// connection is no longer the socket's current one does nothing.
struct Conn {
  explicit Conn(asio::io_context& io) : socket(io), resolver(io) {}
  tcp::socket socket;
  tcp::resolver resolver;
  std::array<char, 64 * 1024> readBuf;
  std::string inFlight;  // being written
  std::string pending;   // waiting behind it
  bool writing = false;
};

class TcpConnection final : public Transport, public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(asio::io_context& io) : io_(io) {}
  ~TcpConnection() override { drop(); }

  void setEvents(Events events) override { events_ = std::move(events); }

  void connect(const std::string& host, int32_t port) override {
    if (state_ != State::Closed)
      throw Error(Error::kSocketInvalidOperation, "Invalid operation at current state");
    if (port < 1 || port > 65535)
      throw Error(Error::kInvalidPropertyValue, "Invalid property value");
    auto conn = std::make_shared<Conn>(io_);
    conn_ = conn;
    state_ = State::Connecting;
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    asio::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (!ec) {
      conn->socket.async_connect(tcp::endpoint(addr, static_cast<uint16_t>(port)),
                                 [weak, conn](const asio::error_code& e) {
                                   if (auto self = current(weak, conn)) self->onConnected(e);
                                 });
      return;
    }
    conn->resolver.async_resolve(
        host, std::to_string(port),
        [weak, conn](const asio::error_code& e, const tcp::resolver::results_type& results) {
          auto self = current(weak, conn);
          if (!self) return;
          if (e) return self->fail(e);
          asio::async_connect(conn->socket, results,
                              [weak, conn](const asio::error_code& e2, const tcp::endpoint&) {
                                if (auto s = current(weak, conn)) s->onConnected(e2);
                              });
        });
  }

  void send(std::string_view bytes) override {
    if (state_ != State::Connected)
      throw Error(Error::kSocketWrongState,
                  "Wrong protocol or connection state for the requested transaction or request");
    if (bytes.empty()) return;
    conn_->pending.append(bytes);
    if (!conn_->writing) startWrite();
  }

  void send(std::string&& bytes) override {
    if (state_ != State::Connected)
      throw Error(Error::kSocketWrongState,
                  "Wrong protocol or connection state for the requested transaction or request");
    if (bytes.empty()) return;
    if (conn_->pending.empty()) {
      conn_->pending = std::move(bytes);
    } else {
      conn_->pending.append(bytes);
    }
    if (!conn_->writing) startWrite();
  }

  void close() override { drop(); }

  std::string localHostName() const override { return platform::localHostName(); }

  State state() const override { return state_; }

 private:
  static std::shared_ptr<TcpConnection> current(const std::weak_ptr<TcpConnection>& weak,
                                                const std::shared_ptr<Conn>& conn) {
    auto self = weak.lock();
    if (!self || self->conn_ != conn) return nullptr;
    return self;
  }

  void drop() {
    if (conn_) {
      asio::error_code ignored;
      conn_->resolver.cancel();
      conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn_->socket.close(ignored);
      conn_.reset();
    }
    state_ = State::Closed;
  }

  void onConnected(const asio::error_code& e) {
    if (e) return fail(e);
    asio::error_code ignored;
    conn_->socket.set_option(tcp::no_delay(true), ignored);
    state_ = State::Connected;
    startRead();
    if (auto fn = events_.connected) fn();
  }

  void startRead() {
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    auto conn = conn_;
    conn->socket.async_read_some(asio::buffer(conn->readBuf),
                                 [weak, conn](const asio::error_code& e, std::size_t n) {
                                   if (auto self = current(weak, conn)) self->onRead(e, n);
                                 });
  }

  void onRead(const asio::error_code& e, std::size_t n) {
    // A read that completed before a failed write closed the connection: its
    // end has been told.
    if (state_ == State::Failed) return;
    if (n > 0) {
      // The connection (and its buffer) stays alive through the event even
      // if the handler closes or destroys the transport.
      auto conn = conn_;
      if (auto fn = events_.received) fn(std::string_view(conn->readBuf.data(), n));
      if (conn_ != conn) return;  // closed or reconnected inside the event
    }
    if (e == asio::error::eof) {
      state_ = State::PeerClosed;
      if (auto fn = events_.closedByPeer) fn();
      return;
    }
    if (e) return fail(e);
    startRead();
  }

  void startWrite() {
    Conn& c = *conn_;
    c.inFlight.swap(c.pending);
    c.pending.clear();
    c.writing = true;
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    auto conn = conn_;
    asio::async_write(c.socket, asio::buffer(c.inFlight),
                      [weak, conn](const asio::error_code& e, std::size_t) {
                        auto self = current(weak, conn);
                        if (!self) return;
                        conn->writing = false;
                        // Its memory goes too: it may have been a whole
                        // message, and the connection may stay open a while.
                        conn->inFlight = std::string();
                        if (e) return self->fail(e);
                        if (!conn->pending.empty()) self->startWrite();
                      });
  }

  // A failed resolution, connection, read or write. The connection is dead;
  // the transport stays in state Failed until close(). The end of a
  // connection is told once: a write that fails after the peer's close adds
  // nothing to it.
  void fail(const asio::error_code& e) {
    if (state_ == State::Failed || state_ == State::PeerClosed) return;
    asio::error_code ignored;
    conn_->socket.close(ignored);
    state_ = State::Failed;
    if (auto fn = events_.failed) fn(e.message());
  }

  asio::io_context& io_;
  Events events_;
  std::shared_ptr<Conn> conn_;
  State state_ = State::Closed;
};

// The owner holds the connection through a shared pointer so that the
// completion handlers can tell a destroyed transport from a live one.
class TcpTransport final : public Transport {
 public:
  TcpTransport() : impl_(std::make_shared<TcpConnection>(Loop::current().context())) {}
  ~TcpTransport() override { impl_->close(); }
  void setEvents(Events events) override { impl_->setEvents(std::move(events)); }
  void connect(const std::string& host, int32_t port) override { impl_->connect(host, port); }
  void send(std::string_view bytes) override { impl_->send(bytes); }
  void send(std::string&& bytes) override { impl_->send(std::move(bytes)); }
  void close() override { impl_->close(); }
  std::string localHostName() const override { return impl_->localHostName(); }
  State state() const override { return impl_->state(); }

 private:
  std::shared_ptr<TcpConnection> impl_;
};

TransportFactory& factory() {
  thread_local TransportFactory f;
  return f;
}

}  // namespace

std::unique_ptr<Transport> makeTcpTransport() { return std::make_unique<TcpTransport>(); }

std::unique_ptr<Transport> makeTransport() {
  if (factory()) return factory()();
  return makeTcpTransport();
}

TransportFactory setTransportFactory(TransportFactory f) {
  return std::exchange(factory(), std::move(f));
}

std::string localHostName() {
  if (!hostNameOverride().empty()) return hostNameOverride();
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

void setLocalHostNameForTesting(std::string name) { hostNameOverride() = std::move(name); }

}  // namespace tavro::platform
