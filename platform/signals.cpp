#include "platform/signals.h"

#include <signal.h>

#include <asio/signal_set.hpp>
#include <map>
#include <mutex>

#include "platform/loop.h"

namespace tavro::platform {
namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

// Per signal: how many StopSignals hold it, and what it did before the first.
struct Held {
  int users = 0;
  struct sigaction before {};
};
std::map<int, Held>& held() {
  static std::map<int, Held> h;
  return h;
}

std::vector<int>& list() {
  static std::vector<int> l;
  return l;
}

bool catchable(int s) { return s >= 1 && s <= 64 && s != SIGKILL && s != SIGSTOP; }

}  // namespace

struct StopSignals::Impl {
  explicit Impl(asio::io_context& io) : set(io) {}
  asio::signal_set set;
  std::vector<int> taken;
  std::function<void(int)> onSignal;
  bool gone = false;

  static void wait(const std::shared_ptr<Impl>& self) {
    self->set.async_wait([weak = std::weak_ptr<Impl>(self)](const asio::error_code& e, int s) {
      std::shared_ptr<Impl> me = weak.lock();
      if (e || !me || me->gone) return;
      // Armed again first: a second signal while the first is handled is
      // delivered too.
      wait(me);
      me->onSignal(s);
    });
  }
};

StopSignals::StopSignals(const std::vector<int>& signals, std::function<void(int)> onSignal) {
  impl_ = std::make_shared<Impl>(Loop::current().context());
  impl_->onSignal = std::move(onSignal);
  {
    std::lock_guard<std::mutex> lock(guard());
    for (int s : signals) {
      if (!catchable(s)) continue;
      bool dup = false;
      for (int t : impl_->taken) dup = dup || t == s;
      if (dup) continue;
      Held& h = held()[s];
      if (h.users == 0 && ::sigaction(s, nullptr, &h.before) != 0) continue;
      asio::error_code e;
      impl_->set.add(s, e);
      if (e) {
        if (h.users == 0) held().erase(s);
        continue;
      }
      ++h.users;
      impl_->taken.push_back(s);
    }
  }
  if (!impl_->taken.empty()) Impl::wait(impl_);
}

StopSignals::~StopSignals() {
  impl_->gone = true;
  std::lock_guard<std::mutex> lock(guard());
  asio::error_code e;
  // asio leaves SIG_DFL behind the last set of a signal; what was there
  // before comes back right after.
  impl_->set.clear(e);
  impl_->set.cancel(e);
  for (int s : impl_->taken) {
    auto at = held().find(s);
    if (at == held().end()) continue;
    if (--at->second.users == 0) {
      ::sigaction(s, &at->second.before, nullptr);
      held().erase(at);
    }
  }
}

void setStopSignalList(std::vector<int> signals) {
  std::lock_guard<std::mutex> lock(guard());
  list() = std::move(signals);
}

std::vector<int> stopSignalList() {
  std::lock_guard<std::mutex> lock(guard());
  return list();
}

}  // namespace tavro::platform
