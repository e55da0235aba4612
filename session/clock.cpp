#include "session/clock.h"

#include <algorithm>
#include <limits>

namespace tavro::session {
namespace {

using std::chrono::milliseconds;

milliseconds clamped(milliseconds d) {
  return std::clamp(d, milliseconds(0), SessionClock::kLongest);
}

}  // namespace

SessionClock::SessionClock(Expired onExpired)
    : onExpired_(std::move(onExpired)), timers_(&platform::loopTimers()) {}

void SessionClock::setTimers(Timers* timers) {
  stop();
  timers_ = timers ? timers : &platform::loopTimers();
}

void SessionClock::connecting(std::string_view greeting) {
  stop();
  idle_ = clamped(next_.idleTimeout);
  reply_ = clamped(next_.replyTimeout);
  floorTime_ = clamped(next_.floorTime);
  floorBytes_ = next_.floorBytes;
  running_ = true;
  awaitingReply(greeting);
}

void SessionClock::awaitingReply(std::string_view subject) {
  if (!running_) return;
  const TimePoint now = timers_->now();
  lastHeard_ = now;
  streaming_ = false;
  subject_ = subject;
  replyDue_.reset();
  if (reply_.count() > 0) replyDue_ = now + reply_;
  if (auto at = earliest()) arm(*at);
}

void SessionClock::bytesArrived(size_t n) {
  if (!running_) return;
  lastHeard_ = timers_->now();
  if (streaming_)
    windowBytes_ = n > std::numeric_limits<uint64_t>::max() - windowBytes_
                       ? std::numeric_limits<uint64_t>::max()
                       : windowBytes_ + n;
}

void SessionClock::streaming() {
  if (!running_ || streaming_) return;
  streaming_ = true;
  replyDue_.reset();
  windowStart_ = timers_->now();
  windowBytes_ = 0;
  if (auto at = earliest()) arm(*at);
}

void SessionClock::enter(const Stage& stage) {
  switch (stage.kind) {
    case Stage::Kind::Unchanged:
      return;
    case Stage::Kind::Connecting:
      return connecting();
    case Stage::Kind::Awaiting:
      return awaitingReply(stage.awaited);
    case Stage::Kind::Stopped:
      return stop();
  }
}

void SessionClock::stop() {
  running_ = false;
  streaming_ = false;
  replyDue_.reset();
  if (timer_) timers_->cancel(*timer_);
  timer_.reset();
}

std::optional<SessionClock::TimePoint> SessionClock::earliest() const {
  std::optional<TimePoint> at;
  auto consider = [&at](TimePoint t) {
    if (!at || t < *at) at = t;
  };
  if (idle_.count() > 0) consider(lastHeard_ + idle_);
  if (replyDue_) consider(*replyDue_);
  if (streaming_ && floorBytes_ > 0 && floorTime_.count() > 0) consider(windowStart_ + floorTime_);
  return at;
}

void SessionClock::arm(TimePoint at) {
  if (timer_ && armedAt_ <= at) return;  // the armed one fires first and arms again
  if (timer_) timers_->cancel(*timer_);
  // Rounded up, so that the timer never fires before the deadline and finds
  // nothing due.
  auto delay = std::chrono::ceil<milliseconds>(at - timers_->now());
  armedAt_ = at;
  timer_ = timers_->start(std::max(delay, milliseconds(0)), [this] {
    timer_.reset();
    onTimer();
  });
}

void SessionClock::onTimer() {
  if (!running_) return;
  const TimePoint now = timers_->now();
  std::string detail;
  if (idle_.count() > 0 && now >= lastHeard_ + idle_) {
    detail = "the server sent nothing for " + platform::secondsText(idle_);
  } else if (replyDue_ && now >= *replyDue_) {
    detail = subject_ + " was not complete after " + platform::secondsText(reply_);
  } else if (streaming_ && floorBytes_ > 0 && floorTime_.count() > 0 &&
             now >= windowStart_ + floorTime_) {
    if (windowBytes_ < floorBytes_)
      detail = "the message moved less than " + std::to_string(floorBytes_) + " bytes in " +
               platform::secondsText(floorTime_);
    // A window that moved enough is followed by the next, from now.
    windowStart_ = now;
    windowBytes_ = 0;
  }
  if (detail.empty()) {
    if (auto at = earliest()) arm(*at);
    return;
  }
  stop();
  onExpired_(std::move(detail));
}

}  // namespace tavro::session
