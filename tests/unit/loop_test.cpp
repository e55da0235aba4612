#include "platform/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  EXPECT_GE(wall, 190ms);
  EXPECT_LT(cpu, 0.1) << "a wait that spins burns the CPU it waits for";
}

TEST(Loop, NestedPumpingInsideAnEventWorks) {
  int inner = 0;
  Loop::current().post([&] {
    Loop::current().post([&] { ++inner; });
    pumpMessages();
  });
  pumpMessages();
  pumpMessages();
  EXPECT_EQ(inner, 1);
}

TEST(Loop, EachThreadHasItsOwn) {
  Loop* mine = &Loop::current();
  Loop* other = nullptr;
  std::thread([&] { other = &Loop::current(); }).join();
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace tavro::platform

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(Timers, RunOnceAfterTheirDelayUnlessKilled) {
  std::vector<int> ran;
  setTimer(30ms, [&] { ran.push_back(2); });
  setTimer(10ms, [&] { ran.push_back(1); });
  auto killed = setTimer(20ms, [&] { ran.push_back(99); });
  killTimer(killed);
  killTimer(12345);  // unknown: ignored
  pumpMessages();
  EXPECT_TRUE(ran.empty()) << "nothing is due yet";
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (ran.size() < 2 && std::chrono::steady_clock::now() < deadline) waitMessage(100ms);
  pumpMessages();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Timers, ATimerMaySetTheNextOne) {
  int runs = 0;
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
