#include "platform/loop.h"

#include <asio/post.hpp>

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
int pumpMessages() { return platform::Loop::current().pumpOnce(); }
int waitMessage(std::chrono::milliseconds timeout) { return platform::Loop::current().wait(timeout); }
}  // namespace tavro

extern "C" int tavroPumpMessages(void) { return tavro::pumpMessages(); }
extern "C" int tavroWaitMessage(long long timeoutMs) {
  return tavro::waitMessage(std::chrono::milliseconds(timeoutMs));
}
