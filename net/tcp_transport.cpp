#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <climits>
#include <deque>
#include <vector>

#include "platform/loop.h"
#include "net/tls_check.h"
#include "net/transport.h"
#include "tavro/error.h"

namespace tavro::net {
namespace {

using asio::ip::tcp;

// Small sends join the piece before them up to this size; larger ones, and
// every buffer handed over whole, stay pieces of their own.
constexpr size_t kCoalesce = 16 * 1024;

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
  // A TLS failure met while taking the records behind the one read.
  asio::error_code heldFailure;
  // What the client sent, in order, the front piece written up to `offset`.
  // What it sent in one turn of the loop goes out in one gathered write as
  // far as a slice holds it: a pipelined group of commands, or a message and
  // the commands behind it, without copying the message. The first
  // `inWrite` pieces are in the outstanding write, so nothing may grow them;
  // a deque, so that adding pieces behind them moves none.
  std::deque<std::string> queue;
  size_t offset = 0;
  size_t inWrite = 0;
  std::vector<asio::const_buffer> gather;
  // Sent during an upgrade: goes out encrypted once the handshake is done.
  std::deque<std::string> held;
  bool writing = false;
  bool flushPosted = false;  // a write of `queue` is due at the end of this turn
  bool reading = false;  // a plain read is outstanding
  // TLS, once asked for: the stream goes before the context and the socket
  // it stands on.
  std::unique_ptr<asio::ssl::context> context;
  tls::Plan plan;
  tls::Verdict verdict;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
};

class TcpConnection final : public Transport, public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(asio::io_context& io) : io_(io) {}
  ~TcpConnection() override { drop(); }

  void setEvents(Events events) override { events_ = std::move(events); }

  void connect(const std::string& host, int32_t port) override { open(host, port, nullptr); }

  void connectTls(const std::string& host, int32_t port, const TlsOptions& options) override {
    open(host, port, &options);
  }

  void startTls(const TlsOptions& options) override {
    if (state_ != State::Connected)
      throw Error(Error::kSocketWrongState,
                  "Wrong protocol or connection state for the requested transaction or request");
    if (secure_ || upgrade_ != Upgrade::None)
      throw Error(Error::kSocketInvalidOperation, "Invalid operation at current state");
    armTls(*conn_, options, host_);
    // What was sent before the upgrade goes out plain, ahead of it: the
    // write goes on slice by slice until the queue is empty.
    if (canWrite() && !conn_->queue.empty()) startWrite(Transport::kWriteSlice);
    upgrade_ = Upgrade::Waiting;
    // The upgrade goes on as an event: its failure must not be told inside
    // this call.
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    asio::post(io_, [weak, conn = conn_] {
      if (auto self = current(weak, conn)) self->advanceUpgrade();
    });
  }

  void send(std::string_view bytes) override {
    if (state_ != State::Connected)
      throw Error(Error::kSocketWrongState,
                  "Wrong protocol or connection state for the requested transaction or request");
    if (bytes.empty()) return;
    Conn& c = *conn_;
    const bool held = upgrade_ != Upgrade::None;
    std::deque<std::string>& q = held ? c.held : c.queue;
    const size_t busy = held ? 0 : c.inWrite;
    if (q.size() > busy && q.back().size() < kCoalesce) {
      q.back().append(bytes);
    } else {
      q.emplace_back(bytes);
    }
    scheduleWrite();
  }

  void send(std::string&& bytes) override {
    if (state_ != State::Connected)
      throw Error(Error::kSocketWrongState,
                  "Wrong protocol or connection state for the requested transaction or request");
    if (bytes.empty()) return;
    (upgrade_ != Upgrade::None ? conn_->held : conn_->queue).push_back(std::move(bytes));
    scheduleWrite();
  }

  void close() override { drop(); }

  std::string localHostName() const override { return net::localHostName(); }

  State state() const override { return state_; }
  bool secure() const override { return secure_; }
  TlsProblem tlsFailure() const override { return failure_; }

 private:
  // Where an upgrade is: waiting for the plain read and write to finish, or
  // in its handshake.
  enum class Upgrade { None, Waiting, Handshake };

  static std::shared_ptr<TcpConnection> current(const std::weak_ptr<TcpConnection>& weak,
                                                const std::shared_ptr<Conn>& conn) {
    auto self = weak.lock();
    if (!self || self->conn_ != conn) return nullptr;
    return self;
  }

