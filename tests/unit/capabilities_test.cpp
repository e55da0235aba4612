// Reading a server's capabilities out of its reply to EHLO or CAPA: replies
// of real servers, the old and odd spellings, junk, and the bounds on what a
// hostile server can make the readers keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pop3/capabilities.h"
#include "smtp/capabilities.h"

// The expected values name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Strings = std::vector<std::string>;

// The brackets keep the borders between elements visible: one element "a b" shows as [a b], two
// elements as [a][b], and an empty element as [].
std::string joined(const Strings& v) {
  std::string s;
  for (const auto& e : v) s += "[" + e + "]";
  return s;
}

// A value that is present but empty shows as [], which keeps it apart from none; the CAPA table
// relies on that difference for EXPIRE without parameters.
std::string shown(const std::optional<std::string>& o) { return o ? "[" + *o + "]" : "none"; }

// Every field on a line of its own, so that a failure shows which differs.
std::string describe(const smtp::Capabilities& c) {
  // The flags print as 0 or 1. A missing size prints as none and not as 0, because 0 is a value of
  // its own here: SIZE was offered without a fixed limit.
  return "startTls=" + std::to_string(c.startTls) + "\npipelining=" + std::to_string(c.pipelining) +
         "\neightBitMime=" + std::to_string(c.eightBitMime) + "\nsmtpUtf8=" + std::to_string(c.smtpUtf8) +
         "\nchunking=" + std::to_string(c.chunking) +
         "\nenhancedStatusCodes=" + std::to_string(c.enhancedStatusCodes) +
         "\nsize=" + (c.size ? std::to_string(*c.size) : "none") + "\nauth=" + joined(c.auth) +
         "\nkeywords=" + joined(c.keywords) + "\n";
}

std::string describe(const pop3::Capabilities& c) {
  // The three optional values go through shown and the two lists through joined, so absent, empty
  // and filled values all read differently in a failure.
  return "stls=" + std::to_string(c.stls) + "\nuser=" + std::to_string(c.user) +
         "\npipelining=" + std::to_string(c.pipelining) + "\nuidl=" + std::to_string(c.uidl) +
         "\ntop=" + std::to_string(c.top) + "\nrespCodes=" + std::to_string(c.respCodes) +
         "\nauthRespCode=" + std::to_string(c.authRespCode) + "\nsasl=" + joined(c.sasl) +
         "\nexpire=" + shown(c.expire) + "\nloginDelay=" + shown(c.loginDelay) +
         "\nimplementation=" + shown(c.implementation) + "\nlines=" + joined(c.lines) + "\n";
}

// Lines "<prefix>XPAD AAA...A" CR LF, none longer than a reply line may be,
// that take exactly `total` bytes (at least 16).
std::string padding(std::string_view prefix, size_t total) {
  std::string s;
  while (total > 0) {
    // The slack of 16 keeps the last line long enough for its fixed parts. A total of 8017 splits
    // into 8000 and 17, while 8016 stays one line. Without the slack, 8005 would leave 5 bytes,
    // fewer than the 11 that "250-XPAD " and CR LF take, and the unsigned length below would wrap
    // to a huge count.
    const size_t len = total > 8000 + 16 ? 8000 : total;
    const size_t head = prefix.size() + 5;  // "XPAD "
    // The 2 is for CR LF. With the prefix "250-" head is 9, so a line of 8000 bytes carries 7989
    // letters; with no prefix it carries 7993.
    s += std::string(prefix) + "XPAD " + std::string(len - head - 2, 'A') + "\r\n";
    total -= len;
  }
  return s;
}

// ---------------------------------------------------------------- EHLO

struct EhloCase {
  const char* why;
  // A view of a string literal, so the table owns no reply text. A reply with a NUL inside needs
  // the sv suffix, since a view made from a plain literal would end at that NUL.
  std::string_view reply;
  // Designated initializers have to follow the order in which the struct declares its fields, so
  // moving a field there means reordering the rows here. A field that a row leaves out is still
  // compared, against its default.
  smtp::Capabilities want;
};

