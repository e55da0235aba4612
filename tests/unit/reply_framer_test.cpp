#include "smtp/reply_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pieces.h"

namespace tavro::smtp {
namespace {

// Drains the framer after each piece, as one piece may complete several replies. Text still
// incomplete at the end is dropped with the framer, so such a case expects an empty list.
std::vector<std::string> frame(const std::vector<std::string>& pieces) {
  ReplyFramer f;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    f.append(p);
    while (auto r = f.next()) out.push_back(*r);
  }
  return out;
}

struct Case {
  std::vector<std::string> pieces;
  std::vector<std::string> replies;
  const char* why;
};

TEST(ReplyFramer, GathersCompleteReplies) {
  const Case cases[] = {
      {{"220 ready\r\n"}, {"220 ready\r\n"}, "one reply, one arrival"},
      {{"220 rea", "dy\r\n"}, {"220 ready\r\n"}, "a line split over two arrivals"},
      {{"220 ready\r", "\n"}, {"220 ready\r\n"}, "CR and LF in different arrivals"},
      {{"220-hello\r\n", "220 ready\r\n"}, {"220-hello\r\n220 ready\r\n"}, "multi-line greeting in two"},
      {{"250 a\r\n250 b\r\n"}, {"250 a\r\n", "250 b\r\n"}, "two replies in one arrival"},
      {{"250\r\n"}, {"250\r\n"}, "code followed by the line end"},
      {{"hello\r\n"}, {"hello\r\n"}, "no code: a reply of its own, for the session to refuse"},
      {{"250-a\r\n", "ab\r\n"}, {"250-a\r\nab\r\n"}, "a stray line ends a multi-line reply"},
      {{"220 x\n"}, {}, "a bare LF does not end a line"},
      {{"250-a\r\n"}, {}, "continuation lines alone are not complete"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame(c.pieces), c.replies) << c.why;
}

TEST(ReplyFramer, AnyCutOfADialogueGivesTheSameReplies) {
  const std::string stream =
      "220-smtp.example ESMTP\r\n220 ready\r\n250 hello\r\n250 ok\r\n354 go ahead\r\n250-x\r\n250 y\r\n";
  const std::vector<std::string> want = {"220-smtp.example ESMTP\r\n220 ready\r\n", "250 hello\r\n",
                                         "250 ok\r\n", "354 go ahead\r\n", "250-x\r\n250 y\r\n"};
  for (size_t size = 1; size <= stream.size(); ++size)
    EXPECT_EQ(frame(testing::pieces(stream, size)), want) << "pieces of " << size;
}

TEST(ReplyFramer, ResetDropsWhatWasGathered) {
  ReplyFramer f;
  f.append("250 a\r\n250 b\r\n25");
  ASSERT_TRUE(f.next());
  f.reset();
  // "250 b" was already complete and would be returned here had reset dropped the unfinished "25"
  // alone.
  EXPECT_FALSE(f.next());
  f.append("0 c\r\n");
  // The half line from before the reset must not join the new data.
  EXPECT_EQ(f.next(), std::optional<std::string>("0 c\r\n"));
}

}  // namespace
}  // namespace tavro::smtp
