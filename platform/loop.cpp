#include "platform/loop.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>

namespace tavro::platform {

Loop::Loop() : work_(asio::make_work_guard(io_)) {}

Loop& Loop::current() {
  thread_local Loop loop;
  return loop;
}

void Loop::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

int Loop::pumpOnce() {
  if (io_.stopped()) io_.restart();
  return static_cast<int>(io_.poll());
}

int Loop::wait(std::chrono::milliseconds timeout) {
  if (io_.stopped()) io_.restart();
  if (timeout.count() < 0) return static_cast<int>(io_.run_one());
  return static_cast<int>(io_.run_one_for(timeout));
}

unsigned long long Loop::setTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  unsigned long long id = ++lastTimer_;
  auto timer = std::make_unique<asio::steady_timer>(io_, delay);
  timer->async_wait([this, id, fn = std::move(fn)](const asio::error_code& e) {
    if (e) return;  // killed
    auto node = timers_.extract(id);  // gone before fn runs: fn may set a new timer
    if (!node.empty()) fn();
  });
  timers_[id] = std::move(timer);
  return id;
}

void Loop::killTimer(unsigned long long id) {
  auto node = timers_.extract(id);
  if (!node.empty()) node.mapped()->cancel();
}

}  // namespace tavro::platform
