// The queue of send --queue and the log of what was sent, on folders of the
// test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/mail_log.h"
#include "cli/mail_queue.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Folder {
 public:
  Folder() {
    const char* t = std::getenv("TMPDIR");
    std::string name = std::string(t && *t ? t : "/tmp") + "/tavro-queue-XXXXXX";
    if (!::mkdtemp(name.data())) std::abort();
    path_ = name;
  }
  ~Folder() {
    std::error_code ec;
    fs::permissions(path_ / "queue" / "new", fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Envelope sample(int64_t queued = 1000) {
  return {.account = "work",
          .server = "mail.example.org:587",
          .from = "me@example.org",
          .recipients = {"a@example.org", "b@example.org"},
          .queued = queued,
          .attempts = 1,
          .nextTry = queued + 60,
          .lastReply = "421 4.3.2 try later",
          .connection = [] {
            ConnectionArgs c;
            c.server = "mail.example.org";
            c.port = 587;
            c.security = "starttls";
            c.passwordCommand = "pass show \"mail\"\n";
            return c;
          }(),
          .user = "me",
          .partial = true};
}

fs::path messageFile(const Folder& f, const std::string& text) {
  const fs::path p = f.path() / "message.eml";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST(EnvelopeText, OddAddressesComeBackAsTheyWere) {
  const struct {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"the null sender", "", "a@example.org"},
      {"a quoted local part with spaces and a colon", "\"me: the boss\"@example.org",
       "\"x y\"@example.org"},
      {"percent signs", "100%@example.org", "a%b@example.org"},
      {"line breaks and a NUL", std::string("a\r\nRCPT TO:<x>\0@x", 17), "b\n@x"},
      {"UTF-8", "j\xc3\xb6rg@b\xc3\xbc" "cher.example", "\xe7\x94\xa8\xe6\x88\xb7@example.org"},
      {"a long one", std::string(900, 'x') + "@example.org", "to@example.org"},
  };
  for (const auto& c : cases) {
    Envelope e = sample();
    e.from = c.from;
    e.recipients = {c.to, "plain@example.org"};
    e.lastReply = "451 " + c.to + "\r\n451 second line";
    const std::string text = formatEnvelope(e);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24) << c.what;
    const auto back = parseEnvelope(text);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, e) << c.what;
  }
}

TEST(EnvelopeText, WhatIsNoEnvelopeIsRefused) {
  const std::string good = formatEnvelope(sample());
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a key missing", good.substr(good.find('\n') + 1)},
      {"no recipient", formatEnvelope([] { Envelope e = sample(); e.recipients.clear(); return e; }())},
      {"a size that is no number", [&] { std::string t = good; t.replace(t.find("size: 0"), 7, "size: x"); return t; }()},
      {"a broken escape", [&] { std::string t = good; t.replace(t.find("work"), 4, "wo%Z"); return t; }()},
      {"an escape cut short", [&] { std::string t = good; t.replace(t.find("work"), 4, "wo%4"); return t; }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseEnvelope(c.text)) << c.what;
}

TEST(MessageFate, TemporaryOnlyWhereAnotherTryCanDoBetter) {
  using K = MessageFate::Kind;
  auto msg = [](bool sent, std::string reply, std::string command,
                std::vector<std::string> refused = {}, std::vector<std::string> replies = {}) {
    SubmittedMessage m;
    m.sent = sent;
    m.reply = std::move(reply);
    m.command = std::move(command);
    m.refusedRecipients = std::move(refused);
    m.recipientReplies = std::move(replies);
    return m;
  };
  auto one = [](Result::State state, std::string detail, SubmittedMessage m) {
    SubmitResult r;
    r.state = state;
    r.detail = std::move(detail);
    r.messages = {std::move(m)};
    return r;
  };
  const struct {
    const char* what;
    SubmitResult result;
    K kind;
    std::string reason;
  } cases[] = {
      {"sent", one(Result::Done, "", msg(true, "250 2.0.0 Ok: queued as X", "")), K::Sent,
       "250 2.0.0 Ok: queued as X"},
      {"connection refused", one(Result::ConnectionLost, "Connection refused", SubmittedMessage{}), K::Temporary,
       "Connection refused"},
      {"lost after the data, before its reply", one(Result::ConnectionLost, "closed", {}),
       K::Temporary, "closed"},
      {"a time-out", one(Result::TimedOut, "no reply after 1 s", SubmittedMessage{}), K::Temporary,
       "no reply after 1 s"},
      {"421 to the greeting", one(Result::Refused, "421 busy\r\n", SubmittedMessage{}), K::Temporary, "421 busy"},
      {"554 to the greeting", one(Result::Refused, "554 go away", SubmittedMessage{}), K::Refused, "554 go away"},
      {"451 to MAIL", one(Result::Refused, "", msg(false, "451 later", "MAIL")),
       K::Temporary, "451 later"},
      {"452 to the data", one(Result::Refused, "", msg(false, "452 full", "DATA")),
       K::Temporary, "452 full"},
      {"550 to the data", one(Result::Refused, "", msg(false, "550 spam", "DATA")),
       K::Refused, "550 spam"},
      {"every recipient 450",
       one(Result::Refused, "",
           msg(false, "", "RCPT", {"a", "b"}, {"450 a", "450 b"})),
       K::Temporary, "450 a"},
      {"one recipient 550 among 450",
       one(Result::Refused, "",
           msg(false, "", "RCPT", {"a", "b"}, {"450 a", "550 b"})),
       K::Refused, "550 b"},
      {"too large for the server",
       one(Result::Refused, "", msg(false, "", "SIZE")), K::Refused, ""},
      {"TLS", one(Result::TlsFailed, "certificate expired", SubmittedMessage{}), K::Failed, "certificate expired"},
      {"the login", one(Result::LoginDenied, "535 no", SubmittedMessage{}), K::Failed, "535 no"},
      {"stopped", one(Result::Stopped, "", SubmittedMessage{}), K::Failed, ""},
  };
  for (const auto& c : cases) {
    const MessageFate f = fateOf(c.result, 0);
    EXPECT_EQ(f.kind, c.kind) << c.what;
    EXPECT_EQ(f.reason, c.reason) << c.what;
  }
  // A message the result has no entry for is judged by the session.
  EXPECT_EQ(fateOf(one(Result::ConnectionLost, "reset", SubmittedMessage{}), 3).kind, K::Temporary);
}

