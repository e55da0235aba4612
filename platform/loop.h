// The message loop of one thread.
//
// Each thread that uses the library has one loop, made on first use. Events
// (socket completions, posted clicks, timers) are handled one at a time, only
// inside pumpOnce() or wait(), on this thread. Handlers may pump the loop
// again (a message box, checkMail inside an event): the loop allows nesting.
#pragma once

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace tavro::platform {

class Loop {
 public:
  // This thread's loop.
  static Loop& current();

  asio::io_context& context() { return io_; }

  // Queues fn to run as an event of this loop.
  void post(std::function<void()> fn);

  // Handles every pending event and returns how many ran; never blocks.
  int pumpOnce();

  // Blocks until one event has run or the timeout has passed (negative:
  // no limit). Returns the number of events run (0 on time-out).
  int wait(std::chrono::milliseconds timeout);

  // Runs fn as an event of this loop once delay has passed, unless
  // killTimer(id) comes first; unknown ids are ignored.
  unsigned long long setTimer(std::chrono::milliseconds delay, std::function<void()> fn);
  void killTimer(unsigned long long id);

 private:
  Loop();
  asio::io_context io_{1};
  // Keeps wait() blocking while no socket operation is outstanding.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::map<unsigned long long, std::unique_ptr<asio::steady_timer>> timers_;
  unsigned long long lastTimer_ = 0;
};

}  // namespace tavro::platform
