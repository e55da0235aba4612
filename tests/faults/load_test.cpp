// Load and resources: a mailbox of 20 000 messages, one message of 200 MB,
// ten thousand messages sent in a row from one process, and many sessions one
// after another with the debug window on and off. Nothing may be lost, and
// the process must hold no more memory, descriptors, windows or timers at the
// end than the data it still holds needs. Costs per message are printed as
// figures, never asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/transport.h"
#include "pop3/frm_check_mail.h"
#include "smtp/frm_send.h"
#include "smtp/send_session.h"
#include "tavro/engine.h"
#include "tavro/loop.h"
#include "tavro/windows.h"
#include "tests/faults/child_process.h"
#include "tests/faults/smtp_sink.h"
#include "tests/live/dovecot_server.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_host.h"

namespace tavro::faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DovecotServer;
using testing::MaildirSmtpServer;

// Bounds a session that never ends; not a measurement.
constexpr auto kBound = 120s;

double msPer(Clock::duration d, size_t n) {
  return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(n);
}

// What Dovecot sends for RETR of a message kept with CR LF line ends.
std::string retrReply(const std::string& text) {
  std::string stuffed;
  stuffed.reserve(text.size() + text.size() / 64);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) stuffed += '.';
    stuffed += text[i];
  }
  return "+OK " + std::to_string(text.size()) + " octets\r\n" + stuffed + ".\r\n";
}

class Load : public ::testing::Test {
 protected:
  void TearDown() override {
    pop3::FrmCheckMail::forThisThread().Unload();
    smtp::FrmSend::forThisThread().Unload();
  }
  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
};

TEST_F(Load, AMailboxOfTwentyThousandMessagesIsRetrievedAndDeleted) {
  constexpr size_t kCount = 20'000;
  DovecotServer server;
  std::vector<std::string> texts;
  texts.reserve(kCount);
  auto t0 = Clock::now();
  for (size_t n = 1; n <= kCount; ++n) {
    texts.push_back("From: load@example.org\r\nSubject: message " + std::to_string(n) + "\r\n\r\n" +
                    (n % 7 == 0 ? ".a stop\r\n" : "") + "text of " + std::to_string(n) + "\r\n");
    server.deliver(texts.back());
  }
  auto t1 = Clock::now();
  // The server's own replies for the first and the last message agree with
  // the ones made here, so the comparison below cannot drift from it.
  std::vector<std::string> head = server.talk({"USER " + std::string(DovecotServer::kUser),
                                               "PASS " + std::string(DovecotServer::kPassword),
                                               "RETR 1", "RETR " + std::to_string(kCount)});
  ASSERT_EQ(head[2], retrReply(texts.front()));
  ASSERT_EQ(head[3], retrReply(texts.back()));

  auto t2 = Clock::now();
  StringArray list = tavroEngine().checkMail(
      "127.0.0.1", DovecotServer::kUser, DovecotServer::kPassword, Variant(int32_t{server.port()}));
  auto t3 = Clock::now();
  EXPECT_EQ(checkStatus().state, CheckStatus::Done) << checkStatus().detail;
  ASSERT_EQ(list.items.size(), kCount + 1);
  size_t wrong = 0, firstWrong = 0;
  for (size_t n = 1; n <= kCount; ++n) {
    if (list.items[n] != retrReply(texts[n - 1]) && wrong++ == 0) firstWrong = n;
  }
  EXPECT_EQ(wrong, 0u) << "first: message " << firstWrong << ": " << list.items[firstWrong];
  EXPECT_EQ(server.count(), 0u) << server.log();
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
  std::printf(
      "[ figures  ] %zu messages: filled in %.0f ms, retrieved and deleted in %.0f ms "
      "(%.3f ms a message)\n",
      kCount, msPer(t1 - t0, 1), msPer(t3 - t2, 1), msPer(t3 - t2, kCount));
}

TEST_F(Load, AMessageOf200MegabytesArrivesWholeAndIsDeleted) {
  // Lines of 98 characters and CR LF, each 500th beginning with a stop, made
  // by copying one block of lines.
  constexpr size_t kSize = 200u << 20;
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    std::string line = (i % 500 == 0 ? "." : "") + std::to_string(i) + ' ';
    while (line.size() < 98) line += static_cast<char>('a' + (line.size() * 7 + i) % 26);
    block += line + "\r\n";
  }
  std::string text = "From: big@example.org\r\nSubject: large\r\n\r\n";
  text.reserve(kSize + block.size());
  while (text.size() < kSize) text += block;
  DovecotServer server;
  server.deliver(text);
  const std::string expected = retrReply(text);
  ASSERT_EQ(server.talk({"USER " + std::string(DovecotServer::kUser),
                         "PASS " + std::string(DovecotServer::kPassword), "LIST 1"})[2],
            "+OK 1 " + std::to_string(text.size()) + "\r\n");

  const long before = residentKiB();
  auto t0 = Clock::now();
  StringArray list = tavroEngine().checkMail(
      "127.0.0.1", DovecotServer::kUser, DovecotServer::kPassword, Variant(int32_t{server.port()}));
  auto t1 = Clock::now();
  const long after = residentKiB();
  EXPECT_EQ(checkStatus().state, CheckStatus::Done) << checkStatus().detail;
  ASSERT_EQ(list.items.size(), 2u);
  // Compared as a bool: a mismatch would print 200 MB.
  EXPECT_TRUE(list.items[1] == expected)
      << "received " << list.items[1].size() << " bytes, the server sends " << expected.size();
  EXPECT_EQ(server.count(), 0u) << server.log();
  std::printf(
      "[ figures  ] %zu bytes retrieved and deleted in %.0f ms; resident memory %ld -> "
      "%ld KiB while the list holds it\n",
      expected.size(), msPer(t1 - t0, 1), before, after);
}

