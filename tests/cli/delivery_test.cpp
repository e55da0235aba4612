// The writers of check's destinations and the state of --keep, on real files
// in a folder of the test's own.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/delivery.h"
#include "cli/uid_state.h"
#include "tests/support/child_process.h"
#include "tests/support/pieces.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A message as the retrieval hands it over.
std::string element(std::string_view crlfText) {
  std::string e = "+OK message follows\r\n";
  size_t at = 0;
  while (at < crlfText.size()) {
    size_t end = crlfText.find("\r\n", at);
    std::string_view line = crlfText.substr(at, end == std::string_view::npos ? end : end - at + 2);
    if (line.starts_with('.')) e += '.';
    e += line;
    at += line.size();
  }
  // The retrieval's terminator is always on a line of its own.
  return e + (e.ends_with("\r\n") ? "" : "\r\n") + ".\r\n";
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files made here are the user's to write alone, whatever umask the tests
    // were started with: the state of --keep is read from no other.
    ::umask(::umask(0) | 022);
    char tmpl[] = "/tmp/tavro-delivery-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct Text {
  std::string_view element, lf;
  const char* why;
};
const Text kLf[] = {
    {"+OK\r\nSubject: a\r\n\r\nbody\r\n.\r\n", "Subject: a\n\nbody\n", "CR LF ends become LF"},
    {"+OK\r\n..dot\r\n...\r\n.\r\n", ".dot\n..\n", "dot-stuffing undone"},
    {"+OK\r\nbare\rcr\r\n.\r\n", "bare\rcr\n", "a CR alone is text"},
    {"+OK\r\n.\r\n", "", "an empty message"},
    {"+OK\r\nx\r\n. \r\n.\r\n", "x\n \n", "a stuffed dot before a space"},
    {"+OK\r\na\n.b\r\n.\r\n", "a\n.b\n", "an LF alone starts no line"},
    {"+OK\r\na\r\r\n\r\n.\r\n", "a\r\n\n", "a CR before the CR LF stays"},
    {"+OK\r\nx\r\n.y", "x\ny", "a last line without its end"},
};
TEST(MessageWithLf, IsThePlainMessageWithLfLineEnds) {
  for (const Text& t : kLf) EXPECT_EQ(messageWithLf(t.element), t.lf) << t.why;
}

// An element that comes in pieces, cut anywhere (a byte at a time, across
// CR LF, across the stuffed dots and the terminating line), gives the text
// that the whole element gives.
TEST(Unstuffer, PiecesCutAnywhereGiveTheTextOfTheWhole) {
  std::vector<std::string> elements;
  for (const Text& t : kLf) elements.emplace_back(t.element);
  elements.push_back("no status line at all");
  elements.push_back("+OK\r\n\r\n.\r\n");
  elements.push_back("+OK\r\n.x\r\n..\r\n\r\n.\r\n");
  std::string big = "+OK 1 octets\r\n";
  for (int i = 0; big.size() < 200000; ++i)
    big += (i % 5 == 0 ? ".." : "") + std::string(static_cast<size_t>(i % 90), 'q') + "\r\n";
  elements.push_back(big + ".\r\n");
  for (const std::string& e : elements) {
    for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4096}, e.size()}) {
      for (bool lf : {true, false}) {
        Unstuffer u(lf);
        std::string got;
        for (const std::string& piece : testing::pieces(e, cut)) got += u.take(piece);
        got += u.finish();
        EXPECT_EQ(got, lf ? messageWithLf(e) : messageWithCrLf(e))
            << "pieces of " << cut << (lf ? " with LF: " : ": ") << e.substr(0, 60);
      }
    }
  }
}

TEST(NeedsFromQuote, QuotesEveryLineThatReadsAsAFromLineUnderAnyNumberOfQuotes) {
  const struct {
    std::string_view line;
    bool quoted;
  } kCases[] = {{"From a@b Mon", true}, {">From a", true}, {">>>From ", true},
                {"From", false},        {"from a", false}, {" From a", false},
                {">", false},           {"", false},       {">> From a", false}};
  for (const auto& c : kCases) EXPECT_EQ(needsFromQuote(c.line), c.quoted) << c.line;
}

TEST(MaildirName, EscapesTheSeparatorsInTheHostName) {
  EXPECT_EQ(maildirName(1700000000, 42, 7, "mx.example.org"), "1700000000.42_7.mx.example.org");
  EXPECT_EQ(maildirName(1, 2, 3, "a/b:c"), "1.2_3.a\\057b\\072c");
}

TEST_F(Folder, MaildirIsMadeAndEachMessageGetsANameOfItsOwnInNew) {
  const fs::path md = dir_ / "deep" / "inbox";
  auto d = openMaildir(md);
  for (const char* sub : {"tmp", "new", "cur"}) {
    ASSERT_TRUE(fs::is_directory(md / sub)) << sub;
    EXPECT_EQ(fs::status(md / sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
  }
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i)
    names.insert(d->deliver({i + 1, element("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n")}));
  EXPECT_EQ(names.size(), 200u);
  EXPECT_TRUE(fs::is_empty(md / "tmp")) << "nothing is left behind in tmp/";
  size_t inNew = 0;
  for (const auto& e : fs::directory_iterator(md / "new")) {
    ++inNew;
    EXPECT_EQ(readAll(e.path()).find('\r'), std::string::npos);
  }
  EXPECT_EQ(inNew, 200u);
  EXPECT_EQ(readAll(*names.begin()).substr(0, 9), "Subject: ");
}

TEST_F(Folder, MaildirThatCannotBeMadeFailsBeforeAnyMessage) {
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(openMaildir(dir_ / "file"), DeliveryError);
}

TEST_F(Folder, MboxQuotesFromLinesAndSeparatesMessagesByABlankLine) {
  const fs::path box = dir_ / "mail.mbox";
  auto d = openMbox(box);
  d->deliver({1, element("Return-Path: <ann@example.org>\r\nSubject: a\r\n\r\nFrom here\r\n"
                         ">From there\r\nfrom low\r\n")});
  d->deliver({2, element("Subject: b\r\n\r\nno end")});
  const std::string text = readAll(box);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 13u) << text;
  EXPECT_TRUE(lines[0].starts_with("From ann@example.org ")) << lines[0];
  EXPECT_EQ(lines[4], ">From here");
  EXPECT_EQ(lines[5], ">>From there");
  EXPECT_EQ(lines[6], "from low");
  EXPECT_EQ(lines[7], "");
  EXPECT_TRUE(lines[8].starts_with("From MAILER-DAEMON ")) << lines[8];
  EXPECT_EQ(lines[11], "no end");
  EXPECT_TRUE(text.ends_with("no end\n\n"));
  EXPECT_EQ(fs::status(box).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "mail.mbox.lock"));
}

TEST_F(Folder, MboxAppendsAfterABlankLineToAFileThatLacksOne) {
  const fs::path box = dir_ / "mail.mbox";
  std::ofstream(box) << "From x Mon Jan  1 00:00:00 2024\nSubject: old\n\nold";
  openMbox(box)->deliver({1, element("Subject: new\r\n\r\nnew\r\n")});
  const std::string text = readAll(box);
  EXPECT_NE(text.find("old\n\nFrom MAILER-DAEMON "), std::string::npos) << text;
}

// A reader's dot-lock or fcntl lock keeps the writer out; a writer that
// cannot wait longer leaves the file as it was.
TEST_F(Folder, MboxLockedByAnotherProgramIsLeftAsItWas) {
  const fs::path box = dir_ / "mail.mbox";
  std::ofstream(box) << "";
  auto d = openMbox(box, {.wait = std::chrono::milliseconds(0), .stale = std::chrono::seconds(300)});

  std::ofstream(dir_ / "mail.mbox.lock") << "";
  try {
    d->deliver({1, element("Subject: a\r\n\r\nx\r\n")});
    ADD_FAILURE() << "delivered past a dot-lock";
  } catch (const DeliveryError& e) {
    EXPECT_EQ(e.status(), EX_TEMPFAIL);
  }
  EXPECT_TRUE(fs::exists(dir_ / "mail.mbox.lock")) << "another program's lock is not ours to remove";
  fs::remove(dir_ / "mail.mbox.lock");

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(box.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    char c = 0;
    if (fd < 0 || ::fcntl(fd, F_SETLKW, &fl) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_THROW(d->deliver({1, element("Subject: a\r\n\r\nx\r\n")}), DeliveryError);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(readAll(box), "");
  EXPECT_FALSE(fs::exists(dir_ / "mail.mbox.lock")) << "our own dot-lock is gone again";
  d->deliver({1, element("Subject: a\r\n\r\nx\r\n")});
  EXPECT_NE(readAll(box), "");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// A reader that locks with flock alone keeps the writer out as well: one
// that cannot wait longer leaves the file as it was, one that can writes
// once the lock is let go. flock locks belong to the open file, so a second
// open in this process is another program to them.
TEST_F(Folder, MboxFlockedByAnotherProgramIsWaitedFor) {
  const fs::path box = dir_ / "mail.mbox";
  std::ofstream(box) << "";
  const int holder = ::open(box.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto impatient = openMbox(box, {.wait = std::chrono::milliseconds(0), .stale = std::chrono::seconds(300)});
  try {
    impatient->deliver({1, element("Subject: a\r\n\r\nx\r\n")});
    ADD_FAILURE() << "delivered past an flock";
  } catch (const DeliveryError& e) {
    EXPECT_EQ(e.status(), EX_TEMPFAIL);
    EXPECT_NE(std::string(e.what()).find("locked by another program"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readAll(box), "");
  EXPECT_FALSE(fs::exists(dir_ / "mail.mbox.lock")) << "our own dot-lock is gone again";

  // Let go while the writer waits (its patience is far longer than the pause).
  auto patient = openMbox(box, {.wait = std::chrono::seconds(60), .stale = std::chrono::seconds(300)});
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::flock(holder, LOCK_UN);
  });
  patient->deliver({1, element("Subject: a\r\n\r\nx\r\n")});
  release.join();
  ::close(holder);
  EXPECT_NE(readAll(box).find("Subject: a\n\nx\n"), std::string::npos) << readAll(box);
}

TEST_F(Folder, MboxStaleDotLockIsTakenOver) {
  const fs::path box = dir_ / "mail.mbox";
  const fs::path lock = dir_ / "mail.mbox.lock";
  std::ofstream(lock) << "";
  fs::last_write_time(lock, fs::last_write_time(lock) - std::chrono::hours(1));
  openMbox(box, {.wait = std::chrono::milliseconds(0), .stale = std::chrono::seconds(300)})
      ->deliver({1, element("Subject: a\r\n\r\nx\r\n")});
  EXPECT_NE(readAll(box), "");
  EXPECT_FALSE(fs::exists(lock));
}

// Two writers at once, each appending many messages: every message is
// whole, none is inside another.
TEST_F(Folder, MboxTwoWritersAtOnceLoseNothing) {
  const fs::path box = dir_ / "mail.mbox";
  constexpr int kEach = 100;
  const std::string body(3000, 'y');
  auto writeMany = [&](char who) {
    auto d = openMbox(box);
    for (int i = 0; i < kEach; ++i)
      d->deliver({i + 1, element(std::string("Subject: ") + who + std::to_string(i) + "\r\n\r\n" +
                                 body + "\r\n")});
  };
  const pid_t other = ::fork();
  if (other == 0) {
    try {
      writeMany('b');
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  writeMany('a');
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream in(readAll(box));
  std::set<std::string> subjects;
  int fromLines = 0;
  std::string prev = "";
  for (std::string l; std::getline(in, l); prev = l) {
    if (l.starts_with("From ")) {
      ++fromLines;
      EXPECT_EQ(prev, "") << "a From line only after a blank line";
    } else if (l.starts_with("Subject: ")) {
      subjects.insert(l);
    } else if (!l.empty()) {
      EXPECT_EQ(l, body);
    }
  }
  EXPECT_EQ(fromLines, 2 * kEach);
  EXPECT_EQ(subjects.size(), 2u * kEach);
}

TEST_F(Folder, MdaGetsTheMessageWithLfEndsAndItsExitStatusDecides) {
  const fs::path got = dir_ / "got";
  auto good = openMda("cat > '" + got.string() + "'");
  good->deliver({1, element("Subject: a\r\n\r\n.dot\r\n")});
  EXPECT_EQ(readAll(got), "Subject: a\n\n.dot\n");

  const std::string large = element("Subject: big\r\n\r\n" + std::string(1 << 20, 'z') + "\r\n");
  const std::string small = element("Subject: small\r\n\r\nz\r\n");
  const struct {
    std::string command;
    const std::string& message;
    bool kept;
    const char* why;
  } kCases[] = {
      {"exit 3", large, false, "a refusal"},
      {"kill -9 $$", large, false, "ended by a signal"},
      {"cat > /dev/null; exit 0", large, true, "all of it read, exit 0"},
      {"exit 0", large, false, "exit 0 without reading: the writes stop, the message stays"},
      {"true", small, false, "exit 0 without reading what the pipe took whole"},
      {"head -c 1000 > /dev/null", large, false, "exit 0 after reading a part"},
      {"exec 0<&-; exit 0", large, false, "its input closed first"},
      {"/no/such/program", large, false, "a command that cannot run"},
  };
  for (const auto& c : kCases) {
    auto d = openMda(c.command);
    try {
      d->deliver({1, c.message});
      EXPECT_TRUE(c.kept) << c.why;
    } catch (const DeliveryError& e) {
      EXPECT_FALSE(c.kept) << c.why << ": " << e.what();
      EXPECT_EQ(e.status(), EX_TEMPFAIL) << c.why;
    }
  }
}

bool ends(pid_t pid) { return testing::endsWithin(pid, std::chrono::seconds(30)); }

// A command that does not end within the limit is ended with what it
// started, and the message is not kept; one that reads its input after a
// pause still is (the limit bounds it, it does not hurry it).
TEST_F(Folder, MdaThatDoesNotEndWithinTheLimitIsEndedWithItsGroup) {
  const fs::path pids = dir_ / "pids";
  const std::string msg = element("Subject: a\r\n\r\nx\r\n");
  for (const std::string& command :
       {"cat > /dev/null; sleep 1000 & echo $$ $! > '" + pids.string() + "'; wait",
        // A child that ignores SIGTERM is killed once the grace is over.
        "trap '' TERM; sleep 1000 & echo $$ $! > '" + pids.string() + "'; wait; wait"}) {
    fs::remove(pids);
    auto d = openMda(command, std::chrono::milliseconds(300));
    try {
      d->deliver({1, msg});
      ADD_FAILURE() << "kept by a command that never ended: " << command;
    } catch (const DeliveryError& e) {
      EXPECT_EQ(e.status(), EX_TEMPFAIL) << command;
      EXPECT_NE(std::string(e.what()).find("did not finish within 0.3 s"), std::string::npos)
          << e.what();
    }
    pid_t shell = 0, child = 0;
    std::ifstream(pids) >> shell >> child;
    ASSERT_GT(child, 0) << command;
    EXPECT_TRUE(ends(shell)) << command;
    EXPECT_TRUE(ends(child)) << "the command's child is ended too: " << command;
  }
  const fs::path got = dir_ / "got";
  openMda("sleep 0.1; cat > '" + got.string() + "'", std::chrono::seconds(30))->deliver({1, msg});
  EXPECT_EQ(readAll(got), "Subject: a\n\nx\n");
}

TEST_F(Folder, OutFolderNeverOverwritesAFileThatIsThere) {
  std::ofstream(dir_ / "1.eml") << "mine";
  std::ofstream(dir_ / "1-2.eml") << "mine too";
  auto d = openOutFolder(dir_, false);
  EXPECT_EQ(d->deliver({1, element("Subject: a\r\n\r\nx\r\n")}), (dir_ / "1-3.eml").string());
  EXPECT_EQ(d->deliver({2, element("Subject: b\r\n\r\nx\r\n")}), (dir_ / "2.eml").string());
  EXPECT_EQ(readAll(dir_ / "1.eml"), "mine");
  EXPECT_EQ(readAll(dir_ / "1-2.eml"), "mine too");
  EXPECT_EQ(readAll(dir_ / "1-3.eml"), "Subject: a\r\n\r\nx\r\n");
  const std::string raw = element("Subject: c\r\n\r\n.x\r\n");
  EXPECT_EQ(readAll(openOutFolder(dir_, true)->deliver({3, raw})), raw);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 5u) << "no temporary is left behind";
}

// Every destination writes a message in pieces: one much larger than a
// piece, with stuffed dots and From lines on both sides of the pieces'
// edges and one line longer than a piece, comes out whole and exact.
TEST_F(Folder, LargeMessagesComeOutWholeInEveryDestination) {
  std::string crlf = "Return-Path: <big@example.org>\r\nSubject: big\r\n\r\n";
  for (int i = 0; crlf.size() < (3u << 20); ++i) {
    crlf += i % 7 == 0 ? ".dot " : i % 11 == 0 ? "From here " : "";
    crlf += std::string(static_cast<size_t>(i % 200), static_cast<char>('a' + i % 26)) + "\r\n";
    if (i == 5000) crlf += std::string(700 << 10, 'L') + "\r\n";
  }
  crlf += ".last\r\n";
  const std::string raw = element(crlf);
  std::string lf;
  for (size_t at = 0; at < crlf.size();) {
    const size_t end = crlf.find("\r\n", at);
    lf += crlf.substr(at, end == std::string::npos ? end : end - at);
    if (end == std::string::npos) break;
    lf += '\n';
    at = end + 2;
  }
  std::string quoted;  // as mboxrd has it: each "From " line under one more ">"
  for (size_t at = 0; at < lf.size();) {
    const size_t end = std::min(lf.find('\n', at), lf.size());
    const std::string_view line(lf.data() + at, end - at);
    quoted += (needsFromQuote(line) ? ">" : "") + std::string(line) + (end < lf.size() ? "\n" : "");
    at = end + 1;
  }

  // Megabytes of text: where they differ, not all of it.
  auto same = [](const std::string& got, const std::string& want) -> ::testing::AssertionResult {
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (at.first == got.end() && at.second == want.end()) return ::testing::AssertionSuccess();
    const size_t n = static_cast<size_t>(at.first - got.begin());
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                         << ", first differing at " << n << ": "
                                         << ::testing::PrintToString(got.substr(n, 40));
  };
  EXPECT_TRUE(same(readAll(openOutFolder(dir_, false)->deliver({1, raw})), crlf));
  EXPECT_TRUE(same(readAll(openMaildir(dir_ / "md")->deliver({1, raw})), lf));
  const fs::path piped = dir_ / "piped";
  openMda("cat > '" + piped.string() + "'")->deliver({1, raw});
  EXPECT_TRUE(same(readAll(piped), lf));
  const fs::path box = dir_ / "mail.mbox";
  openMbox(box)->deliver({1, raw});
  const std::string mbox = readAll(box);
  ASSERT_TRUE(mbox.starts_with("From big@example.org ")) << mbox.substr(0, 80);
  EXPECT_TRUE(same(mbox.substr(mbox.find('\n') + 1), quoted + "\n"));
}

// A message taken as it arrives is written as it comes and named only once
// it is committed; one dropped on the way (cut off, not kept) leaves nothing.
TEST_F(Folder, ArrivalsAreNamedOnlyWhenCommitted) {
  const std::string raw = element("Subject: a\r\n\r\n.dot\r\nline\r\n");
  struct Case {
    const char* name;
    std::unique_ptr<Destination> dest;
    fs::path folder;  // where a committed message is named
    std::string text;
  };
  Case cases[] = {
      {"maildir", openMaildir(dir_ / "md"), dir_ / "md" / "new", "Subject: a\n\n.dot\nline\n"},
      {"out", openOutFolder(dir_ / "out", false), dir_ / "out",
       "Subject: a\r\n\r\n.dot\r\nline\r\n"},
      {"raw", openOutFolder(dir_ / "raw", true), dir_ / "raw", raw},
  };
  auto files = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) names.insert(e.path().string());
    return names;
  };
  for (Case& c : cases) {
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "raw");
    const fs::path root = c.folder.filename() == "new" ? c.folder.parent_path() : c.folder;
    {
      std::unique_ptr<Arrival> dropped = c.dest->receive(1);
      ASSERT_TRUE(c.dest->takesArrivals()) << c.name;
      ASSERT_NE(dropped, nullptr) << c.name;
      dropped->take(std::string_view(raw).substr(0, 20));
    }
    EXPECT_TRUE(files(root).empty()) << c.name << ": a message dropped on the way leaves nothing";
    std::unique_ptr<Arrival> whole = c.dest->receive(2);
    for (const std::string& piece : testing::pieces(raw, 3)) whole->take(piece);
    const std::string name = whole->commit();
    EXPECT_EQ(fs::path(name).parent_path(), c.folder) << c.name;
    EXPECT_EQ(readAll(name), c.text) << c.name;
    EXPECT_EQ(files(root), std::set<std::string>{name}) << c.name << ": no temporary is left";
  }
  EXPECT_FALSE(openMbox(dir_ / "mail.mbox")->takesArrivals()) << "an mbox takes messages whole";
  EXPECT_EQ(openMbox(dir_ / "mail.mbox")->receive(1), nullptr);
  EXPECT_FALSE(openMda("cat")->takesArrivals()) << "a command takes messages whole";
}

TEST(AccountKey, IsOneSafeFileNamePerAccount) {
  EXPECT_EQ(accountKey("pop.example.org", 995, "ann"), "ann@pop.example.org%3A995");
  EXPECT_EQ(accountKey("h", 110, "a/b c"), "a%2Fb%20c@h%3A110");
  EXPECT_EQ(accountKey("h", 110, ".."), "%2E.@h%3A110") << "never a name . or .. starts";
  EXPECT_NE(accountKey("h", 110, "ann"), accountKey("h", 111, "ann"));
  const std::string a = accountKey("h", 110, std::string(500, 'x') + "1");
  const std::string b = accountKey("h", 110, std::string(500, 'x') + "2");
  EXPECT_LE(a.size(), 200u);
  EXPECT_NE(a, b) << "long keys stay apart";
}

TEST_F(Folder, UidStateKeepsTheFirstFetchAndDropsWhatLeftTheServer) {
  const fs::path file = dir_ / "state" / "uidl" / "acct";
  {
    UidState s(file);
    EXPECT_EQ(s.firstFetched("a"), -1);
    s.fetched("a", 100);
    s.fetched("b", 200);
    s.fetched("bad uid", 300);  // no UIDL id: never recorded
    s.save();
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    UidState s(file);
    EXPECT_EQ(s.firstFetched("a"), 100);
    EXPECT_EQ(s.firstFetched("b"), 200);
    EXPECT_EQ(s.firstFetched("bad"), -1);
    s.fetched("a", 999);  // fetched again: its first time stays
    s.onServer("c");      // listed, never fetched
    s.save();             // b is no longer on the server
  }
  UidState s(file);
  EXPECT_EQ(s.firstFetched("a"), 100);
  EXPECT_EQ(s.firstFetched("b"), -1);
  EXPECT_EQ(s.firstFetched("c"), -1);
  EXPECT_EQ(s.size(), 1u);
}

TEST_F(Folder, UidStateSkipsDamagedLines) {
  const fs::path file = dir_ / "acct";
  std::ofstream(file) << "good\t5\nno-tab\nneg\t-1\nnum\t12x\n\t7\nlast\t9";
  UidState s(file);
  EXPECT_EQ(s.firstFetched("good"), 5);
  EXPECT_EQ(s.firstFetched("last"), 9);
  EXPECT_EQ(s.size(), 2u);
}

// A time cut short by NUL bytes (a block of zeros after a crash), or any
// time that is not digits alone, is no record: read as "17" it would date the
// message to 1970, and --delete-after would delete it unread.
TEST_F(Folder, UidStateCountsTheLinesItLeavesOut) {
  const fs::path file = dir_ / "acct";
  const std::string lines[] = {
      std::string("cut\t17\0\0\0\0", 8),
      "plus\t+5",
      "space\t 5",
      "huge\t99999999999999999999",
      std::string(64, '\0'),
      "good\t5",
  };
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  std::ofstream(file, std::ios::binary) << text;
  {
    UidState s(file);
    EXPECT_EQ(s.firstFetched("cut"), -1);
    EXPECT_EQ(s.firstFetched("plus"), -1);
    EXPECT_EQ(s.firstFetched("good"), 5);
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.damaged(), 5u);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, '\0');
  UidState s(file);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.damaged(), 1u) << "a file of NUL bytes is one line of no record";
}

struct BadState {
  const char* name;
  std::function<void(const fs::path&)> make;  // the state file at the path
  std::string why;                            // after "FILE: "; "@" is the file, "#" another uid
  bool needsRoot = false;
};
void PrintTo(const BadState& b, std::ostream* os) { *os << b.name; }
class UidStateRefused : public Folder, public ::testing::WithParamInterface<BadState> {};

uid_t nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

void stateFile(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "uid1\t0\n";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A state file that is not the user's alone, or no state file at all, is
// refused and says what is wrong with it: it would decide what
// --delete-after deletes.
TEST_P(UidStateRefused, NamesTheFileAndWhatIsWrong) {
  const BadState& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  const fs::path file = dir_ / "acct";
  c.make(file);
  std::string why;
  for (char ch : c.why)
    why += ch == '@' ? file.string() : ch == '#' ? std::to_string(nobody()) : std::string(1, ch);
  try {
    UidState s(file);
    ADD_FAILURE() << "taken, with " << s.size() << " records";
  } catch (const UidStateError& e) {
    EXPECT_EQ(e.status(), EX_CONFIG);
    EXPECT_EQ(std::string(e.what()), file.string() + ": " + why);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UidStateRefused,
    ::testing::Values(
        BadState{"WritableByAll", [](const fs::path& p) { stateFile(p, 0666); },
                 "can be written by other users (chmod go-w @)"},
        BadState{"WritableByTheGroup", [](const fs::path& p) { stateFile(p, 0620); },
                 "can be written by other users (chmod go-w @)"},
        BadState{"OfAnotherUser",
                 [](const fs::path& p) {
                   stateFile(p, 0600);
                   ASSERT_EQ(::chown(p.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
                 },
                 "belongs to another user (uid #)", true},
        BadState{"LinkOfAnotherUser",
                 [](const fs::path& p) {
                   stateFile(p.string() + ".real", 0600);
                   fs::create_symlink(p.filename().string() + ".real", p);
                   ASSERT_EQ(::lchown(p.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
                 },
                 "the link @ was made by another user (uid #)", true},
        BadState{"Folder", [](const fs::path& p) { fs::create_directory(p); },
                 "is not a regular file"},
        BadState{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                 "is not a regular file"},
        BadState{"LinkToADevice", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                 "is not a regular file"},
        BadState{"TooLarge",
                 [](const fs::path& p) {
                   stateFile(p, 0600);
                   fs::resize_file(p, kLongestUidState + 1);  // sparse: no disk taken
                 },
                 "is larger than 67108864 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UidStateFolder, FollowsXdgStateHomeElseTheHome) {
  const char* oldState = std::getenv("XDG_STATE_HOME");
  const std::string saved = oldState ? oldState : "";
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(uidStateFolder(), fs::path("/x/state/tavro/uidl"));
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(uidStateFolder(), fs::path(std::getenv("HOME")) / ".local/state/tavro/uidl");
  if (oldState)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace tavro::cli
