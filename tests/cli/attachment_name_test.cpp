// The names that extract saves attachments under: what a sender's name
// becomes, and the names tried for many attachments of one name.
#include "cli/attachment_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace tavro::cli {
namespace {

struct Name {
  std::string_view in, out;
  const char* why;
};

const Name kNames[] = {
    {"invoice\xe2\x80\xae" "fdp.exe", "invoice_fdp.exe", "a right-to-left override, one _ for it"},
    {"a\xe2\x80\xab" "b\xe2\x80\xac" "c\xe2\x80\xad" "d\xe2\x80\xaa" "e", "a_b_c_d_e",
     "the other embeddings and overrides"},
    {"\xe2\x81\xa6" "x\xe2\x81\xa7" "y\xe2\x81\xa8" "z\xe2\x81\xa9" ".txt", "_x_y_z_.txt", "the isolates"},
    {"l\xe2\x80\x8er\xe2\x80\x8f" "a\xd8\x9c" ".pdf", "l_r_a_.pdf", "the marks"},
    {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.txt", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.txt",
     "Hebrew letters are a name as they are"},
    {"a\xc2\x9b" "b", "a_b", "a C1 control, one _ for it"},
};

TEST(SafeFileName, ReplacesEachControlThatHidesWhatTheNameIs) {
  for (const Name& c : kNames) EXPECT_EQ(safeFileName(c.in, 1, "text/plain"), c.out) << c.why;
}

// Each name tried once: 10,000 attachments of one name, with files of some
// of its numbered names there already, take one try each and one for each
// file in the way, and get the free names in order.
TEST(FreeNames, ManyOfOneNameCostOneTryEach) {
  constexpr size_t kCount = 10000;
  const std::set<std::string> there = {"f.txt", "f-3.txt", "f-4.txt", "f-9000.txt"};
  FreeNames names;
  std::vector<std::string> taken;
  std::set<std::string> seen;
  size_t tries = 0;
  for (size_t i = 0; i < kCount; ++i) {
    for (;;) {
      const std::string name = names.next("f.txt");
      ++tries;
      ASSERT_TRUE(seen.insert(name).second) << name << " handed out twice";
      if (!there.contains(name)) {
        taken.push_back(name);
        break;
      }
    }
  }
  EXPECT_EQ(tries, kCount + there.size());
  EXPECT_EQ(taken.front(), "f-1.txt");
  EXPECT_EQ(taken[2], "f-5.txt");
  EXPECT_EQ(taken.back(), "f-" + std::to_string(kCount + there.size() - 1) + ".txt");
  // Another name begins again with itself.
  EXPECT_EQ(names.next("g.txt"), "g.txt");
  EXPECT_EQ(names.next("g.txt"), "g-1.txt");
}

}  // namespace
}  // namespace tavro::cli
