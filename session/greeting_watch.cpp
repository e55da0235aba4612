#include "session/greeting_watch.h"

#include <algorithm>

#include "platform/duration_text.h"

namespace tavro::session {

using std::chrono::milliseconds;

void GreetingWatch::setTimers(platform::Timers* timers) {
  stop();
  timers_ = timers;
}

platform::Timers& GreetingWatch::timers() const {
  return timers_ ? *timers_ : platform::loopTimers();
}

std::string GreetingWatch::text(milliseconds wait) {
  return "no greeting after " + platform::secondsText(wait) + ": is this a TLS port?";
}

void GreetingWatch::start(const SessionLimits& limits, std::function<void(std::string)> silent) {
  stop();
  limits_ = limits;
  watching_ = true;
  milliseconds wait = kSilence;
  if (limits.idleTimeout > milliseconds(0)) wait = std::min(wait, limits.idleTimeout);
  timer_ = timers().start(wait, [this, wait, silent = std::move(silent)] {
    timer_.reset();
    if (!watching_) return;
    watching_ = false;
    silent(text(wait));
  });
}

void GreetingWatch::heard() { stop(); }

void GreetingWatch::stop() {
  watching_ = false;
  if (timer_) timers().cancel(*timer_);
  timer_.reset();
}

std::string GreetingWatch::expired(std::string detail) const {
  if (!watching_) return detail;
  milliseconds wait = kSilence;
  if (limits_.idleTimeout > milliseconds(0)) wait = std::min(wait, limits_.idleTimeout);
  if (limits_.replyTimeout > milliseconds(0)) wait = std::min(wait, limits_.replyTimeout);
  return text(wait);
}

}  // namespace tavro::session
