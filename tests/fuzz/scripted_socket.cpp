/*
 * Plays both ends of a connection in memory, with no network underneath. Each Connect makes one
 * Conn that the socket owns, while the peer and queued events hold it weakly and look at its owner
 * before they act. Bytes for the client travel in a posted event to received_, where GetData takes
 * them; bytes from the client go straight into the peer's log. A script waits in pending_ until a
 * connection is made, then runs one posted step at a time. Handlers may destroy the socket, so
 * after them only Conn can tell whether it is still there.
 */
#include "tests/fuzz/scripted_socket.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/loop.h"
#include "ui/msgbox.h"
#include "tavro/error.h"

namespace tavro::fuzz {

using platform::Socket;

// One connection of one socket. Events hold it weakly: once the socket has
// closed it (owner is null) or has been destroyed, they do nothing.
struct ScriptedSocket::Conn {
  explicit Conn(ScriptedSocket* s) : owner(s) {}
  ScriptedSocket* owner;
};

struct ScriptedPeer::Playback {
  std::vector<Step> steps;
  // Equal to steps.size() once each step has run; the next playStep then ends the script.
  size_t next = 0;
  bool closeAtEnd = false;
  std::function<void()> played;
  std::weak_ptr<ScriptedSocket::Conn> conn;
};

namespace {

using ConnPtr = std::shared_ptr<ScriptedSocket::Conn>;

constexpr const char* kPeerClosedText = "The connection was closed by the remote host";
constexpr int kResetNumber = 104;  // ECONNRESET, as the real socket reports it

void post(std::function<void()> fn) { platform::Loop::current().post(std::move(fn)); }

}  // namespace

ScriptedSocket::ScriptedSocket(std::shared_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}

ScriptedSocket::~ScriptedSocket() { Close(); }

void ScriptedSocket::Connect(const std::string& /*host*/, int32_t port) {
  if (state_ != State::Closed)
    throw Error(Error::kSocketInvalidOperation, "Invalid operation at current state");
  if (port < 1 || port > 65535) throw Error(Error::kInvalidPropertyValue, "Invalid property value");
  // A fresh Conn for each connection: events still queued for an earlier one hold that one and
  // cannot reach this.
  conn_ = std::make_shared<Conn>(this);
  state_ = State::Connecting;
  peer_->attach(conn_);
  post([weak = std::weak_ptr<Conn>(conn_)] {
    ConnPtr c = weak.lock();
    if (!c || !c->owner || c->owner->state_ != State::Connecting) return;
    ScriptedSocket& s = *c->owner;
    s.state_ = State::Connected;
    std::shared_ptr<ScriptedPeer> peer = s.peer_;
    // Comes before the handler, so the log has Connected ahead of what the handler sends.
    peer->onConnected(c);
    if (auto fn = s.events_.connect) fn();
  });
}

void ScriptedSocket::SendData(std::string_view text) {
  if (state_ != State::Connected)
    throw Error(Error::kSocketWrongState,
                "Wrong protocol or connection state for the requested transaction or request");
  // Tested after the state, so an empty text on an unconnected socket still throws.
  if (text.empty()) return;
  peer_->log_.push_back({ScriptedPeer::Event::Sent, std::string(text)});
}

std::string ScriptedSocket::GetData() { return std::exchange(received_, {}); }

void ScriptedSocket::Close() {
  if (conn_) {
    // An event further up the stack may hold the Conn past reset(); the null owner is how it
    // learns of the close.
    conn_->owner = nullptr;
    conn_.reset();
    peer_->log_.push_back({ScriptedPeer::Event::ClientClosed, {}});
  }
  received_.clear();
  state_ = State::Closed;
}

std::string ScriptedSocket::LocalHostName() const { return platform::localHostName(); }

namespace {

// The socket of a connection that is still open, or null.
ScriptedSocket* openSocket(const ConnPtr& c) {
  if (!c || !c->owner || c->owner->state() != Socket::State::Connected) return nullptr;
  return c->owner;
}

}  // namespace

std::shared_ptr<ScriptedPeer> ScriptedPeer::install() {
  std::shared_ptr<ScriptedPeer> peer(new ScriptedPeer);
  // Held weakly, as a shared pointer inside the installed factory would keep the peer alive and
  // its destructor would never put the old factory back.
  std::weak_ptr<ScriptedPeer> weak = peer;
  peer->previous_ = platform::setSocketFactory([weak]() -> std::unique_ptr<Socket> {
    // The peer puts the previous factory back when it goes, so it is there.
    return std::make_unique<ScriptedSocket>(weak.lock());
  });
  return peer;
}

ScriptedPeer::~ScriptedPeer() { platform::setSocketFactory(std::move(previous_)); }

void ScriptedPeer::attach(const ConnPtr& conn) { current_ = conn; }

void ScriptedPeer::onConnected(const ConnPtr& conn) {
  log_.push_back({Event::Connected, {}});
  if (!pending_) return;
  std::shared_ptr<Playback> p = std::exchange(pending_, nullptr);
  p->conn = conn;
  // Posted, not called: the Connect handler has not run yet and has to come before the first step.
  post([self = shared_from_this(), p] { self->playStep(p); });
}

void ScriptedPeer::arrive(std::string bytes) {
  ConnPtr c = current_.lock();
  if (!openSocket(c)) return;
  post([self = shared_from_this(), weak = std::weak_ptr(c), bytes = std::move(bytes)]() mutable {
    self->deliverNow(weak.lock(), std::move(bytes));
  });
}

void ScriptedPeer::closeByPeer() {
  ConnPtr c = current_.lock();
  if (!openSocket(c)) return;
  post([self = shared_from_this(), weak = std::weak_ptr(c)] { self->closeNow(weak.lock()); });
}

void ScriptedPeer::fail(std::string description) {
  ConnPtr c = current_.lock();
  // openSocket would turn away a connection still being made, which may fail too.
  if (!c || !c->owner) return;
  post([self = shared_from_this(), weak = std::weak_ptr(c), d = std::move(description)]() mutable {
    self->failNow(weak.lock(), std::move(d));
  });
}

void ScriptedPeer::deliverNow(const ConnPtr& conn, std::string bytes) {
  ScriptedSocket* s = openSocket(conn);
  if (!s) return;
  s->received_ += bytes;
  log_.push_back({Event::Delivered, std::move(bytes)});
  // Counts untaken bytes too: 3 left over plus 8 new ones report 11.
  const auto total = static_cast<int32_t>(std::min<size_t>(s->received_.size(), INT32_MAX));
  // A copy: the handler may destroy the socket and its events with it.
  if (auto fn = s->events_.dataArrival) fn(total);
}

void ScriptedPeer::closeNow(const ConnPtr& conn) {
  ScriptedSocket* s = openSocket(conn);
  if (!s) return;
  // Set before the box, so that an event running while it is up finds the connection no longer
  // open.
  s->state_ = Socket::State::PeerClosed;
  log_.push_back({Event::PeerClosed, {}});
  ui::msgBox(kPeerClosedText);
  if (!conn->owner) return;  // closed while the box was up
  if (auto fn = conn->owner->events_.close) fn();
}

void ScriptedPeer::failNow(const ConnPtr& conn, std::string description) {
  if (!conn || !conn->owner) return;
  ScriptedSocket& s = *conn->owner;
  // A connection that has already ended keeps its first end and reports no second one.
  if (s.state_ != Socket::State::Connecting && s.state_ != Socket::State::Connected) return;
  s.state_ = Socket::State::Error;
  log_.push_back({Event::Failed, description});
  ui::msgBox(description);
  if (!conn->owner) return;
  if (auto fn = conn->owner->events_.error) fn(kResetNumber, description);
}

void ScriptedPeer::play(std::vector<Step> steps, bool closeAtEnd, std::function<void()> played) {
  // Replaces a script that is still waiting, whose played is then never called; a script under way
  // has left pending_ and goes on.
  pending_ = std::make_shared<Playback>();
  pending_->steps = std::move(steps);
  pending_->closeAtEnd = closeAtEnd;
  pending_->played = std::move(played);
}

void ScriptedPeer::playStep(std::shared_ptr<Playback> p) {
  ConnPtr c = p->conn.lock();
  if (!openSocket(c) || current_.lock() != c) return finish(p);
  if (p->next == p->steps.size()) {
    if (p->closeAtEnd) closeNow(c);
    return finish(p);
  }
  // The step runs in this event, so that everything the client posts while it
  // handles the step is queued before the next step.
  Step& step = p->steps[p->next++];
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
  }
  // Posted even after a Close or Fail step: the next run finds the connection not open and
  // finishes.
  post([self = shared_from_this(), p] { self->playStep(p); });
}

void ScriptedPeer::finish(const std::shared_ptr<Playback>& p) {
  if (auto fn = std::exchange(p->played, nullptr)) fn();
}

std::string ScriptedPeer::sent() const {
  std::string all;
  for (const Event& e : log_)
    if (e.kind == Event::Sent) all += e.bytes;
  return all;
}

bool ScriptedPeer::connected() const { return openSocket(current_.lock()) != nullptr; }

void ScriptedPeer::reset() {
  log_.clear();
  // Only a waiting script is dropped; one under way is held by its own posted event.
  pending_.reset();
}

}  // namespace tavro::fuzz
