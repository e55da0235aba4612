// The message loop of one thread.
//
// Each thread that uses the library has one loop, made on first use. Events
// (socket completions, posted clicks, timers) are handled one at a time, only
// inside pumpOnce() or wait(), on this thread. Handlers may pump the loop
// again (a message box, checkMail inside an event): the loop allows nesting.
#pragma once

#include <poll.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tavro::platform {

// Another loop's events, waited for beside this loop's own (see wait()).
class ForeignSource {
 public:
  virtual ~ForeignSource() = default;
  // The descriptors to wait for and the longest wait in ms (negative: none).
  virtual int prepare(std::vector<pollfd>& fds) = 0;
  // Runs what is ready, revents set; returns the number of events run.
  virtual int dispatch(std::vector<pollfd>& fds) = 0;
};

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
  // no limit). Returns the number of events run (0 on time-out). With a
  // foreign source, its events count too, and the wait also ends when one of
  // its descriptors is ready or its own deadline comes.
  int wait(std::chrono::milliseconds timeout);

  // The source waited for beside this loop's events; null: none. Returns the
  // previous one.
  ForeignSource* setForeignSource(ForeignSource* source);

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

  // One pass of wait() with a foreign source: at most `timeout` long.
  int waitWithSource(std::chrono::milliseconds timeout);
  // Makes the watch hold exactly these descriptors, and waits for it.
  void watch(const std::vector<pollfd>& fds);

  ForeignSource* source_ = nullptr;
  // The foreign descriptors, gathered in an epoll set of their own that this
  // loop's reactor waits for as one descriptor: readable when any is ready.
  std::unique_ptr<asio::posix::stream_descriptor> watch_;
  std::vector<int> watched_;
  // Shared with the pending wait on watch_, which may complete after the
  // source is gone: set when the watch became readable.
  std::shared_ptr<bool> watchFired_;
  bool watchPending_ = false;
  // Completions of that wait since the last pass counted its events.
  int watchCompleted_ = 0;
};

}  // namespace tavro::platform