// keywords holds the first word of each accepted line as spelled, repeats included, while auth
// holds mechanism names in upper case and once each. So "AUTH=PLAIN LOGIN" after "AUTH PLAIN
// LOGIN" adds the keyword AUTH=PLAIN but no mechanism. Where a bad character stands matters: the
// control character in "AUTH=LO\x01GIN CRAM-MD5" is in the first word and costs the whole line,
// CRAM-MD5 too, while the NUL in a later word of an AUTH line costs only that word. The two long
// names mark the length limit, with 21 letters refused and 20 kept.
const EhloCase kEhlo[] = {
    {"Postfix before TLS",
     "250-mail.example.org\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-VRFY\r\n250-ETRN\r\n"
     "250-STARTTLS\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250-DSN\r\n250-SMTPUTF8\r\n"
     "250 CHUNKING\r\n",
     {.startTls = true, .pipelining = true, .eightBitMime = true, .smtpUtf8 = true, .chunking = true,
      .enhancedStatusCodes = true, .size = 10240000,
      .keywords = {"PIPELINING", "SIZE", "VRFY", "ETRN", "STARTTLS", "ENHANCEDSTATUSCODES", "8BITMIME",
                   "DSN", "SMTPUTF8", "CHUNKING"}}},
    {"Postfix after TLS, AUTH in both spellings for old clients: one list",
     "250-mail.example.org\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-AUTH PLAIN LOGIN\r\n"
     "250-AUTH=PLAIN LOGIN\r\n250-ENHANCEDSTATUSCODES\r\n250 8BITMIME\r\n",
     {.pipelining = true, .eightBitMime = true, .enhancedStatusCodes = true, .size = 10240000,
      .auth = {"PLAIN", "LOGIN"},
      .keywords = {"PIPELINING", "SIZE", "AUTH", "AUTH=PLAIN", "ENHANCEDSTATUSCODES", "8BITMIME"}}},
    {"Exim, a greeting with spaces and brackets",
     "250-mx.example.net Hello client.example.com [192.0.2.1]\r\n250-SIZE 52428800\r\n250-8BITMIME\r\n"
     "250-PIPELINING\r\n250-PIPECONNECT\r\n250-AUTH PLAIN LOGIN\r\n250-CHUNKING\r\n250-STARTTLS\r\n"
     "250-PRDR\r\n250 HELP\r\n",
     {.startTls = true, .pipelining = true, .eightBitMime = true, .chunking = true, .size = 52428800,
      .auth = {"PLAIN", "LOGIN"},
      .keywords = {"SIZE", "8BITMIME", "PIPELINING", "PIPECONNECT", "AUTH", "CHUNKING", "STARTTLS",
                   "PRDR", "HELP"}}},
    {"a large provider: token mechanisms, a name with a dash",
     "250-smtp.example.com at your service, [203.0.113.5]\r\n250-SIZE 35882577\r\n250-8BITMIME\r\n"
     "250-AUTH LOGIN PLAIN XOAUTH2 PLAIN-CLIENTTOKEN OAUTHBEARER XOAUTH\r\n250-ENHANCEDSTATUSCODES\r\n"
     "250-PIPELINING\r\n250-CHUNKING\r\n250 SMTPUTF8\r\n",
     {.pipelining = true, .eightBitMime = true, .smtpUtf8 = true, .chunking = true,
      .enhancedStatusCodes = true, .size = 35882577,
      .auth = {"LOGIN", "PLAIN", "XOAUTH2", "PLAIN-CLIENTTOKEN", "OAUTHBEARER", "XOAUTH"},
      .keywords = {"SIZE", "8BITMIME", "AUTH", "ENHANCEDSTATUSCODES", "PIPELINING", "CHUNKING",
                   "SMTPUTF8"}}},
    {"an old server that only knows AUTH=, its first mechanism glued to the keyword",
     "250-old.example.com\r\n250-AUTH=LOGIN\r\n250 AUTH=CRAM-MD5 DIGEST-MD5\r\n",
     {.auth = {"LOGIN", "CRAM-MD5", "DIGEST-MD5"}, .keywords = {"AUTH=LOGIN", "AUTH=CRAM-MD5"}}},
    {"keywords and mechanisms in any case; keywords kept as spelled",
     "250-mx.example\r\n250-starttls\r\n250-auth plain Login\r\n250-Size 1000\r\n250-auth=cram-md5\r\n"
     "250 8bitmime\r\n",
     {.startTls = true, .eightBitMime = true, .size = 1000, .auth = {"PLAIN", "LOGIN", "CRAM-MD5"},
      .keywords = {"starttls", "auth", "Size", "auth=cram-md5", "8bitmime"}}},
    {"repeats: each mechanism once in the order first offered, keywords as they came",
     "250-mx\r\n250-AUTH PLAIN LOGIN PLAIN\r\n250-AUTH login CRAM-MD5\r\n250-STARTTLS\r\n250 STARTTLS\r\n",
     {.startTls = true, .auth = {"PLAIN", "LOGIN", "CRAM-MD5"},
      .keywords = {"AUTH", "AUTH", "STARTTLS", "STARTTLS"}}},
    {"the greeting is no keyword even when it reads like one",
     "250-STARTTLS\r\n250 SIZE 10\r\n", {.size = 10, .keywords = {"SIZE"}}},
    {"a one-line reply is the greeting alone", "250 mx.example.org\r\n", {}},
    {"a bare 250 is the greeting alone", "250\r\n", {}},
    {"nothing after the last line counts", "250 mx\r\n250 STARTTLS\r\n", {}},
    {"bare LF line ends, the last line without its end",
     "250-mx\n250-PIPELINING\n250 CHUNKING", {.pipelining = true, .chunking = true,
                                             .keywords = {"PIPELINING", "CHUNKING"}}},
    {"junk lines within the reply are passed over",
     "250-mx\r\n251-STARTTLS\r\n250-=X\r\n250-ST@RT\r\n250-\r\n250--DASH\r\n250 x\r\nhello\r\n",
     {.keywords = {"x"}}},
    {"a keyword of digits is a keyword", "250-mx\r\n250-250\r\n250 PIPELINING\r\n",
     {.pipelining = true, .keywords = {"250", "PIPELINING"}}},
    {"a keyword needs its own word: no prefixes, no glued parameters",
     "250-mx\r\n250-STARTTLSX\r\n250-XSTARTTLS\r\n250 AUTHPLAIN\r\n",
     {.keywords = {"STARTTLSX", "XSTARTTLS", "AUTHPLAIN"}}},
    {"mechanism names: longer than 20, or with characters outside [A-Z0-9-_], are not kept",
     "250-mx\r\n250-AUTH PLAIN ABCDEFGHIJKLMNOPQRSTU ABCDEFGHIJKLMNOPQRST LO*GIN "
     "X=Y _UNDER-SCORE_ \t GSSAPI PL\0AIN ÄRGER\r\n250 AUTH=\r\n"sv,
     {.auth = {"PLAIN", "ABCDEFGHIJKLMNOPQRST", "_UNDER-SCORE_", "GSSAPI"},
      .keywords = {"AUTH", "AUTH="}}},
    {"a stray CR or a control character spoils the line, in the old AUTH= form too",
     "250-mx\r\n250-AUTH=PLAIN\r\r\n250-AUTH=LO\x01GIN CRAM-MD5\r\n250-STARTTLS\r\r\n250 OK\r\n",
     {.keywords = {"OK"}}},
    {"AUTH with no mechanisms offers none", "250-mx\r\n250 AUTH\r\n", {.keywords = {"AUTH"}}},
    {"500: no EHLO here, the caller says HELO", "500 5.5.1 Command unrecognized: \"EHLO mx\"\r\n", {}},
    {"502 with keyword-like lines gives nothing", "502-STARTTLS\r\n502 not implemented\r\n", {}},
    {"a code with four digits is no 250", "2500-mx\r\n250 STARTTLS\r\n", {}},
    {"a 250 glued to its text is no reply line", "250STARTTLS\r\n250 STARTTLS\r\n", {}},
    {"empty", "", {}},
    {"too short for a code", "25", {}},
    {"a POP3 reply", "+OK\r\nSTLS\r\n.\r\n", {}},
};

