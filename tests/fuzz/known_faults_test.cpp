// Faults that fuzzing found in the library and that a replay alone would not
// show (memory taken, not a crash), playing the fuzzer's input through the
// scripted transport as the harness does. A fault not yet fixed has its test
// DISABLED_ and its input in known_faults/; once fixed, the prefix goes, the
// input moves to regressions/ and the matching skip in the harness goes too.
// Run the disabled ones with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tests/fuzz/dialogue_input.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/test_host.h"

namespace tavro::fuzz {
namespace {

// An input under tests/fuzz.
std::string input(const std::string& name) {
  std::ifstream in(std::filesystem::path(TAVRO_FUZZ_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// checkMail against a server that plays the dialogue, then closes.
StringArray checkMailAgainst(const std::string& dialogue) {
  auto peer = ScriptedPeer::install();
  std::vector<ScriptedPeer::Step> steps;
  for (const DialogueStep& s : readDialogue(dialogue).steps)
    if (s.kind == DialogueStep::Arrive) steps.push_back({ScriptedPeer::Step::Arrive, s.bytes, {}});
  peer->play(std::move(steps), /*closeAtEnd=*/true);
  StringArray list = tavroEngine().checkMail("pop.test", "ann", "secret", int32_t{110}, false);
  pop3::FrmCheckMail::forThisThread().Unload();
  return list;
}

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class KnownFaults : public ::testing::Test {
 protected:
  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
};

// Checks the peak memory of this process around fn: at most `kb` more.
template <class Fn>
void takesAtMost(long kb, Fn fn, const char* what) {
  const long before = peakRssKb();
  fn();
  EXPECT_LT(peakRssKb() - before, kb) << what;
}

// Found by the fuzzer: the session made its list at the size that STAT
// announced, 32 bytes a message, before any message had arrived; "+OK
// 377777777 320" asked for 12 GB. Now the list is made when the session is
// over and reaches to the highest message that came, so a count costs
// nothing by itself, whether it is above the mailbox's octets, within them,
// or beside octets that are no number. The counts are cut to twenty million
// where the input allows it, to keep a test to 640 MB should the fault come
// back.
TEST_F(KnownFaults, AStatCountTakesNoMemoryBeforeItsMessagesCome) {
  const struct {
    const char* input;
    const char* count;  // replaced by twenty million, when not empty
  } cases[] = {
      {"regressions/pop3_session/stat_count_above_its_octets", "100000000"},
      {"regressions/pop3_session/stat_count_within_its_octets", "100000000 100000000"},
      {"regressions/pop3_session/stat_count_as_found_again", ""},  // &H8888888, octets no number
  };
  for (const auto& c : cases) {
    std::string dialogue = input(c.input);
    if (*c.count) {
      const std::string count = c.count;
      const std::string cut = count.find(' ') == std::string::npos ? "20000000" : "20000000 20000000";
      ASSERT_NE(dialogue.find(count), std::string::npos) << c.input;
      dialogue.replace(dialogue.find(count), count.size(), cut);
    }
    StringArray list;
    takesAtMost(
        64 * 1024, [&] { list = checkMailAgainst(dialogue); }, c.input);
    EXPECT_EQ(list.items.size(), 1u) << c.input << ": no message came";
  }
}

}  // namespace
}  // namespace tavro::fuzz
