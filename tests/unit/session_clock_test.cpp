// The session clock on timers that the test moves by hand: which limit runs
// out, when on the clock it does, and what it says.
#include "session/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "tests/support/fake_timers.h"

namespace tavro::session {

using platform::Loop;
namespace {

using std::chrono::milliseconds;
using testing::FakeTimers;

// One thing the session does, or time passing.
struct Act {
  enum Kind { Connect, Await, Bytes, Stream, Advance, Stop } kind;
  long long n = 0;                // Bytes: how many; Advance: milliseconds
  const char* subject = nullptr;  // Await
};
Act connect() { return {Act::Connect}; }
Act await(const char* s) { return {Act::Await, 0, s}; }
Act bytes(long long n) { return {Act::Bytes, n}; }
Act stream() { return {Act::Stream}; }
Act advance(long long ms) { return {Act::Advance, ms}; }
Act stop() { return {Act::Stop}; }

// `times` arrivals of `n` bytes, `gap` ms apart.
std::vector<Act> trickle(int times, long long gap, long long n = 1) {
  std::vector<Act> acts;
  for (int k = 0; k < times; ++k) {
    acts.push_back(advance(gap));
    acts.push_back(bytes(n));
  }
  return acts;
}

std::vector<Act> operator+(std::vector<Act> a, const std::vector<Act>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

SessionLimits limits(long long idle, long long reply, uint64_t floorBytes = 0,
                     long long floorTime = 0) {
  return {milliseconds(idle), milliseconds(reply), floorBytes, milliseconds(floorTime), 0};
}

struct Expiry {
  std::string detail;
  long long at;  // ms on the fake clock after the first act
};

struct Played {
  std::vector<Expiry> expiries;
  size_t pendingAfter = 0;
};

Played play(const SessionLimits& l, const std::vector<Act>& acts) {
  FakeTimers timers;
  const auto origin = timers.now();
  Played run;
  SessionClock clock([&](std::string detail) {
    run.expiries.push_back(
        {std::move(detail),
         std::chrono::duration_cast<milliseconds>(timers.now() - origin).count()});
  });
  clock.setTimers(&timers);
  clock.setLimits(l);
  for (const Act& a : acts) {
    switch (a.kind) {
      case Act::Connect:
        clock.connecting();
        break;
      case Act::Await:
        clock.awaitingReply(a.subject);
        break;
      case Act::Bytes:
        clock.bytesArrived(static_cast<size_t>(a.n));
        break;
      case Act::Stream:
        clock.streaming();
        break;
      case Act::Advance:
        timers.advance(milliseconds(a.n));
        break;
      case Act::Stop:
        clock.stop();
        break;
    }
  }
  run.pendingAfter = timers.pending();
  return run;
}

TEST(SessionClock, EachLimitRunsOutWhenAndAsItShould) {
  constexpr long long kMax = milliseconds::max().count();
  // Far beyond any limit, and still on the fake clock's range.
  constexpr long long kLongest = SessionClock::kLongest.count(), kFar = 20 * kLongest;
  struct Case {
    const char* why;
    SessionLimits limits;
    std::vector<Act> acts;
    std::optional<Expiry> expiry;
  };
  const Case cases[] = {
      {"silence from the connect call on",
       limits(2000, 0),
       {connect(), advance(1999), advance(1)},
       Expiry{"the server sent nothing for 2 s", 2000}},
      {"every arrival starts the silence afresh", limits(2000, 0),
       std::vector{connect()} + trickle(3, 1500) + std::vector{advance(1999)}, std::nullopt},
      {"silence after the last of them", limits(2000, 0),
       std::vector{connect()} + trickle(3, 1500) + std::vector{advance(5000)},
       Expiry{"the server sent nothing for 2 s", 6500}},
      {"a command sent starts the silence afresh",
       limits(2000, 0),
       {connect(), advance(1500), await("the reply to HELO"), advance(1999)},
       std::nullopt},
      {"a greeting trickled byte by byte is held to the reply's time", limits(2000, 10000),
       std::vector{connect()} + trickle(40, 500),
       Expiry{"the greeting was not complete after 10 s", 10000}},
      {"each command has the reply's time from when it went out", limits(2000, 10000),
       std::vector{connect()} + trickle(16, 500) + std::vector{await("the reply to HELO")} +
           trickle(40, 500),
       Expiry{"the reply to HELO was not complete after 10 s", 18000}},
      {"a sub-second limit says so",
       limits(500, 0),
       {connect(), advance(5000)},
       Expiry{"the server sent nothing for 0.5 s", 500}},
      {"a trickling message falls below the floor", limits(2000, 10000, 100, 1000),
       std::vector{connect(), await("the reply to RETR"), advance(10), bytes(12), stream()} +
           trickle(50, 100, 5),
       Expiry{"the message moved less than 100 bytes in 1 s", 1010}},
      {"a message above the floor outlasts the reply's time", limits(2000, 10000, 100, 1000),
       std::vector{connect(), await("the reply to RETR"), bytes(12), stream()} +
           trickle(300, 100, 20) + std::vector{stop()},
       std::nullopt},
      {"the floor holds in every window, not on average", limits(2000, 10000, 100, 1000),
       std::vector{connect(), await("the reply to RETR"), stream(), bytes(10000)} +
           trickle(30, 100, 1),
       Expiry{"the message moved less than 100 bytes in 1 s", 2000}},
      {"the next command ends the floor and starts the reply's time",
       limits(0, 3000, 100, 1000),
       {connect(), await("the reply to RETR"), stream(), bytes(1000), await("the reply to DELE"),
        advance(2999), bytes(1), advance(1)},
       Expiry{"the reply to DELE was not complete after 3 s", 3000}},
      {"zero limits are none", limits(0, 0, 0, 0),
       std::vector{connect(), advance(kFar), stream()} + trickle(3, kFar / 8), std::nullopt},
      {"a floor of no bytes is none", limits(0, 0, 0, 1000),
       std::vector{connect(), stream(), advance(100000)}, std::nullopt},
      {"negative limits are none",
       limits(-1, -5000, 100, -1),
       {connect(), stream(), advance(1000000)},
       std::nullopt},
      {"the longest limits overflow nothing", limits(kMax, kMax, UINT64_MAX, kMax),
       std::vector{connect(), stream(), bytes(-1), bytes(-1)} + trickle(3, kLongest / 2),
       std::nullopt},
      {"a limit past the longest counts as the longest",
       limits(kMax, 0),
       {connect(), advance(kLongest)},
       Expiry{"the server sent nothing for " + std::to_string(kLongest / 1000) + " s", kLongest}},
      {"stopped, nothing runs out",
       limits(2000, 10000, 100, 1000),
       {connect(), await("the reply to RETR"), stream(), stop(), advance(100000)},
       std::nullopt},
      {"nothing runs before the connect call",
       limits(2000, 10000),
       {await("the reply to HELO"), bytes(1), stream(), advance(100000)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Played run = play(c.limits, c.acts);
    if (!c.expiry) {
      EXPECT_TRUE(run.expiries.empty()) << c.why << ": " << run.expiries.front().detail;
      continue;
    }
    ASSERT_EQ(run.expiries.size(), 1u) << c.why;
    EXPECT_EQ(run.expiries[0].detail, c.expiry->detail) << c.why;
    EXPECT_EQ(run.expiries[0].at, c.expiry->at) << c.why;
    EXPECT_EQ(run.pendingAfter, 0u) << c.why << ": a timer is left after the expiry";
  }
}

// Arrivals only note their time: a flood of them arms no timer, and the one
// armed arms again lazily when it fires.
TEST(SessionClock, ArrivalsArmNoTimers) {
  FakeTimers timers;
  int expired = 0;
  SessionClock clock([&](std::string) { ++expired; });
  clock.setTimers(&timers);
  clock.setLimits(limits(2000, 0, 100, 1000));
  clock.connecting();
  clock.streaming();
  const size_t armed = timers.started();
  for (int k = 0; k < 100000; ++k) clock.bytesArrived(1);
  EXPECT_EQ(timers.started(), armed);
  for (int k = 0; k < 10; ++k) {
    clock.bytesArrived(200);
    timers.advance(milliseconds(1000));
  }
  EXPECT_EQ(expired, 0);
  EXPECT_LE(timers.started(), armed + 20) << "at most one timer per deadline passed";
  EXPECT_EQ(timers.pending(), 1u);
  clock.bytesArrived(1);
  timers.advance(milliseconds(1000));
  EXPECT_EQ(expired, 1);
  EXPECT_FALSE(clock.running());
  EXPECT_EQ(timers.pending(), 0u);
}

// A clock on the loop's own timers runs out as the loop runs, and a clock
// destroyed while armed leaves no timer that could call it.
TEST(SessionClock, RunsOnTheLoopsTimers) {
  std::vector<std::string> details;
  {
    SessionClock gone([&](std::string d) { details.push_back("gone: " + d); });
    gone.setLimits(limits(1, 0));
    gone.connecting();
  }
  SessionClock clock([&](std::string d) { details.push_back(std::move(d)); });
  clock.setLimits(limits(5, 0));
  clock.connecting();
  // Bounds a clock that never runs out; the loop blocks until an event.
  for (int k = 0; k < 100 && details.empty(); ++k) Loop::current().wait(milliseconds(100));
  EXPECT_EQ(details, std::vector<std::string>{"the server sent nothing for 0.005 s"});
}

TEST(SessionClock, DurationsInWords) {
  const std::pair<long long, const char*> cases[] = {
      {2000, "2 s"},  {500, "0.5 s"},        {1250, "1.25 s"},
      {1, "0.001 s"}, {86400000, "86400 s"}, {432000000, "432000 s"}};
  for (auto [ms, text] : cases) EXPECT_EQ(platform::secondsText(milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace tavro::session
