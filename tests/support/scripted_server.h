// A scripted TCP server on 127.0.0.1 for the cases a real server will not
// produce on demand: replies in pieces, several replies at once, refusals,
// closes in mid-dialogue.
//
// Each accepted connection plays one Script (the k-th connection the k-th
// script; the last one repeats) on a thread of its own and records every byte
// the client sends. Writes are separate TCP segments, and send() with a pause
// makes them separate arrivals at the client. No step waits longer than the
// server's step timeout; a script that times out is marked failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

class Script {
 public:
  // Writes the bytes, after a pause (so that earlier writes arrive on their own).
  Script& send(std::string bytes, std::chrono::milliseconds pauseBefore = std::chrono::milliseconds(0));
  // Writes the bytes in pieces, pausing between them so that each is its own arrival.
  Script& sendPieces(std::vector<std::string> pieces,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(40));
  // Reads until the bytes read since the last expect end contain `terminator`.
  Script& expect(std::string terminator);
  // Reads exactly n more bytes.
  Script& expectBytes(size_t n);
  Script& pause(std::chrono::milliseconds d);
  // Closes the connection (the client sees a close by the peer).
  Script& close();
  // Resets the connection (RST).
  Script& reset();

  struct Step {
    enum Kind { Send, Expect, ExpectBytes, Pause, Close, Reset } kind;
    std::string bytes;
    std::chrono::milliseconds delay{0};
    size_t count = 0;
  };
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Script> scripts,
                          std::chrono::milliseconds stepTimeout = std::chrono::seconds(5));
  ~ScriptedServer();

  uint16_t port() const { return port_; }

  // Everything the client sent on connection k (0-based), so far.
  std::string received(size_t k = 0) const;
  size_t connections() const;
  // Whether connection k has played its whole script.
  bool finished(size_t k = 0) const;
  // Whether any script timed out waiting for the client.
  bool timedOut() const;
  // Blocks (without pumping anything) until connection k has finished its
  // script and the client has closed, or the timeout passes.
  bool waitClosed(size_t k, std::chrono::milliseconds timeout) const;

 private:
  struct Conn {
    std::string received;
    bool finished = false;
    bool closed = false;
  };
  void acceptLoop();
  void play(int fd, size_t k);

  std::vector<Script> scripts_;
  std::chrono::milliseconds stepTimeout_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Conn> conns_;
  bool timedOut_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> players_;
};

}  // namespace tavro::testing