TEST(ParseEhlo, ReadsEachReplyExactly) {
  for (const auto& c : kEhlo) {
    const smtp::Capabilities got = smtp::parseEhlo(c.reply);
    // The texts are compared first because a failure then shows the differing field by name. The
    // comparison of the structs after it can still fail a row over a difference that describe does
    // not print.
    EXPECT_EQ(describe(got), describe(c.want)) << c.why;
    EXPECT_TRUE(got == c.want) << c.why;
  }
}

struct SizeCase {
  std::string_view lines;  // the keyword lines, between greeting and last line
  // Three outcomes share this type: a number is the limit, 0 stands for SIZE with no fixed limit,
  // and nullopt for a SIZE line whose number cannot be read.
  std::optional<uint64_t> want;
  const char* why;
};

// 18446744073709551615 is 2^64 - 1, so the row after it is the smallest number that must be
// refused instead of wrapping to 0. The last row asks the parser to remember that it has met a
// SIZE line: going by an empty size alone, it would take 2000 from the second one.
const SizeCase kSize[] = {
    {"250-SIZE\r\n", 0, "alone: no fixed limit"},
    {"250-SIZE 0\r\n", 0, "0: no fixed limit"},
    {"250-SIZE 35882577\r\n", 35882577, "a limit"},
    {"250-size\t  1000 \r\n", 1000, "any case, blanks around the number"},
    {"250-SIZE 00100\r\n", 100, "leading zeros"},
    {"250-SIZE 18446744073709551615\r\n", std::numeric_limits<uint64_t>::max(), "the largest that fits"},
    {"250-SIZE 18446744073709551616\r\n", std::nullopt, "one past 64 bits"},
    {"250-SIZE 99999999999999999999999999999999\r\n", std::nullopt, "far past 64 bits"},
    {"250-SIZE 12ab\r\n", std::nullopt, "digits then letters"},
    {"250-SIZE -1\r\n", std::nullopt, "negative"},
    {"250-SIZE +1\r\n", std::nullopt, "a sign"},
    {"250-SIZE 0x10\r\n", std::nullopt, "hexadecimal"},
    {"250-SIZE 1.5\r\n", std::nullopt, "a fraction"},
    {"250-SIZE 1000 2000\r\n", 1000, "a second parameter is passed over"},
    {"250-SIZE 1000\r\n250-SIZE 2000\r\n", 1000, "the first SIZE line decides"},
    {"250-SIZE junk\r\n250-SIZE 2000\r\n", std::nullopt, "even when its number cannot be read"},
};

