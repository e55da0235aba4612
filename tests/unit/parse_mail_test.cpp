/*
 * Runs parseMail over a table of small messages and compares the four fields of each result. The
 * table pins a loose scan of lines and not a strict header parser: a name may stand a little way
 * into its line, the value is what follows the first colon, and body lines count while a value is
 * missing. The cases share no state, so their order is free.
 */
#include "engine/parse_mail.h"

#include <gtest/gtest.h>

namespace tavro::engine {
namespace {

TEST(ParseMail, FindsSenderSubjectAndAttachmentFlag) {
  struct Case {
    std::string msg;
    // The expected values stand in this order in the table; the flag is the text "0" or "1", not a
    // number.
    const char *from, *subj, *atch, *why;
  } const cases[] = {
      {"", "", "", "0", "empty message"},
      {"From: Ann Lee\r\nSubject: Hello\r\n\r\nText", "Ann Lee", "Hello", "0", "plain header"},
      {"+OK 40 octets\r\nFrom: a@b\r\nSubject: s\r\n.\r\n", "a@b", "s", "0",
       "a retrieved message begins with its status line"},
      {"To: x\r\n\r\n>From here on\r\n", ">From here on", "", "0", "no colon: the whole line"},
      {"To: x\r\n\r\nFrom now on: go\r\n", "go", "", "0", "body lines count while a value is missing"},
      {"From: a\r\nSubject: s\r\n\r\nFrom: b\r\n", "a", "s", "0", "the scan stops once both are found"},
      {"FROM: x\r\nfrom: y\r\n", "", "", "0", "exact case only"},
      {"X-From: b\r\n", "b", "", "0", "From within the first 7 characters"},
      {"Resent-From: c\r\n", "", "", "0", "From beginning at position 8 is too late"},
      {"  Subject:   Re: test  \r\n", "", "Re: test", "0", "value behind the first colon, spaces trimmed"},
      {"Subject: s\r\nX-Subject:\r\nFrom: f\r\n", "f", "", "0", "an empty later value empties it again"},
      {"From: a\nSubject: s\n", "a\nSubject: s\n", "", "0", "LF alone does not end a line"},
      {"Subject: s\r\nFrom: \tf \r\n", "\tf", "s", "0", "only spaces are trimmed"},
      {"Subject: first\r\nFrom: f\r\n", "f", "first", "0", "subject before sender"},
      {"From sender Mon Jan  1 10:00:00 2000\r\n", "00:00 2000", "", "0", "cut behind the first colon"},
      {"Content-Type: multipart/mixed; boundary=\"=_Part_1\"\r\n", "", "", "1", "the marker"},
      {"Content-Type: multipart/mixed; boundary=\"----=_Part_1\"\r\n", "", "", "0", "quoted value not =..."},
      {"Content-Type: multipart/mixed; boundary==_Part_1\r\n", "", "", "0", "unquoted"},
      {"Content-Type: multipart/mixed; BOUNDARY=\"=x\"\r\n", "", "", "0", "other case"},
      {"From: a\r\nSubject: s\r\n\r\nboundary=\"=b\"", "a", "s", "1", "the marker counts in the body too"},
  };
  for (const Case& c : cases) {
    parsed p = parseMail(c.msg);
    // The body is the whole input, with headers, status line and final dot still in it.
    EXPECT_EQ(p.body, c.msg) << c.why;
    EXPECT_EQ(p.from, c.from) << c.why;
    EXPECT_EQ(p.subj, c.subj) << c.why;
    // The = must follow the opening quote directly: boundary="=_Part_1" gives "1",
    // boundary="----=_Part_1" gives "0".
    EXPECT_EQ(p.atch, c.atch) << c.why;
  }
}

}  // namespace
}  // namespace tavro::engine
