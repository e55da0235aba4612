// The reply framer's caps: where each one lies, that a breach is told as soon
// as the bytes prove it, and that nothing is held or handed out after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/reply_framer.h"
#include "tests/support/pieces.h"

namespace tavro::smtp {
namespace {

using B = ReplyFramer::Breach;
constexpr size_t kLine = ReplyFramer::kMaxLine;

std::string lines(size_t n, const std::string& line) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += line;
  return s;
}

struct Framed {
  std::vector<std::string> replies;
  B breach;
};

// Feeds the stream in pieces of `piece` bytes (0: all at once).
Framed frame(const std::string& stream, size_t piece = 0) {
  ReplyFramer f;
  Framed out;
  for (const std::string& p : testing::pieces(stream, piece == 0 ? stream.size() : piece)) {
    f.append(p);
    while (auto r = f.next()) out.replies.push_back(*r);
  }
  out.breach = f.breach();
  return out;
}

TEST(ReplyFramerCaps, EachCapLiesWhereItIsSaid) {
  const std::string atLine = "250 " + std::string(kLine - 4, 'x') + "\r\n";  // 8192 + CR LF
  const std::string overLine = "250 " + std::string(kLine - 3, 'x') + "\r\n";
  // 255 continuation lines and a last one: 256 lines.
  const std::string at256 = lines(255, "250-x\r\n") + "250 x\r\n";
  const std::string over256 = lines(256, "250-x\r\n") + "250 x\r\n";
  // 65536 bytes exactly: 15 lines of 4096 bytes and one of 4096, CR LF included.
  const std::string line4096 = "250-" + std::string(4090, 'y') + "\r\n";
  const std::string at64k = lines(15, line4096) + "250 " + std::string(4090, 'y') + "\r\n";
  const std::string over64k = lines(15, line4096) + "250 " + std::string(4091, 'y') + "\r\n";
  struct Case {
    const char* why;
    std::string stream;
    size_t replies;
    B breach;
  } const cases[] = {
      {"a line of 8192 bytes", atLine, 1, B::None},
      {"a line of 8193 bytes", overLine, 0, B::LineTooLong},
      {"8193 bytes of a line without CR LF", "220 " + std::string(kLine - 3, 'x'), 0,
       B::LineTooLong},
      {"8192 bytes and a CR that may begin the line end", "220 " + std::string(kLine - 4, 'x') + "\r",
       0, B::None},
      {"a reply of 256 lines", at256, 1, B::None},
      {"a reply of 257 lines", over256, 0, B::TooManyLines},
      {"256 continuation lines, the end not yet come", lines(256, "250-x\r\n"), 0,
       B::TooManyLines},
      {"a reply of 65536 bytes", at64k, 1, B::None},
      {"a reply of 65537 bytes", over64k, 0, B::ReplyTooLong},
      {"65537 bytes of a reply under way", lines(15, line4096) + "250 " + std::string(4093, 'y'),
       0, B::ReplyTooLong},
      {"replies together longer than a reply may be, each within it", lines(3, at64k), 3,
       B::None},
      {"a good reply before the breach is handed out", "220 hi\r\n" + over256, 1,
       B::TooManyLines},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{4093}}) {
      Framed f = frame(c.stream, piece);
      EXPECT_EQ(f.replies.size(), c.replies) << c.why << ", pieces of " << piece;
      EXPECT_EQ(f.breach, c.breach) << c.why << ", pieces of " << piece;
    }
  }
}

TEST(ReplyFramerCaps, ABreachTakesNothingMoreUntilReset) {
  ReplyFramer f;
  f.append(std::string(kLine + 1, 'x'));
  EXPECT_FALSE(f.next());
  ASSERT_EQ(f.breach(), B::LineTooLong);
  EXPECT_EQ(ReplyFramer::describe(f.breach()),
            "The server sent a reply line longer than 8192 bytes");
  f.append("\r\n250 ok\r\n");
  EXPECT_FALSE(f.next()) << "no reply after a breach";
  EXPECT_TRUE(f.empty()) << "nothing held after a breach";
  f.reset();
  EXPECT_EQ(f.breach(), B::None);
  f.append("250 ok\r\n");
  EXPECT_EQ(f.next(), std::optional<std::string>("250 ok\r\n"));
}

// The line under way is searched from where the last search stopped: a line
// end split at any point, or a CR that turns out not to begin one, is found
// as when the line comes whole.
TEST(ReplyFramerCaps, ALineEndIsFoundWhereverTheDataIsCut) {
  const std::string stream = "220-a\r\rb\r\n250-\r\r\r\n250 c\r\n250 \r\r\n";
  const std::vector<std::string> want = {"220-a\r\rb\r\n250-\r\r\r\n250 c\r\n", "250 \r\r\n"};
  for (size_t piece = 1; piece <= stream.size(); ++piece)
    EXPECT_EQ(frame(stream, piece).replies, want) << "pieces of " << piece;
}

}  // namespace
}  // namespace tavro::smtp