TEST(ParseEhlo, ReadsTheSizeLimit) {
  for (const auto& c : kSize) {
    // The first line is always taken as the greeting, and a line with a space after 250 ends the
    // reply. The rows therefore hold only "250-" lines, and HELP closes the reply for them.
    const std::string reply = "250-mx\r\n" + std::string(c.lines) + "250 HELP\r\n";
    const smtp::Capabilities got = smtp::parseEhlo(reply);
    EXPECT_EQ(got.size, c.want) << c.why;
    // This holds for the unreadable numbers too: the keyword was offered even though size stays
    // empty. Asking for both spellings shows that has ignores case whichever way the server wrote
    // it.
    EXPECT_TRUE(got.has("SIZE")) << c.why;
    EXPECT_TRUE(got.has("size")) << c.why;
  }
  // SIZEX is a different keyword, so here the empty size goes together with has being false,
  // unlike in the rows above.
  const smtp::Capabilities none = smtp::parseEhlo("250-mx\r\n250-SIZEX 10\r\n250 HELP\r\n");
  EXPECT_EQ(none.size, std::nullopt);
  EXPECT_FALSE(none.has("SIZE"));
}

TEST(ParseEhlo, LooksAtTheFirst256LinesOnly) {
  std::string reply = "250-mx\r\n";
  for (int i = 2; i <= 255; ++i) reply += "250-X" + std::to_string(i) + "\r\n";
  reply += "250-STARTTLS\r\n";  // line 256
  reply += "250-PIPELINING\r\n250 CHUNKING\r\n";
  const smtp::Capabilities got = smtp::parseEhlo(reply);
  EXPECT_TRUE(got.startTls);
  EXPECT_FALSE(got.pipelining);
  EXPECT_FALSE(got.chunking);
  // 254 numbered keywords and STARTTLS; the greeting uses up one of the 256 lines but is not a
  // keyword.
  EXPECT_EQ(got.keywords.size(), 255u);
}

