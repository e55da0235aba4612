// The sending window against a real SMTP server (aiosmtpd on 127.0.0.1): what
// the server stores must be the message exactly as the caller gave it.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "net/transport.h"
#include "smtp/frm_send.h"
#include "tavro/engine.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using smtp::FrmSend;
using testing::MaildirSmtpServer;
using testing::pumpUntil;
using testing::StoredMail;

constexpr const char* kSender = "sender@example.org";
constexpr const char* kRecipient = "rcpt@example.net";
// Bounds a dialogue that never ends; a working one takes a fraction of this.
constexpr auto kDialogueLimit = 120s;

class LiveSmtp : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<MaildirSmtpServer>(); }

  void TearDown() override {
    // The window outlives the test (one per thread); a debug window stays loaded.
    FrmSend::forThisThread().Unload();
  }

  void send(std::string_view body, bool debug = false) {
    tavroEngine().sendMail(kRecipient, kSender, body, "127.0.0.1",
                           Variant(int32_t{server_->port()}), Variant(debug));
  }

  // Pumps until `n` messages have arrived and the window has unloaded.
  bool pumpUntilDelivered(size_t n) {
    FrmSend& w = FrmSend::forThisThread();
    return pumpUntil([&] { return !w.loaded() && server_->count() >= n; }, kDialogueLimit);
  }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  std::unique_ptr<MaildirSmtpServer> server_;
};

struct Case {
  const char* name;
  std::string body;
  std::string stored;  // what the server keeps: the text, then the CR LF before the final dot
};

std::string largeBody() {
  // About 1 MB in lines of 76 characters; every 100th begins with a full stop.
  std::string body = "Subject: large\r\n\r\n";
  for (int i = 0; body.size() < 1'000'000; ++i) {
    std::string line = (i % 100 == 0 ? "." : "x") + std::to_string(i) + ' ';
    while (line.size() < 76) line += static_cast<char>('A' + (line.size() + i) % 26);
    body += line + "\r\n";
  }
  return body;
}

// gtest names the case in failures by this, not by a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Case same(const char* name, std::string body) { return {name, body, body + "\r\n"}; }

const Case kCases[] = {
    same("PlainWithHeaders",
         "From: Sender <sender@example.org>\r\nTo: rcpt@example.net\r\nSubject: Hello\r\n"
         "\r\nFirst line,\r\nsecond line.\r\n"),
    same("LinesBeginningWithStops", ".first\r\nmiddle\r\n.\r\n..two\r\n. spaced\r\nlast"),
    same("LastLineOnlyAStop", "text\r\n."),
    same("EmptyBody", ""),
    // Bare line feeds go as CR LF, and the stop after one is doubled as any
    // other at a line start, so the server undoes it.
    {"BareLineFeeds", "one\ntwo\n.x\r\nthree\n", "one\r\ntwo\r\n.x\r\nthree\r\n\r\n"},
    // Bare CRs too; and no mix of line ends around a stop ends the data early:
    // everything after them arrives, each such stop a line of its own.
    {"BareCarriageReturnsAndEndsOfDataInside",
     "Subject: x\r\n\r\none\rtwo\r.\rthree\n.\nfour\r\n.\nfive\n.\r\nsix\r\n.\rseven",
     "Subject: x\r\n\r\none\r\ntwo\r\n.\r\nthree\r\n.\r\nfour\r\n.\r\nfive\r\n.\r\nsix\r\n.\r\n"
     "seven\r\n"},
    same("EightBitAndUtf8",
         "Subject: caf\xc3\xa9\r\n\r\n\xe2\x82\xac 5, na\xc3\xafve\r\nraw \x80\xff\xfe bytes\r\n"),
    same("LargeMessage", largeBody()),
};

class LiveSmtpCase : public LiveSmtp, public ::testing::WithParamInterface<Case> {};

