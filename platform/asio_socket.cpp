/*
 * Carries a TCP connection over asio and reports its progress through callbacks. Connect resolves
 * the host where needed; once connected, one read follows another, with writes queued beside them.
 * Received bytes pile up until GetData takes them. Operations finish later on the loop, so their
 * handlers first ask current() whether their connection still counts. After a failure or the
 * peer's close, Close must come before the next Connect. A thread may install a factory that makes
 * its sockets instead.
 */
#include <unistd.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <climits>

#include "platform/loop.h"
#include "ui/msgbox.h"
#include "platform/socket.h"
#include "tavro/error.h"

namespace tavro::platform {
namespace {

using asio::ip::tcp;

std::string& hostNameOverride() {
  static std::string name;
  return name;
}

// One connection attempt. Completion handlers hold it, so its buffers outlive
// a Close() that happens while operations are still queued; a handler whose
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

// Handlers capture a weak pointer to the socket and a shared one to the Conn, so queued work keeps
// its buffers but not the socket alive. The object must be owned by a shared_ptr, or
// weak_from_this would be empty and the handlers would do nothing.
class AsioSocket final : public Socket, public std::enable_shared_from_this<AsioSocket> {
 public:
  explicit AsioSocket(asio::io_context& io) : io_(io) {}
  ~AsioSocket() override { drop(); }

  void setEvents(Events events) override { events_ = std::move(events); }

