// The dispatcher: member lookup by name, argument checks and defaults, by-
// reference arguments and failures, on a small object of its own.
#include "component/dispatch.h"

#include <gtest/gtest.h>

#include "tests/component/test_object.h"

namespace tavro::testing {
namespace {

// Every call goes through one helper that turns a list of values into the pointer list Invoke
// takes, so a test can look at the same values again after the call. The tests then read the
// returned code, those values, and what the object noted in calls and received. GoogleTest builds
// a new fixture for each test, so these notes start afresh there, but the rows of a table inside
// one test share the object.
struct Dispatcher : ::testing::Test {
  HResult invoke(DispId member, std::vector<Variant>& args, Variant* result = nullptr,
                 ExcepInfo* excep = nullptr, uint16_t flags = kDispatchMethod) {
    // Invoke gets pointers to the caller's own elements, not copies, which is what lets a member
    // write back. The vector must not grow while they are in use, since a reallocation would leave
    // them dangling.
    std::vector<Variant*> ptrs;
    for (Variant& a : args) ptrs.push_back(&a);
    DispParams params{ptrs};
    return obj.Invoke(member, flags, params, result, excep);
  }

  TestObject obj{com::Lifetime::Static};
};

TEST_F(Dispatcher, FindsMembersByNameInAnyCase) {
  for (std::string_view name : {"Describe", "describe", "DESCRIBE", "dEsCrIbE"}) {
    std::string_view names[] = {name};
    DispId id = 0;
    EXPECT_EQ(obj.GetIDsOfNames(names, std::span(&id, 1)), hr::kOk) << name;
    EXPECT_EQ(id, kDescribe) << name;
  }
}

TEST_F(Dispatcher, TellsUnknownNamesAndDoesNotBindParameterNames) {
  std::string_view unknown[] = {"Describes"};
  DispId id = 0;
  EXPECT_EQ(obj.GetIDsOfNames(unknown, std::span(&id, 1)), hr::kUnknownName);
  EXPECT_EQ(id, kDispIdUnknown);

  // The first name is a member, the second one of its parameters. One name that cannot be bound
  // makes the whole call answer kUnknownName, yet each id is still filled in by position.
  std::string_view withParam[] = {"append", "suffix"};
  DispId ids[2] = {0, 0};
  EXPECT_EQ(obj.GetIDsOfNames(withParam, ids), hr::kUnknownName);
  EXPECT_EQ(ids[0], kAppend) << "the member is still found";
  EXPECT_EQ(ids[1], kDispIdUnknown);
}

TEST_F(Dispatcher, RefusesBadCallsBeforeTheMemberRuns) {
  // Describe has four parameters, so five values are one too many. With an empty list the first
  // parameter, which has no default, stays unfilled; an explicit Missing in that place gives the
  // same code.
  struct Case {
    DispId member;
    std::vector<Variant> args;
    uint16_t flags;
    HResult want;
    const char* why;
  } cases[] = {
      {0x60039999, {}, kDispatchMethod, hr::kMemberNotFound, "unknown member id"},
      {kDescribe, {"a", 1, true, 2, 3}, kDispatchMethod, hr::kBadParamCount, "one too many"},
      {kDescribe, {}, kDispatchMethod, hr::kParamNotFound, "required argument left out"},
      {kDescribe, {Variant::missing()}, kDispatchMethod, hr::kParamNotFound, "required Missing"},
      {kAppend, {Variant::null(), "x"}, kDispatchMethod, hr::kTypeMismatch, "Null for a String"},
      {kFail, {"many"}, kDispatchMethod, hr::kTypeMismatch, "text for an Int32"},
      {kDescribe, {"a"}, 4, hr::kMemberNotFound, "not called as a method"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(invoke(c.member, c.args, nullptr, nullptr, c.flags), c.want) << c.why;
  }
  // Read once after the loop, so it covers all rows: a right code returned after the member had
  // already run would show here.
  EXPECT_EQ(obj.calls, 0);
}

TEST_F(Dispatcher, FillsLeftOutArgumentsWithTheTypeLibraryDefaults) {
  const Variant m = Variant::missing();
  // The second row traced: "a" is kept, Missing becomes the Int16 default 25, true is kept, and
  // the fourth parameter, which has no default, arrives as Missing.
  struct Case {
    std::vector<Variant> args;
    std::vector<Variant> received;
    const char* why;
  } cases[] = {
      {{"a"}, {"a", int16_t{25}, false, m}, "all optional ones left out"},
      {{"a", m, true}, {"a", int16_t{25}, true, m}, "Missing in the middle"},
      {{"a", int32_t{7}, m, m}, {"a", int32_t{7}, false, m}, "Missing at the end"},
      {{"a", "x", "y", 1}, {"a", "x", "y", 1}, "Variant parameters take any value as it is"},
      {{int32_t{5}}, {"5", int16_t{25}, false, m}, "a String parameter converts its argument"},
  };
  for (auto& c : cases) {
    Variant result;
    // Stops at a failed call, because received could then still hold the values of the row before.
    ASSERT_EQ(invoke(kDescribe, c.args, &result), hr::kOk) << c.why;
    EXPECT_EQ(obj.received, c.received) << c.why;
    EXPECT_EQ(result, Variant("described")) << c.why;
  }
}

TEST_F(Dispatcher, PassesArgumentsByReference) {
  std::vector<Variant> append = {"ab", "c"};
  ASSERT_EQ(invoke(kAppend, append), hr::kOk);
  EXPECT_EQ(append[0], Variant("abc")) << "a String argument is the caller's own";

  // The number 12 becomes the text "12" in a temporary, and the "3" is appended to that. The
  // caller's element keeps its number.
  std::vector<Variant> converted = {int32_t{12}, "3"};
  ASSERT_EQ(invoke(kAppend, converted), hr::kOk);
  EXPECT_EQ(converted[0], Variant(int32_t{12})) << "a converted argument is a copy";

  std::vector<Variant> bump = {int32_t{1}};
  ASSERT_EQ(invoke(kBump, bump), hr::kOk);
  EXPECT_EQ(bump[0], Variant(int32_t{2})) << "a Variant argument is the caller's own";
}

TEST_F(Dispatcher, MembersWithoutAResultGiveEmpty) {
  std::vector<Variant> args = {int32_t{1}};
  // Starts with a value, so that a result set to Empty can be told from one left untouched.
  Variant result = "stale";
  ASSERT_EQ(invoke(kBump, args, &result), hr::kOk);
  EXPECT_TRUE(result.isEmpty());
}

TEST_F(Dispatcher, TurnsFailuresIntoExceptionInfo) {
  struct Case {
    int32_t kind;
    int number;
    const char* description;
  } const cases[] = {{1, Error::kFileNotFound, "File not found"}, {2, 51, "Internal error"}};
  for (const auto& c : cases) {
    std::vector<Variant> args = {c.kind};
    // A new one for each row, so text from the row before cannot satisfy the checks.
    ExcepInfo excep;
    EXPECT_EQ(invoke(kFail, args, nullptr, &excep), hr::kException);
    EXPECT_EQ(excep.number, c.number);
    EXPECT_EQ(excep.source, "tavro");
    EXPECT_EQ(excep.description, c.description);
    EXPECT_EQ(invoke(kFail, args), hr::kException) << "without ExcepInfo";
  }
}

TEST_F(Dispatcher, DescribesItsInterface) {
  uint32_t count = 0;
  EXPECT_EQ(obj.GetTypeInfoCount(&count), hr::kOk);
  EXPECT_EQ(count, 1u);
  const InterfaceDesc* desc = nullptr;
  EXPECT_EQ(obj.GetTypeInfo(0, &desc), hr::kOk);
  EXPECT_EQ(desc, &kTestInterface);
  // With a count of 1 the only index is 0. The pointer still holds the answer of the call before,
  // so null here means the failing call cleared it.
  EXPECT_EQ(obj.GetTypeInfo(1, &desc), hr::kBadIndex);
  EXPECT_EQ(desc, nullptr);
}

}  // namespace
}  // namespace tavro::testing
