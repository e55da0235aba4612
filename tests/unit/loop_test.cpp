/*
 * Runs the event loop and its timers in real time, then joins a foreign event source to it. Work
 * is queued with post or setTimer and carried out by pumpMessages, which does not block, or
 * waitMessage, which blocks until an event or its timeout; both return how many events ran. A
 * foreign source takes part through prepare, which names its descriptors and deadline, and
 * dispatch, which reports what it handled. The source is installed for the length of one test and
 * must be taken out before it is destroyed.
 */
#include "platform/loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavro/loop.h"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;

TEST(Loop, PumpHandlesEverythingPendingAndReturns) {
  int ran = 0;
  Loop::current().post([&] { ++ran; });
  Loop::current().post([&] { ++ran; });
  EXPECT_EQ(pumpMessages(), 2);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pumpMessages(), 0) << "nothing pending: returns at once";
}

TEST(Loop, WaitBlocksUntilTheTimeoutWithoutSpinning) {
  auto cpu0 = std::clock();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(waitMessage(200ms), 0);
  auto wall = std::chrono::steady_clock::now() - t0;
  auto cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  // The bound lies 10 ms under the timeout to leave room for coarse timing.
  EXPECT_GE(wall, 190ms);
  // A busy loop would use close to the whole 0.2 s, so half of that tells the two apart.
  EXPECT_LT(cpu, 0.1) << "a wait that spins burns the CPU it waits for";
}

TEST(Loop, NestedPumpingInsideAnEventWorks) {
  int inner = 0;
  Loop::current().post([&] {
    Loop::current().post([&] { ++inner; });
    // This pump runs while the outer one is still inside its handler.
    pumpMessages();
  });
  pumpMessages();
  // Picks up the inner event if the nested pump left it; the test asks only that it ran exactly
  // once.
  pumpMessages();
  EXPECT_EQ(inner, 1);
}

TEST(Loop, EachThreadHasItsOwn) {
  Loop* mine = &Loop::current();
  Loop* other = nullptr;
  // The join comes first, so `other` is set before it is compared. That thread has ended by then,
  // so the pointer may be compared but not followed.
  std::thread([&] { other = &Loop::current(); }).join();
  EXPECT_NE(mine, other);
}


namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(Timers, RunOnceAfterTheirDelayUnlessKilled) {
  std::vector<int> ran;
  // Set out of order, 30 ms before 10 ms, so the expected {1, 2} shows that they run by due time
  // and not by order of creation.
  setTimer(30ms, [&] { ran.push_back(2); });
  setTimer(10ms, [&] { ran.push_back(1); });
  auto killed = setTimer(20ms, [&] { ran.push_back(99); });
  killTimer(killed);
  killTimer(12345);  // unknown: ignored
  pumpMessages();
  EXPECT_TRUE(ran.empty()) << "nothing is due yet";
  // The 2 s deadline keeps a lost timer from hanging the test; the comparison below then fails
  // instead.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (ran.size() < 2 && std::chrono::steady_clock::now() < deadline) waitMessage(100ms);
  pumpMessages();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Timers, ATimerMaySetTheNextOne) {
  int runs = 0;
  // The function captures itself by reference, so it has to outlive the runs that set it again.
  // The third run sets no further timer, which ends the chain.
  std::function<void()> again = [&] {
    if (++runs < 3) setTimer(1ms, again);
  };
  setTimer(1ms, again);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (runs < 3 && std::chrono::steady_clock::now() < deadline) waitMessage(100ms);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace tavro

// A foreign loop made of one pipe: ready when a byte is in it, and with a
// deadline of its own when `deadline` is set. It counts its passes.
class PipeSource : public LoopSource {
 public:
  PipeSource() {
    if (::pipe(fd_) != 0) throw std::runtime_error("pipe");
  }
  ~PipeSource() override {
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  // ASSERT_EQ returns from the function on failure, which is why this one must return void.
  void put() { ASSERT_EQ(::write(fd_[1], "x", 1), 1); }
  // A deadline of -1 means none, so the source then ends a pass only by its byte.
  int prepare(std::vector<pollfd>& fds) override {
    ++prepared;
    fds.push_back({fd_[0], POLLIN, 0});
    return deadline;
  }
  // Takes the first entry for the one that prepare added, and reads a single byte per call. With a
  // deadline set, any pass without a byte counts as a deadline, whatever ended it.
  int dispatch(std::vector<pollfd>& fds) override {
    int n = 0;
    if (!fds.empty() && (fds[0].revents & POLLIN)) {
      char c;
      n = static_cast<int>(::read(fd_[0], &c, 1));
      bytes += n;
    } else if (deadline >= 0) {
      ++deadlines;
      n = onDeadline;
    }
    return n;
  }
  int deadline = -1, onDeadline = 1;
  int prepared = 0, bytes = 0, deadlines = 0;

 private:
  int fd_[2];
};

// Declared after the source in each test, so it is destroyed first and the loop lets go of the
// source before its pipe is closed.
struct Installed {
  explicit Installed(LoopSource* s) { setLoopSource(s); }
  ~Installed() { setLoopSource(nullptr); }
};

TEST(LoopSource, AByteFromAnotherThreadEndsTheWaitAndIsDispatched) {
  PipeSource source;
  Installed on(&source);
  std::thread writer([&] {
    // The delay gives the main thread time to be blocked in its wait when the byte arrives.
    std::this_thread::sleep_for(50ms);
    source.put();
  });
  EXPECT_EQ(waitMessage(), 1) << "the foreign event counts as the one event";
  writer.join();
  EXPECT_EQ(source.bytes, 1);
  EXPECT_LE(source.prepared, 2) << "one pass, not a poll loop";
}

TEST(LoopSource, TheLibrarysOwnEventsAndTimersStillRun) {
  PipeSource source;
  Installed on(&source);
  int ran = 0;
  setTimer(20ms, [&] { ++ran; });
  EXPECT_EQ(waitMessage(2000ms), 1);
  EXPECT_EQ(ran, 1);
  source.put();
  Loop::current().post([&] { ++ran; });
  EXPECT_EQ(pumpMessages(), 2) << "one of each";
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(source.bytes, 1);
}

TEST(LoopSource, TheSourcesDeadlineEndsAPassAndAnIdleOneIsNoEvent) {
  PipeSource source;
  source.deadline = 10;
  Installed on(&source);
  EXPECT_EQ(waitMessage(1000ms), 1);
  EXPECT_EQ(source.deadlines, 1);
  // A deadline whose dispatch runs nothing does not end the caller's wait.
  source.onDeadline = 0;
  int ran = 0;
  setTimer(100ms, [&] { ++ran; });
  EXPECT_EQ(waitMessage(5000ms), 1);
  EXPECT_EQ(ran, 1);
  // One deadline came from the first wait, so at least two more must have passed idle before the
  // 100 ms timer ended the second. At 10 ms each, about ten fit.
  EXPECT_GE(source.deadlines, 3);
}

TEST(LoopSource, AnIdleWaitWithASourceDoesNotSpin) {
  PipeSource source;
  Installed on(&source);
  auto cpu0 = std::clock();
  EXPECT_EQ(waitMessage(200ms), 0);
  auto cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  EXPECT_LE(source.prepared, 2);
  EXPECT_LT(cpu, 0.1);
}

TEST(LoopSource, AnEventMayWaitAgainInsideAPass) {
  PipeSource source;
  Installed on(&source);
  int inner = -1;
  Loop::current().post([&] {
    source.put();
    // The inner wait has to poll the source afresh, since the byte was written after the outer
    // pass had begun.
    inner = waitMessage(1000ms);
  });
  // The outer wait counts the posted event alone; the byte was already counted and read by the
  // inner one.
  EXPECT_EQ(waitMessage(1000ms), 1);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(source.bytes, 1);
}

TEST(LoopSource, RemovedItIsNeitherPreparedNorDispatched) {
  PipeSource source;
  setLoopSource(&source);
  // Setting a source returns the one it replaces. The guard is not used here because this test
  // needs that result.
  EXPECT_EQ(setLoopSource(nullptr), &source);
  source.put();
  const int before = source.prepared;
  // The unread byte must not wake the wait, so it runs to its timeout.
  EXPECT_EQ(waitMessage(50ms), 0);
  EXPECT_EQ(source.prepared, before);
  EXPECT_EQ(source.bytes, 0);
}

}  // namespace
}  // namespace tavro::platform
