// Faults that fuzzing found in the library, one test each, playing the
// fuzzer's input through the scripted socket as the harness does. A test
// stays DISABLED_, its input in known_faults/, until the owner of the code
// has fixed the fault; then the prefix goes, the input moves to regressions/
// and the matching skip in the harness goes too. Run the disabled ones with
// --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pop3/frm_check_mail.h"
#include "tavro/engine.h"
#include "tests/fuzz/dialogue_input.h"
#include "tests/fuzz/scripted_socket.h"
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

// The session makes its list at the size that STAT announces, 32 bytes a
// message, before any message has arrived. Found twice by the fuzzer:
// "+OK 377777777 320" asked for 12 GB (regressions/pop3_session/
// stat_count_as_found). Since 286f045 a count whose list would take more
// than a quarter of the machine's memory fails, and since 6d14aba so does a
// count above the mailbox's octets ("+OK 100000000 0"). Twenty million here,
// to keep the test to 640 MB should the fault come back.
TEST_F(KnownFaults, AStatCountAboveItsOctetsTakesNoMemory) {
  std::string dialogue = input("regressions/pop3_session/stat_count_above_its_octets");
  dialogue.replace(dialogue.find("100000000"), 9, "20000000");
  takesAtMost(
      64 * 1024, [&] { checkMailAgainst(dialogue); }, "kB for messages that never came");
}

// Still open: a count that its octets allow, or one whose octets are no
// number (taken as allowing any count), up to a quarter of the machine's
// memory, is made into the list at once: "+OK 100000000 100000000" takes
// 3.2 GB before a single message has come. The fuzzer found it again after
// 6d14aba (known_faults/pop3_session/stat_count_as_found_again: the count
// &H8888888, octets "rtttt...", 4.6 GB asked for). Stack:
//   std::vector<std::string>::assign
//   tavro::pop3::CheckSession::step           pop3/check_session.cpp, case 3
//   tavro::pop3::CheckSession::onStatusReply
//   tavro::pop3::CheckSession::onDataArrival
//   tavro::fuzz::ScriptedPeer::deliverNow
// Twenty million here, to keep the test to 640 MB while the fault is there.
TEST_F(KnownFaults, DISABLED_AStatCountWithinItsOctetsTakesNoMemoryBeforeItsMessagesCome) {
  std::string dialogue = input("known_faults/pop3_session/stat_count_within_its_octets");
  dialogue.replace(dialogue.find("100000000 100000000"), 19, "20000000 20000000");
  takesAtMost(
      64 * 1024, [&] { checkMailAgainst(dialogue); }, "kB for messages that never came");
}

}  // namespace
}  // namespace tavro::fuzz
