#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pop3/reply_reader.h"
#include "tests/support/pieces.h"

namespace tavro::pop3 {
namespace {

using Unit = ReplyReader::Unit;

// Plays a session over the reader: after the status replies numbered in
// `multiLineAfter` (from 0) a multi-line reply is expected; the multi-line
// replies numbered in `skipAtStatus` are skipped as soon as their status line
// is known. Records what the session sees, with every multi-line reply's
// pieces joined, and checks that no arrival yields more than one piece of a
// reply.
struct Reading {
  std::vector<std::string> units;
};

Reading read(const std::vector<std::string>& arrivals, bool startsMultiLine,
             const std::set<int>& multiLineAfter, const std::set<int>& skipAtStatus) {
  ReplyReader r;
  if (startsMultiLine) r.expectMultiLine();
  Reading out;
  int statuses = 0, multiLines = 0;
  std::string reply;
  for (const std::string& a : arrivals) {
    r.append(a);
    int piecesNow = 0;
    while (auto u = r.next()) {
      switch (u->kind) {
        case Unit::Status:
          out.units.push_back("status " + u->text);
          if (multiLineAfter.count(statuses++)) r.expectMultiLine();
          break;
        case Unit::MultiLineStatus:
          out.units.push_back("multi " + u->text);
          EXPECT_TRUE(r.inMultiLine());
          if (skipAtStatus.count(multiLines++)) r.skip();
          break;
        case Unit::Piece:
          EXPECT_EQ(++piecesNow, 1) << "one piece of a reply per arrival";
          reply += u->text;
          if (u->last) {
            EXPECT_FALSE(r.inMultiLine());
            piecesNow = 0;
            out.units.push_back("reply " + std::exchange(reply, {}));
          }
          break;
        case Unit::Skipped:
          out.units.push_back("skipped");
          break;
        case Unit::TooLong:
          out.units.push_back("too long");
          break;
      }
    }
  }
  if (!reply.empty()) out.units.push_back("partial " + reply);
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

struct Dialogue {
  const char* why;
  std::string stream;
  bool startsMultiLine;
  std::set<int> multiLineAfter, skipAtStatus;
  std::vector<std::string> units;
};

TEST(Pop3ReplyReader, AnyCutOfADialogueGivesTheSameUnits) {
  const Dialogue dialogues[] = {
      {"a login, two messages and QUIT",
       "+OK ready\r\n+OK\r\n+OK in\r\n+OK 2 30\r\n"
       "+OK 9 octets\r\nSubject: a\r\n\r\n..dot\r\n.\r\n+OK deleted\r\n"
       "+OK 3 octets\r\nb\r\n.\r\n+OK deleted\r\n+OK bye\r\n",
       false,
       {3, 4},
       {},
       {"status +OK ready\r\n", "status +OK\r\n", "status +OK in\r\n", "status +OK 2 30\r\n",
        "multi +OK 9 octets\r\n", "reply +OK 9 octets\r\nSubject: a\r\n\r\n..dot\r\n.\r\n",
        "status +OK deleted\r\n", "multi +OK 3 octets\r\n", "reply +OK 3 octets\r\nb\r\n.\r\n",
        "status +OK deleted\r\n", "status +OK bye\r\n"}},
      {"an empty message: the status line's CR LF is the one before the dot",
       "+OK 0 octets\r\n.\r\n+OK deleted\r\n",
       true,
       {},
       {},
       {"multi +OK 0 octets\r\n", "reply +OK 0 octets\r\n.\r\n", "status +OK deleted\r\n"}},
      {"dots and near-terminators inside the text end nothing",
       "+OK 1\r\n..\r\n.x\r\n\r.\r\r\n.\r\n+OK\r\n",
       true,
       {},
       {},
       {"multi +OK 1\r\n", "reply +OK 1\r\n..\r\n.x\r\n\r.\r\r\n.\r\n", "status +OK\r\n"}},
      {"a status reply is not a multi-line one unless asked for",
       "+OK 1\r\n.\r\n",
       false,
       {},
       {},
       {"status +OK 1\r\n", "status .\r\n"}},
      {"a reply skipped at its status line, the next one read",
       "+OK 9 octets\r\nabc\r\n.x\r\n.\r\n+OK bye\r\n",
       true,
       {},
       {0},
       {"multi +OK 9 octets\r\n", "skipped", "status +OK bye\r\n"}},
      {"an empty reply skipped at its status line",
       "+OK 0\r\n.\r\n+OK bye\r\n",
       true,
       {},
       {0},
       {"multi +OK 0\r\n", "skipped", "status +OK bye\r\n"}},
      {"an error is yielded as the status line, for the session to judge",
       "-ERR no such message\r\n",
       true,
       {},
       {},
       {"multi -ERR no such message\r\n", "partial -ERR no such message\r\n"}},
  };
  for (const Dialogue& d : dialogues) {
    testing::forEachCut(d.stream, [&](const std::vector<std::string>& cut) {
      ASSERT_EQ(joined(cut), d.stream);
      Reading got = read(cut, d.startsMultiLine, d.multiLineAfter, d.skipAtStatus);
      EXPECT_EQ(got.units, d.units) << d.why << ", cut into " << cut.size();
    });
  }
}

// A Stop in the middle of a message: what came before it stays handed out,
// the rest is dropped up to a terminator that may have begun before the Stop.
TEST(Pop3ReplyReader, SkipsTheRestOfAReplyUnderWay) {
  struct Case {
    const char* why;
    std::vector<std::string> before, after;
    std::vector<std::string> units;  // of the arrivals after the skip
  };
  const Case cases[] = {
      {"terminator wholly after the skip",
       {"+OK 9\r\nab"},
       {"c\r\n.\r\n+OK bye\r\n"},
       {"skipped", "status +OK bye\r\n"}},
      {"CR LF before the skip, dot after",
       {"+OK 9\r\nab", "c\r\n"},
       {".\r\n+OK bye\r\n"},
       {"skipped", "status +OK bye\r\n"}},
      {"CR LF dot CR before the skip",
       {"+OK 9\r\nabc\r\n.\r"},
       {"\n+OK bye\r\n"},
       {"skipped", "status +OK bye\r\n"}},
      {"the status line alone before the skip",
       {"+OK 0\r\n"},
       {".\r\n+OK bye\r\n"},
       {"skipped", "status +OK bye\r\n"}},
      {"a stuffed dot line is no terminator",
       {"+OK 9\r\nab\r\n"},
       {"..\r\n", "+OK\r\n.\r\n"},
       {"skipped"}},
  };
  for (const Case& c : cases) {
    ReplyReader r;
    r.expectMultiLine();
    for (const auto& a : c.before) {
      r.append(a);
      while (r.next()) {
      }
    }
    ASSERT_TRUE(r.inMultiLine()) << c.why;
    r.skip();
    std::vector<std::string> units;
    for (const auto& a : c.after) {
      r.append(a);
      while (auto u = r.next())
        units.push_back(u->kind == Unit::Skipped ? "skipped" : "status " + u->text);
    }
    EXPECT_EQ(units, c.units) << c.why;
  }
}

// A status line may be kMaxStatusLine bytes long, CR LF included, and no
// longer, however it comes; past the cap the reader says so once and then
// holds nothing more, so that a line that never ends costs no memory.
// A refused RETR among pipelined ones: its -ERR line is the whole reply, and
// the replies behind it come whole, however the stream is cut.
TEST(Pop3ReplyReader, ARefusalEndsAMultiLineReplyAtItsStatusLine) {
  const std::string stream = "-ERR no such message\r\n+OK 3\r\nabc\r\n.\r\n+OK\r\n";
  const std::vector<std::string> want = {"multi -ERR no such message\r\n", "multi +OK 3\r\n",
                                         "reply +OK 3\r\nabc\r\n.\r\n", "status +OK\r\n"};
  testing::forEachCut(stream, [&](const std::vector<std::string>& arrivals) {
    ReplyReader r;
    r.expectMultiLine();
    std::vector<std::string> units;
    std::string reply;
    for (const std::string& a : arrivals) {
      r.append(a);
      while (auto u = r.next()) {
        if (u->kind == Unit::MultiLineStatus) {
          units.push_back("multi " + u->text);
          if (u->text.starts_with("-ERR")) {
            r.endWithStatus();
            EXPECT_FALSE(r.inMultiLine());
            r.expectMultiLine();
          }
        } else if (u->kind == Unit::Piece) {
          reply += u->text;
          if (u->last) units.push_back("reply " + std::exchange(reply, {}));
        } else {
          units.push_back("status " + u->text);
        }
      }
    }
    EXPECT_EQ(units, want) << joined(arrivals).size() << " bytes in " << arrivals.size();
  });
}

TEST(Pop3ReplyReader, CapsAStatusLine) {
  constexpr size_t kCap = ReplyReader::kMaxStatusLine;
  const std::string atCap = "+OK " + std::string(kCap - 6, 'x') + "\r\n";
  const std::string overCap = "+OK " + std::string(kCap - 5, 'x') + "\r\n";
  const std::string endless = "+OK " + std::string(3 * kCap, 'y');
  struct Case {
    const char* why;
    std::string stream;
    bool multiLine;
    std::vector<std::string> units;
  };
  const Case cases[] = {
      {"a status reply of the cap exactly", atCap + "+OK\r\n", false,
       {"status " + atCap, "status +OK\r\n"}},
      {"a RETR status line of the cap exactly", atCap + "a\r\n.\r\n", true,
       {"multi " + atCap, "reply " + atCap + "a\r\n.\r\n"}},
      {"one byte more: its LF lies past the cap", overCap + "+OK\r\n", false, {"too long"}},
      {"a RETR status line one byte over", overCap + ".\r\n", true, {"too long"}},
      {"a line that never ends", endless, false, {"too long"}},
      {"after a good reply, the cap counts from the next one", "+OK\r\n" + atCap, false,
       {"status +OK\r\n", "status " + atCap}},
      {"a message body has no line cap", "+OK\r\n" + endless + "\r\n.\r\n", true,
       {"multi +OK\r\n", "reply +OK\r\n" + endless + "\r\n.\r\n"}},
  };
  for (const Case& c : cases) {
    for (size_t size : {size_t{1}, size_t{7}, size_t{4096}, kCap, c.stream.size()}) {
      EXPECT_EQ(read(testing::pieces(c.stream, size), c.multiLine, {}, {}).units, c.units)
          << c.why << ", in pieces of " << size;
    }
  }
}

TEST(Pop3ReplyReader, AfterATooLongLineNothingUntilReset) {
  ReplyReader r;
  r.append(std::string(ReplyReader::kMaxStatusLine, 'z'));
  auto u = r.next();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, Unit::TooLong);
  r.append("\r\n+OK\r\n");
  EXPECT_FALSE(r.next()) << "what follows the overlong line is not read as replies";
  r.reset();
  r.append("+OK\r\n");
  u = r.next();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, Unit::Status);
}

// Many replies in one arrival: each is handed out in turn, and what the
// reader keeps stays one arrival, not the whole of what came.
// In text form a RETR reply comes as the message its sender wrote: the
// status line and the terminating line left out, the dot-stuffing undone,
// CR LF kept; however it is cut, with the reply after it untouched and the
// bytes of the reply all counted.
TEST(Pop3ReplyReader, TextFormUndoesTheStuffingAcrossAnyCut) {
  const struct {
    std::string reply, text;
    const char* why;
  } kCases[] = {
      {"+OK\r\nSubject: a\r\n\r\nbody\r\n.\r\n", "Subject: a\r\n\r\nbody\r\n", "a plain message"},
      {"+OK\r\n..dot\r\n...\r\n.\r\n", ".dot\r\n..\r\n", "dot-stuffing undone"},
      {"+OK\r\n..\r\n.\r\n", ".\r\n", "a line of one dot"},
      {"+OK\r\n.\r\n", "", "an empty message"},
      {"+OK\r\n\r\n.\r\n", "\r\n", "one empty line"},
      {"+OK\r\nx\r\n. \r\n.\r\n", "x\r\n \r\n", "a stuffed dot before a space"},
      {"+OK\r\na\n.b\r\n.\r\n", "a\n.b\r\n", "an LF alone starts no line"},
      {"+OK\r\nbare\rcr\r\n..\rx\r\n.\r\n", "bare\rcr\r\n.\rx\r\n", "a CR alone is text"},
      {"+OK\r\na\r\r\n.\r\n", "a\r\r\n", "a CR before the CR LF stays"},
      {"+OK 12 octets\r\n.x\r\n..\r\n\r\n.\r\n", "x\r\n.\r\n\r\n", "a dot before a letter"},
  };
  for (const auto& c : kCases) {
    const std::string stream = c.reply + "+OK next\r\n";
    testing::forEachCut(stream, [&](const std::vector<std::string>& arrivals) {
      ReplyReader r;
      r.expectMultiLine(ReplyReader::Form::Text);
      std::string text, after;
      size_t raw = 0;
      bool whole = false;
      for (const std::string& a : arrivals) {
        r.append(a);
        while (auto u = r.next()) {
          raw += u->raw;
          if (u->kind == Unit::Piece) {
            ASSERT_FALSE(whole);
            text += u->text;
            whole = u->last;
          } else if (u->kind == Unit::Status) {
            after = u->text;
          }
        }
      }
      EXPECT_TRUE(whole) << c.why;
      EXPECT_EQ(text, c.text) << c.why << ", cut " << ::testing::PrintToString(arrivals);
      EXPECT_EQ(after, "+OK next\r\n") << c.why;
      EXPECT_EQ(raw, stream.size()) << c.why;
    });
  }
  // The form is the reply's own: the next multi-line reply is an element again.
  ReplyReader r;
  r.expectMultiLine(ReplyReader::Form::Text);
  r.append("+OK\r\n..a\r\n.\r\n");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.next()->text, ".a\r\n");
  r.expectMultiLine();
  r.append("+OK\r\n..a\r\n.\r\n");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.next()->text, "+OK\r\n..a\r\n.\r\n");
}

TEST(Pop3ReplyReader, ManyRepliesInOneArrival) {
  std::string arrival;
  for (int i = 0; i < 20000; ++i) arrival += "+OK " + std::to_string(i) + "\r\n";
  ReplyReader r;
  r.append(arrival);
  int n = 0;
  while (auto u = r.next()) {
    ASSERT_EQ(u->kind, Unit::Status);
    ASSERT_EQ(u->text, "+OK " + std::to_string(n++) + "\r\n");
  }
  EXPECT_EQ(n, 20000);
}

TEST(Pop3ReplyReader, ResetDropsWhatWasGathered) {
  ReplyReader r;
  r.expectMultiLine();
  r.append("+OK 5\r\nhal");
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.next());
  r.reset();
  r.append("+OK\r\n.\r\n");
  auto u = r.next();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, Unit::Status) << "a reset forgets the multi-line reply under way";
  EXPECT_EQ(u->text, "+OK\r\n");
}

}  // namespace
}  // namespace tavro::pop3
