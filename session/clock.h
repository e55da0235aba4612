// The time limits of one session (tavro::SessionLimits), kept on a timer
// service.
//
// The session tells its clock what it is doing; the clock tells the session,
// once, when a limit has run out:
// - connecting(): the connection has been asked for. The idle limit runs from
//   here, and so does the reply limit for the greeting: name resolution, the
//   connection and the greeting together must fit in replyTimeout.
// - awaitingReply(subject): a command has gone out. Its reply must be
//   complete within replyTimeout; the idle limit runs afresh from here, since
//   a server cannot be silent before it has been asked anything.
// - bytesArrived(n): bytes came. The idle limit runs afresh; nothing else
//   changes (a reply is complete only when the session says so).
// - streaming(): the reply is a message under way (its status line has come):
//   the reply limit stops and the floor takes over, at least floorBytes in
//   every floorTime from here on. Once streaming, further calls do nothing.
// - stop(): the session is over, or waits for nothing; no limit runs until
//   connecting() again.
// On expiry the clock stops itself, then calls the handler with a detail in
// words ("the server sent nothing for 2 s"). The handler may destroy nothing
// but may call any member.
//
// A limit of zero (or below) is none. Longer limits than kLongest count as
// kLongest, so that no deadline overflows the clock.
//
// At most one timer is armed, at the earliest deadline known when it was
// armed. Arrivals only note the time; when the timer fires, the clock looks
// at the deadlines as they stand and either expires or arms again. A burst
// of a million arrivals costs no timer call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/duration_text.h"
#include "platform/timers.h"
#include "tavro/limits.h"

namespace tavro::session {

using platform::Timers;

// What entering a state of a session's dialogue means to its clock: the
// connection asked for, a reply awaited (named as a time-out names it), no
// limit at all, or no change (what is awaited is still what was before).
// A session keeps a table of its states' stages and enters each through the
// clock, so that a time-out always names the reply of the state it ran out in.
struct Stage {
  enum class Kind { Unchanged, Connecting, Awaiting, Stopped };
  Kind kind = Kind::Unchanged;
  std::string_view awaited = {};

  static constexpr Stage connecting() { return {Kind::Connecting}; }
  static constexpr Stage awaiting(std::string_view reply) { return {Kind::Awaiting, reply}; }
  static constexpr Stage stopped() { return {Kind::Stopped}; }
};

class SessionClock {
 public:
  static constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 366);

  using Expired = std::function<void(std::string detail)>;

  // The loop's timers unless the session is given others (setTimers).
  explicit SessionClock(Expired onExpired);
  ~SessionClock() { stop(); }
  SessionClock(const SessionClock&) = delete;
  SessionClock& operator=(const SessionClock&) = delete;

  // Null: the loop's timers again. Stops the clock.
  void setTimers(Timers* timers);
  // Taken at the next connecting().
  void setLimits(const SessionLimits& limits) { next_ = limits; }

  void connecting(std::string_view greeting = "the greeting");
  void awaitingReply(std::string_view subject);
  void bytesArrived(size_t n);
  void streaming();
  void stop();
  // connecting(), awaitingReply(stage.awaited) or stop() as the stage says.
  void enter(const Stage& stage);

  bool running() const { return running_; }

 private:
  using TimePoint = Timers::Clock::time_point;

  void arm(TimePoint at);
  void onTimer();
  // The earliest deadline that runs now, or nothing.
  std::optional<TimePoint> earliest() const;

  Expired onExpired_;
  Timers* timers_;
  SessionLimits next_;
  // The limits in force, clamped to [0, kLongest].
  std::chrono::milliseconds idle_{0}, reply_{0}, floorTime_{0};
  uint64_t floorBytes_ = 0;

  bool running_ = false;
  TimePoint lastHeard_{};  // the last arrival, or the last command if later
  std::optional<TimePoint> replyDue_;
  std::string subject_;  // what replyDue_ is for
  bool streaming_ = false;
  TimePoint windowStart_{};  // of the floor's current window
  uint64_t windowBytes_ = 0;

  std::optional<Timers::Id> timer_;
  TimePoint armedAt_{};
};

}  // namespace tavro::session