  // Everything that can be wrong with the options throws here, before the
  // connection changes.
  static void armTls(Conn& c, const TlsOptions& options, const std::string& host) {
    tls::Plan plan = tls::makePlan(options, host);
    std::unique_ptr<asio::ssl::context> context = tls::makeContext(options);
    c.plan = std::move(plan);
    c.context = std::move(context);
    c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.socket, *c.context);
    tls::prepare(c.tls->native_handle(), c.plan, &c.verdict);
  }

  void open(const std::string& host, int32_t port, const TlsOptions* options) {
    if (state_ != State::Closed)
      throw Error(Error::kSocketInvalidOperation, "Invalid operation at current state");
    if (port < 1 || port > 65535)
      throw Error(Error::kInvalidPropertyValue, "Invalid property value");
    auto conn = std::make_shared<Conn>(io_);
    if (options) armTls(*conn, *options, host);
    conn_ = conn;
    host_ = host;
    failure_ = TlsProblem::None;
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

  void drop() {
    if (conn_) {
      // What was sent in this turn goes out as a send before a close always
      // has (a QUIT and the close at once): the write's first attempt is made
      // at once, of all of it, not of one slice, and the close then stops
      // whatever is left of it.
      if (conn_->flushPosted && canWrite() && !conn_->queue.empty() &&
          state_ == State::Connected)
        startWrite(SIZE_MAX);
      asio::error_code ignored;
      conn_->resolver.cancel();
      conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn_->socket.close(ignored);
      conn_.reset();
    }
    state_ = State::Closed;
    secure_ = false;
    upgrade_ = Upgrade::None;
  }

  bool canWrite() const { return !conn_->writing && upgrade_ == Upgrade::None; }

  void onConnected(const asio::error_code& e) {
    if (e) return fail(e);
    asio::error_code ignored;
    conn_->socket.set_option(tcp::no_delay(true), ignored);
    if (conn_->tls) return startHandshake();
    state_ = State::Connected;
    startRead();
    if (auto fn = events_.connected) fn();
  }

  // The upgrade starts its handshake only once no plain read or write is
  // outstanding: a read would take the server's first TLS bytes as data, and
  // a write cut short would leave half a command before the ClientHello.
  void advanceUpgrade() {
    if (upgrade_ != Upgrade::Waiting || conn_->writing) return;  // the write's end comes back here
    if (conn_->reading) {
      asio::error_code ignored;
      conn_->socket.cancel(ignored);  // the read's end comes back here
      return;
    }
    asio::error_code ec;
    if (conn_->socket.available(ec) > 0 && !ec)
      return failTls(TlsProblem::DataBeforeHandshake, std::string(kTlsDataBeforeHandshake));
    upgrade_ = Upgrade::Handshake;
    startHandshake();
  }

  void startHandshake() {
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    auto conn = conn_;
    conn->tls->async_handshake(asio::ssl::stream_base::client,
                               [weak, conn](const asio::error_code& e) {
                                 if (auto self = current(weak, conn)) self->onHandshake(e);
                               });
  }

  void onHandshake(const asio::error_code& e) {
    Conn& c = *conn_;
    const bool upgrade = upgrade_ != Upgrade::None;
    if (e) {
      auto [why, text] = tls::describeFailure(e, c.verdict, c.plan, upgrade);
      return failTls(why, std::move(text));
    }
    if (auto mismatch = tls::checkPin(c.tls->native_handle(), c.plan))
      return failTls(TlsProblem::FingerprintMismatch, std::move(*mismatch));
    secure_ = true;
    upgrade_ = Upgrade::None;
    state_ = State::Connected;
    startRead();
    for (std::string& piece : c.held) c.queue.push_back(std::move(piece));
    c.held.clear();
    if (!c.queue.empty() && !c.writing) startWrite(Transport::kWriteSlice);
    auto fn = upgrade ? events_.secured : events_.connected;
    if (fn) fn();
  }

  // The dialogues wait for every reply before their next command, so an ACK
  // held back (Linux waits up to 40 ms) stalls a server whose reply comes in
  // more than one write under Nagle's rule. The kernel clears the flag after
  // a while, so it is set again on every read.
  void quickAck() {
    int one = 1;
    ::setsockopt(conn_->socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  void startRead() {
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    auto conn = conn_;
    auto done = [weak, conn](const asio::error_code& e, std::size_t n) {
      if (auto self = current(weak, conn)) self->onRead(e, n);
    };
    if (secure_) return conn->tls->async_read_some(asio::buffer(conn->readBuf), done);
    conn->reading = true;
    conn->socket.async_read_some(asio::buffer(conn->readBuf), done);
  }

  void onRead(const asio::error_code& e, std::size_t n) {
    conn_->reading = false;
    quickAck();
    // A read that completed before a failed write closed the connection: its
    // end has been told.
    if (state_ == State::Failed) return;
    if (upgrade_ == Upgrade::Waiting) return onReadBeforeHandshake(e, n);
    if (n > 0 && secure_) n += takeDecrypted(n);
    if (n > 0) {
      // The connection (and its buffer) stays alive through the event even
      // if the handler closes or destroys the transport.
      auto conn = conn_;
      if (auto fn = events_.received) fn(std::string_view(conn->readBuf.data(), n));
      if (conn_ != conn) return;  // closed or reconnected inside the event
      // startTls inside the event: the upgrade, not another plain read.
      if (upgrade_ != Upgrade::None) return;
    }
    // Without close_notify the end is the peer's all the same (see the
    // header).
    if (!e && conn_->heldFailure) return failTls(TlsProblem::Protocol, conn_->heldFailure.message());
    if (e == asio::error::eof || e == asio::ssl::error::stream_truncated) {
      state_ = State::PeerClosed;
      if (auto fn = events_.closedByPeer) fn();
      return;
    }
    if (e) return secure_ ? failTls(TlsProblem::Protocol, e.message()) : fail(e);
    startRead();
  }

  // A TLS read hands over one record (16 KiB at most, 4 KiB from many
  // servers), while the records behind it that the same socket read brought
  // wait in the engine, still encrypted: they are taken now, up to the end of
  // the buffer, so that one event carries what one socket read brought, not
  // an event, a wake-up and a TCP_QUICKACK per record. Whatever ends the
  // stream (close_notify, an alert) is left for the next read to report.
  size_t takeDecrypted(size_t n) {
    SSL* ssl = conn_->tls->native_handle();
    BIO* in = SSL_get_rbio(ssl);
    size_t more = 0;
    while (n + more < conn_->readBuf.size() && (SSL_pending(ssl) > 0 || BIO_ctrl_pending(in) > 0)) {
      const int got = SSL_read(ssl, conn_->readBuf.data() + n + more,
                               static_cast<int>(conn_->readBuf.size() - n - more));
      if (got <= 0) {
        // A record that fails (a bad MAC, an alert) is reported as asio
        // would report it, once the records before it are handed over.
        if (SSL_get_error(ssl, got) == SSL_ERROR_SSL)
          conn_->heldFailure = asio::error_code(static_cast<int>(ERR_get_error()),
                                                asio::error::get_ssl_category());
        ERR_clear_error();
        break;
      }
      more += static_cast<size_t>(got);
    }
    return more;
  }

  // The plain read that was outstanding when startTls came.
  void onReadBeforeHandshake(const asio::error_code& e, std::size_t n) {
    if (n > 0)
      return failTls(TlsProblem::DataBeforeHandshake, std::string(kTlsDataBeforeHandshake));
    if (e == asio::error::eof)
      return failTls(TlsProblem::Handshake,
                     "the server closed the connection before the TLS handshake");
    if (e && e != asio::error::operation_aborted) return fail(e);
    advanceUpgrade();
  }

  // Pending bytes go out at the end of the turn, when whatever else the
  // client sends in it has joined them.
  void scheduleWrite() {
    Conn& c = *conn_;
    if (c.flushPosted || !canWrite()) return;
    c.flushPosted = true;
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    asio::post(io_, [weak, conn = conn_] {
      conn->flushPosted = false;
      auto self = current(weak, conn);
      if (self && self->canWrite() && !conn->queue.empty() && self->state_ == State::Connected)
        self->startWrite(Transport::kWriteSlice);
    });
  }

  // Writes up to `limit` bytes from the front of the queue in one gathered
  // write.
  void startWrite(size_t limit) {
    Conn& c = *conn_;
    c.gather.clear();
    size_t total = 0;
    size_t pieces = 0;
    for (; pieces < c.queue.size() && total < limit; ++pieces) {
      std::string_view piece = c.queue[pieces];
      if (pieces == 0) piece.remove_prefix(c.offset);
      const size_t take = std::min(piece.size(), limit - total);
      c.gather.push_back(asio::buffer(piece.data(), take));
      total += take;
    }
    c.inWrite = pieces;
    c.writing = true;
    std::weak_ptr<TcpConnection> weak = weak_from_this();
    auto conn = conn_;
    auto done = [weak, conn](const asio::error_code& e, std::size_t n) {
      if (auto self = current(weak, conn)) self->onWritten(e, n);
    };
    if (secure_) return asio::async_write(*c.tls, c.gather, done);
    asio::async_write(c.socket, c.gather, done);
  }

  void onWritten(const asio::error_code& e, size_t n) {
    auto conn = conn_;
    Conn& c = *conn;
    c.writing = false;
    c.inWrite = 0;
    c.gather.clear();
    if (e || state_ == State::Failed) {
      std::deque<std::string>().swap(c.queue);
      // A write that ends after the connection failed tells nothing more.
      return e ? fail(e) : void();
    }
    // Each piece's memory goes as soon as it is out: it may be a whole
    // message, and the connection may stay open a while.
    for (size_t left = n; left > 0;) {
      const size_t rest = c.queue.front().size() - c.offset;
      if (left < rest) {
        c.offset += left;
        break;
      }
      left -= rest;
      c.queue.pop_front();
      c.offset = 0;
    }
    if (auto fn = events_.wrote) fn(n);
    if (conn_ != conn) return;  // closed or reconnected inside the event
    if (c.writing) return;      // the event's own send started a write (startTls)
    if (!c.queue.empty()) return startWrite(Transport::kWriteSlice);
    if (upgrade_ == Upgrade::Waiting) advanceUpgrade();
  }

  void fail(const asio::error_code& e) { failWith(e.message()); }

  void failTls(TlsProblem why, std::string description) {
    if (state_ == State::Failed || state_ == State::PeerClosed) return;
    failure_ = why;
    failWith(description);
  }

  // A failed resolution, connection, handshake, read or write. The
  // connection is dead; the transport stays in state Failed until close().
  // The end of a connection is told once: a write that fails after the
  // peer's close adds nothing to it.
  void failWith(const std::string& description) {
    if (state_ == State::Failed || state_ == State::PeerClosed) return;
    asio::error_code ignored;
    conn_->socket.close(ignored);
    state_ = State::Failed;
    secure_ = false;
    upgrade_ = Upgrade::None;
    if (auto fn = events_.failed) fn(description);
  }

  asio::io_context& io_;
  Events events_;
  std::shared_ptr<Conn> conn_;
  std::string host_;  // as given to connect: the name an upgrade checks by default
  State state_ = State::Closed;
  bool secure_ = false;
  Upgrade upgrade_ = Upgrade::None;
  TlsProblem failure_ = TlsProblem::None;
};

// The owner holds the connection through a shared pointer so that the
// completion handlers can tell a destroyed transport from a live one.
class TcpTransport final : public Transport {
 public:
  TcpTransport() : impl_(std::make_shared<TcpConnection>(platform::Loop::current().context())) {}
  ~TcpTransport() override { impl_->close(); }
  void setEvents(Events events) override { impl_->setEvents(std::move(events)); }
  void connect(const std::string& host, int32_t port) override { impl_->connect(host, port); }
  void connectTls(const std::string& host, int32_t port, const TlsOptions& options) override {
    impl_->connectTls(host, port, options);
  }
  void startTls(const TlsOptions& options) override { impl_->startTls(options); }
  void send(std::string_view bytes) override { impl_->send(bytes); }
  void send(std::string&& bytes) override { impl_->send(std::move(bytes)); }
  void close() override { impl_->close(); }
  std::string localHostName() const override { return impl_->localHostName(); }
  State state() const override { return impl_->state(); }
  bool secure() const override { return impl_->secure(); }
  TlsProblem tlsFailure() const override { return impl_->tlsFailure(); }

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

}  // namespace tavro::net
