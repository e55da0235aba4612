#include "platform/loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

namespace tavro::platform {

Loop::Loop() : work_(asio::make_work_guard(io_)) {}

Loop& Loop::current() {
  thread_local Loop loop;
  return loop;
}

void Loop::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

namespace {

// Fills each descriptor's revents without waiting.
void pollNow(std::vector<pollfd>& fds) {
  for (pollfd& p : fds) p.revents = 0;
  if (fds.empty()) return;
  while (::poll(fds.data(), fds.size(), 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int Loop::pumpOnce() {
  if (io_.stopped()) io_.restart();
  int n = static_cast<int>(io_.poll());
  n -= std::min(n, watchCompleted_);
  watchCompleted_ = 0;
  if (source_) {
    ForeignSource* source = source_;
    std::vector<pollfd> fds;
    source->prepare(fds);
    pollNow(fds);
    if (watchFired_) *watchFired_ = false;
    n += source->dispatch(fds);
  }
  return n;
}

int Loop::wait(std::chrono::milliseconds timeout) {
  if (io_.stopped()) io_.restart();
  if (!source_) {
    if (timeout.count() < 0) return static_cast<int>(io_.run_one());
    return static_cast<int>(io_.run_one_for(timeout));
  }
  // A pass can end with nothing run (the source's deadline came and its
  // dispatch ran nothing), which is no time-out of the caller's.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::chrono::milliseconds left = timeout;
    if (timeout.count() >= 0) {
      left = std::max(std::chrono::milliseconds(0),
                      std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    const int n = waitWithSource(left);
    if (n > 0 || !source_) return n;
    if (timeout.count() >= 0 && std::chrono::steady_clock::now() >= end) return 0;
  }
}

int Loop::waitWithSource(std::chrono::milliseconds timeout) {
  ForeignSource* source = source_;
  // Each pass has its own: a handler run in this pass may wait again.
  std::vector<pollfd> fds;
  const int limit = source->prepare(fds);
  if (limit >= 0 && (timeout.count() < 0 || limit < timeout.count()))
    timeout = std::chrono::milliseconds(limit);
  watch(fds);
  int ran = 0;
  if (*watchFired_ || timeout.count() == 0) {
    // Something foreign is ready already: this loop's ready events run too,
    // so that neither side can starve the other.
    ran = static_cast<int>(io_.poll());
  } else {
    ran = static_cast<int>(timeout.count() < 0 ? io_.run_one() : io_.run_one_for(timeout));
  }
  // The watch's own completion is no event of the thread's.
  if (watchCompleted_ > 0) {
    ran -= std::min(ran, watchCompleted_);
    watchCompleted_ = 0;
  }
  // A handler run meanwhile may have removed the source or put another.
  if (source_ != source) return ran;
  *watchFired_ = false;
  pollNow(fds);
  return ran + source->dispatch(fds);
}

void Loop::watch(const std::vector<pollfd>& fds) {
  if (!watch_) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    watch_ = std::make_unique<asio::posix::stream_descriptor>(io_, epoll);
    watchFired_ = std::make_shared<bool>(false);
  }
  // Rebuilt on every pass: the source may have closed a descriptor and
  // opened another under the same number since, and a set of one or two
  // descriptors costs a few system calls.
  const int epoll = watch_->native_handle();
  for (int fd : watched_) ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  watched_.clear();
  for (const pollfd& p : fds) {
    epoll_event ev{};
    ev.events = ((p.events & POLLIN) ? EPOLLIN : 0u) | ((p.events & POLLOUT) ? EPOLLOUT : 0u) |
                ((p.events & POLLPRI) ? EPOLLPRI : 0u);
    ev.data.fd = p.fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, p.fd, &ev) == 0) watched_.push_back(p.fd);
  }
  // An epoll set already readable needs no wait (a descriptor that was ready
  // before this pass); otherwise one wait stays pending across passes.
  epoll_event ready{};
  if (::epoll_wait(epoll, &ready, 1, 0) > 0) {
    *watchFired_ = true;
    return;
  }
  if (watchPending_) return;
  watchPending_ = true;
  watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [this, fired = watchFired_](const asio::error_code& e) {
                       if (e == asio::error::operation_aborted) return;
                       // The loop lives as long as its thread; `fired` tells
                       // whether this watch is still the loop's.
                       *fired = true;
                       watchPending_ = false;
                       ++watchCompleted_;
                     });
}

ForeignSource* Loop::setForeignSource(ForeignSource* source) {
  ForeignSource* previous = source_;
  source_ = source;
  if (!source_ && watch_) {
    const int epoll = watch_->native_handle();
    for (int fd : watched_) ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    watched_.clear();
  }
  return previous;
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
