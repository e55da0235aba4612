// checkMail stopped by a signal that the host asked for (setStopSignals): the
// signal presses the check-mail window's Stop. Against Dovecot, what the
// server still holds after the stop is exactly what was not deleted; against
// a scripted server that goes silent, the time limits or a second signal end
// the stop, with QUIT.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tavro/limits.h"
#include "tavro/mail.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

using testing::DovecotServer;
using testing::Script;
using testing::ScriptedServer;

constexpr int32_t kMessages = 6;

std::string subjectOf(std::string_view text) {
  const size_t at = text.find("Subject: ");
  if (at == std::string_view::npos) return {};
  return std::string(text.substr(at + 9, text.find("\r\n", at) - at - 9));
}

class CheckStop : public ::testing::Test {
 protected:
  void TearDown() override {
    setStopSignals({});
    setMessageKeeper(nullptr);
    setSessionLimits(SessionLimits{});
    pop3::FrmCheckMail::forThisThread().Unload();
  }
  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
};

struct StopAt {
  int32_t message;  // the keeper raises the signal while it keeps this one
  int signal;
};

class CheckStopLive : public CheckStop, public ::testing::WithParamInterface<StopAt> {};

// Messages go from the highest number down: the keeper of message k keeps it,
// its DELE goes out, and the Stop meets DELE's reply. So k is deleted with the
// ones above it, QUIT makes that take effect, and 1 to k-1 stay.
TEST_P(CheckStopLive, TheMessageKeptAtTheSignalIsTheLastOneDeleted) {
  const StopAt at = GetParam();
  DovecotServer server;
  for (int32_t i = 1; i <= kMessages; ++i)
    server.deliver("Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n");
  setStopSignals({SIGINT, SIGTERM});
  std::vector<int32_t> kept;
  setMessageKeeper([&](int32_t n, std::string_view text) {
    EXPECT_EQ(subjectOf(text), "m" + std::to_string(n));
    kept.push_back(n);
    if (n == at.message) ::raise(at.signal);
    return true;
  });
  const StringArray list = tavroEngine().checkMail(
      "127.0.0.1", DovecotServer::kUser, DovecotServer::kPassword, Variant(int32_t{server.port()}));

  const CheckStatus status = checkStatus();
  ASSERT_EQ(status.state, CheckStatus::Stopped) << status.detail << server.log();
  EXPECT_EQ(status.signal, at.signal);
  EXPECT_EQ(status.deleted, kMessages - at.message + 1);
  EXPECT_EQ(kept.back(), at.message) << "nothing retrieved after the stop";
  ASSERT_EQ(list.ubound(), kMessages);
  EXPECT_FALSE(list.at(at.message).empty());
  if (at.message > 1) {
    EXPECT_TRUE(list.at(at.message - 1).empty());
  }

  // What is left is exactly 1 to k-1: the QUIT was answered, the DELEs took effect.
  const std::vector<std::string> left = server.retrReplies();
  ASSERT_EQ(left.size(), static_cast<size_t>(at.message)) << server.log();
  for (int32_t n = 1; n < at.message; ++n) EXPECT_EQ(subjectOf(left[n]), "m" + std::to_string(n));
  EXPECT_TRUE(boxes_.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Moments, CheckStopLive,
                         ::testing::Values(StopAt{kMessages, SIGINT}, StopAt{4, SIGTERM},
                                           StopAt{1, SIGINT}));

volatile sig_atomic_t hostSaw = 0;
void hostHandler(int) { hostSaw = hostSaw + 1; }

// A host that never asked for stop signals: its own handler gets the signal,
// and the session goes on to its end.
TEST_F(CheckStop, WithoutStopSignalsTheHostsOwnHandlerGetsTheSignal) {
  DovecotServer server;
  for (int32_t i = 1; i <= 3; ++i) server.deliver("Subject: m" + std::to_string(i) + "\r\n\r\nx\r\n");
  struct sigaction mine {}, before {};
  mine.sa_handler = hostHandler;
  ASSERT_EQ(::sigaction(SIGUSR1, &mine, &before), 0);
  hostSaw = 0;
  setMessageKeeper([](int32_t n, std::string_view) {
    if (n == 2) ::raise(SIGUSR1);
    return true;
  });
  tavroEngine().checkMail("127.0.0.1", DovecotServer::kUser, DovecotServer::kPassword,
                          Variant(int32_t{server.port()}));
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(checkStatus().state, CheckStatus::Done) << checkStatus().detail;
  EXPECT_EQ(checkStatus().deleted, 3);
  EXPECT_EQ(hostSaw, 1);
  EXPECT_EQ(server.countOnceSettled(0), 0u) << server.log();
}

// Message 2 arrives whole, then the server answers nothing more: a Stop
// waits for an arrival that never comes.
Script silentAfterFirstDele() {
  const std::string text = "Subject: two\r\n\r\nx\r\n";
  return Script()
      .send("+OK ready\r\n")
      .expect("USER ann\r\n")
      .send("+OK\r\n")
      .expect("PASS secret\r\n")
      .send("+OK\r\n")
      .expect("STAT\r\n")
      .send("+OK 2 40\r\n")
      .expect("RETR 2\r\n")
      .send("+OK " + std::to_string(text.size()) + " octets\r\n" + text + ".\r\n")
      .expect("DELE 2\r\n")
      .expect("QUIT\r\n");
}

struct Silent {
  const char* name;
  int raises;            // how often the keeper of message 2 raises SIGINT
  SessionLimits limits;  // what ends a single stop
  const char* says;      // in the outcome's detail
};

class CheckStopSilent : public CheckStop, public ::testing::WithParamInterface<Silent> {};

TEST_P(CheckStopSilent, EndsStoppedWithQuitAndCountsNoDeletion) {
  const Silent& c = GetParam();
  ScriptedServer server({silentAfterFirstDele()}, std::chrono::seconds(30));
  setSessionLimits(c.limits);
  setStopSignals({SIGINT});
  setMessageKeeper([&](int32_t, std::string_view) {
    for (int i = 0; i < c.raises; ++i) ::raise(SIGINT);
    return true;
  });
  tavroEngine().checkMail("127.0.0.1", "ann", "secret", Variant(int32_t{server.port()}));

  const CheckStatus status = checkStatus();
  EXPECT_EQ(status.state, CheckStatus::Stopped) << status.detail;
  EXPECT_EQ(status.signal, SIGINT);
  EXPECT_NE(status.detail.find(c.says), std::string::npos) << status.detail;
  EXPECT_EQ(status.deleted, 0) << "QUIT was not answered: no deletion is certain";
  ASSERT_TRUE(server.waitClosed(0, std::chrono::seconds(10)));
  EXPECT_TRUE(server.received(0).ends_with("DELE 2\r\nQUIT\r\n")) << server.received(0);
  EXPECT_FALSE(server.timedOut());
  EXPECT_TRUE(boxes_.boxes.empty());
}

SessionLimits shortLimits() {
  SessionLimits l;
  l.idleTimeout = std::chrono::seconds(20);
  l.replyTimeout = std::chrono::milliseconds(300);
  return l;
}
// Long enough that only the second signal can end the session first; a
// regression then ends by the limit and says so.
SessionLimits longLimits() {
  SessionLimits l;
  l.idleTimeout = std::chrono::seconds(20);
  l.replyTimeout = std::chrono::seconds(20);
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CheckStopSilent,
    ::testing::Values(Silent{"TheTimeLimit", 1, shortLimits(), "stopped by signal 2; the reply to DELE was not complete"},
                      Silent{"ASecondSignal", 2, longLimits(), "stopped by signal 2, and by signal 2"}),
    [](const ::testing::TestParamInfo<Silent>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavro
