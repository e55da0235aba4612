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

// Drives the mail destinations, the undoing of dot-stuffing and the record of fetched ids, mostly
// against real files. Text goes through element to become a server's response, a destination
// writes it by deliver, or by receive, take and commit, and readAll brings the bytes back for an
// exact comparison. Two of the mbox tests fork, because the locks have to hold between processes.
// The record of ids is saved by one object and loaded by another, so that only the file links
// them.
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
    // Without a further CR LF, end is npos, and as a length that takes all the rest. Otherwise the
    // two extra bytes keep the CR LF in the line, so that at moves past it.
    std::string_view line = crlfText.substr(at, end == std::string_view::npos ? end : end - at + 2);
    // A line that begins with a dot gets a second one, .dot becoming ..dot, so that no line of
    // text can pass for the lone dot that ends the response.
    if (line.starts_with('.')) e += '.';
    e += line;
    at += line.size();
  }
  // The retrieval's terminator is always on a line of its own.
  return e + (e.ends_with("\r\n") ? "" : "\r\n") + ".\r\n";
}

// Keeps a message whole: its text, as the retrieval hands it over.
template <typename D>
std::string keep(D&& to, int32_t number, std::string_view text) {
  return deliver(*to, number, text);
}
// The same in arrivals of `cut` bytes.
template <typename D>
std::string keepInPieces(D&& to, int32_t number, const std::string& text, size_t cut) {
  std::unique_ptr<Arrival> arrival = to->receive(number);
  for (const std::string& piece : testing::pieces(text, cut)) arrival->take(piece);
  return arrival->commit();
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

TEST(NeedsFromQuote, QuotesEveryLineThatReadsAsAFromLineUnderAnyNumberOfQuotes) {
  // The rule is any number of > and directly after them From with its space. "From" lacks the
  // space and ">> From a" has one too early, so both stay. Lines already quoted get one more >, so
  // that taking one away again restores each line: >From a is stored as >>From a.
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
  // A slash would split the name into folders, and a colon starts the flags in a Maildir name.
  // They become a backslash and their octal code, 057 and 072; the doubled backslash is only C++
  // spelling.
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
    names.insert(keep(d, i + 1, "Subject: " + std::to_string(i) + "\r\n\r\nx\r\n"));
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
  // A plain file has the name, so no folders can be made below it. The error must come from
  // openMaildir itself, before there is a message to lose.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(openMaildir(dir_ / "file"), DeliveryError);
}

TEST_F(Folder, MboxQuotesFromLinesAndSeparatesMessagesByABlankLine) {
  const fs::path box = dir_ / "mail.mbox";
  auto d = openMbox(box);
  keep(d, 1, "Return-Path: <ann@example.org>\r\nSubject: a\r\n\r\nFrom here\r\n"
                         ">From there\r\nfrom low\r\n");
  keep(d, 2, "Subject: b\r\n\r\nno end");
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
  keep(openMbox(box), 1, "Subject: new\r\n\r\nnew\r\n");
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
    keep(d, 1, "Subject: a\r\n\r\nx\r\n");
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
  EXPECT_THROW(keep(d, 1, "Subject: a\r\n\r\nx\r\n"), DeliveryError);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(readAll(box), "");
  EXPECT_FALSE(fs::exists(dir_ / "mail.mbox.lock")) << "our own dot-lock is gone again";
  keep(d, 1, "Subject: a\r\n\r\nx\r\n");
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
    keep(impatient, 1, "Subject: a\r\n\r\nx\r\n");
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
  keep(patient, 1, "Subject: a\r\n\r\nx\r\n");
  release.join();
  ::close(holder);
  EXPECT_NE(readAll(box).find("Subject: a\n\nx\n"), std::string::npos) << readAll(box);
}

TEST_F(Folder, MboxStaleDotLockIsTakenOver) {
  const fs::path box = dir_ / "mail.mbox";
  const fs::path lock = dir_ / "mail.mbox.lock";
  std::ofstream(lock) << "";
  fs::last_write_time(lock, fs::last_write_time(lock) - std::chrono::hours(1));
  keep(openMbox(box, {.wait = std::chrono::milliseconds(0), .stale = std::chrono::seconds(300)}), 1, "Subject: a\r\n\r\nx\r\n");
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
      keep(d, i + 1, std::string("Subject: ") + who + std::to_string(i) + "\r\n\r\n" +
                                 body + "\r\n");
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
  keep(good, 1, "Subject: a\r\n\r\n.dot\r\n");
  EXPECT_EQ(readAll(got), "Subject: a\n\n.dot\n");

  const std::string large = "Subject: big\r\n\r\n" + std::string(1 << 20, 'z') + "\r\n";
  const std::string small = "Subject: small\r\n\r\nz\r\n";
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
      keep(d, 1, c.message);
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
  const std::string msg = "Subject: a\r\n\r\nx\r\n";
  for (const std::string& command :
       {"cat > /dev/null; sleep 1000 & echo $$ $! > '" + pids.string() + "'; wait",
        // A child that ignores SIGTERM is killed once the grace is over.
        "trap '' TERM; sleep 1000 & echo $$ $! > '" + pids.string() + "'; wait; wait"}) {
    fs::remove(pids);
    auto d = openMda(command, std::chrono::milliseconds(300));
    try {
      keep(d, 1, msg);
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
  keep(openMda("sleep 0.1; cat > '" + got.string() + "'", std::chrono::seconds(30)), 1, msg);
  EXPECT_EQ(readAll(got), "Subject: a\n\nx\n");
}

TEST_F(Folder, OutFolderNeverOverwritesAFileThatIsThere) {
  std::ofstream(dir_ / "1.eml") << "mine";
  std::ofstream(dir_ / "1-2.eml") << "mine too";
  auto d = openOutFolder(dir_, false);
  EXPECT_EQ(keep(d, 1, "Subject: a\r\n\r\nx\r\n"), (dir_ / "1-3.eml").string());
  EXPECT_EQ(keep(d, 2, "Subject: b\r\n\r\nx\r\n"), (dir_ / "2.eml").string());
  EXPECT_EQ(readAll(dir_ / "1.eml"), "mine");
  EXPECT_EQ(readAll(dir_ / "1-2.eml"), "mine too");
  EXPECT_EQ(readAll(dir_ / "1-3.eml"), "Subject: a\r\n\r\nx\r\n");
  const std::string raw = element("Subject: c\r\n\r\n.x\r\n");
  EXPECT_EQ(readAll(keep(openOutFolder(dir_, true), 3, raw)), raw);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 5u) << "no temporary is left behind";
}

// Every destination writes a message as it arrives: one much larger than an
// arrival, with dots, From lines and CR LF on both sides of the arrivals'
// edges and one line longer than many arrivals, comes out whole and exact.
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
  fs::create_directories(dir_ / "raw");
  for (size_t cut : {size_t{4093}, crlf.size()}) {
    SCOPED_TRACE("arrivals of " + std::to_string(cut) + " bytes");
    EXPECT_TRUE(same(readAll(keepInPieces(openOutFolder(dir_, false), 1, crlf, cut)), crlf));
    EXPECT_TRUE(same(readAll(keepInPieces(openOutFolder(dir_ / "raw", true), 1, raw, cut)), raw));
    EXPECT_TRUE(same(readAll(keepInPieces(openMaildir(dir_ / "md"), 1, crlf, cut)), lf));
    const fs::path piped = dir_ / "piped";
    keepInPieces(openMda("cat > '" + piped.string() + "'"), 1, crlf, cut);
    EXPECT_TRUE(same(readAll(piped), lf));
    const fs::path box = dir_ / "mail.mbox";
    fs::remove(box);
    keepInPieces(openMbox(box), 1, crlf, cut);
    const std::string mbox = readAll(box);
    ASSERT_TRUE(mbox.starts_with("From big@example.org ")) << mbox.substr(0, 80);
    EXPECT_TRUE(same(mbox.substr(mbox.find('\n') + 1), quoted + "\n"));
  }
}

// Small messages cut at every byte: CR LF, a From line's start and its
// quotes split across arrivals give what the whole gives.
TEST_F(Folder, ArrivalsCutAnywhereGiveWhatTheWholeGives) {
  const struct {
    std::string text, lf, mboxBody;
  } kCases[] = {
      {"Subject: a\r\n\r\nFrom x\r\n>From y\r\nFro\r\nFrom\r\n", "Subject: a\n\nFrom x\n>From y\nFro\nFrom\n",
       "Subject: a\n\n>From x\n>>From y\nFro\nFrom\n\n"},
      {"a\r\r\n\rb\n\r\n", "a\r\n\rb\n\n", "a\r\n\rb\n\n\n"},
      {"x\r\nFrom", "x\nFrom", "x\nFrom\n\n"},
      {"", "", "\n"},
  };
  for (const auto& c : kCases) {
    for (size_t cut = 1; cut <= std::max<size_t>(1, c.text.size()); ++cut) {
      SCOPED_TRACE(::testing::PrintToString(c.text) + " in arrivals of " + std::to_string(cut));
      EXPECT_EQ(readAll(keepInPieces(openMaildir(dir_ / "md"), 1, c.text, cut)), c.lf);
      const fs::path box = dir_ / "mail.mbox";
      fs::remove(box);
      keepInPieces(openMbox(box), 1, c.text, cut);
      const std::string mbox = readAll(box);
      EXPECT_EQ(mbox.substr(mbox.find('\n') + 1), c.mboxBody);
      const fs::path piped = dir_ / "piped";
      keepInPieces(openMda("cat > '" + piped.string() + "'"), 1, c.text, cut);
      EXPECT_EQ(readAll(piped), c.lf);
    }
  }
}

// A retrieval that deletes nothing leaves the flush to the disk to one
// flush() after many commits: what the destination holds is the same, and a
// destination that can no longer be flushed says so.
TEST_F(Folder, CommitsLeftToOneFlushKeepWhatFlushedCommitsKeep) {
  const std::string kMessages[] = {"Subject: 1\r\n\r\nFrom a\r\n", "Subject: 2\r\n\r\nb\r\n",
                                   "Subject: 3\r\n\r\n.c\r\n"};
  struct Made {
    std::unique_ptr<Destination> each, once;
    std::function<std::string(const fs::path&)> contents;
    fs::path eachAt, onceAt;
  };
  auto files = [](const fs::path& dir) {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) all.push_back(readAll(e.path()));
    std::sort(all.begin(), all.end());
    std::string joined;
    for (const std::string& f : all) joined += f + "|";
    return joined;
  };
  auto mbox = [](const fs::path& file) {
    // The From lines carry the time: the bodies alone.
    std::string out, text = readAll(file);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (text.compare(at, 5, "From ") != 0) out += text.substr(at, end - at) + "\n";
      at = end + 1;
    }
    return out;
  };
  fs::create_directories(dir_ / "out-each");
  fs::create_directories(dir_ / "out-once");
  Made kinds[] = {
      {openMaildir(dir_ / "md-each"), openMaildir(dir_ / "md-once"), files, dir_ / "md-each",
       dir_ / "md-once"},
      {openMbox(dir_ / "each.mbox"), openMbox(dir_ / "once.mbox"), mbox, dir_ / "each.mbox",
       dir_ / "once.mbox"},
      {openOutFolder(dir_ / "out-each", false), openOutFolder(dir_ / "out-once", false), files,
       dir_ / "out-each", dir_ / "out-once"},
  };
  for (Made& k : kinds) {
    SCOPED_TRACE(k.once->name());
    k.once->flushEachCommit(false);
    for (int32_t n = 1; n <= 3; ++n) {
      keep(k.each, n, kMessages[n - 1]);
      keep(k.once, n, kMessages[n - 1]);
    }
    EXPECT_NO_THROW(k.once->flush());
    EXPECT_EQ(k.contents(k.onceAt), k.contents(k.eachAt));
    EXPECT_NE(k.contents(k.onceAt), "");
    fs::remove_all(k.onceAt);
    EXPECT_THROW(k.once->flush(), DeliveryError);
  }
}

// A message taken as it arrives is written as it comes and kept only once
// it is committed; one dropped on the way (cut off, not kept) leaves
// nothing: no file, nothing more in the mbox, no command that saw its input
// end.
TEST_F(Folder, ArrivalsAreKeptOnlyWhenCommitted) {
  const std::string text = "Subject: a\r\n\r\n.dot\r\nline\r\n";
  const std::string raw = element(text);
  const fs::path box = dir_ / "mail.mbox";
  const fs::path piped = dir_ / "piped", ran = dir_ / "ran";
  std::ofstream(box) << "From x Mon Jan  1 00:00:00 2024\nSubject: old\n\nold\n\n";
  const std::string before = readAll(box);
  struct Case {
    const char* name;
    std::unique_ptr<Destination> dest;
    fs::path folder;  // where a committed message is named; empty: no name
    std::string text;
  };
  // The command takes what it read for a message only once its input ends.
  const std::string mda = "touch '" + ran.string() + "'; cat > '" + piped.string() + ".part' && mv '" +
                          piped.string() + ".part' '" + piped.string() + "'";
  Case cases[] = {
      {"maildir", openMaildir(dir_ / "md"), dir_ / "md" / "new", "Subject: a\n\n.dot\nline\n"},
      {"out", openOutFolder(dir_ / "out", false), dir_ / "out",
       "Subject: a\r\n\r\n.dot\r\nline\r\n"},
      {"raw", openOutFolder(dir_ / "raw", true), dir_ / "raw", raw},
      {"mbox", openMbox(box), {}, {}},
      {"mda", openMda(mda), {}, {}},
  };
  auto files = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) names.insert(e.path().string());
    return names;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "raw");
    const std::string& given = c.dest->wantsElement() ? raw : text;
    const fs::path root = c.folder.filename() == "new" ? c.folder.parent_path() : c.folder;
    {
      std::unique_ptr<Arrival> dropped = c.dest->receive(1);
      ASSERT_NE(dropped, nullptr);
      dropped->take(std::string_view(given).substr(0, 20));
      if (c.name == std::string_view("mda"))  // the command is under way when it is dropped
        for (int i = 0; i < 3000 && !fs::exists(ran); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!root.empty()) {
      EXPECT_TRUE(files(root).empty()) << "a message dropped on the way leaves nothing";
    }
    if (c.name == std::string_view("mbox")) {
      EXPECT_EQ(readAll(box), before) << "the mbox ends as it did";
    }
    EXPECT_FALSE(fs::exists(piped)) << "the command did not see its input end";
    std::unique_ptr<Arrival> whole = c.dest->receive(2);
    for (const std::string& piece : testing::pieces(given, 3)) whole->take(piece);
    const std::string name = whole->commit();
    if (root.empty()) continue;
    EXPECT_EQ(fs::path(name).parent_path(), c.folder);
    EXPECT_EQ(readAll(name), c.text);
    EXPECT_EQ(files(root), std::set<std::string>{name}) << "no temporary is left";
  }
  EXPECT_TRUE(readAll(box).starts_with(before + "From MAILER-DAEMON ")) << readAll(box);
  EXPECT_TRUE(readAll(box).ends_with("\n\n.dot\nline\n\n"));
  EXPECT_EQ(readAll(piped), "Subject: a\n\n.dot\nline\n");
}