// Sends `count` messages in a row and measures the first and the last 500.
struct SendFigures {
  double firstMs = 0, lastMs = 0;
  long rssAfterFirst = 0, rssAtEnd = 0;
  size_t fdsAfterFirst = 0, fdsAtEnd = 0;
  size_t sent = 0;
};

template <class Settle>
SendFigures sendInARow(size_t count, uint16_t port, const std::string& body, Settle settle) {
  constexpr size_t kWindow = 500;
  SendFigures f;
  Clock::time_point start = Clock::now(), lastStart;
  for (size_t i = 0; i < count; ++i) {
    if (i == count - kWindow) lastStart = Clock::now();
    tavroEngine().sendMail("rcpt@example.net", "load@example.org", body, "127.0.0.1",
                           Variant(int32_t{port}));
    bool over =
        testing::pumpUntil([] { return sendStatus().state != SendStatus::Running; }, kBound);
    if (!over || sendStatus().state != SendStatus::Sent) {
      ADD_FAILURE() << "message " << i << ": " << sendStatus().state << " " << sendStatus().detail;
      return f;
    }
    ++f.sent;
    if (i + 1 == kWindow) {
      f.firstMs = msPer(Clock::now() - start, kWindow);
      settle(i + 1);
      f.rssAfterFirst = residentKiB();
      f.fdsAfterFirst = openFileDescriptors();
    }
  }
  f.lastMs = msPer(Clock::now() - lastStart, kWindow);
  settle(count);
  f.rssAtEnd = residentKiB();
  f.fdsAtEnd = openFileDescriptors();
  return f;
}

TEST_F(Load, TenThousandMessagesInARowHoldNoMemoryAndNoDescriptors) {
  constexpr size_t kCount = 10'000;
  const std::string body =
      "From: load@example.org\r\nTo: rcpt@example.net\r\nSubject: load\r\n\r\n"
      "line one\r\n.a stop\r\nline three\r\n";
  SmtpSink sink;
  // As it arrives: the stop that begins a line doubled, the end of data cut.
  sink.expect(checksum(
      "From: load@example.org\r\nTo: rcpt@example.net\r\nSubject: load\r\n\r\n"
      "line one\r\n..a stop\r\nline three\r\n\r\n"));
  // The sink closes its end when the client has gone; wait for that, so that
  // only the client's descriptors are counted.
  auto settle = [&](size_t n) { testing::pumpUntil([&] { return sink.closed() >= n; }, kBound); };
  SendFigures f = sendInARow(kCount, sink.port(), body, settle);
  EXPECT_EQ(f.sent, kCount);
  EXPECT_EQ(sink.matching(), kCount) << "every message arrives as given";
  EXPECT_EQ(sink.messages(), kCount);
  EXPECT_EQ(sink.connections(), kCount);
  EXPECT_FALSE(smtp::FrmSend::forThisThread().loaded());
  EXPECT_EQ(f.fdsAtEnd, f.fdsAfterFirst) << "every connection's socket is closed";
  // The library holds nothing from one message to the next; allocator noise
  // only. Under AddressSanitizer freed memory is held back on purpose (its
  // quarantine), so the bound there is the quarantine's.
  const long bound = kSanitized ? 300 * 1024 : 2 * 1024;
  EXPECT_LT(f.rssAtEnd - f.rssAfterFirst, bound)
      << "resident memory grew from " << f.rssAfterFirst << " to " << f.rssAtEnd << " KiB";
  std::printf(
      "[ figures  ] %zu messages to a fast scripted server: %.3f ms a message for the "
      "first 500, %.3f ms for the last 500; resident %ld -> %ld KiB, descriptors %zu -> "
      "%zu\n",
      kCount, f.firstMs, f.lastMs, f.rssAfterFirst, f.rssAtEnd, f.fdsAfterFirst, f.fdsAtEnd);
}

