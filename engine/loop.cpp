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
