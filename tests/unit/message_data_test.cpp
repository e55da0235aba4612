// The data of a message made piece by piece: for every text of the table,
// cut at every offset (and at every two), the pieces make the same bytes as
// the text whole, and the same as a plain reading of its lines does.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "smtp/message_data.h"

namespace tavro::smtp {
namespace {

using namespace std::string_literals;

// The data read the slow way: the text's lines, each line break CR LF, a
// bare CR or a bare LF; each line that begins with a stop gets another; the
// lines joined by CR LF, the text's own last line break left to the final
// dot's line unless kept.
std::string byLines(std::string_view t, bool keepLast) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' || t[i] == '\n') {
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += t[i];
    }
  }
  if (!keepLast && lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    if (lines[i].starts_with('.')) out += '.';
    out += lines[i];
  }
  return out + "\r\n.\r\n";
}

std::string stuffed(const std::vector<std::string_view>& pieces, bool keepLast) {
  DataStuffer counter, stuffer;
  uint64_t counted = 0;
  std::string out;
  for (std::string_view p : pieces) {
    counted += counter.count(p);
    stuffer.add(p, out);
  }
  counted += counter.finishCount(keepLast);
  stuffer.finish(out, keepLast);
  EXPECT_EQ(counted, out.size()) << "count() says what add() makes";
  return out;
}

const std::string kTexts[] = {
    ""s,              // an empty message
    "\r\n"s, "\n"s, "\r"s, "."s, ".\r\n"s,
    "a\r\nb"s,        // no final line end
    "a\r\nb\r\n"s,
    ".x"s, "a\r\n.\r\nb"s, "a\n.\nb"s, "a\r.\rb"s, "a\r\n.\nb"s, "a\n.\r\nb"s,
    "a\r\r\n.\n"s,    // a CR before CR LF ends a line of its own
    "a\n\r."s,        // LF CR is two line ends
    "a\r\n."s, "a\r"s, "..\n..."s, "a.b\n x.\r\0."s, ".\r\n.\r\n.\r\n"s, "\n\n\r\r"s,
    "a\r\n\r\n"s, "\r\r\n\n\r"s, "x.\r\n..y\r.\n.\r"s,
};

TEST(DataStuffer, EveryCutMakesTheDataOfTheWholeText) {
  for (const std::string& t : kTexts) {
    const std::string_view v = t;
    for (bool keep : {false, true}) {
      const std::string expected = byLines(v, keep);
      ASSERT_EQ(stuffed({v}, keep), expected) << ::testing::PrintToString(t) << " keep " << keep;
      for (size_t i = 0; i <= v.size(); ++i)
        for (size_t j = i; j <= v.size(); ++j)
          EXPECT_EQ(stuffed({v.substr(0, i), v.substr(i, j - i), v.substr(j)}, keep), expected)
              << ::testing::PrintToString(t) << " cut at " << i << " and " << j << " keep " << keep;
      std::vector<std::string_view> bytes;
      for (size_t i = 0; i < v.size(); ++i) bytes.push_back(v.substr(i, 1));
      EXPECT_EQ(stuffed(bytes, keep), expected) << ::testing::PrintToString(t) << " bytewise";
    }
  }
}

// messageData is the stuffer that keeps the last line break, whole.
TEST(DataStuffer, MessageDataKeepsTheLastLineBreak) {
  for (const std::string& t : kTexts) EXPECT_EQ(messageData(t), byLines(t, true)) << t;
}

// finish() starts it again: a second message made by the same stuffer owes
// nothing to the first's last byte.
TEST(DataStuffer, FinishStartsAgain) {
  DataStuffer s;
  std::string out;
  s.add("a\r", out);
  s.finish(out);
  s.add("\n.b", out);
  s.finish(out);
  EXPECT_EQ(out, "a\r\n.\r\n\r\n..b\r\n.\r\n");
}

}  // namespace
}  // namespace tavro::smtp
