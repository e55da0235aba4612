/*
 * Checks the doubling of full stops at line starts, which SMTP needs because a line with a single
 * full stop ends the message.
 */
#include <gtest/gtest.h>

#include "smtp/send_session.h"

namespace tavro::smtp {
namespace {

// Only the first stop of a line is doubled, whatever follows it: "..b" becomes "...b", and the
// receiver, taking one off, gets "..b" back.
TEST(StuffDots, DoublesAFullStopThatBeginsALine) {
  struct Case {
    const char *in, *out, *why;
  } const cases[] = {
      {"", "", "empty message"},
      {"plain\r\ntext", "plain\r\ntext", "nothing to do"},
      {".", "..", "a message of one full stop"},
      {".start", "..start", "at the very start"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb", "a line holding only a full stop"},
      {"a\r\n..b", "a\r\n...b", "an already doubled stop gets one more"},
      {"a\n.b", "a\n..b", "after a bare LF too, so no end of data can be smuggled"},
      {"a\r\n.\r\n.\r\n", "a\r\n..\r\n..\r\n", "consecutive lines"},
      {"a.b\r\n x.", "a.b\r\n x.", "stops inside lines stay"},
      {"a\r.b", "a\r.b", "a bare CR does not begin a line"},
  };
  for (const auto& c : cases) EXPECT_EQ(stuffDots(c.in), c.out) << c.why;
}

}  // namespace
}  // namespace tavro::smtp