TEST_F(Load, TwoThousandMessagesInARowAreStoredByARealServer) {
  constexpr size_t kCount = 2'000;
  MaildirSmtpServer server;
  auto body = [](size_t i) {
    return "From: load@example.org\r\nSubject: real " + std::to_string(i) +
           "\r\n\r\n.stop\r\ntext\r\n";
  };
  // The same loop as above, one body per message so that each can be found.
  size_t i = 0;
  Clock::time_point start = Clock::now();
  for (; i < kCount; ++i) {
    tavroEngine().sendMail("rcpt@example.net", "load@example.org", body(i), "127.0.0.1",
                           Variant(int32_t{server.port()}));
    ASSERT_TRUE(
        testing::pumpUntil([] { return sendStatus().state != SendStatus::Running; }, kBound));
    ASSERT_EQ(sendStatus().state, SendStatus::Sent) << i << " " << sendStatus().detail;
  }
  auto elapsed = Clock::now() - start;
  std::vector<testing::StoredMail> mails = server.messages();
  ASSERT_EQ(mails.size(), kCount) << server.log();
  std::vector<bool> seen(kCount);
  for (const testing::StoredMail& m : mails) {
    size_t at = m.content.find("Subject: real ");
    ASSERT_NE(at, std::string::npos);
    size_t n = std::stoul(m.content.substr(at + 14));
    ASSERT_LT(n, kCount);
    EXPECT_EQ(m.content, body(n) + "\r\n");
    EXPECT_FALSE(seen[n]) << "message " << n << " stored twice";
    seen[n] = true;
  }
  std::printf(
      "[ figures  ] %zu messages to aiosmtpd, each stored byte for byte: %.3f ms a "
      "message\n",
      kCount, msPer(elapsed, kCount));
}

// Session after session, with the debug window on and off: every window that
// a session leaves open is closed by its button; afterwards no window is
// loaded, no socket is open, and a timer a host set and killed around each
// session never fires.
TEST_F(Load, ManySessionsLeaveNoWindowSocketOrTimerBehind) {
  constexpr size_t kRounds = 100;
  SmtpSink sink;
  DovecotServer pop;
  const std::string body = "Subject: round\r\n\r\ntext\r\n";
  sink.expect(checksum(body + "\r\n"));
  int loaded = 0, unloaded = 0;
  setWindowObserver([&](const WindowView&, WindowChange c, const ControlView*) {
    loaded += c == WindowChange::Loaded;
    unloaded += c == WindowChange::Unloaded;
  });
  size_t killedFired = 0, fired = 0;
  size_t fdsAfterFirst = 0;
  long rssAfterFirst = 0;
  for (size_t i = 0; i < kRounds; ++i) {
    const bool debug = i % 2 == 1;
    unsigned long long killed = setTimer(1h, [&] { ++killedFired; });
    setTimer(0ms, [&] { ++fired; });

    tavroEngine().sendMail("rcpt@example.net", "me@example.org", body, "127.0.0.1",
                           Variant(int32_t{sink.port()}), Variant(debug));
    ASSERT_TRUE(
        testing::pumpUntil([] { return sendStatus().state != SendStatus::Running; }, kBound));
    ASSERT_EQ(sendStatus().state, SendStatus::Sent) << "round " << i;
    EXPECT_EQ(smtp::FrmSend::forThisThread().loaded(), debug) << "round " << i;
    if (debug) {
      EXPECT_TRUE(pressButton("frmSend", "Command1"));  // "Close Window"
    }

    pop.deliver("Subject: round " + std::to_string(i) + "\r\n\r\ntext\r\n");
    StringArray list =
        tavroEngine().checkMail("127.0.0.1", DovecotServer::kUser, DovecotServer::kPassword,
                                Variant(int32_t{pop.port()}), Variant(debug));
    EXPECT_EQ(checkStatus().state, CheckStatus::Done) << "round " << i;
    EXPECT_EQ(list.items.size(), 2u) << "round " << i;
    EXPECT_EQ(pop3::FrmCheckMail::forThisThread().loaded(), debug) << "round " << i;
    if (debug) {
      EXPECT_TRUE(pressButton("frmCheckMail", "Command3"));  // "Close"
    }

    killTimer(killed);
    testing::pumpUntil(
        [&] {
          return fired == i + 1 && sink.closed() == i + 1 &&
                 !smtp::FrmSend::forThisThread().loaded() &&
                 !pop3::FrmCheckMail::forThisThread().loaded();
        },
        kBound);
    EXPECT_FALSE(smtp::FrmSend::forThisThread().loaded()) << "round " << i;
    EXPECT_FALSE(pop3::FrmCheckMail::forThisThread().loaded()) << "round " << i;
    EXPECT_EQ(loaded, unloaded) << "round " << i;
    if (i == 1) {
      fdsAfterFirst = openFileDescriptors();
      rssAfterFirst = residentKiB();
    } else if (i > 1) {
      EXPECT_EQ(openFileDescriptors(), fdsAfterFirst) << "round " << i << " left a descriptor";
    }
  }
  setWindowObserver(nullptr);
  EXPECT_EQ(killedFired, 0u);
  EXPECT_EQ(fired, kRounds);
  EXPECT_EQ(sink.matching(), kRounds);
  EXPECT_EQ(pop.count(), 0u);
  std::printf(
      "[ figures  ] %zu rounds of one send and one check, debug on every other: windows "
      "loaded %d, unloaded %d; descriptors %zu -> %zu; resident %ld -> %ld KiB\n",
      kRounds, loaded, unloaded, fdsAfterFirst, openFileDescriptors(), rssAfterFirst,
      residentKiB());
}

}  // namespace
}  // namespace tavro::faults
