#include "platform/loop.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>

#include "tavro/loop.h"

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

}  // namespace tavro::platform

namespace tavro {
namespace {

std::map<unsigned long long, std::unique_ptr<asio::steady_timer>>& timers() {
  thread_local std::map<unsigned long long, std::unique_ptr<asio::steady_timer>> t;
  return t;
}

}  // namespace

unsigned long long setTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  thread_local unsigned long long next = 0;
  unsigned long long id = ++next;
  auto timer = std::make_unique<asio::steady_timer>(platform::Loop::current().context(), delay);
  timer->async_wait([id, fn = std::move(fn)](const asio::error_code& e) {
    if (e) return;  // killed
    auto node = timers().extract(id);  // gone before fn runs: fn may set a new timer
    if (!node.empty()) fn();
  });
  timers()[id] = std::move(timer);
  return id;
}

void killTimer(unsigned long long id) {
  auto node = timers().extract(id);
  if (!node.empty()) node.mapped()->cancel();
}

int pumpMessages() { return platform::Loop::current().pumpOnce(); }
int waitMessage(std::chrono::milliseconds timeout) { return platform::Loop::current().wait(timeout); }
}  // namespace tavro

extern "C" int tavroPumpMessages(void) { return tavro::pumpMessages(); }
extern "C" int tavroWaitMessage(long long timeoutMs) {
  return tavro::waitMessage(std::chrono::milliseconds(timeoutMs));
}