TEST(AccountKey, IsOneSafeFileNamePerAccount) {
  EXPECT_EQ(accountKey("pop.example.org", 995, "ann"), "ann@pop.example.org%3A995");
  // A slash in a login would lead into another folder, so it is written as a percent sign and its
  // hex code, like the space and the colon before the port.
  EXPECT_EQ(accountKey("h", 110, "a/b c"), "a%2Fb%20c@h%3A110");
  // Escaping the first dot is enough; the second one stays as it is.
  EXPECT_EQ(accountKey("h", 110, ".."), "%2E.@h%3A110") << "never a name . or .. starts";
  EXPECT_NE(accountKey("h", 110, "ann"), accountKey("h", 111, "ann"));
  // The two logins differ only in their 501st character, so cutting the key at a fixed length
  // would give both accounts one file.
  const std::string a = accountKey("h", 110, std::string(500, 'x') + "1");
  const std::string b = accountKey("h", 110, std::string(500, 'x') + "2");
  EXPECT_LE(a.size(), 200u);
  EXPECT_NE(a, b) << "long keys stay apart";
}

TEST_F(Folder, UidStateKeepsTheFirstFetchAndDropsWhatLeftTheServer) {
  // Neither state nor uidl exists yet, so they have to be made on the way to the file.
  const fs::path file = dir_ / "state" / "uidl" / "acct";
  {
    UidState s(file);
    // A file that is not there is an empty record, and -1 stands for an id never fetched.
    EXPECT_EQ(s.firstFetched("a"), -1);
    s.fetched("a", 100);
    s.fetched("b", 200);
    s.fetched("bad uid", 300);  // no UIDL id: never recorded
    s.save();
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    // A fresh object has only what the file holds. Its save keeps the ids that were named to it,
    // by fetched or onServer, and that have a time: a stays with 100, b was not named and goes, c
    // was named but has no time and is not written.
    UidState s(file);
    EXPECT_EQ(s.firstFetched("a"), 100);
    EXPECT_EQ(s.firstFetched("b"), 200);
    // Asks for the part before the space, which would be found if the refused id had been stored
    // cut short.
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
  // In order: a good line, one without a tab, a negative time, a number with a letter after it, an
  // empty id, and a good line without a line end, which still counts.
  std::ofstream(file) << "good\t5\nno-tab\nneg\t-1\nnum\t12x\n\t7\nlast\t9";
  UidState s(file);
  EXPECT_EQ(s.firstFetched("good"), 5);
  EXPECT_EQ(s.firstFetched("last"), 9);
  // Two entries in all, so the damaged lines have not come in under some other id either.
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
  // Copied at once, because the setenv calls may make the pointer from getenv invalid. After that
  // oldState only tells whether the variable was set.
  const std::string saved = oldState ? oldState : "";
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(uidStateFolder(), fs::path("/x/state/tavro/uidl"));
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(uidStateFolder(), fs::path(std::getenv("HOME")) / ".local/state/tavro/uidl");
  // A variable that was not set is removed again and not left empty, so later tests find the
  // environment as it was.
  if (oldState)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace tavro::cli