  void Connect(const std::string& host, int32_t port) override {
    if (state_ != State::Closed)
      throw Error(Error::kSocketInvalidOperation, "Invalid operation at current state");
    if (port < 1 || port > 65535) throw Error(Error::kInvalidPropertyValue, "Invalid property value");
    auto conn = std::make_shared<Conn>(io_);
    conn_ = conn;
    state_ = State::Connecting;
    std::weak_ptr<AsioSocket> weak = weak_from_this();
    asio::error_code ec;
    // A literal address parses and needs no resolver; anything else leaves ec set and goes on as a
    // name.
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

  void SendData(std::string_view text) override {
    if (state_ != State::Connected)
      throw Error(Error::kSocketWrongState,
                  "Wrong protocol or connection state for the requested transaction or request");
    if (text.empty()) return;
    // Two async_write calls on one socket must not overlap, or their bytes could interleave. Text
    // sent during a write waits: with "A" in flight, "B" and "C" gather as "BC" and leave together
    // in the next write.
    conn_->pending.append(text);
    if (!conn_->writing) startWrite();
  }

  std::string GetData() override { return std::exchange(received_, {}); }

  void Close() override { drop(); }

  std::string LocalHostName() const override { return localHostName(); }

  State state() const override { return state_; }

 private:
  // Returns the socket only if it still exists and still uses this connection. The returned
  // pointer also keeps it alive while the handler runs, even if an event destroys its owner.
  static std::shared_ptr<AsioSocket> current(const std::weak_ptr<AsioSocket>& weak,
                                             const std::shared_ptr<Conn>& conn) {
    auto self = weak.lock();
    if (!self || self->conn_ != conn) return nullptr;
    return self;
  }

  // Serves both Close and the destructor. Cancelled operations still run their handlers later;
  // resetting conn_ makes current() turn them away. Unread data and text waiting to be sent are
  // discarded.
  void drop() {
    if (conn_) {
      asio::error_code ignored;
      conn_->resolver.cancel();
      conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn_->socket.close(ignored);
      conn_.reset();
    }
    received_.clear();
    state_ = State::Closed;
  }

  void onConnected(const asio::error_code& e) {
    if (e) return fail(e);
    asio::error_code ignored;
    conn_->socket.set_option(tcp::no_delay(true), ignored);
    // The state changes before the event so that its handler can already call SendData. The read
    // starts first too, since the handler may call Close and leave conn_ null.
    state_ = State::Connected;
    startRead();
    if (auto fn = events_.connect) fn();
  }

  void startRead() {
    std::weak_ptr<AsioSocket> weak = weak_from_this();
    auto conn = conn_;
    conn->socket.async_read_some(asio::buffer(conn->readBuf),
                                 [weak, conn](const asio::error_code& e, std::size_t n) {
                                   if (auto self = current(weak, conn)) self->onRead(e, n);
                                 });
  }

  void onRead(const asio::error_code& e, std::size_t n) {
    // A read that completed before a failed write closed the socket: the
    // connection's end has been told.
    if (state_ == State::Error) return;
    if (n > 0) {
      received_.append(conn_->readBuf.data(), n);
      auto conn = conn_;
      // The event gets the count of everything unread, not just this read: 100 bytes left over and
      // 50 new ones give 150. It is capped to fit int32_t.
      int32_t total = static_cast<int32_t>(std::min<size_t>(received_.size(), INT32_MAX));
      if (auto fn = events_.dataArrival) fn(total);
      if (conn_ != conn) return;  // closed or reconnected inside the event
    }
    if (e == asio::error::eof) {
      // Neither conn_ nor received_ is cleared here, so the close handler can still fetch the last
      // bytes with GetData, while SendData now throws.
      state_ = State::PeerClosed;
      ui::msgBox("The connection was closed by the remote host");
      if (auto fn = events_.close) fn();
      return;
    }
    if (e) return fail(e);
    startRead();
  }

  void startWrite() {
    Conn& c = *conn_;
    // The swap hands over the waiting text without copying it. asio reads straight from inFlight,
    // so it must stay unchanged until the write completes.
    c.inFlight.swap(c.pending);
    c.pending.clear();
    c.writing = true;
    std::weak_ptr<AsioSocket> weak = weak_from_this();
    auto conn = conn_;
    asio::async_write(c.socket, asio::buffer(c.inFlight),
                      [weak, conn](const asio::error_code& e, std::size_t) {
                        auto self = current(weak, conn);
                        if (!self) return;
                        conn->writing = false;
                        conn->inFlight.clear();
                        if (e) return self->fail(e);
                        if (!conn->pending.empty()) self->startWrite();
                      });
  }

  // A failed resolution, connection, read or write. The connection is dead;
  // the socket stays in state Error until Close(). The end of a connection is
  // told once: a write that fails after the peer's close adds nothing to it.
  void fail(const asio::error_code& e) {
    if (state_ == State::Error || state_ == State::PeerClosed) return;
    asio::error_code ignored;
    // Closing cancels the connection's other operations; a read aborted this way finds state Error
    // in onRead and stops there.
    conn_->socket.close(ignored);
    state_ = State::Error;
    std::string description = e.message();
    ui::msgBox(description);
    if (auto fn = events_.error) fn(e.value(), description);
  }

  asio::io_context& io_;
  Events events_;
  std::shared_ptr<Conn> conn_;
  std::string received_;
  State state_ = State::Closed;
};

// The owner holds the implementation through a shared pointer so that the
// completion handlers can tell a destroyed socket from a live one.
class SocketHandle final : public Socket {
 public:
  SocketHandle() : impl_(std::make_shared<AsioSocket>(Loop::current().context())) {}
  ~SocketHandle() override { impl_->Close(); }
  void setEvents(Events events) override { impl_->setEvents(std::move(events)); }
  void Connect(const std::string& host, int32_t port) override { impl_->Connect(host, port); }
  void SendData(std::string_view text) override { impl_->SendData(text); }
  std::string GetData() override { return impl_->GetData(); }
  void Close() override { impl_->Close(); }
  std::string LocalHostName() const override { return impl_->LocalHostName(); }
  State state() const override { return impl_->state(); }

 private:
  std::shared_ptr<AsioSocket> impl_;
};

}  // namespace

namespace {
// Each thread has its own factory, empty at first, so replacing it leaves other threads alone.
SocketFactory& factory() {
  thread_local SocketFactory f;
  return f;
}
}  // namespace

std::unique_ptr<Socket> makeSocket() {
  if (factory()) return factory()();
  return std::make_unique<SocketHandle>();
}

// Returns the previous factory so that the caller can put it back; an empty one restores
// SocketHandle.
SocketFactory setSocketFactory(SocketFactory f) { return std::exchange(factory(), std::move(f)); }

std::string localHostName() {
  if (!hostNameOverride().empty()) return hostNameOverride();
  // The zeroed buffer and the byte held back keep the name terminated even if gethostname cuts it
  // short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

void setLocalHostNameForTesting(std::string name) { hostNameOverride() = std::move(name); }

}  // namespace tavro::platform
