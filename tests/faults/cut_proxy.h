// A loopback TCP proxy that breaks connections on purpose: it sits between the
// client and a real server on 127.0.0.1 and, on every connection it accepts,
// forwards the bytes both ways until a planned number of bytes has passed in
// one direction, or in both together; then it cuts the connection (both sides
// closed at once) or stalls it (nothing more is forwarded that way, or either
// way when both were counted; the connection stays open until the client goes
// or the proxy is destroyed).
//
// Each accepted connection gets two threads, one per direction, doing plain
// blocking reads and writes, so the client sees the server's bytes in pieces
// of whatever size the proxy happened to read. The byte counts are exact: with
// a plan "cut after N bytes to the client", the client receives exactly the
// first N bytes the server sent, never more. Counted over both directions,
// the bytes are numbered in the order the proxy took them from either side
// (one count under the proxy's lock, a piece read split where it must be): a
// plan "cut after k bytes of the conversation" lets exactly the first k pass,
// whichever way each of them went.
//
// One connection at a time is what the sweeps need; the proxy accepts any
// number, each with the plan in force when it was accepted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::faults {

// Both: the bytes of the whole conversation, either way, in the order they
// passed.
enum class Direction { ToClient, ToServer, Both };
enum class Fault { None, Cut, Stall };

struct Plan {
  Fault fault = Fault::None;
  Direction direction = Direction::ToClient;
  size_t after = 0;  // bytes forwarded in `direction` before the fault
};

// "cut after 12 bytes to the client", for the messages of a failed test.
std::string describe(const Plan& plan);
// "server to client", "client to server", "whole conversation".
const char* directionName(Direction d);

// A fault and the bytes it is counted over, for a sweep that puts it after
// every byte of an uncut session in turn; its name as a test's name
// ("StallServerToClient").
struct Sweep {
  Fault fault;
  Direction direction;
};
std::string sweepName(const Sweep& sweep);
// Every sweep the fault tests run over a whole session: a cut after each
// byte in either direction or of the whole conversation, and a stall after
// each byte in either direction.
inline constexpr Sweep kEverySweep[] = {
    {Fault::Cut, Direction::ToClient},   {Fault::Cut, Direction::ToServer},
    {Fault::Cut, Direction::Both},       {Fault::Stall, Direction::ToClient},
    {Fault::Stall, Direction::ToServer},
};

class CutProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:upstreamPort.
  // Throws std::system_error when it cannot listen.
  explicit CutProxy(uint16_t upstreamPort);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  static constexpr size_t kKeptBytes = size_t{1} << 20;

  uint16_t port() const { return port_; }

  // The plan for the connections accepted from now on.
  void setPlan(Plan plan);

  // What happened on the latest connection accepted.
  struct Record {
    size_t toClient = 0, toServer = 0;  // bytes forwarded each way
    // The bytes themselves, the first kKeptBytes of each direction.
    std::string clientBytes, serverBytes;  // received by the client, by the server
    bool faulted = false;                  // the plan's fault has happened
    bool upstreamFailed = false;           // the server could not be reached
    bool finished = false;                 // both directions are over, both sockets closed
  };
  Record latest() const;
  size_t connections() const;

  // Blocks until the latest connection is finished (or there was none), or
  // the timeout passes. Returns whether it is finished.
  bool waitFinished(std::chrono::milliseconds timeout) const;

 private:
  struct Link;
  void acceptLoop();

  uint16_t upstream_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  Plan plan_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace tavro::faults
