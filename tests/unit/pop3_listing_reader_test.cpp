#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop3/listing_reader.h"

namespace tavro::pop3 {
namespace {

using Reply = ListingReader::Reply;
using Result = ListingReader::Result;

// Feeds `pieces` of one reply, the status line in front of the first, and
// returns the first result that is not More (More when the pieces end).
Result feed(ListingReader& r, Reply reply, const std::string& status,
            const std::vector<std::string>& pieces, int32_t message = 0) {
  r.begin(reply, status.size(), message);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string piece = i == 0 ? status + pieces[i] : pieces[i];
    Result res = r.take(piece, i + 1 == pieces.size());
    if (res.kind != Result::More) return res;
  }
  return {};
}

std::string describe(const ListingReader& r) {
  std::string s;
  for (const MessageInfo& m : r.entries())
    s += std::to_string(m.number) + ":" + std::to_string(m.size) + ":" + m.uid + " ";
  return s;
}

TEST(ListingReaderTest, ListAndUidlAgainstStat) {
  const std::string l70(70, 'u');
  const struct {
    const char* name;
    int32_t count;
    std::vector<std::string> list;  // LIST's pieces after its status line
    std::vector<std::string> uidl;  // UIDL's; empty: none
    Result::Kind kind;
    std::string detail;  // for Mismatch and TooLong: the detail whole
    std::string entries;
  } cases[] = {
      {"plain", 2, {"1 120\r\n2 3400\r\n.\r\n"}, {"1 a\r\n2 b\r\n.\r\n"}, Result::Whole, "",
       "1:120:a 2:3400:b "},
      {"lines cut across pieces", 2, {"1 1", "20\r", "\n2 3400 extra\r\n.", "\r\n"}, {"1 a\r\n", "2 b\r\n.\r\n"},
       Result::Whole, "", "1:120:a 2:3400:b "},
      {"bare line feeds", 1, {"1 5\n.\n"}, {"1 x\n.\n"}, Result::Whole, "", "1:5:x "},
      {"empty mailbox", 0, {".\r\n"}, {".\r\n"}, Result::Whole, "", ""},
      {"a size past 64 bits saturates", 1, {"1 99999999999999999999\r\n.\r\n"}, {}, Result::Whole, "",
       "1:18446744073709551615: "},
      {"a size of more than 20 digits is none", 1, {"1 099999999999999999999\r\n.\r\n"}, {},
       Result::Mismatch, "the server's listing does not match its STAT: line 1 of LIST gives no size", ""},
      {"ids shared by two messages count as none", 3, {"1 1\r\n2 2\r\n3 3\r\n.\r\n"},
       {"1 same\r\n2 same\r\n3 own\r\n.\r\n"}, Result::Whole, "", "1:1: 2:2: 3:3:own "},
      {"ids that cannot be trusted count as none", 3, {"1 1\r\n2 2\r\n3 3\r\n.\r\n"},
       {"1 " + l70 + "\r\n2 " + l70 + "u\r\n3\r\n.\r\n"}, Result::Whole, "",
       "1:1:" + l70 + " 2:2: 3:3: "},
      {"a leading dot is stuffing", 1, {".1 7\r\n.\r\n"}, {}, Result::Whole, "", "1:7: "},
      {"LIST shorter than STAT", 2, {"1 120\r\n.\r\n"}, {}, Result::Mismatch,
       "the server's listing does not match its STAT: LIST lists 1 messages, STAT 2", "1:120: "},
      {"LIST out of order", 2, {"2 120\r\n1 5\r\n.\r\n"}, {}, Result::Mismatch,
       "the server's listing does not match its STAT: line 1 of LIST is not message 1 of STAT's 2", ""},
      {"LIST longer than STAT", 1, {"1 120\r\n2 5\r\n.\r\n"}, {}, Result::Mismatch,
       "the server's listing does not match its STAT: line 2 of LIST is not message 2 of STAT's 1",
       "1:120: "},
      {"LIST without a size", 1, {"1\r\n.\r\n"}, {}, Result::Mismatch,
       "the server's listing does not match its STAT: line 1 of LIST is not message 1 of STAT's 1", ""},
      {"LIST with a size that is no number", 1, {"1 12k\r\n.\r\n"}, {}, Result::Mismatch,
       "the server's listing does not match its STAT: line 1 of LIST gives no size", ""},
      {"UIDL of a message LIST did not give", 1, {"1 1\r\n.\r\n"}, {"1 a\r\n2 b\r\n.\r\n"}, Result::Mismatch,
       "the server's listing does not match its STAT: line 2 of UIDL is not message 2 of STAT's 1",
       "1:1:a "},
      {"UIDL shorter than STAT", 2, {"1 1\r\n2 2\r\n.\r\n"}, {"1 a\r\n.\r\n"}, Result::Mismatch,
       "the server's listing does not match its STAT: UIDL lists 1 messages, STAT 2", "1:1:a 2:2: "},
      {"a LIST line past the status line's cap", 1,
       {"1 " + std::string(ListingReader::kMaxLine, '1'), "\r\n.\r\n"}, {}, Result::TooLong,
       "the server sent a LIST line longer than 8192 bytes", ""},
      {"a UIDL line past the cap, cut in pieces", 1, {"1 1\r\n.\r\n"},
       {"1 ", std::string(ListingReader::kMaxLine - 2, 'x'), "y\r\n.\r\n"}, Result::TooLong,
       "the server sent a UIDL line longer than 8192 bytes", "1:1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListingReader r;
    r.reset(c.count);
    Result res = feed(r, Reply::List, "+OK\r\n", c.list);
    if (res.kind == Result::Whole && !c.uidl.empty()) res = feed(r, Reply::Uidl, "+OK\r\n", c.uidl);
    EXPECT_EQ(res.kind, c.kind);
    EXPECT_EQ(res.detail, c.detail);
    EXPECT_EQ(describe(r), c.entries);
  }
}

TEST(ListingReaderTest, TopKeepsWholeLinesWithinTheCaps) {
  const size_t kMax = ListingReader::kMaxHeader;
  const std::string filler = "X-Long: " + std::string(kMax - 20, 'h') + "\r\n";  // within the cap
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    Result::Kind kind;
    std::string detail;
    std::string header;
  } cases[] = {
      {"a header", {"Subject: hi\r\nFrom: a@b\r\n.\r\n"}, Result::Whole, "",
       "Subject: hi\r\nFrom: a@b\r\n"},
      {"pieces, stuffing and bare line feeds", {"Subject: hi\n..dot", "ted\r\n.\r\n"}, Result::Whole, "",
       "Subject: hi\r\n.dotted\r\n"},
      {"no header at all", {".\r\n"}, Result::Whole, "", ""},
      {"cut after the last whole line within the cap", {filler, "Next: " + std::string(100, 'n') + "\r\n.\r\n"},
       Result::Whole, "", filler},
      {"a line cut by the cap is left out",
       {std::string(kMax + 10, 'a'), "\r\nB: b\r\n.\r\n"}, Result::Whole, "", ""},
      {"a reply past its cap", {std::string(ListingReader::kMaxTopReply, 'a'), "\r\n.\r\n"},
       Result::TooLong, "the server's reply to TOP 4 0 went on past 262144 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListingReader r;
    r.reset(4);
    const Result res = feed(r, Reply::Top, "+OK top follows\r\n", c.pieces, 4);
    EXPECT_EQ(res.kind, c.kind);
    EXPECT_EQ(res.detail, c.detail);
    if (res.kind == Result::Whole) {
      EXPECT_EQ(r.takeHeader(), c.header);
    }
  }
}

TEST(ListingReaderTest, TheStatusLineCountsTowardsTheTopCap) {
  // The reply is kMaxTopReply with its status line and terminator: whole.
  const std::string status = "+OK\r\n";
  const std::string body(ListingReader::kMaxTopReply - status.size() - 3, 'a');
  ListingReader r;
  r.reset(1);
  EXPECT_EQ(feed(r, Reply::Top, status, {body, ".\r\n"}, 1).kind, Result::Whole);
  EXPECT_EQ(feed(r, Reply::Top, status, {body + "a", ".\r\n"}, 1).kind, Result::TooLong);
}

}  // namespace
}  // namespace tavro::pop3
