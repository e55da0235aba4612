// Retrieval against a real POP3 server (Dovecot on 127.0.0.1) through a proxy
// that cuts or stalls the connection after every possible number of bytes, in
// each direction (and cuts it after every byte of the whole conversation):
// whatever the fault, no message may be lost, none deleted before it arrived
// whole, none changed. The mailbox is filled afresh before every session, and
// what the server still holds is read back over a connection of its own once
// its session process has finished.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tavro/loop.h"
#include "tavro/windows.h"
#include "tests/faults/child_process.h"
#include "tests/faults/cut_proxy.h"
#include "tests/faults/mailbox_check.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/test_host.h"

namespace tavro::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DovecotServer;

// Three small messages; the second has lines that the server dot-stuffs, one
// of them a lone stop that would end the reply if it were not.
const std::vector<std::string> kMailbox = {
    "From: a@example.org\r\nSubject: one\r\n\r\nFirst message.\r\n",
    "From: b@example.org\r\nSubject: stops\r\n\r\n.starts with a stop\r\n.\r\n..two\r\nend\r\n",
    "From: c@example.org\r\nSubject: three\r\n\r\nthird\r\n",
};

// A bound on a session that never ends, not a measurement: the watchdog
// presses "Close" as a user would, and the run then counts as a hang.
constexpr auto kHangBound = 30s;

class Pop3Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<DovecotServer>();
    proxy_ = std::make_unique<CutProxy>(server_->port());
    refill();
    expected_ = server_->retrReplies();
    ASSERT_EQ(expected_.size(), kMailbox.size() + 1) << server_->log();
    ASSERT_TRUE(waitForMailProcesses(server_->pid(), kHangBound));
  }
  void TearDown() override { pop3::FrmCheckMail::forThisThread().Unload(); }

  void refill() {
    server_->clear();
    for (const std::string& m : kMailbox) server_->deliver(m);
  }

  struct Run {
    std::vector<std::string> received;
    CheckStatus status;
    CutProxy::Record record;
    bool hung = false;
    std::vector<std::string> faults;
  };

  // One session through the proxy with `plan`, judged. A stalled session is
  // closed by "Close" as soon as the stall has happened.
  Run session(Plan plan) {
    refill();
    proxy_->setPlan(plan);
    Run r;
    bool watchdog = false;
    unsigned long long dog = setTimer(kHangBound, [&] {
      watchdog = true;
      pressButton("frmCheckMail", "Command3");
    });
    unsigned long long closer = 0;
    std::function<void()> closeOnStall = [&] {
      if (proxy_->latest().faulted)
        pressButton("frmCheckMail", "Command3");
      else
        closer = setTimer(2ms, closeOnStall);
    };
    if (plan.fault == Fault::Stall) closer = setTimer(2ms, closeOnStall);
    StringArray list =
        tavroEngine().checkMail("127.0.0.1", DovecotServer::kUser, DovecotServer::kPassword,
                                Variant(int32_t{proxy_->port()}));
    killTimer(dog);
    killTimer(closer);
    r.received = list.items;
    r.status = checkStatus();
    r.hung = watchdog;
    EXPECT_TRUE(proxy_->waitFinished(kHangBound));
    r.record = proxy_->latest();
    EXPECT_TRUE(waitForMailProcesses(server_->pid(), kHangBound)) << server_->log();
    std::vector<std::string> left = server_->retrReplies();
    EXPECT_TRUE(waitForMailProcesses(server_->pid(), kHangBound)) << server_->log();
    r.faults = judgeSession(expected_, r.received, left);
    if (r.hung) r.faults.push_back("the session did not end by itself");
    if (r.status.state == CheckStatus::Done && left.size() > 1)
      r.faults.push_back("the session ended as done with messages left on the server");
    return r;
  }

  // The bytes each way of a whole session without a fault.
  CutProxy::Record uncut() {
    Run r = session({});
    EXPECT_EQ(r.status.state, CheckStatus::Done) << r.status.detail;
    EXPECT_EQ(r.received, expected_);
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    return r.record;
  }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<CutProxy> proxy_;
  std::vector<std::string> expected_;
};

