// tavro/loop.h over the thread's loop in platform/.
#include "tavro/loop.h"

#include "platform/loop.h"

namespace tavro {

unsigned long long setTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  return platform::Loop::current().setTimer(delay, std::move(fn));
}

void killTimer(unsigned long long id) { platform::Loop::current().killTimer(id); }

int pumpMessages() { return platform::Loop::current().pumpOnce(); }
int waitMessage(std::chrono::milliseconds timeout) { return platform::Loop::current().wait(timeout); }

}  // namespace tavro

extern "C" int tavroPumpMessages(void) { return tavro::pumpMessages(); }
extern "C" int tavroWaitMessage(long long timeoutMs) {
  return tavro::waitMessage(std::chrono::milliseconds(timeoutMs));
}

extern "C" unsigned long long tavroSetTimer(long long delayMs, tavroTimerFn fn, void* context) {
  return tavro::setTimer(std::chrono::milliseconds(delayMs), [fn, context] {
    if (fn) fn(context);
  });
}
extern "C" void tavroKillTimer(unsigned long long id) { tavro::killTimer(id); }
