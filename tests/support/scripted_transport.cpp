#include "tests/support/scripted_transport.h"

#include <algorithm>
#include <utility>

#include "platform/loop.h"
#include "tavro/error.h"

namespace tavro::fuzz {

using net::Transport;

// One connection of one transport. Events hold it weakly: once the transport
// has closed it (owner is null) or has been destroyed, they do nothing.
struct ScriptedTransport::Conn {
  explicit Conn(ScriptedTransport* t) : owner(t) {}
  ScriptedTransport* owner;
  size_t unwritten = 0;        // sent, not yet told by wrote
  bool reportPosted = false;  // a wrote event is on its way
};

struct ScriptedPeer::Playback {
  std::vector<Step> steps;
  size_t next = 0;
  bool closeAtEnd = false;
  std::function<void()> played;
  std::weak_ptr<ScriptedTransport::Conn> conn;
  std::string since;  // the client's bytes since the last Expect
};

namespace {

using ConnPtr = std::shared_ptr<ScriptedTransport::Conn>;

void post(std::function<void()> fn) { platform::Loop::current().post(std::move(fn)); }

// Takes what an Expect step waits for from the front of `since`, if it has
// all come.
bool take(const ScriptedPeer::Step& step, std::string& since) {
  if (step.bytes.empty()) {
    if (since.size() < step.count) return false;
    since.erase(0, step.count);
    return true;
  }
  size_t p = since.find(step.bytes);
  if (p == std::string::npos) return false;
  since.erase(0, p + step.bytes.size());
  return true;
}

}  // namespace

ScriptedTransport::ScriptedTransport(std::shared_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}

ScriptedTransport::~ScriptedTransport() { close(); }

void ScriptedTransport::connect(const std::string& host, int32_t port) {
  open(host, port, nullptr);
}

void ScriptedTransport::connectTls(const std::string& host, int32_t port,
                                   const net::TlsOptions& options) {
  open(host, port, &options);
}

namespace {

// The options' errors that TCP's transport throws before anything happens.
void checkOptions(const net::TlsOptions& options) {
  if (!options.fingerprint.empty() && !net::parseFingerprint(options.fingerprint))
    throw Error(Error::kInvalidPropertyValue,
                "the fingerprint is not a SHA-256 hash in hex: " + options.fingerprint);
}

}  // namespace

void ScriptedTransport::open(const std::string& host, int32_t port,
                             const net::TlsOptions* options) {
  if (state_ != State::Closed)
    throw Error(Error::kSocketInvalidOperation, "Invalid operation at current state");
  if (port < 1 || port > 65535) throw Error(Error::kInvalidPropertyValue, "Invalid property value");
  if (options) {
    checkOptions(*options);
    peer_->tlsOptions_ = *options;
  }
  conn_ = std::make_shared<Conn>(this);
  host_ = host;
  tlsFailure_ = TlsProblem::None;
  state_ = State::Connecting;
  peer_->attach(conn_);
  post([weak = std::weak_ptr<Conn>(conn_), tls = options != nullptr] {
    ConnPtr c = weak.lock();
    if (!c || !c->owner || c->owner->state_ != State::Connecting) return;
    ScriptedTransport& t = *c->owner;
    if (tls && !t.handshake(c)) return;
    t.state_ = State::Connected;
    std::shared_ptr<ScriptedPeer> peer = t.peer_;
    peer->onConnected(c);
    if (auto fn = t.events_.connected) fn();
  });
}

void ScriptedTransport::startTls(const net::TlsOptions& options) {
  if (state_ != State::Connected)
    throw Error(Error::kSocketWrongState,
                "Wrong protocol or connection state for the requested transaction or request");
  if (secure_ || upgrading_)
    throw Error(Error::kSocketInvalidOperation, "Invalid operation at current state");
  checkOptions(options);
  peer_->tlsOptions_ = options;
  upgrading_ = true;
  post([weak = std::weak_ptr<Conn>(conn_)] {
    ConnPtr c = weak.lock();
    if (!c || !c->owner || !c->owner->upgrading_) return;
    ScriptedTransport& t = *c->owner;
    if (!t.handshake(c)) return;
    t.upgrading_ = false;
    if (!t.heldSends_.empty()) t.send(std::exchange(t.heldSends_, {}));
    if (auto fn = t.events_.secured) fn();
  });
}

bool ScriptedTransport::handshake(const ConnPtr& conn) {
  ScriptedPeer& peer = *peer_;
  if (peer.refusal_ != TlsProblem::None) {
    tlsFailure_ = std::exchange(peer.refusal_, TlsProblem::None);
    peer.failNow(conn, std::exchange(peer.refusalText_, {}));
    return false;
  }
  secure_ = true;
  const net::TlsOptions& o = peer.tlsOptions_;
  peer.log_.push_back({ScriptedPeer::Event::Secured, o.verifyHost.empty() ? host_ : o.verifyHost});
  return true;
}

void ScriptedTransport::send(std::string_view bytes) {
  if (state_ != State::Connected)
    throw Error(Error::kSocketWrongState,
                "Wrong protocol or connection state for the requested transaction or request");
  if (bytes.empty()) return;
  if (upgrading_) {
    heldSends_.append(bytes);
    return;
  }
  peer_->log_.push_back({ScriptedPeer::Event::Sent, std::string(bytes)});
  conn_->unwritten += bytes.size();
  if (!conn_->reportPosted) {
    conn_->reportPosted = true;
    post([weak = std::weak_ptr<Conn>(conn_)] { reportWritten(weak); });
  }
  peer_->onSent(bytes);
}

void ScriptedTransport::reportWritten(const std::weak_ptr<Conn>& weak) {
  ConnPtr c = weak.lock();
  if (!c) return;
  c->reportPosted = false;
  ScriptedTransport* t = c->owner;
  if (!t || (t->state_ != State::Connected && t->state_ != State::PeerClosed)) return;
  const size_t slice = t->peer_->writeSlice_;
  const size_t n = slice == 0 ? c->unwritten : std::min(slice, c->unwritten);
  c->unwritten -= n;
  if (c->unwritten > 0) {
    c->reportPosted = true;
    post([weak] { reportWritten(weak); });
  }
  // A copy: the handler may destroy the transport and its events with it.
  if (auto fn = t->events_.wrote) fn(n);
}

void ScriptedTransport::close() {
  if (conn_) {
    conn_->owner = nullptr;
    conn_.reset();
    peer_->log_.push_back({ScriptedPeer::Event::ClientClosed, {}});
    peer_->onClientClosed();
  }
  state_ = State::Closed;
  secure_ = false;
  upgrading_ = false;
  heldSends_.clear();
}

std::string ScriptedTransport::localHostName() const { return net::localHostName(); }

namespace {

// The transport of a connection that is still open, or null.
ScriptedTransport* openTransport(const ConnPtr& c) {
  if (!c || !c->owner || c->owner->state() != Transport::State::Connected) return nullptr;
  return c->owner;
}

}  // namespace

std::shared_ptr<ScriptedPeer> ScriptedPeer::make() {
  return std::shared_ptr<ScriptedPeer>(new ScriptedPeer);
}

std::shared_ptr<ScriptedPeer> ScriptedPeer::install() {
  std::shared_ptr<ScriptedPeer> peer = make();
  std::weak_ptr<ScriptedPeer> weak = peer;
  peer->installed_ = true;
  peer->previous_ = net::setTransportFactory([weak]() -> std::unique_ptr<Transport> {
    // The peer puts the previous factory back when it goes, so it is there.
    return std::make_unique<ScriptedTransport>(weak.lock());
  });
  return peer;
}

ScriptedPeer::~ScriptedPeer() {
  if (installed_) net::setTransportFactory(std::move(previous_));
}

void ScriptedPeer::attach(const ConnPtr& conn) { current_ = conn; }

void ScriptedPeer::onConnected(const ConnPtr& conn) {
  log_.push_back({Event::Connected, {}});
  if (!pending_) return;
  std::shared_ptr<Playback> p = std::exchange(pending_, nullptr);
  p->conn = conn;
  active_ = p;
  post([self = shared_from_this(), p] { self->playStep(p); });
}

void ScriptedPeer::onSent(std::string_view bytes) {
  if (!active_) return;
  active_->since.append(bytes);
  if (!waiting_ || !take(waiting_->steps[waiting_->next], waiting_->since)) return;
  std::shared_ptr<Playback> p = std::exchange(waiting_, nullptr);
  ++p->next;
  post([self = shared_from_this(), p] { self->playStep(p); });
}

void ScriptedPeer::onClientClosed() {
  if (std::shared_ptr<Playback> p = std::exchange(waiting_, nullptr)) finish(p);
}

void ScriptedPeer::arrive(std::string bytes) {
  ConnPtr c = current_.lock();
  if (!openTransport(c)) return;
  post([self = shared_from_this(), weak = std::weak_ptr(c), bytes = std::move(bytes)]() mutable {
    self->deliverNow(weak.lock(), std::move(bytes));
  });
}

void ScriptedPeer::closeByPeer() {
  ConnPtr c = current_.lock();
  if (!openTransport(c)) return;
  post([self = shared_from_this(), weak = std::weak_ptr(c)] { self->closeNow(weak.lock()); });
}

void ScriptedPeer::fail(std::string description) {
  ConnPtr c = current_.lock();
  if (!c || !c->owner) return;
  post([self = shared_from_this(), weak = std::weak_ptr(c), d = std::move(description)]() mutable {
    self->failNow(weak.lock(), std::move(d));
  });
}

void ScriptedPeer::deliverNow(const ConnPtr& conn, std::string bytes) {
  ScriptedTransport* t = openTransport(conn);
  if (!t) return;
  if (t->upgrading_) {
    t->tlsFailure_ = TlsProblem::DataBeforeHandshake;
    return failNow(conn, std::string(net::kTlsDataBeforeHandshake));
  }
  log_.push_back({Event::Delivered, bytes});
  // A copy: the handler may destroy the transport and its events with it.
  if (auto fn = t->events_.received) fn(bytes);
}

void ScriptedPeer::closeNow(const ConnPtr& conn) {
  ScriptedTransport* t = openTransport(conn);
  if (!t) return;
  t->state_ = Transport::State::PeerClosed;
  log_.push_back({Event::PeerClosed, {}});
  if (auto fn = t->events_.closedByPeer) fn();
}

void ScriptedPeer::failNow(const ConnPtr& conn, std::string description) {
  if (!conn || !conn->owner) return;
  ScriptedTransport& t = *conn->owner;
  if (t.state_ != Transport::State::Connecting && t.state_ != Transport::State::Connected) return;
  t.state_ = Transport::State::Failed;
  t.secure_ = false;
  t.upgrading_ = false;
  t.heldSends_.clear();
  log_.push_back({Event::Failed, description});
  if (auto fn = t.events_.failed) fn(description);
}

void ScriptedPeer::refuseTls(TlsProblem why, std::string description) {
  refusal_ = why;
  refusalText_ = std::move(description);
}

void ScriptedPeer::play(std::vector<Step> steps, bool closeAtEnd, std::function<void()> played) {
  pending_ = std::make_shared<Playback>();
  pending_->steps = std::move(steps);
  pending_->closeAtEnd = closeAtEnd;
  pending_->played = std::move(played);
  waiting_.reset();
  playing_ = true;
}

void ScriptedPeer::play(const testing::Script& script, std::function<void()> played) {
  using S = testing::Script::Step;
  std::vector<Step> steps;
  for (const S& s : script.steps()) {
    switch (s.kind) {
      case S::Send:
        steps.push_back({Step::Arrive, s.bytes, {}});
        break;
      case S::Expect:
        steps.push_back({Step::Expect, s.bytes, {}});
        break;
      case S::ExpectBytes:
        steps.push_back({Step::Expect, {}, {}, s.count});
        break;
      case S::Pause:
        break;
      case S::Close:
        steps.push_back({Step::Close, {}, {}});
        break;
      case S::Reset:
        steps.push_back({Step::Fail, "Connection reset by peer", {}});
        break;
    }
  }
  play(std::move(steps), /*closeAtEnd=*/false, std::move(played));
}

void ScriptedPeer::playStep(std::shared_ptr<Playback> p) {
  ConnPtr c = p->conn.lock();
  if (!openTransport(c) || current_.lock() != c) return finish(p);
  if (p->next == p->steps.size()) {
    if (p->closeAtEnd) closeNow(c);
    return finish(p);
  }
  // The step runs in this event, so that everything the client posts while it
  // handles the step is queued before the next step.
  Step& step = p->steps[p->next];
  if (step.kind == Step::Expect) {
    if (!take(step, p->since)) {
      waiting_ = p;  // onSent goes on
      return;
    }
    ++p->next;
    return post([self = shared_from_this(), p] { self->playStep(p); });
  }
  ++p->next;
  switch (step.kind) {
    case Step::Arrive:
      deliverNow(c, std::move(step.bytes));
      break;
    case Step::Close:
      closeNow(c);
      break;
    case Step::Fail:
      failNow(c, std::move(step.bytes));
      break;
    case Step::Call:
      if (step.call) step.call();
      break;
    case Step::Expect:
      break;
  }
  post([self = shared_from_this(), p] { self->playStep(p); });
}

void ScriptedPeer::finish(const std::shared_ptr<Playback>& p) {
  if (waiting_ == p) waiting_.reset();
  if (active_ == p) active_.reset();
  playing_ = false;
  if (auto fn = std::exchange(p->played, nullptr)) fn();
}

std::string ScriptedPeer::sent() const {
  std::string all;
  for (const Event& e : log_)
    if (e.kind == Event::Sent) all += e.bytes;
  return all;
}

bool ScriptedPeer::connected() const { return openTransport(current_.lock()) != nullptr; }

void ScriptedPeer::reset() {
  log_.clear();
  pending_.reset();
  waiting_.reset();
  active_.reset();
  playing_ = false;
}

}  // namespace tavro::fuzz