// The host's time-out: short where the plan stalls the server (a time-out is
// what must happen), long where it does not, so that a slow machine cannot
// turn a cut into a time-out.
std::string silence(const Plan& p) { return p.fault == Fault::Stall ? "0.5" : "60"; }

class Pop3Sweep : public Pop3Faults, public ::testing::WithParamInterface<Sweep> {};

// Every byte position of the whole session. A cut session ends by itself, as
// done or as a lost connection; a stalled one waits until "Close" ends it,
// unless the server, having answered QUIT, closes the connection itself or
// the stall came after the end.
TEST_P(Pop3Sweep, NoFaultLosesDeletesOrChangesAMessage) {
  const CutProxy::Record whole = uncut();
  const auto [fault, d] = GetParam();
  const size_t total = d == Direction::ToClient   ? whole.toClient
                       : d == Direction::ToServer ? whole.toServer
                                                  : whole.toClient + whole.toServer;
  ASSERT_GT(total, 0u);
  size_t failed = 0;
  std::map<int, size_t> states;
  std::string first;
  for (size_t n = 0; n < total; ++n) {
    Plan plan{fault, d, n};
    Run r = session(plan);
    ++states[r.status.state];
    if (r.status.state != CheckStatus::Done && r.status.state != CheckStatus::ConnectionLost &&
        (fault == Fault::Cut || r.status.state != CheckStatus::Closed))
      r.faults.push_back("the session ended as " + std::to_string(r.status.state) + " " +
                         r.status.detail);
    if (!r.faults.empty()) {
      if (failed++ < 10) first += describe(plan) + ": " + r.faults.front() + "\n";
    }
  }
  std::printf(
      "[ figures  ] %zu %s points swept (%s); sessions done %zu, connection lost %zu, closed "
      "%zu\n",
      total, fault == Fault::Cut ? "cut" : "stall", directionName(d), states[CheckStatus::Done],
      states[CheckStatus::ConnectionLost], states[CheckStatus::Closed]);
  EXPECT_EQ(failed, 0u) << failed << " of " << total << " sessions went wrong, first:\n" << first;
}

INSTANTIATE_TEST_SUITE_P(Faults, Pop3Sweep, ::testing::ValuesIn(kEverySweep),
                         [](const auto& info) { return sweepName(info.param); });

// The command-line host, run as a user runs it.
class Pop3FaultsCli : public Pop3Faults {
 protected:
  struct CliRun {
    Outcome outcome;
    std::vector<std::optional<std::string>> files;  // n.eml as written, if it was
    std::vector<std::string> left;                  // what the server still holds
  };

  CliRun check(const Plan& plan) {
    refill();
    proxy_->setPlan(plan);
    TempDir out("tavro-faults-out");
    TempDir home("tavro-faults-home");
    RunOptions options;
    options.env = {"TAVRO_PASSWORD=" + std::string(DovecotServer::kPassword),
                   "XDG_CONFIG_HOME=" + (home / "config").string(),
                   "XDG_DATA_HOME=" + (home / "data").string()};
    CliRun r;
    r.outcome = runProgram(
        {programPath("TAVRO_CLI"), "check", "--security", "none", "--server", "127.0.0.1", "--port",
         std::to_string(proxy_->port()), "--user", std::string(DovecotServer::kUser), "--out",
         out.path().string(), "--timeout", silence(plan)},
        options);
    EXPECT_TRUE(proxy_->waitFinished(kHangBound));
    EXPECT_TRUE(waitForMailProcesses(server_->pid(), kHangBound));
    r.left = server_->retrReplies();
    EXPECT_TRUE(waitForMailProcesses(server_->pid(), kHangBound));
    r.files.resize(kMailbox.size() + 1);
    for (size_t n = 1; n <= kMailbox.size(); ++n) {
      std::error_code ec;
      fs::path file = out / (std::to_string(n) + ".eml");
      if (fs::exists(file, ec)) r.files[n] = readFile(file);
    }
    return r;
  }