TEST(Backoff, AMinuteDoublingToAnHour) {
  const std::pair<int, int64_t> cases[] = {{0, 60}, {1, 60}, {2, 120}, {3, 240}, {6, 1920},
                                           {7, 3600}, {8, 3600}, {1000, 3600}};
  for (auto [attempts, wait] : cases) EXPECT_EQ(backoffSeconds(attempts), wait) << attempts;
}

TEST(MailQueue, AddsListsOldestFirstAndRemoves) {
  Folder f;
  MailQueue q(f.path() / "queue");
  const std::string newer = q.add(sample(2000), messageFile(f, "Subject: newer\r\n\r\nb\r\n"));
  const std::string older = q.add(sample(1000), messageFile(f, "Subject: older\r\n\r\na\r\n"));
  EXPECT_NE(newer, older);
  auto list = q.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, older);
  EXPECT_EQ(list[1].id, newer);
  EXPECT_EQ(readAll(list[0].message), "Subject: older\r\n\r\na\r\n");
  EXPECT_EQ(list[0].envelope.size, 21u);
  EXPECT_EQ(list[0].envelope.recipients, sample().recipients);
  for (const char* dir : {"", "new", "tmp", "failed"})
    EXPECT_EQ(fs::status(f.path() / "queue" / dir).permissions() & fs::perms::all, fs::perms::owner_all)
        << dir;
  EXPECT_EQ(fs::status(list[0].message).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_TRUE(q.remove(older));
  EXPECT_FALSE(q.remove(older));
  EXPECT_FALSE(q.remove("../new"));
  ASSERT_EQ(q.list().size(), 1u);
  EXPECT_EQ(q.list()[0].id, newer);
  EXPECT_TRUE(fs::is_empty(f.path() / "queue" / "tmp"));
}

TEST(MailQueue, IdsAreUniqueAcrossProcesses) {
  Folder f;
  const fs::path msg = messageFile(f, "x\r\n");
  std::set<std::string> ids;
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    MailQueue q(f.path() / "queue");
    for (int i = 0; i < 50; ++i) q.add(sample(), msg);
    ::_exit(0);
  }
  ::close(pipes[0]);
  ::close(pipes[1]);
  {
    MailQueue q(f.path() / "queue");
    for (int i = 0; i < 50; ++i) ids.insert(q.add(sample(), msg));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(MailQueue(f.path() / "queue").list().size(), 100u);
}

// An add killed while it copies the message (read from a pipe that never
// ends) leaves its entry in tmp/, which is no entry of the queue and goes
// with the next queue opened.
TEST(MailQueue, AWriterKilledHalfwayLeavesNothingQueued) {
  Folder f;
  MailQueue q(f.path() / "queue");
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipes[1]);
    MailQueue(f.path() / "queue").add(sample(), pipes[0]);
    ::_exit(0);
  }
  ::close(pipes[0]);
  const std::string half(100000, 'x');
  ASSERT_EQ(::write(pipes[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // The child has the message's file once some of it is copied.
  const fs::path tmp = f.path() / "queue" / "tmp";
  for (;;) {
    std::error_code ec;
    bool some = false;
    for (const auto& d : fs::directory_iterator(tmp, ec))
      some = some || (fs::exists(d.path() / "message") && fs::file_size(d.path() / "message", ec) > 0);
    if (some) break;
    ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipes[1]);
  EXPECT_FALSE(fs::is_empty(tmp));
  EXPECT_TRUE(q.list().empty());
  MailQueue again(f.path() / "queue");
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(again.list().empty());
}

TEST(MailQueue, AnEntryOfALiveWriterStaysInTmp) {
  Folder f;
  MailQueue q(f.path() / "queue");
  const fs::path mine = f.path() / "queue" / "tmp" / ("1.P" + std::to_string(::getpid()) + "_0.ab");
  fs::create_directory(mine);
  q.cleanTemporaries();
  EXPECT_TRUE(fs::exists(mine));
}

TEST(MailQueue, APermanentRefusalMovesItToFailedWithTheReply) {
  Folder f;
  MailQueue q(f.path() / "queue");
  q.add(sample(), messageFile(f, "x\r\n"));
  q.fail(q.list().at(0), "550 5.1.1 no such user");
  EXPECT_TRUE(q.list().empty());
  const auto failed = q.failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].envelope.lastReply, "550 5.1.1 no such user");
  EXPECT_EQ(readAll(failed[0].message), "x\r\n");
  EXPECT_TRUE(q.remove(failed[0].id));
  EXPECT_TRUE(q.failed().empty());
}

