// The timers a session keeps its time limits on: the thread's loop's, or
// others a test gives.
#pragma once

#include <chrono>
#include <functional>

namespace tavro::platform {

// What the clock needs of timers. start runs fn once after delay (as an
// event of the thread's loop, never inside start), unless cancel(id) comes
// first; cancel of an id that has run or is unknown does nothing.
class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = unsigned long long;
  virtual Clock::time_point now() const = 0;
  virtual Id start(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(Id id) = 0;

 protected:
  ~Timers() = default;
};

// This thread's loop's timers on the steady clock. Using it makes the loop
// first, so that the loop outlives whatever keeps this thread's timers.
Timers& loopTimers();

}  // namespace tavro::platform
