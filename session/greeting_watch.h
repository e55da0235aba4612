// The watch over a silent greeting. A port that waits for a TLS handshake
// says nothing to a client that connects in plain text: without the watch the
// session would wait for its idle limit and blame the server. The watch runs
// from the connection until the first byte comes; when the shorter of
// kSilence and the idle limit passes in silence, the session is told, in
// words that ask whether this is a TLS port. A time-out of the session's
// clock while the watch still runs is told in the same words (expired()).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/timers.h"
#include "tavro/limits.h"

namespace tavro::session {

class GreetingWatch {
 public:
  static constexpr std::chrono::milliseconds kSilence = std::chrono::seconds(10);

  GreetingWatch() = default;
  ~GreetingWatch() { stop(); }
  GreetingWatch(const GreetingWatch&) = delete;
  GreetingWatch& operator=(const GreetingWatch&) = delete;

  // Null: the loop's timers. Stops the watch.
  void setTimers(platform::Timers* timers);

  // A plain connection is open and its greeting awaited. `silent` runs, once,
  // with the detail of the time-out, unless a byte comes first (heard()) or
  // the watch is stopped.
  void start(const SessionLimits& limits, std::function<void(std::string detail)> silent);
  // A byte came on the connection: the greeting has begun.
  void heard();
  void stop();

  // A limit of the session's clock ran out with `detail`: while the watch
  // runs the time-out is the silence of a TLS port, in its words; else
  // `detail` as it is.
  std::string expired(std::string detail) const;
  // Whether the watch still runs: started, and nothing heard yet.
  bool silent() const { return watching_; }

  // The detail of a silent greeting after `wait`.
  static std::string text(std::chrono::milliseconds wait);

 private:
  platform::Timers& timers() const;

  platform::Timers* timers_ = nullptr;
  std::optional<platform::Timers::Id> timer_;
  SessionLimits limits_;
  bool watching_ = false;  // started, nothing heard, not fired nor stopped
};

}  // namespace tavro::session