TEST(ParseEhlo, LooksAtTheWholeLinesOfTheFirst64KiBOnly) {
  constexpr std::string_view kGreeting = "250-mx\r\n";
  constexpr std::string_view kSizeLine = "250-SIZE 35882577\r\n";
  // The SIZE line ends on the last byte looked at, then one byte later: cut
  // there it would read as a smaller limit.
  for (const size_t extra : {0, 1, 10}) {
    // With extra at 0, greeting, padding and SIZE line fill the bound exactly. For a bound of
    // 65536 bytes the padding is 65536 - 8 - 19 = 65509, written as eight lines of 8000 and one of
    // 1509, so the bound on lines plays no part.
    const size_t pad = smtp::Capabilities::kMaxBytes - kGreeting.size() - kSizeLine.size() + extra;
    const std::string reply =
        std::string(kGreeting) + padding("250-", pad) + std::string(kSizeLine) + "250 STARTTLS\r\n";
    const smtp::Capabilities got = smtp::parseEhlo(reply);
    // With extra at 1 only the final LF falls outside, and the line already no longer counts. With
    // 10, CR LF and all eight digits fall outside; the "250-SIZE " left inside would read as no
    // fixed limit if a cut line were accepted.
    EXPECT_EQ(got.size, extra == 0 ? std::optional<uint64_t>(35882577) : std::nullopt) << extra;
    EXPECT_EQ(got.has("SIZE"), extra == 0) << extra;
    // STARTTLS starts past the bound even when extra is 0.
    EXPECT_FALSE(got.startTls) << extra;
  }
  // One line longer than the bound altogether: nothing whole to look at.
  EXPECT_EQ(smtp::parseEhlo("250-" + std::string(smtp::Capabilities::kMaxBytes, 'A') + "\r\n"),
            smtp::Capabilities{});
}

TEST(ParseEhlo, KeepsAtMost64Mechanisms) {
  std::string reply = "250-mx\r\n250-AUTH";
  for (int i = 0; i < 50; ++i) reply += " M" + std::to_string(i);
  // The M0 glued to the keyword is a repeat and must not use up a place. If it did, the list would
  // be full one name earlier and end with M62.
  reply += "\r\n250-AUTH=M0";
  for (int i = 50; i < 100; ++i) reply += " M" + std::to_string(i);
  // The list fills up in the middle of the second line, so this third line shows that a later AUTH
  // line cannot add to a full list.
  reply += "\r\n250 AUTH PLAIN\r\n";
  const smtp::Capabilities got = smtp::parseEhlo(reply);
  // An ASSERT, because front and back must not be called on an empty list.
  ASSERT_EQ(got.auth.size(), smtp::Capabilities::kMaxMechanisms);
  EXPECT_EQ(got.auth.front(), "M0");
  EXPECT_EQ(got.auth.back(), "M63");
}

// ---------------------------------------------------------------- CAPA

struct CapaCase {
  const char* why;
  std::string_view reply;
  // An optional field that a row leaves out is expected to be absent, while = "" expects the
  // capability to be there without parameters.
  pop3::Capabilities want;
};

