/*
 * Checks how a Variant converts to a boolean, a number and text, and which conversions fail and
 * with what description.
 */
#include "tavro/variant.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// An empty or null value reads as false without failing, and any number but zero as true. Text may
// be a word in any of the tested spellings or a number, with spaces around it.
TEST(Variant, ReadsAsBoolean) {
  struct Case {
    Variant v;
    bool want;
  } const cases[] = {
      {Variant(), false},         {Variant::null(), false},     {Variant(true), true},
      {Variant(int16_t{0}), false}, {Variant(int32_t{-1}), true}, {Variant(0.5), true},
      {Variant("True"), true},    {Variant("false"), false},    {Variant(" 1 "), true},
      {Variant("0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.toBool(), c.want) << c.v.toString();
}

TEST(Variant, ReadsAsNumber) {
  EXPECT_EQ(Variant("25").toInt32(), 25);
  EXPECT_EQ(Variant(" 1500 ").toDouble(), 1500);
  EXPECT_EQ(Variant("-12.5").toDouble(), -12.5);
  EXPECT_EQ(Variant("1e3").toDouble(), 1000);
  // Hexadecimal text: 1 * 16 + 15 = 31.
  EXPECT_EQ(Variant("&H1F").toInt32(), 31);
  EXPECT_EQ(Variant(2.5).toInt32(), 2) << "halves round to even";
  EXPECT_EQ(Variant(3.5).toInt32(), 4);
  // True is -1 as a number, not 1.
  EXPECT_EQ(Variant(true).toInt32(), -1);
}

TEST(Variant, FailsWithTheDescriptionsHostsKnow) {
  struct Case {
    Variant v;
    const char* description;
  } const cases[] = {
      {Variant("abc"), "Type mismatch"},    {Variant(""), "Type mismatch"},
      {Variant("12px"), "Type mismatch"},   {Variant(StringArray{}), "Type mismatch"},
      {Variant::null(), "Invalid use of Null"},
  };
  // The try block is needed because EXPECT_THROW checks only the type, and here the description
  // counts.
  for (const auto& c : cases) {
    try {
      (void)c.v.toDouble();
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.description(), c.description);
    }
  }
  // 40000 is above 32767, the largest int16_t, and must fail rather than wrap.
  EXPECT_THROW(Variant(40000).toInt16(), Error);
  EXPECT_THROW(Variant("maybe").toBool(), Error);
}

TEST(Variant, WritesAsText) {
  EXPECT_EQ(Variant(true).toString(), "True");
  EXPECT_EQ(Variant(int16_t{-7}).toString(), "-7");
  EXPECT_EQ(Variant(1000.0).toString(), "1000");
  EXPECT_EQ(Variant(1500.5).toString(), "1500.5");
  EXPECT_EQ(Variant().toString(), "");
  // Text keeps its full length, so a NUL inside does not cut it.
  EXPECT_EQ(Variant(std::string("a\0b", 3)).toString(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tavro
