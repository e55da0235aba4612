// A socket without a network, for harnesses that play a server from a script.
//
// ScriptedSocket keeps the contract of the real socket (platform/socket.h)
// where a window can tell the difference:
// - Connect returns at once and the Connect event follows through the loop;
//   Connect on a socket that is not closed throws 40020, a port outside 1 to
//   65535 throws 380.
// - SendData throws 40006 unless connected; an empty text sends nothing.
// - GetData takes everything that has arrived and not been taken yet;
//   DataArrival carries the bytes waiting for it.
// - Close drops the connection at once: nothing that was on its way is
//   delivered afterwards. On a closed socket it does nothing.
// - A close by the peer: what it sent first is delivered, then a message box
//   names the close and the Close event follows; the state stays PeerClosed
//   until Close. A failed connection: a message box with the description,
//   then the Error event; the state stays Error until Close.
// - Destroying the socket, also inside one of its own events, closes it.
//
// The far end is a ScriptedPeer, shared by every socket that the factory
// makes: it records what happens on the connections in order and delivers
// what the driver gives it, always as events of this thread's loop, never
// inside a call of the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace tavro::fuzz {

class ScriptedPeer;

class ScriptedSocket final : public platform::Socket {
 public:
  explicit ScriptedSocket(std::shared_ptr<ScriptedPeer> peer);
  ~ScriptedSocket() override;

  void setEvents(Events events) override { events_ = std::move(events); }
  void Connect(const std::string& host, int32_t port) override;
  void SendData(std::string_view text) override;
  std::string GetData() override;
  void Close() override;
  std::string LocalHostName() const override;
  State state() const override { return state_; }

  struct Conn;  // one connection; opaque

 private:
  friend class ScriptedPeer;

  std::shared_ptr<ScriptedPeer> peer_;
  Events events_;
  std::shared_ptr<Conn> conn_;  // the connection being made or open
  std::string received_;
  State state_ = State::Closed;
};

class ScriptedPeer : public std::enable_shared_from_this<ScriptedPeer> {
 public:
  // What happened on the connections, in the order it happened.
  struct Event {
    enum Kind {
      Connected,     // the Connect event ran
      Sent,          // the client sent these bytes (one SendData)
      Delivered,     // these bytes were handed to the client (one DataArrival)
      PeerClosed,    // the peer closed: the client heard of it
      Failed,        // the connection failed: the client heard of it
      ClientClosed,  // the client closed (or destroyed) a socket that had a connection
      Note,          // the driver's own mark (a message box, a button pressed)
    };
    Kind kind;
    std::string bytes;
  };

  // One step of a script played by play().
  struct Step {
    enum Kind { Arrive, Close, Fail, Call };
    Kind kind;
    std::string bytes;           // Arrive: the data; Fail: the description
    std::function<void()> call;  // Call: run as an event at this point
  };

  // Makes a peer and points this thread's socket factory at it while the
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

  // Plays the steps on the next connection, from its Connect event on. Each
  // step is an event of its own, posted when the one before it has run, so
  // that whatever the client does in answer (its sends, the events it posts)
  // comes first. Playing stops when the connection is closed by either side;
  // with closeAtEnd the peer closes after the last step. `played` runs once
  // the script has stopped, for whatever reason.
  void play(std::vector<Step> steps, bool closeAtEnd, std::function<void()> played = {});

  // Adds the driver's own mark to the record.
  void note(std::string text) { log_.push_back({Event::Note, std::move(text)}); }

  const std::vector<Event>& log() const { return log_; }
  // Everything the clients sent, joined.
  std::string sent() const;
  // Whether a connection is open (its Connect event has run and nobody has
  // closed it).
  bool connected() const;

  // Forgets the record and any script not yet begun.
  void reset();

 private:
  friend class ScriptedSocket;
  struct Playback;
  ScriptedPeer() = default;

  void attach(const std::shared_ptr<ScriptedSocket::Conn>& conn);
  void onConnected(const std::shared_ptr<ScriptedSocket::Conn>& conn);
  void deliverNow(const std::shared_ptr<ScriptedSocket::Conn>& conn, std::string bytes);
  void closeNow(const std::shared_ptr<ScriptedSocket::Conn>& conn);
  void failNow(const std::shared_ptr<ScriptedSocket::Conn>& conn, std::string description);
  void playStep(std::shared_ptr<Playback> p);
  void finish(const std::shared_ptr<Playback>& p);

  std::weak_ptr<ScriptedSocket::Conn> current_;
  std::shared_ptr<Playback> pending_;  // the script waiting for a connection
  std::vector<Event> log_;
  platform::SocketFactory previous_;
};

}  // namespace tavro::fuzz