// Unlike the EHLO keywords, lines keeps each capability line whole, with its blanks, after one
// leading dot is removed. So "..STLS" is kept as ".STLS" and sets no flag, ".USER" becomes USER
// and does, and only a line that is a single dot ends the list. Parameters lose the blanks around
// them: "implementation  Dovecot ready. " gives "Dovecot ready." although its entry in lines keeps
// the last blank. A leading blank does not hide a name either, as " SASL LOGIN" still offers
// LOGIN.
const CapaCase kCapa[] = {
    {"Dovecot in clear text, STLS offered",
     "+OK\r\nCAPA\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\nAUTH-RESP-CODE\r\nSTLS\r\nUSER\r\n"
     "SASL PLAIN LOGIN\r\n.\r\n",
     {.stls = true, .user = true, .pipelining = true, .uidl = true, .top = true, .respCodes = true,
      .authRespCode = true, .sasl = {"PLAIN", "LOGIN"},
      .lines = {"CAPA", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "AUTH-RESP-CODE", "STLS", "USER",
                "SASL PLAIN LOGIN"}}},
    {"Dovecot before TLS with plain logins refused: SCRAM only, no USER",
     "+OK\r\nCAPA\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\nAUTH-RESP-CODE\r\nSTLS\r\n"
     "SASL SCRAM-SHA-256 SCRAM-SHA-1\r\n.\r\n",
     {.stls = true, .pipelining = true, .uidl = true, .top = true, .respCodes = true, .authRespCode = true,
      .sasl = {"SCRAM-SHA-256", "SCRAM-SHA-1"},
      .lines = {"CAPA", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "AUTH-RESP-CODE", "STLS",
                "SASL SCRAM-SHA-256 SCRAM-SHA-1"}}},
    {"the example server of RFC 2449: an underscore in a mechanism, IMPLEMENTATION",
     "+OK Capability list follows\r\nTOP\r\nUSER\r\nSASL CRAM-MD5 KERBEROS_V4\r\nRESP-CODES\r\n"
     "LOGIN-DELAY 900\r\nPIPELINING\r\nEXPIRE 60\r\nUIDL\r\nIMPLEMENTATION Shlemazle-Plotz-v302\r\n.\r\n",
     {.user = true, .pipelining = true, .uidl = true, .top = true, .respCodes = true,
      .sasl = {"CRAM-MD5", "KERBEROS_V4"}, .expire = "60", .loginDelay = "900",
      .implementation = "Shlemazle-Plotz-v302",
      .lines = {"TOP", "USER", "SASL CRAM-MD5 KERBEROS_V4", "RESP-CODES", "LOGIN-DELAY 900", "PIPELINING",
                "EXPIRE 60", "UIDL", "IMPLEMENTATION Shlemazle-Plotz-v302"}}},
    {"a large provider: EXPIRE 0, token mechanisms, its own X- line",
     "+OK Capability list follows\r\nUSER\r\nRESP-CODES\r\nEXPIRE 0\r\nLOGIN-DELAY 300\r\nTOP\r\nUIDL\r\n"
     "X-GOOGLE-RICO\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\n.\r\n",
     {.user = true, .uidl = true, .top = true, .respCodes = true, .sasl = {"PLAIN", "XOAUTH2", "OAUTHBEARER"},
      .expire = "0", .loginDelay = "300",
      .lines = {"USER", "RESP-CODES", "EXPIRE 0", "LOGIN-DELAY 300", "TOP", "UIDL", "X-GOOGLE-RICO",
                "SASL PLAIN XOAUTH2 OAUTHBEARER"}}},
    {"names and mechanisms in any case, status in any case; parameters kept as given",
     "+ok\r\nstls\r\nUser\r\nsasl plain Scram-Sha-256\r\nexpire never user\r\nLogin-Delay 0 USER\r\n"
     "implementation  Dovecot ready. \r\n.\r\n",
     {.stls = true, .user = true, .sasl = {"PLAIN", "SCRAM-SHA-256"}, .expire = "never user",
      .loginDelay = "0 USER", .implementation = "Dovecot ready.",
      .lines = {"stls", "User", "sasl plain Scram-Sha-256", "expire never user", "Login-Delay 0 USER",
                "implementation  Dovecot ready. "}}},
    {"repeats: each mechanism once, the first EXPIRE decides",
     "+OK\r\nSASL PLAIN\r\nSASL plain LOGIN\r\nEXPIRE 31\r\nEXPIRE NEVER\r\nTOP\r\nTOP\r\n.\r\n",
     {.top = true, .sasl = {"PLAIN", "LOGIN"}, .expire = "31",
      .lines = {"SASL PLAIN", "SASL plain LOGIN", "EXPIRE 31", "EXPIRE NEVER", "TOP", "TOP"}}},
    {"a line with no parameters gives an empty value, not none",
     "+OK\r\nEXPIRE\r\nIMPLEMENTATION \r\n.\r\n",
     {.expire = "", .implementation = "", .lines = {"EXPIRE", "IMPLEMENTATION "}}},
    {"stuffing undone once: \"..\" is a line \".\", not the end",
     "+OK\r\n..STLS\r\n..\r\n...\r\n.USER\r\nTOP\r\n.\r\nUIDL\r\n",
     {.user = true, .top = true, .lines = {".STLS", ".", "..", "USER", "TOP"}}},
    {"nothing after the terminator counts", "+OK\r\n.\r\nSTLS\r\nUSER\r\n.\r\n", {}},
    {"a reply ending before its terminator gives what its lines say",
     "+OK\r\nTOP\r\nUSER", {.user = true, .top = true, .lines = {"TOP", "USER"}}},
    {"bare LF line ends", "+OK\nSTLS\nSASL PLAIN\n.\n", {.stls = true, .sasl = {"PLAIN"},
                                                        .lines = {"STLS", "SASL PLAIN"}}},
    {"empty and blank lines are kept as lines and say nothing",
     "+OK\r\n\r\n \t\r\nTOP\r\n.\r\n", {.top = true, .lines = {"", " \t", "TOP"}}},
    {"a name needs its own word",
     "+OK\r\nSTLSX\r\nXUSER\r\nSASLPLAIN\r\n SASL LOGIN\r\n.\r\n",
     {.sasl = {"LOGIN"}, .lines = {"STLSX", "XUSER", "SASLPLAIN", " SASL LOGIN"}}},
    {"mechanism names: longer than 20, or with characters outside [A-Z0-9-_], are not kept",
     "+OK\r\nSASL PLAIN ABCDEFGHIJKLMNOPQRSTU ABCDEFGHIJKLMNOPQRST LO*GIN X=Y "
     "_UNDER-SCORE_ \t GSSAPI PL\0AIN\r\n.\r\n"sv,
     {.sasl = {"PLAIN", "ABCDEFGHIJKLMNOPQRST", "_UNDER-SCORE_", "GSSAPI"},
      .lines = {"SASL PLAIN ABCDEFGHIJKLMNOPQRSTU ABCDEFGHIJKLMNOPQRST LO*GIN X=Y "
                "_UNDER-SCORE_ \t GSSAPI PL\0AIN"s}}},
    {"-ERR: no CAPA here", "-ERR unknown command\r\n", {}},
    {"-ERR with capability-like lines gives nothing", "-ERR\r\nSTLS\r\n.\r\n", {}},
    {"no status indicator", "OK\r\nSTLS\r\n.\r\n", {}},
    {"an SMTP reply", "250-mx\r\n250 STARTTLS\r\n", {}},
    {"empty", "", {}},
    {"too short for a status", "+O", {}},
};

