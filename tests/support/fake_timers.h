// Timers on a clock that only the test moves: nothing fires until advance()
// passes its time, and then in the order of their times, each seeing now()
// at its own time. A test of a time limit takes no time at all.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include "platform/timers.h"

namespace tavro::testing {

// Gives a session the timers while it lives, and its loop's timers again
// when it goes, whatever the test's end.
template <class Session>
class TimersFor {
 public:
  TimersFor(Session& s, platform::Timers& timers) : s_(s) { s_.setTimers(&timers); }
  ~TimersFor() { s_.setTimers(nullptr); }
  TimersFor(const TimersFor&) = delete;
  TimersFor& operator=(const TimersFor&) = delete;

 private:
  Session& s_;
};

class FakeTimers final : public platform::Timers {
 public:
  Clock::time_point now() const override { return now_; }
  Id start(std::chrono::milliseconds delay, std::function<void()> fn) override {
    Id id = ++last_;
    pending_.emplace(id, Pending{now_ + delay, std::move(fn)});
    ++started_;
    return id;
  }
  void cancel(Id id) override { pending_.erase(id); }

  // Moves the clock on by d, running every timer that falls due on the way;
  // a timer started by one that runs fires too if it falls due in time.
  void advance(std::chrono::milliseconds d) {
    const Clock::time_point end = now_ + d;
    for (;;) {
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->second.at <= end && (next == pending_.end() || it->second.at < next->second.at))
          next = it;
      if (next == pending_.end()) break;
      now_ = std::max(now_, next->second.at);
      std::function<void()> fn = std::move(next->second.fn);
      pending_.erase(next);
      fn();
    }
    now_ = end;
  }

  size_t pending() const { return pending_.size(); }
  // How many timers were ever started: what a storm of re-arming would show.
  size_t started() const { return started_; }

 private:
  struct Pending {
    Clock::time_point at;
    std::function<void()> fn;
  };
  Clock::time_point now_{std::chrono::hours(1)};
  Id last_ = 0;
  size_t started_ = 0;
  std::map<Id, Pending> pending_;
};

}  // namespace tavro::testing