TEST_P(LiveSmtpCase, ServerStoresTheMessageAndEnvelopeAsGiven) {
  const Case& c = GetParam();
  send(c.body);
  ASSERT_TRUE(pumpUntilDelivered(1)) << "server output:\n" << server_->log();

  std::vector<StoredMail> mails = server_->messages();
  ASSERT_EQ(mails.size(), 1u);
  // Compared as a bool first: a mismatch in the large case would print 1 MB.
  EXPECT_TRUE(mails[0].content == c.stored)
      << "stored " << mails[0].content.size() << " bytes, expected " << c.stored.size();
  if (c.stored.size() < 4096) {
    EXPECT_EQ(mails[0].content, c.stored);
  }
  EXPECT_EQ(mails[0].mailFrom, kSender);
  EXPECT_EQ(mails[0].rcptTos, std::vector<std::string>{kRecipient});
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
}

INSTANTIATE_TEST_SUITE_P(Messages, LiveSmtpCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveSmtp, TheWindowIsReusedForTheNextMessage) {
  send("Subject: one\r\n\r\nfirst");
  ASSERT_TRUE(pumpUntilDelivered(1)) << server_->log();
  send("Subject: two\r\n\r\nsecond");
  ASSERT_TRUE(pumpUntilDelivered(2)) << server_->log();

  std::vector<StoredMail> mails = server_->messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].content, "Subject: one\r\n\r\nfirst\r\n");
  EXPECT_EQ(mails[1].content, "Subject: two\r\n\r\nsecond\r\n");
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
}

// One piece of a transcript: the window's own text, exactly, or one reply
// line of the server that begins with the given code (its text is the server's).
struct Piece {
  enum { Text, Reply } kind;
  std::string text;
};

// Whether the transcript is the pieces in order, each followed by the CR LF
// that the window adds.
::testing::AssertionResult isTranscript(std::string_view t, const std::vector<Piece>& pieces) {
  std::string_view rest = t;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    size_t length = p.text.size();
    if (p.kind == Piece::Reply) {
      size_t lineEnd = rest.find("\r\n");
      length = lineEnd == rest.npos ? rest.size() : lineEnd + 2;
    }
    if (!rest.starts_with(p.text) || !rest.substr(length).starts_with("\r\n")) {
      return ::testing::AssertionFailure() << "piece " << i << " (\"" << p.text
                                           << "\") does not match at byte " << t.size() - rest.size()
                                           << " of\n" << t;
    }
    rest.remove_prefix(length + 2);
  }
  if (!rest.empty()) return ::testing::AssertionFailure() << "more at the end of\n" << t;
  return ::testing::AssertionSuccess();
}

TEST_F(LiveSmtp, DebugModeKeepsTheWindowWithTheWholeTranscript) {
  const std::string body = "Subject: debug\r\n\r\n.hidden stop\r\nbye";
  send(body, true);
  FrmSend& w = FrmSend::forThisThread();
  // The window stays: the dialogue is over when QUIT has gone into the transcript.
  ASSERT_TRUE(pumpUntil(
      [&] { return server_->count() == 1 && w.Text1().Text().ends_with("QUIT \r\n\r\n\r\n"); },
      kDialogueLimit))
      << w.Text1().Text();

  EXPECT_TRUE(w.loaded());
  EXPECT_EQ(w.Height(), FrmSend::kDebugHeight);
  EXPECT_EQ(w.Height(), 3630);
  EXPECT_EQ(w.session().step(), 0);
  // Every command and every reply, each followed by CR LF; slot 0 (sent when
  // the connection opens) is empty.
  const auto text = [](std::string s) { return Piece{Piece::Text, std::move(s)}; };
  const auto reply = [](std::string code) { return Piece{Piece::Reply, std::move(code)}; };
  EXPECT_TRUE(isTranscript(
      w.Text1().Text(),
      {text(""), reply("220"), text("HELO " + net::localHostName() + "\r\n"), reply("250"),
       text(std::string("MAIL FROM: ") + kSender + "\r\n"), reply("250"),
       text(std::string("RCPT TO: <") + kRecipient + ">\r\n"), reply("250"), text("DATA\r\n"),
       reply("354"), text("Subject: debug\r\n\r\n..hidden stop\r\nbye\r\n.\r\n"), reply("250"),
       text("QUIT \r\n\r\n")}));

  std::vector<StoredMail> mails = server_->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].content, body + "\r\n");
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
}

}  // namespace
}  // namespace tavro