TEST(ParseCapa, ReadsEachReplyExactly) {
  for (const auto& c : kCapa) {
    const pop3::Capabilities got = pop3::parseCapa(c.reply);
    // The type of got picks the POP3 overload of describe, which prints the lines as well, so a
    // mistake in undoing the dots shows up directly.
    EXPECT_EQ(describe(got), describe(c.want)) << c.why;
    EXPECT_TRUE(got == c.want) << c.why;
  }
}

TEST(ParseCapa, HasFindsANameInAnyCase) {
  // The empty line is there for the last check: it is kept as a line, yet an empty name must not
  // match it.
  const pop3::Capabilities got = pop3::parseCapa("+OK\r\nX-Custom 1\r\n\r\nSASL PLAIN\r\n.\r\n");
  EXPECT_TRUE(got.has("x-custom"));
  EXPECT_TRUE(got.has("SASL"));
  // has compares the first word of a line only, so neither a name together with its parameter nor
  // a parameter alone is found.
  EXPECT_FALSE(got.has("X-CUSTOM 1"));
  EXPECT_FALSE(got.has("PLAIN"));
  EXPECT_FALSE(got.has(""));
}

TEST(ParseCapa, LooksAtTheFirst256LinesOnly) {
  std::string reply = "+OK\r\n";
  for (int i = 2; i <= 255; ++i) reply += "X" + std::to_string(i) + "\r\n";
  reply += "STLS\r\n";  // line 256
  reply += "USER\r\n.\r\n";
  const pop3::Capabilities got = pop3::parseCapa(reply);
  EXPECT_TRUE(got.stls);
  EXPECT_FALSE(got.user);
  // 254 numbered lines and STLS; the status line counts towards the 256 but is not stored.
  EXPECT_EQ(got.lines.size(), 255u);
}