  // Where the reply to RETR of message n begins and where its status line
  // ends, in the bytes of an uncut session (retrieval runs from the last
  // message down: RETR 3 is the fifth reply, after greeting, USER, PASS, STAT).
  std::pair<size_t, size_t> retrReply(const CutProxy::Record& whole, size_t n) {
    std::vector<size_t> ends = pop3ReplyEnds(whole.clientBytes);
    size_t index = 4 + 2 * (kMailbox.size() - n);
    size_t begin = ends.at(index - 1);
    return {begin, whole.clientBytes.find("\r\n", begin) + 2};
  }
};

// At every reply and command boundary, and inside every reply: exit 0 only
// when every message arrived, 69 for a lost connection, 75 for a server that
// fell silent; no message is gone from the server without its file.
TEST_F(Pop3FaultsCli, ExitStatusAndNoMessageLostAtEveryStep) {
  const CutProxy::Record whole = uncut();
  std::vector<Plan> plans;
  size_t from = 0;
  for (size_t end : pop3ReplyEnds(whole.clientBytes)) {
    for (size_t at : {from, (from + end) / 2, end - 1})
      plans.push_back({Fault::Cut, Direction::ToClient, at});
    plans.push_back({Fault::Stall, Direction::ToClient, (from + end) / 2});
    from = end;
  }
  for (size_t end : lineEnds(whole.serverBytes))
    plans.push_back({Fault::Cut, Direction::ToServer, end});
  // Each message as the host writes it: the text without status line,
  // terminating line and dot-stuffing.
  const std::vector<std::string> plain = {"", kMailbox[0], kMailbox[1], kMailbox[2]};
  for (const Plan& plan : plans) {
    CliRun r = check(plan);
    const Outcome& o = r.outcome;
    EXPECT_FALSE(o.killed) << describe(plan);
    if (r.left.size() == 1) {
      // Everything arrived and was deleted; the fault, if any, hit the end.
      EXPECT_TRUE(o.status == 0 || o.status == 69 || o.status == 75)
          << describe(plan) << ": " << o.status << " " << o.err;
    } else if (plan.fault == Fault::Cut) {
      EXPECT_EQ(o.status, 69) << describe(plan) << ": " << o.err;
    } else {
      EXPECT_EQ(o.status, 75) << describe(plan) << ": " << o.err;
    }
    std::vector<std::string> received(kMailbox.size() + 1);
    for (size_t n = 1; n <= kMailbox.size(); ++n)
      if (r.files[n] == plain[n]) received[n] = expected_[n];
    std::vector<std::string> faults = judgeSession(expected_, received, r.left);
    EXPECT_TRUE(faults.empty()) << describe(plan) << ": " << faults.front();
  }
  std::printf("[ figures  ] %zu command-line runs through the proxy\n", plans.size());
}

// FAULT (cli/check_command.cpp, runCheck): a connection lost inside a message
// leaves that message's element holding the part that had arrived, and
// `check --out` writes it to n.eml like a whole message (exit 69 all the
// same). Expected: n.eml only for messages received whole (the element ends
// with the terminating line); the message stays on the server and no file
// stands for it. Seen: 3.eml holding the first bytes of message 3.
TEST_F(Pop3FaultsCli, ACutInsideAMessageWritesNoFileForIt) {
  const CutProxy::Record whole = uncut();
  auto [begin, bodyStart] = retrReply(whole, 3);
  for (size_t at : {bodyStart, bodyStart + 10}) {
    Plan plan{Fault::Cut, Direction::ToClient, at};
    CliRun r = check(plan);
    EXPECT_EQ(r.outcome.status, 69) << describe(plan) << ": " << r.outcome.err;
    EXPECT_EQ(r.left.size(), kMailbox.size() + 1) << "every message stays on the server";
    EXPECT_FALSE(r.files[3]) << describe(plan) << ": 3.eml holds " << r.files[3]->size()
                             << " bytes of message 3, which has " << kMailbox[2].size();
  }
}

}  // namespace
}  // namespace tavro::faults