TEST(MailQueue, UpdateKeepsTheEntryWithTheNewEnvelope) {
  Folder f;
  MailQueue q(f.path() / "queue");
  q.add(sample(), messageFile(f, "x\r\n"));
  QueuedMessage m = q.list().at(0);
  m.envelope.attempts = 5;
  m.envelope.lastReply = "connection refused";
  q.update(m);
  EXPECT_EQ(q.list().at(0).envelope, m.envelope);
}

TEST(MailQueue, LockHeldTwiceFailsAtOnce) {
  Folder f;
  MailQueue q(f.path() / "queue");
  {
    auto held = q.lock();
    try {
      auto second = MailQueue(f.path() / "queue").lock();
      FAIL() << "locked twice";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.status(), EX_TEMPFAIL);
    }
  }
  EXPECT_NO_THROW(q.lock());
}

TEST(MailQueue, AFolderOthersCanWriteIsRefused) {
  Folder f;
  { MailQueue q(f.path() / "queue"); }
  ::chmod((f.path() / "queue" / "new").c_str(), 0777);
  try {
    MailQueue q(f.path() / "queue");
    FAIL() << "taken";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.status(), EX_CONFIG);
    EXPECT_NE(std::string(e.what()).find("other users"), std::string::npos) << e.what();
  }
}

TEST(MailLogLine, FieldsInOrderAndOneLineWhateverTheReply) {
  LogRecord r{.time = 1800000000,
              .account = "work",
              .server = "mail.example.org:587",
              .from = "me@example.org",
              .recipients = {"a@example.org", "b@example.org"},
              .size = 1234,
              .reply = "250 2.0.0 Ok: queued as 4F2A1",
              .result = "sent"};
  EXPECT_EQ(formatLogLine(r),
            "2027-01-15T08:00:00Z account=work server=mail.example.org:587 from=<me@example.org> "
            "to=<a@example.org>,<b@example.org> size=1234 result=sent "
            "reply=\"250 2.0.0 Ok: queued as 4F2A1\"");
  r.account = "";
  r.from = "";
  r.recipients = {"\"x y\"@example.org"};
  r.reply = "451 \"busy\"\r\nfake line";
  EXPECT_EQ(formatLogLine(r),
            "2027-01-15T08:00:00Z account=\"\" server=mail.example.org:587 from=<> "
            "to=\"<\\x22x y\\x22@example.org>\" size=1234 result=sent "
            "reply=\"451 \\x22busy\\x22\\x0d\\x0afake line\"");
}

TEST(MailLog, AppendsALinePerMessageToAPrivateFile) {
  Folder f;
  const fs::path file = f.path() / "tavro.log";
  std::ofstream(file) << "earlier\n";
  ::chmod(file.c_str(), 0600);
  {
    MailLog log(file.string(), false, [](const std::string& w) { ADD_FAILURE() << w; });
    log.write({.time = 0, .recipients = {"a@x"}, .result = "queued"});
    log.write({.time = 0, .recipients = {"b@x"}, .result = "sent"});
  }
  const std::string text = readAll(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_TRUE(text.starts_with("earlier\n1970-01-01T00:00:00Z ")) << text;
  const fs::path fresh = f.path() / "new.log";
  { MailLog(fresh.string(), false).write({.recipients = {"a@x"}}); }
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(MailLog, ALogThatCannotBeWrittenIsOneWarning) {
  Folder f;
  const struct {
    const char* what;
    std::string file, words;
  } cases[] = {
      {"a folder that is not there", (f.path() / "none" / "tavro.log").string(), "cannot be opened"},
      {"a full disk", "/dev/full", "cannot be written"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    MailLog log(c.file, false, [&](const std::string& w) { warnings.push_back(w); });
    log.write({.recipients = {"a@x"}, .result = "sent"});
    log.write({.recipients = {"b@x"}, .result = "sent"});
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_NE(warnings[0].find(c.words), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.file), std::string::npos) << warnings[0];
  }
}

}  // namespace
}  // namespace tavro::cli