TEST(ParseCapa, LooksAtTheWholeLinesOfTheFirst64KiBOnly) {
  constexpr std::string_view kStatus = "+OK\r\n";
  constexpr std::string_view kSaslLine = "SASL SCRAM-SHA-256\r\n";
  // Cut one byte early the line would offer SCRAM-SHA-25, a name of its own.
  for (const size_t extra : {0, 1, 10}) {
    const size_t pad = pop3::Capabilities::kMaxBytes - kStatus.size() - kSaslLine.size() + extra;
    // The padding has no prefix because lines of a CAPA reply carry no code.
    const std::string reply = std::string(kStatus) + padding("", pad) + std::string(kSaslLine) + "STLS\r\n.\r\n";
    const pop3::Capabilities got = pop3::parseCapa(reply);
    // With extra at 10, CR LF and eight characters of the name fall outside, leaving "SASL SCRAM".
    // That is a well-formed name too, so only the missing line end tells that it was cut.
    EXPECT_EQ(got.sasl, extra == 0 ? Strings{"SCRAM-SHA-256"} : Strings{}) << extra;
    EXPECT_FALSE(got.stls) << extra;
  }
  // Here the status line itself does not end within the bound. Its "+OK" is in plain sight, but
  // without a whole line the reply gives nothing, and the STLS after it is not read.
  EXPECT_EQ(pop3::parseCapa("+OK " + std::string(pop3::Capabilities::kMaxBytes, 'A') + "\r\nSTLS\r\n"),
            pop3::Capabilities{});
}

TEST(ParseCapa, KeepsAtMost64Mechanisms) {
  std::string reply = "+OK\r\nSASL";
  // All 100 names stand on one line, so the limit has to work within a line; PLAIN then tries the
  // full list from a second one.
  for (int i = 0; i < 100; ++i) reply += " M" + std::to_string(i);
  reply += "\r\nSASL PLAIN\r\n.\r\n";
  const pop3::Capabilities got = pop3::parseCapa(reply);
  ASSERT_EQ(got.sasl.size(), pop3::Capabilities::kMaxMechanisms);
  EXPECT_EQ(got.sasl.front(), "M0");
  // The names offered first are the ones kept: M0 to M63 make 64, and M64 to M99 and PLAIN are
  // dropped.
  EXPECT_EQ(got.sasl.back(), "M63");
}

}  // namespace
}  // namespace tavro
