// What the sessions share under their dialogues: the watch over a silent
// greeting, the admission of a message's size and the check before a TLS
// upgrade.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "session/admission.h"
#include "session/greeting_watch.h"
#include "session/upgrade.h"
#include "tests/support/fake_timers.h"

namespace tavro::session {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

SessionLimits limits(milliseconds idle, milliseconds reply) {
  SessionLimits l;
  l.idleTimeout = idle;
  l.replyTimeout = reply;
  return l;
}

TEST(GreetingWatch, ASilentGreetingIsToldAsATlsPortAfterTheShorterOfItsLimits) {
  struct Case {
    const char* why;
    SessionLimits limits;
    milliseconds heardAfter;  // 0: never
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {"ten seconds under a longer idle limit", limits(60s, 600s), 0ms,
       "no greeting after 10 s: is this a TLS port?"},
      {"a shorter idle limit", limits(2500ms, 600s), 0ms,
       "no greeting after 2.5 s: is this a TLS port?"},
      {"no idle limit at all", limits(0ms, 0ms), 0ms,
       "no greeting after 10 s: is this a TLS port?"},
      {"a byte just in time", limits(60s, 600s), 9999ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::FakeTimers timers;
    GreetingWatch watch;
    watch.setTimers(&timers);
    std::vector<std::string> told;
    watch.start(c.limits, [&](std::string detail) { told.push_back(std::move(detail)); });
    if (c.heardAfter > 0ms) {
      timers.advance(c.heardAfter);
      watch.heard();
    }
    timers.advance(1h);
    if (c.told) {
      EXPECT_EQ(told, std::vector<std::string>{*c.told});
    } else {
      EXPECT_TRUE(told.empty());
    }
    EXPECT_EQ(timers.pending(), 0u);
  }
}

TEST(GreetingWatch, AnotherTimeOutWhileItWatchesIsToldInItsWords) {
  testing::FakeTimers timers;
  GreetingWatch watch;
  watch.setTimers(&timers);
  EXPECT_EQ(watch.expired("no reply"), "no reply") << "not started: as it is";
  watch.start(limits(60s, 3s), [](std::string) { FAIL() << "the clock ran out first"; });
  EXPECT_EQ(watch.expired("no greeting in 3 s"), "no greeting after 3 s: is this a TLS port?");
  watch.heard();
  EXPECT_EQ(watch.expired("the server sent nothing for 60 s"),
            "the server sent nothing for 60 s");
  // Fired once: what the session makes of it stays its own.
  watch.start(limits(1s, 0ms), [&](std::string) {});
  timers.advance(1s);
  EXPECT_EQ(watch.expired("no greeting after 1 s: is this a TLS port?"),
            "no greeting after 1 s: is this a TLS port?");
}

TEST(SizeAdmission, AMessagePastTheLargestIsRefusedInWordsThatSayByHowMuch) {
  SessionLimits l;
  l.maxMessageSize = 1000;
  const SizeAdmission admit(l);
  EXPECT_EQ(admit.most(), 1000u);
  // Status line, text and ".\r\n": 20 + 977 + 3 fit, one more does not.
  EXPECT_EQ(admit.announced(3, 977, 20), std::nullopt);
  EXPECT_EQ(admit.announced(3, 978, 20),
            "message 3 is announced as 978 octets, more than the largest message retrieved "
            "(1000 octets)");
  EXPECT_NE(admit.announced(1, 1e30, 20).value_or("").find(" 18446744073709551615 octets,"),
            std::string::npos)
      << "a size past 64 bits is told saturated";
  EXPECT_EQ(admit.grown(2, 1000, 20, UINT64_MAX, 4096), std::nullopt);
  EXPECT_EQ(admit.grown(2, 1001, 20, UINT64_MAX, 4096),
            "message 2 grew past the largest message retrieved (1000 octets)");
  EXPECT_EQ(admit.grown(2, 121, 20, 100, 4096),
            "message 2 went on past twice the size its status line announced and 4096 bytes more");
  EXPECT_EQ([] {
    SessionLimits none;
    none.maxMessageSize = 0;
    return SizeAdmission(none).most();
  }(), std::string().max_size())
      << "no limit: as large as a string may be";
}

TEST(SizeAdmission, AServerSizeRefusesOnlyWhatGoesPastIt) {
  EXPECT_EQ(SizeAdmission::serverRefuses(5000, 0), std::nullopt) << "0: no limit";
  EXPECT_EQ(SizeAdmission::serverRefuses(5000, 5000), std::nullopt);
  EXPECT_EQ(SizeAdmission::serverRefuses(5001, 5000),
            "the message takes 5001 bytes, the server takes at most 5000");
}

TEST(Upgrade, BytesBehindTheGoAheadRefuseTheHandshake) {
  EXPECT_FALSE(refuseUpgrade(0));
  const std::optional<UpgradeRefusal> r = refuseUpgrade(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failure, TlsProblem::DataBeforeHandshake);
  EXPECT_EQ(r->detail, net::kTlsDataBeforeHandshake);
}

}  // namespace
}  // namespace tavro::session
