#include "platform/timers.h"

#include "platform/loop.h"

namespace tavro::platform {
namespace {

using std::chrono::milliseconds;

class LoopTimers final : public Timers {
 public:
  LoopTimers() : loop_(Loop::current()) {}
  Clock::time_point now() const override { return Clock::now(); }
  Id start(milliseconds delay, std::function<void()> fn) override {
    return loop_.setTimer(delay, std::move(fn));
  }
  void cancel(Id id) override { loop_.killTimer(id); }

 private:
  Loop& loop_;
};

}  // namespace

Timers& loopTimers() {
  thread_local LoopTimers timers;
  return timers;
}

}  // namespace tavro::platform
