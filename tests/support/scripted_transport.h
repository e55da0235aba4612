// A transport without a network, for tests and harnesses that play a server
// from a script.
//
// ScriptedTransport keeps the contract of the TCP transport
// (net/transport.h) where a session can tell the difference:
// - connect returns at once and the connected event follows through the
//   loop; connect on a transport that is not closed throws
//   kSocketInvalidOperation, a port outside 1 to 65535 throws
//   kInvalidPropertyValue.
// - send throws kSocketWrongState unless connected; empty bytes send nothing.
// - received hands over each delivery as one arrival.
// - wrote tells the bytes sent as written in the next turn of the loop, all
//   that are waiting at once, or with ScriptedPeer::writeInSlices one slice
//   a turn; sends during an upgrade are told once they go out after it.
// - close drops the connection at once: nothing that was on its way is
//   delivered afterwards. On a closed transport it does nothing.
// - A close by the peer: what it sent first is received, then closedByPeer;
//   the state stays PeerClosed until close. A failure: the failed event with
//   the description; the state stays Failed until close. Neither shows
//   anything.
// - Destroying the transport, also inside one of its own events, closes it.
// - TLS is a handshake that always succeeds unless the peer is told to
//   refuse the next one (refuseTls): connectTls's connected event comes with
//   the transport secure; startTls throws as TCP's does, and its secured
//   event follows through the loop. Bytes sent during the upgrade reach the
//   peer after it; a delivery that runs between startTls and its secured
//   event (one on its way when the upgrade begins) fails the upgrade with
//   kTlsDataBeforeHandshake, as TCP's does. A caFile is not read.
//
// The far end is a ScriptedPeer, shared by every transport made for it: it
// records what happens on the connections in order and delivers what the
// driver gives it, always as events of this thread's loop, never inside a
// call of the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/transport.h"
#include "tests/support/scripted_server.h"

namespace tavro::fuzz {

class ScriptedPeer;

class ScriptedTransport final : public net::Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<ScriptedPeer> peer);
  ~ScriptedTransport() override;

  void setEvents(Events events) override { events_ = std::move(events); }
  void connect(const std::string& host, int32_t port) override;
  void connectTls(const std::string& host, int32_t port,
                  const net::TlsOptions& options) override;
  void startTls(const net::TlsOptions& options) override;
  void send(std::string_view bytes) override;
  void close() override;
  std::string localHostName() const override;
  State state() const override { return state_; }
  bool secure() const override { return secure_; }
  TlsProblem tlsFailure() const override { return tlsFailure_; }

  struct Conn;  // one connection; opaque

 private:
  friend class ScriptedPeer;

  void open(const std::string& host, int32_t port, const net::TlsOptions* options);
  // The handshake of connectTls or startTls, as an event; false when it
  // failed (and the failure has been told).
  bool handshake(const std::shared_ptr<Conn>& conn);
  // The wrote event of the bytes sent so far and not yet told, as an event.
  static void reportWritten(const std::weak_ptr<Conn>& conn);

  std::shared_ptr<ScriptedPeer> peer_;
  Events events_;
  std::shared_ptr<Conn> conn_;  // the connection being made or open
  State state_ = State::Closed;
  std::string host_;
  bool secure_ = false;
  bool upgrading_ = false;
  std::string heldSends_;  // sent during the upgrade
  TlsProblem tlsFailure_ = TlsProblem::None;
};

class ScriptedPeer : public std::enable_shared_from_this<ScriptedPeer> {
 public:
  // What happened on the connections, in the order it happened.
  struct Event {
    enum Kind {
      Connected,     // the connected event ran
      Sent,          // the client sent these bytes (one send)
      Delivered,     // these bytes were handed to the client (one arrival)
      PeerClosed,    // the peer closed: the client heard of it
      Failed,        // the connection failed: the client heard of it
      Secured,       // a TLS handshake succeeded; bytes: the name it checked
      ClientClosed,  // the client closed (or destroyed) a transport that had a connection
      Note,          // the driver's own mark (a message box, a button pressed)
    };
    Kind kind;
    std::string bytes;
  };

  // One step of a script played by play().
  struct Step {
    enum Kind { Arrive, Close, Fail, Call, Expect };
    Kind kind;
    std::string bytes;           // Arrive: the data; Fail: the description;
                                 // Expect: what the client's bytes must come to
    std::function<void()> call;  // Call: run as an event at this point
    size_t count = 0;            // Expect with no text: this many bytes

