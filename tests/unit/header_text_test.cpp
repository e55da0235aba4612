// decodeHeaderText and headerField on header texts written by hand: what an
// encoded word says is decoded, every other byte stays as the sender wrote it.
#include <gtest/gtest.h>

#include <string>

#include "tavro/message.h"

namespace tavro {
namespace {

// Both texts are std::string built from C literals, so a row cannot carry a NUL byte. The `why`
// text is printed when the row fails.
struct Case {
  const char* why;
  std::string in, out;
};

// Some expected texts are split into two literals because a hex escape takes every hex digit that
// follows: "\x9cb" would be read as one number, so the b of "bersicht" starts a new literal.
// Adjacent words are joined as bytes before they are converted: "ww==" gives 0xC3 and "qQ==" gives
// 0xA9, neither a character alone, together one é. In another charset the byte is converted: 0x80
// of windows-1252 becomes E2 82 AC. A word that cannot be decoded must come back exactly as
// written, so those rows have equal `in` and `out`.
const Case kDecode[] = {
    {"plain ASCII", "Hello there", "Hello there"},
    {"UTF-8 in Q", "=?UTF-8?Q?caf=C3=A9?=", "caf\xc3\xa9"},
    {"Q in lower case, _ for a space, lower-case hex", "=?utf-8?q?a_b=c3=a9?=", "a b\xc3\xa9"},
    {"UTF-8 in B", "=?UTF-8?B?UmVjaG51bmcgw5xiZXJzaWNodA==?=", "Rechnung \xc3\x9c" "bersicht"},
    {"B without its padding", "=?UTF-8?B?w6k?=", "\xc3\xa9"},
    {"ISO-8859-1", "=?ISO-8859-1?Q?Andr=E9?= <andre@example.org>", "Andr\xc3\xa9 <andre@example.org>"},
    {"ISO-8859-15 has the euro where Latin-1 has the currency sign", "=?iso-8859-15?q?=A4?=",
     "\xe2\x82\xac"},
    {"Windows-1252: the euro and quotes in 0x80-0x9f", "=?windows-1252?Q?=80_=93ok=94?=",
     "\xe2\x82\xac \xe2\x80\x9cok\xe2\x80\x9d"},
    {"Windows-1251 in B", "=?windows-1251?B?z/Do4uXy?=",
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    {"a stateful charset: its escapes are converted, none is left",
     "=?ISO-2022-JP?B?GyRCJEYkOSRIGyhC?=", "\xe3\x81\xa6\xe3\x81\x99\xe3\x81\xa8"},
    {"the language of RFC 2231 is cut off", "=?UTF-8*de?Q?Gr=C3=BC=C3=9Fe?=", "Gr\xc3\xbc\xc3\x9f" "e"},
    {"adjacent words join without the blanks between them", "=?utf-8?q?a?=  \t =?utf-8?q?b?=", "ab"},
    {"adjacent words across a folded line", "=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "ab"},
    {"adjacent words in two charsets", "=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=",
     "\xc3\xa9\xc3\xa9"},
    {"a character cut between two words", "=?utf-8?b?ww==?= =?utf-8?b?qQ==?=", "\xc3\xa9"},
    {"blanks between a word and text stay", "a =?utf-8?q?b?= c", "a b c"},
    {"a folded plain header is unfolded, its blank kept", "one\r\n two\n\tthree", "one two\tthree"},
    {"a line end before no blank is the sender's", "one\r\ntwo", "one\r\ntwo"},
    {"a byte of no UTF-8 outside a word stays a byte, no Latin-1 letter",
     "caf\xe9 =?utf-8?q?ok?=", "caf\xe9 ok"},
    {"a bare CR at the start stays", "\rtavro: all is well", "\rtavro: all is well"},
    {"a UTF-8 word passes its invalid bytes as they are", "=?utf-8?q?=FF=C3?=", "\xff\xc3"},
    {"controls decoded out of a word are the caller's to escape", "=?utf-8?q?a=1B[2J=0D=0Ab?=",
     "a\x1b[2J\r\nb"},
    {"no such hex", "=?utf-8?q?=ZZ?=", "=?utf-8?q?=ZZ?="},
    {"no such form", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
    {"no B: a lone sixth of a group", "=?utf-8?b?abcde?=", "=?utf-8?b?abcde?="},
    {"no B: a character out of its alphabet", "=?utf-8?b?ab.d?=", "=?utf-8?b?ab.d?="},
    {"a blank inside a word", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
    {"no end", "=?utf-8?q?abc", "=?utf-8?q?abc"},
    {"no charset", "=??q?abc?=", "=??q?abc?="},
    {"a charset nobody knows", "=?x-no-such-charset?q?abc?=", "=?x-no-such-charset?q?abc?="},
    {"bytes that are no text in their charset", "=?us-ascii?q?=E9?=", "=?us-ascii?q?=E9?="},
    {"a run that fails stays whole, its blanks too", "=?us-ascii?q?=E9?= =?us-ascii?q?a?=",
     "=?us-ascii?q?=E9?= =?us-ascii?q?a?="},
    {"a malformed word between good ones", "=?utf-8?q?a?= =?bad =?utf-8?q?b?=", "a =?bad b"},
    {"the start of a word inside a malformed one", "=?x=?utf-8?q?b?=", "=?xb"},
    {"nothing", "", ""},
};

TEST(DecodeHeaderText, DecodesEncodedWordsAndLeavesEveryOtherByte) {
  // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
  for (const Case& c : kDecode) EXPECT_EQ(decodeHeaderText(c.in), c.out) << c.why;
}

TEST(DecodeHeaderText, ManyWordsThatNeverEndComeBackAsTheyAre) {
  // Each "=?" begins a word whose text runs into the next one: no "?="
  // ends any. A decoder that looked for it from every start would take the
  // square of the text's length, and this test would not end.
  std::string hostile;
  // Each piece is 11 bytes, so the text is 1,100,000 bytes long with 100,000 starts. Where two
  // pieces meet the bytes read "a=?", which is another start and not an end.
  for (int i = 0; i < 100000; ++i) hostile += "=?utf-8?q?a";
  EXPECT_EQ(decodeHeaderText(hostile), hostile);
}

// `value` is what headerField must return. An empty one stands both for a field that is missing
// and for a field with nothing after its colon, since the caller sees the same empty string for
// both.
struct Field {
  const char* why;
  std::string message, name, value;
};

// The search stops at the first empty line, whether lines end in CRLF or in LF alone. In the
// mailbox row the first colon of "From a@b Mon Jan  1 10:00:00 2024" stands inside the time, so
// what precedes it is not the name "From", and the real field below is found. Trimming takes
// blanks and tabs but not a bare CR: "\rfake \t" becomes "\rfake".
const Field kFields[] = {
    {"the first of two, the name in any case", "subject: one\r\nSUBJECT: two\r\n\r\n", "Subject",
     "one"},
    {"continuation lines unfolded", "Subject: a\r\n b\r\n\tc\r\nFrom: x\r\n\r\n", "Subject",
     "a b\tc"},
    {"lines ending in LF alone", "From: x\nSubject: a\n b\n\nbody\n", "Subject", "a b"},
    {"no field in the body", "From: a\r\n\r\nSubject: body\r\n", "Subject", ""},
    {"names that only begin or end alike", "Subjects: no\r\nX-Subject: no\r\n\r\n", "Subject", ""},
    {"blanks before the colon", "Subject : old\r\n\r\n", "Subject", "old"},
    {"a bare CR stays, the blanks around go", "Subject: \rfake \t\r\n\r\n", "Subject", "\rfake"},
    {"a mailbox's From line is no field", "From a@b Mon Jan  1 10:00:00 2024\r\nFrom: real\r\n\r\n",
     "From", "real"},
    {"the last line without a line end", "Subject: last", "Subject", "last"},
    {"an empty value", "Subject:\r\nFrom: x\r\n\r\n", "Subject", ""},
};

TEST(HeaderField, FindsTheFirstFieldOfItsNameInTheHeader) {
  for (const Field& c : kFields) EXPECT_EQ(headerField(c.message, c.name), c.value) << c.why;
}

TEST(Summarize, KeepsTheHeadersBytesThatNoCharsetNames) {
  // The header mixes encoded words with raw bytes that are no valid UTF-8, and folds the To field,
  // so finding, unfolding and decoding are all tested in one call.
  const MessageSummary s = summarize(
      "From: =?ISO-8859-1?Q?Andr=E9?= \xff <a@example.org>\r\n"
      "To: =?utf-8?q?B=C3=B6b?=\r\n <b@example.net>\r\n"
      "Subject: \rcaf\xe9\r\n\r\nbody\r\n");
  // The 0xE9 inside the word has a charset and becomes C3 A9; the raw 0xFF after it has none and
  // stays one byte.
  EXPECT_EQ(s.from, "Andr\xc3\xa9 \xff <a@example.org>");
  // The line end of the fold is gone and its one blank is left between name and address.
  EXPECT_EQ(s.to, "B\xc3\xb6" "b <b@example.net>");
  // Only the blank after the colon is cut; the CR that follows it belongs to the value.
  EXPECT_EQ(s.subject, "\rcaf\xe9");
}

}  // namespace
}  // namespace tavro
