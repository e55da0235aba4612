// tavro/loop.h over the thread's loop in platform/.
#include "tavro/loop.h"

#include "platform/loop.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace tavro {

unsigned long long setTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  return platform::Loop::current().setTimer(delay, std::move(fn));
}

void killTimer(unsigned long long id) { platform::Loop::current().killTimer(id); }

int pumpMessages() { return platform::Loop::current().pumpOnce(); }
int waitMessage(std::chrono::milliseconds timeout) { return platform::Loop::current().wait(timeout); }

namespace {

// A host's source as the loop sees it.
class HostSource : public platform::ForeignSource {
 public:
  explicit HostSource(LoopSource* source) : source_(source) {}
  LoopSource* source() const { return source_; }
  int prepare(std::vector<pollfd>& fds) override { return source_->prepare(fds); }
  int dispatch(std::vector<pollfd>& fds) override { return source_->dispatch(fds); }

 private:
  LoopSource* source_;
};

// Each thread has its own wrapper, owned here because the loop is given only its bare address.
thread_local std::unique_ptr<HostSource> installed;

}  // namespace

// The loop is pointed at the new wrapper before `installed` lets go of the old one, so it is not
// left with the address of a freed wrapper. A null source removes the current one. The host's
// object is only borrowed and must live as long as it is the source.
LoopSource* setLoopSource(LoopSource* source) {
  LoopSource* previous = installed ? installed->source() : nullptr;
  std::unique_ptr<HostSource> next = source ? std::make_unique<HostSource>(source) : nullptr;
  platform::Loop::current().setForeignSource(next.get());
  installed = std::move(next);
  return previous;
}

}  // namespace tavro

namespace {

// The source of a host that speaks C: its descriptors pass through a buffer
// of a fixed size, enough for any toolkit's handful.
class CSource : public tavro::LoopSource {
 public:
  CSource(tavroLoopPrepareFn prepare, tavroLoopDispatchFn dispatch, void* context)
      : prepare_(prepare), dispatch_(dispatch), context_(context) {}
  int prepare(std::vector<pollfd>& fds) override {
    pollfd buffer[kCapacity];
    int count = 0;
    const int limit = prepare_(context_, buffer, kCapacity, &count);
    // The count comes from the host: 70 becomes 64 and -1 becomes 0, so the copy below stays
    // inside the buffer.
    count = std::clamp(count, 0, kCapacity);
    fds.assign(buffer, buffer + count);
    return limit;
  }
  int dispatch(std::vector<pollfd>& fds) override {
    return dispatch_ ? dispatch_(context_, fds.data(), static_cast<int>(fds.size())) : 0;
  }

 private:
  static constexpr int kCapacity = 64;
  tavroLoopPrepareFn prepare_;
  tavroLoopDispatchFn dispatch_;
  void* context_;
};

// Stays alive when setLoopSource replaces it, so the pointer returned there as the previous source
// can be set again until the next tavroSetLoopSource on this thread frees it.
thread_local std::unique_ptr<CSource> cSource;

}  // namespace

extern "C" void tavroSetLoopSource(tavroLoopPrepareFn prepare, tavroLoopDispatchFn dispatch,
                                   void* context) {
  std::unique_ptr<CSource> next =
      prepare ? std::make_unique<CSource>(prepare, dispatch, context) : nullptr;
  // Switch first, free after: cSource still owns the old adapter while the loop is moved off it.
  tavro::setLoopSource(next.get());
  cSource = std::move(next);
}

extern "C" int tavroPumpMessages(void) { return tavro::pumpMessages(); }
extern "C" int tavroWaitMessage(long long timeoutMs) {
  return tavro::waitMessage(std::chrono::milliseconds(timeoutMs));
}

extern "C" unsigned long long tavroSetTimer(long long delayMs, tavroTimerFn fn, void* context) {
  // `context` is held as a bare pointer and must stay valid while the timer can still fire. A null
  // fn still yields a timer and an id, but its callback does nothing.
  return tavro::setTimer(std::chrono::milliseconds(delayMs), [fn, context] {
    if (fn) fn(context);
  });
}
extern "C" void tavroKillTimer(unsigned long long id) { tavro::killTimer(id); }
