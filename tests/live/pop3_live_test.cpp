// The check-mail window against a real POP3 server (Dovecot on 127.0.0.1): the
// list must hold every message exactly as the server sends it for RETR n, and
// the mailbox must be empty afterwards. The expected bytes are read from the
// same server over a plain connection first, so they cannot drift from it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ui/forms.h"
#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/child_process.h"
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

// A host that stores every message through its keeper has the list hold
// none of them: each kept message's element is empty, each message reached
// the keeper whole, and the mailbox is emptied as always.
TEST_F(LivePop3, KeptMessagesNeedNotStayInTheList) {
  for (const std::string& m : kThreeMessages) server_->deliver(m);
  const std::vector<std::string> expected = server_->retrReplies();
  std::vector<std::string> kept(4);
  setMessageKeeper([&](int32_t n, std::string_view message) {
    kept.at(static_cast<size_t>(n)) = std::string(message);
    return true;
  });
  setRetainKeptMessages(false);

  StringArray list = check();

  setRetainKeptMessages(true);
  setMessageKeeper(nullptr);
  EXPECT_EQ(list.items, (std::vector<std::string>{"", "", "", ""}));
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(server_->count(), 0u) << server_->log();
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
}

// Stands between the client and Dovecot and makes Dovecot answer RETR as
// some large providers do, "+OK message follows", without the octet count
// (RFC 1939 does not require one). Forwards whole lines only, so that a
// status line cut between two reads is still recognised. One connection.
class SizelessProxy {
 public:
  explicit SizelessProxy(uint16_t upstream) : upstream_(upstream) {
    listen_ = testing::listenLoopback(port_);
    acceptor_ = std::thread([this] { run(); });
  }
  ~SizelessProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    for (int fd : {client_.load(), server_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  int rewritten() const { return rewritten_; }

 private:
  void run() {
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = testing::connectLoopback(upstream_);
    client_ = client;
    server_ = server;
    if (server >= 0) {
      std::thread up([&] { copy(client, server, false); });
      copy(server, client, true);
      up.join();
      ::close(server);
    }
    ::close(client);
  }

  void copy(int from, int to, bool rewrite) {
    static const std::regex sized(R"(\+OK [0-9]+ octets\r\n)");
    std::string pending;
    char buf[16384];
    for (ssize_t n; (n = ::recv(from, buf, sizeof buf, 0)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      std::string out;
      size_t line = 0;
      for (size_t crlf; (crlf = pending.find("\r\n", line)) != std::string::npos; line = crlf + 2) {
        std::string text = pending.substr(line, crlf + 2 - line);
        if (rewrite && std::regex_match(text, sized)) {
          text = "+OK message follows\r\n";
          ++rewritten_;
        }
        out += text;
      }
      pending.erase(0, line);
      if (::send(to, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t upstream_, port_ = 0;
  int listen_ = -1;
  std::atomic<int> client_{-1}, server_{-1}, rewritten_{0};
  std::thread acceptor_;
};

TEST_F(LivePop3, MessagesWhoseSizeIsNotAnnouncedArriveWholeAndAreDeleted) {
  for (const std::string& m : kThreeMessages) server_->deliver(m);
  std::vector<std::string> expected = server_->retrReplies();
  ASSERT_EQ(expected.size(), 4u) << server_->log();
  // What the client must hold: the server's replies, their status lines as
  // the proxy makes them.
  for (size_t n = 1; n < expected.size(); ++n)
    expected[n] = "+OK message follows" + expected[n].substr(expected[n].find("\r\n"));

  SizelessProxy proxy(server_->port());
  StringArray list = tavroEngine().checkMail("127.0.0.1", DovecotServer::kUser,
                                             DovecotServer::kPassword, Variant(int32_t{proxy.port()}));

  EXPECT_EQ(checkStatus().state, CheckStatus::Done) << checkStatus().detail;
  EXPECT_EQ(proxy.rewritten(), 3) << "every RETR was answered without a size";
  EXPECT_EQ(list.items, expected);
  EXPECT_EQ(server_->count(), 0u) << "every message is deleted\n" << server_->log();
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();
}

}  // namespace
}  // namespace tavro