    static Step arrive(std::string b) { return {Arrive, std::move(b), {}}; }
    static Step expect(std::string b) { return {Expect, std::move(b), {}}; }
    static Step at(std::function<void()> fn) { return {Call, {}, std::move(fn)}; }
  };
  using Steps = std::vector<Step>;
  // The parts' steps one after the other.
  static Steps join(std::initializer_list<Steps> parts) {
    Steps all;
    for (const Steps& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  // A peer that no factory hands out: give it to ScriptedTransports directly.
  static std::shared_ptr<ScriptedPeer> make();
  // Makes a peer and points this thread's transport factory at it while the
  // returned handle lives; the previous factory comes back after it.
  static std::shared_ptr<ScriptedPeer> install();
  ~ScriptedPeer();

  // Server to client, for the connection open now (nothing happens when none
  // is): each call posts one event, which delivers the bytes as one arrival
  // if the connection is still open when it runs.
  void arrive(std::string bytes);
  // The peer closes the connection open now, after what it has sent so far.
  void closeByPeer();
  // The connection open now (or being made) fails, as a reset would.
  void fail(std::string description = "Connection reset by peer");

  // Plays the steps on the next connection, from its connected event on.
  // Each step is an event of its own, posted when the one before it has run,
  // so that whatever the client does in answer (its sends, the events it
  // posts) comes first. An Expect step waits until the bytes the client has
  // sent since the last Expect contain its text (that far is taken). Playing
  // stops when the connection is closed by either side; with closeAtEnd the
  // peer closes after the last step. `played` runs once the script has
  // stopped, for whatever reason.
  void play(std::vector<Step> steps, bool closeAtEnd, std::function<void()> played = {});
  // Plays a script of the scripted TCP server: each send is one arrival
  // (pauses only order them, no time passes), expect waits for the client,
  // close and reset end the connection as the peer's close and a failure.
  void play(const testing::Script& script, std::function<void()> played = {});

  // The next TLS handshake, of connectTls or startTls, fails with this
  // reason and description (told as the failed event); later ones succeed.
  void refuseTls(TlsProblem why, std::string description);
  // The options of the last connectTls or startTls.
  const net::TlsOptions& tlsOptions() const { return tlsOptions_; }

  // The wrote event tells at most this many bytes at a time, one event a
  // turn of the loop, as a slow network writes a large send; 0 (the
  // default): all the bytes sent since the last one.
  void writeInSlices(size_t bytes) { writeSlice_ = bytes; }

  // Adds the driver's own mark to the record.
  void note(std::string text) { log_.push_back({Event::Note, std::move(text)}); }

  const std::vector<Event>& log() const { return log_; }
  // Everything the clients sent, joined.
  std::string sent() const;
  // Whether a connection is open (its connected event has run and nobody has
  // closed it).
  bool connected() const;
  // Whether the last script played has stopped.
  bool played() const { return !playing_; }

  // Forgets the record and any script not yet begun.
  void reset();

 private:
  friend class ScriptedTransport;
  struct Playback;
  ScriptedPeer() = default;

  void attach(const std::shared_ptr<ScriptedTransport::Conn>& conn);
  void onConnected(const std::shared_ptr<ScriptedTransport::Conn>& conn);
  void onSent(std::string_view bytes);
  void onClientClosed();
  void deliverNow(const std::shared_ptr<ScriptedTransport::Conn>& conn, std::string bytes);
  void closeNow(const std::shared_ptr<ScriptedTransport::Conn>& conn);
  void failNow(const std::shared_ptr<ScriptedTransport::Conn>& conn, std::string description);
  void playStep(std::shared_ptr<Playback> p);
  void finish(const std::shared_ptr<Playback>& p);

  std::weak_ptr<ScriptedTransport::Conn> current_;
  std::shared_ptr<Playback> pending_;  // the script waiting for a connection
  std::shared_ptr<Playback> active_;   // the script being played
  std::shared_ptr<Playback> waiting_;  // the same, while it waits for the client's bytes
  bool playing_ = false;
  std::vector<Event> log_;
  bool installed_ = false;
  net::TransportFactory previous_;
  net::TlsOptions tlsOptions_;
  TlsProblem refusal_ = TlsProblem::None;
  std::string refusalText_;
  size_t writeSlice_ = 0;
};

}  // namespace tavro::fuzz
