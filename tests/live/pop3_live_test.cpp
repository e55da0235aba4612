// The check-mail window against a real POP3 server (Dovecot on 127.0.0.1): the
// list must hold every message exactly as the server sends it for RETR n, and
// the mailbox must be empty afterwards. The expected bytes are read from the
// same server over a plain connection first, so they cannot drift from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ui/forms.h"
#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

using pop3::FrmCheckMail;
using testing::DovecotServer;

// Lines that begin with "." are doubled on the wire; the rest goes as it is.
std::string dotStuffed(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) out += '.';
    out += text[i];
  }
  return out;
}

class LivePop3 : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<DovecotServer>(); }

  void TearDown() override {
    ui::setFormObserver(nullptr);
    // The window outlives the test (one per thread); a debug window stays loaded.
    FrmCheckMail::forThisThread().Unload();
  }

  StringArray check(std::string_view pass = DovecotServer::kPassword, bool debug = false) {
    return tavroEngine().checkMail("127.0.0.1", DovecotServer::kUser, pass,
                                   Variant(int32_t{server_->port()}), Variant(debug));
  }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  std::unique_ptr<DovecotServer> server_;
};

const std::vector<std::string> kThreeMessages = {
    "From: a@example.org\r\nSubject: one\r\n\r\nFirst message.\r\n",
    "From: b@example.org\r\nSubject: two\r\n\r\n.starts with a stop\r\nmiddle\r\n.\r\n..two "
    "stops\r\n",
    "From: c@example.org\r\nSubject: three\r\n\r\ncaf\xc3\xa9 \x80\xff bytes\r\n\r\nlast\r\n",
};

struct Mode {
  const char* name;
  bool debug;
};

class LivePop3Mode : public LivePop3, public ::testing::WithParamInterface<Mode> {};

TEST_P(LivePop3Mode, EveryMessageArrivesAsTheServerSendsItAndIsDeleted) {
  for (const std::string& m : kThreeMessages) server_->deliver(m);
  const std::vector<std::string> expected = server_->retrReplies();
  ASSERT_EQ(expected.size(), 4u) << server_->log();
  // The fixture numbers messages by delivery and the server stuffs the stops.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(expected[n].ends_with("\r\n" + dotStuffed(kThreeMessages[n - 1]) + ".\r\n"))
        << expected[n];
  }

  // Every text that the window ever shows, as it shows it.
  std::vector<std::string> shown;
  ui::setFormObserver(
      [&](const ui::Form&, ui::FormEvent e, const ui::Control* c) {
        if (e != ui::FormEvent::ControlChanged || !c) return;
        if (c->name() == "lblMessage")
          shown.push_back(static_cast<const ui::Label*>(c)->Caption());
        if (c->name() == "Text5" || c->name() == "Text3")
          shown.push_back(static_cast<const ui::TextBox*>(c)->Text());
      });

  StringArray list = check(DovecotServer::kPassword, GetParam().debug);

  EXPECT_EQ(list.lbound, 0);
  EXPECT_EQ(list.items, expected);
  EXPECT_EQ(server_->count(), 0u) << "every message is deleted\n" << server_->log();
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();

  FrmCheckMail& w = FrmCheckMail::forThisThread();
  EXPECT_EQ(w.loaded(), GetParam().debug) << "only the debug window stays open";
  EXPECT_NE(std::find(shown.begin(), shown.end(), "PASS "), shown.end()) << "the login is shown";
  for (const std::string& text : shown) {
    ASSERT_EQ(text.find(DovecotServer::kPassword), std::string::npos) << text;
  }
  if (GetParam().debug) {
    EXPECT_EQ(w.Height(), FrmCheckMail::kDebugHeight);
    EXPECT_FALSE(w.Text5().Text().empty());
    // The raw transcript holds message data, the last message's reply ending it.
    EXPECT_TRUE(w.Text3().Text().ends_with(expected[1])) << w.Text3().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LivePop3Mode,
                         ::testing::Values(Mode{"Quiet", false}, Mode{"Debug", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LivePop3, AnEmptyMailboxGivesOneEmptyElement) {
  StringArray list = check();
  EXPECT_EQ(list.items, std::vector<std::string>{""});
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
}

TEST_F(LivePop3, AWrongPasswordShowsTheServersReplyAndKeepsTheMail) {
  server_->deliver("Subject: kept\r\n\r\none\r\n");
  server_->deliver("Subject: kept\r\n\r\ntwo\r\n");
  const std::vector<std::string> refusal =
      server_->talk({"USER " + std::string(DovecotServer::kUser), "PASS not-the-password"});
  ASSERT_TRUE(refusal[1].starts_with("-ERR")) << refusal[1];

  StringArray list = check("not-the-password");

  // The server's reply takes the place of a description; nothing follows it.
  const std::string box =
      "Communication Error,Exiting Program  \r\n\r\nErr Desc= " + refusal[1] + "\r\n";
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{box});
  EXPECT_EQ(list.items, std::vector<std::string>{""});
  EXPECT_EQ(server_->count(), 2u) << server_->log();
}

TEST_F(LivePop3, AFiveMegabyteMessageArrivesWholeAndIsDeleted) {
  // Lines of 78 characters and CR LF; every 1000th begins with a stop. The
  // server sends it in many pieces of its own choosing.
  std::string m = "Subject: large\r\n\r\n";
  for (int i = 0; m.size() < 5'000'000; ++i) {
    std::string line = (i % 1000 == 0 ? "." : "") + std::to_string(i) + ' ';
    while (line.size() < 78) line += static_cast<char>('a' + (line.size() + i) % 26);
    m += line + "\r\n";
  }
  server_->deliver(m);
  const std::vector<std::string> expected = server_->retrReplies();
  ASSERT_EQ(expected.size(), 2u);

  StringArray list = check();

  ASSERT_EQ(list.items.size(), 2u);
  // Compared as a bool first: a mismatch would print 5 MB.
  EXPECT_TRUE(list.items[1] == expected[1])
      << "received " << list.items[1].size() << " bytes, the server sends " << expected[1].size();
  EXPECT_EQ(list.items[0], "");
  EXPECT_EQ(server_->count(), 0u) << server_->log();
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
}

}  // namespace
}  // namespace tavro
