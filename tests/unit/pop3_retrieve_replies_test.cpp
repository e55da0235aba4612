#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "pop3/retrieve_replies.h"

namespace tavro::pop3 {
namespace {

TEST(RetrieveRepliesTest, StatCountIsDigitsWithinThirtyTwoBits) {
  const struct {
    std::string_view line;
    std::optional<int32_t> count;
  } cases[] = {
      {"+OK 3 1052\r\n", 3},
      {"+OK 0 0\r\n", 0},
      {"+OK 7\r\n", 7},
      {"+OK 2147483647 1\r\n", 2147483647},
      {"+OK 2147483648 1\r\n", std::nullopt},
      {"+OK 00000000012 1\r\n", std::nullopt},  // eleven digits
      {"+OK -1 0\r\n", std::nullopt},
      {"+OK 3x 10\r\n", std::nullopt},
      {"+OK  3 10\r\n", std::nullopt},
      {"+OK\r\n", std::nullopt},
      {"-ERR 3 10\r\n", std::nullopt},
      {"+OK \r\n3 10\r\n", std::nullopt},  // only the first line counts
  };
  for (const auto& c : cases) EXPECT_EQ(statCount(c.line), c.count) << c.line;
}

TEST(RetrieveRepliesTest, StatOctetsSaturateAndNeedANumber) {
  const struct {
    std::string_view line;
    std::optional<uint64_t> octets;
  } cases[] = {
      {"+OK 3 1052\r\n", 1052},
      {"+OK 3 1052 more\r\n", 1052},
      {"+OK 3 99999999999999999999999\r\n", UINT64_MAX},
      {"+OK 3\r\n", std::nullopt},
      {"+OK 3 \r\n", std::nullopt},
      {"+OK 3 1k\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(statOctets(c.line), c.octets) << c.line;
}

TEST(RetrieveRepliesTest, DecimalNumbersHaveADigitCap) {
  EXPECT_EQ(decimalNumber("0"), 0u);
  EXPECT_EQ(decimalNumber("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decimalNumber("18446744073709551616"), UINT64_MAX);
  EXPECT_EQ(decimalNumber("123", 2), std::nullopt);
  EXPECT_EQ(decimalNumber("12", 2), 12u);
  EXPECT_EQ(decimalNumber(""), std::nullopt);
  EXPECT_EQ(decimalNumber("1 2"), std::nullopt);
  EXPECT_EQ(decimalNumber("+1"), std::nullopt);
}

TEST(RetrieveRepliesTest, UidsArePrintableAndAtMostSeventy) {
  EXPECT_TRUE(validUid("whqtswO00WBw418f9t5JxYwZ"));
  EXPECT_TRUE(validUid(std::string(kMaxUid, '~')));
  EXPECT_FALSE(validUid(std::string(kMaxUid + 1, 'a')));
  EXPECT_FALSE(validUid(""));
  EXPECT_FALSE(validUid("a b"));
  EXPECT_FALSE(validUid("a\x7f"));
  EXPECT_FALSE(validUid(std::string_view("a\0b", 3)));
}

TEST(RetrieveRepliesTest, LoginInClearIsToldFromCredentials) {
  const struct {
    std::string_view reply;
    bool inClear;
  } cases[] = {
      {"-ERR [AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS) connections.", true},
      {"-ERR [auth] LOGIN NOT ALLOWED", true},
      {"-ERR [AUTH] USER is disabled here", true},
      {"-ERR [AUTH] Authentication failed.", false},
      {"-ERR Plaintext authentication disallowed", false},  // no [AUTH]
      {"-ERR [IN-USE] plaintext", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusesLoginInClear(c.reply), c.inClear) << c.reply;
}

}  // namespace
}  // namespace tavro::pop3
