// What tavro sendmail makes of its command line, and what the sending
// commands change in a message's header on the way out: the addresses of To,
// Cc and Bcc, the Bcc fields removed, Date, Message-ID and From written
// where missing, and nothing changed in a header that needs nothing.
#include <gtest/gtest.h>
#include <sysexits.h>

#include <string>
#include <vector>

#include "cli/mail_header.h"
#include "cli/sendmail_options.h"

// The tables name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro::cli {
namespace {

using Strings = std::vector<std::string>;

struct ArgsCase {
  const char* what;
  Strings args;
  // What comes of them: the error's start, or the options.
  std::string error;
  bool readRecipients = false, dotEnds = true, senderGiven = false;
  std::string sender, fullName, notify, ret, envid;
  Strings recipients;
};

class SendmailArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(SendmailArgs, Parse) {
  const ArgsCase& c = GetParam();
  const SendmailParse p = parseSendmailArgs(c.args);
  if (!c.error.empty()) {
    EXPECT_EQ(p.status, EX_USAGE);
    EXPECT_EQ(p.error.substr(0, c.error.size()), c.error) << p.error;
    return;
  }
  ASSERT_EQ(p.error, "");
  const SendmailOptions& o = p.options;
  EXPECT_EQ(o.readRecipients, c.readRecipients);
  EXPECT_EQ(o.dotEnds, c.dotEnds);
  EXPECT_EQ(o.senderGiven, c.senderGiven);
  EXPECT_EQ(o.sender, c.sender);
  EXPECT_EQ(o.fullName, c.fullName);
  EXPECT_EQ(o.notify, c.notify);
  EXPECT_EQ(o.ret, c.ret);
  EXPECT_EQ(o.envid, c.envid);
  EXPECT_EQ(o.recipients, c.recipients);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendmailArgs,
    ::testing::Values(
        ArgsCase{.what = "recipients only", .args = {"a@x", "b@y"}, .recipients = {"a@x", "b@y"}},
        ArgsCase{.what = "-t -i", .args = {"-t", "-i"}, .readRecipients = true, .dotEnds = false},
        ArgsCase{.what = "-oi and flags in one word",
                 .args = {"-oi", "-tv", "c@z"},
                 .readRecipients = true,
                 .dotEnds = false,
                 .recipients = {"c@z"}},
        ArgsCase{.what = "-f attached, with brackets", .args = {"-f<me@x>", "a@x"}, .senderGiven = true,
                 .sender = "me@x", .recipients = {"a@x"}},
        ArgsCase{.what = "-f and -F as the next word",
                 .args = {"-f", "me@x", "-F", "Ann Lee", "a@x"},
                 .senderGiven = true,
                 .sender = "me@x",
                 .fullName = "Ann Lee",
                 .recipients = {"a@x"}},
        ArgsCase{.what = "-r", .args = {"-r", "me@x", "a@x"}, .senderGiven = true, .sender = "me@x",
                 .recipients = {"a@x"}},
        ArgsCase{.what = "the null sender", .args = {"-f", "<>", "a@x"}, .senderGiven = true,
                 .recipients = {"a@x"}},
        ArgsCase{.what = "DSN",
                 .args = {"-N", "success,failure", "-Rhdrs", "-V", "id42", "a@x"},
                 .notify = "success,failure",
                 .ret = "hdrs",
                 .envid = "id42",
                 .recipients = {"a@x"}},
        ArgsCase{.what = "ignored ones",
                 .args = {"-oem", "-odi", "-oXfoo", "-bm", "-B8BITMIME", "-U", "-L", "tag", "-h", "3", "a@x"},
                 .recipients = {"a@x"}},
        ArgsCase{.what = "after --, a dash is a recipient", .args = {"-i", "--", "-odd@x"}, .dotEnds = false,
                 .recipients = {"-odd@x"}},
        ArgsCase{.what = "unknown", .args = {"-X", "a@x"}, .error = "unknown option -X"},
        ArgsCase{.what = "unknown in a word", .args = {"-tz"}, .error = "unknown option -z"},
        ArgsCase{.what = "-f without a value", .args = {"-f"}, .error = "-f needs a value"},
        ArgsCase{.what = "-N bad", .args = {"-N", "always", "a@x"}, .error = "-N takes"},
        ArgsCase{.what = "-R bad", .args = {"-R", "body", "a@x"}, .error = "-R takes"},
        ArgsCase{.what = "the queue", .args = {"-bp"}, .error = "-bp: tavro sendmail only sends"},
        ArgsCase{.what = "a queue run", .args = {"-q"}, .error = "-q: tavro sendmail keeps no queue"},
        ArgsCase{.what = "a daemon", .args = {"-bd"}, .error = "-bd: tavro sendmail only sends"}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

struct AddressCase {
  const char* value;
  Strings addresses;
};

class AddressLists : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressLists, Addresses) { EXPECT_EQ(addressList(GetParam().value), GetParam().addresses); }

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressLists,
    ::testing::Values(AddressCase{"a@x", {"a@x"}}, AddressCase{"a@x, b@y", {"a@x", "b@y"}},
                      AddressCase{"Ann Lee <ann@x>", {"ann@x"}},
                      AddressCase{"\"Lee, Ann\" <ann@x>, bob@y", {"ann@x", "bob@y"}},
                      AddressCase{"\"a<b>, c\" <ann@x>", {"ann@x"}},
                      AddressCase{"ann@x (Ann, the boss), bob@y (Bob)", {"ann@x", "bob@y"}},
                      AddressCase{"(comment (nested, deep)) <ann@x>", {"ann@x"}},
                      AddressCase{"undisclosed-recipients:;", {}},
                      AddressCase{"friends: ann@x, Bob <bob@y>;, carl@z", {"ann@x", "bob@y", "carl@z"}},
                      AddressCase{"Ann\r\n <ann@x>,\r\n\tbob@y", {"ann@x", "bob@y"}},
                      AddressCase{"<@relay:ann@x>", {"ann@x"}},
                      AddressCase{"\"odd local\"@x", {"\"odd local\"@x"}}, AddressCase{"", {}},
                      AddressCase{" , ,", {}}));

TEST(HeaderRecipients, EveryToCcAndBccFieldFoldedOrNot) {
  const std::string header =
      "From: me@x\nTo: a@x,\n b@x\ncc: \"C, c\" <c@x>\nSubject: to: not@x\nBcc: d@x,\n\te@x\nTo: f@x\n\n";
  EXPECT_EQ(headerRecipients(header), (Strings{"a@x", "b@x", "c@x", "d@x", "e@x", "f@x"}));
  EXPECT_EQ(headerRecipients("Dear all,\nTo: a@x\n\n"), Strings{}) << "text, not a header";
}

TEST(HeaderEnd, TheBlankLineOrTheEnd) {
  EXPECT_EQ(headerEnd("A: 1\nB: 2\n\nbody\n"), 11u);
  EXPECT_EQ(headerEnd("A: 1\r\n\r\nbody"), 8u);
  EXPECT_EQ(headerEnd("A: 1\nB: 2\n"), 10u);
  EXPECT_EQ(headerEnd("\nbody"), 1u);
  EXPECT_EQ(headerEnd(std::string(100, 'a') + "\n\n", 50), std::nullopt);
}

TEST(FromValue, QuotedOrEncodedAsTheNameNeeds) {
  EXPECT_EQ(fromValue("", "a@x"), "a@x");
  EXPECT_EQ(fromValue("Ann Lee", "a@x"), "Ann Lee <a@x>");
  EXPECT_EQ(fromValue("Lee, Ann", "a@x"), "\"Lee, Ann\" <a@x>");
  EXPECT_EQ(fromValue("A \"B\" \\C", "a@x"), "\"A \\\"B\\\" \\\\C\" <a@x>");
  EXPECT_EQ(fromValue("Jörg", "a@x"), "=?UTF-8?B?SsO2cmc=?= <a@x>");
}

TEST(DisplayName, OfOneAddress) {
  EXPECT_EQ(displayName("Ann Lee <a@x>"), "Ann Lee");
  EXPECT_EQ(displayName("\"Lee, \\\"Ann\\\"\" <a@x>"), "Lee, \"Ann\"");
  EXPECT_EQ(displayName("<a@x>"), "");
  EXPECT_EQ(displayName("a@x"), "");
}

struct HeaderCase {
  const char* what;
  std::string header;
  HeaderChanges changes;
  std::optional<std::string> out;  // nullopt: unchanged
};

const HeaderChanges kAll{.sender = "me@x", .date = "D", .messageId = "<id@x>"};

class ChangedHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ChangedHeaders, Change) {
  EXPECT_EQ(changedHeader(GetParam().header, GetParam().changes), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedHeaders,
    ::testing::Values(
        HeaderCase{"complete", "From: a@x\nTo: b@y\nDate: D0\nMessage-ID: <m@x>\n\n", kAll, std::nullopt},
        HeaderCase{"complete with other names' case", "from: a@x\nDATE: D0\nmessage-id: <m@x>\r\n\r\n", kAll,
                   std::nullopt},
        HeaderCase{"Bcc removed", "From: a@x\nBcc: h@z\nTo: b@y\nDate: D0\nMessage-ID: <m@x>\n\n", kAll,
                   "From: a@x\nTo: b@y\nDate: D0\nMessage-ID: <m@x>\n\n"},
        HeaderCase{"folded Bcc removed, each of them",
                   "From: a@x\r\nbcc: h@z,\r\n  i@z\r\nDate: D0\r\nBCC: j@z\r\nMessage-ID: <m@x>\r\n\r\n",
                   kAll, "From: a@x\r\nDate: D0\r\nMessage-ID: <m@x>\r\n\r\n"},
        HeaderCase{"Date, Message-ID and From added", "To: b@y\nSubject: s\n\n", kAll,
                   "From: me@x\nDate: D\nMessage-ID: <id@x>\nTo: b@y\nSubject: s\n\n"},
        HeaderCase{"From with the name, in CRLF",
                   "To: b@y\r\nDate: D0\r\nMessage-ID: <m@x>\r\n\r\n",
                   {.sender = "me@x", .fullName = "Lee, Ann", .date = "D", .messageId = "<id@x>"},
                   "From: \"Lee, Ann\" <me@x>\r\nTo: b@y\r\nDate: D0\r\nMessage-ID: <m@x>\r\n\r\n"},
        HeaderCase{"set-from on replaces From",
                   "From: other@x\nDate: D0\nMessage-ID: <m@x>\n\n",
                   {.sender = "me@x", .setFrom = SetFrom::Always, .date = "D", .messageId = "<id@x>"},
                   "From: me@x\nDate: D0\nMessage-ID: <m@x>\n\n"},
        HeaderCase{"set-from off adds none",
                   "To: b@y\nDate: D0\nMessage-ID: <m@x>\n\n",
                   {.sender = "me@x", .setFrom = SetFrom::Never, .date = "D", .messageId = "<id@x>"},
                   std::nullopt},
        HeaderCase{"undisclosed recipients",
                   "From: a@x\nTo: b@y\nCc: c@y\nDate: D0\nMessage-ID: <m@x>\n\n",
                   {.sender = "me@x", .undisclosed = true, .date = "D", .messageId = "<id@x>"},
                   "To: undisclosed-recipients:;\nFrom: a@x\nDate: D0\nMessage-ID: <m@x>\n\n"},
        HeaderCase{"no header, text only", "Hello,\nTo: not a field\n\n", kAll,
                   "From: me@x\nDate: D\nMessage-ID: <id@x>\n\nHello,\nTo: not a field\n\n"},
        HeaderCase{"a header without its blank line", "To: b@y", kAll,
                   "From: me@x\nDate: D\nMessage-ID: <id@x>\nTo: b@y\n\n"}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(NewMessageId, AtTheSendersDomainAndNewEachTime) {
  const std::string a = newMessageId("ann@example.org"), b = newMessageId("ann@example.org");
  EXPECT_TRUE(a.starts_with("<") && a.ends_with("@example.org>")) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavro::cli
