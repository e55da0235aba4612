// Faults that fuzzing found in the library and that are not fixed yet: one
// test each, DISABLED_ so that the suite passes until the owner of the code
// fixes it, then drops the prefix (and the matching skip in the harness).
// Run them with --gtest_also_run_disabled_tests. Each plays its input from
// known_faults/ through the scripted socket, as the harness does.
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

std::string input(const std::string& name) {
  std::ifstream in(std::filesystem::path(TAVRO_FUZZ_DIR) / "known_faults" / name, std::ios::binary);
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

// The session makes the list at the size that STAT announces before any
// message has arrived, 32 bytes a message, and declines only a count whose
// list would take more than a quarter of the machine's memory. So one line
// from a server takes up to that much: "+OK 100000000 0" takes 3.2 GB, and
// the fuzzer's own find (stat_count_as_found, "+OK 377777777 320") asked for
// 12 GB, which a machine of 64 GB still grants. Stack of the fuzzer's find:
//   std::vector<std::string>::assign
//   tavro::pop3::CheckSession::step           pop3/check_session.cpp, case 3
//   tavro::pop3::CheckSession::onStatusReply
//   tavro::pop3::CheckSession::onDataArrival
// Twenty million here, to keep the test to 640 MB while the fault is there.
TEST_F(KnownFaults, AStatCountTakesNoMemoryBeforeItsMessagesArrive) {
  std::string dialogue = input("pop3_session/stat_count_of_a_hundred_million");
  dialogue.replace(dialogue.find("100000000"), 9, "20000000");
  const long before = peakRssKb();
  checkMailAgainst(dialogue);
  EXPECT_LT(peakRssKb() - before, 64 * 1024) << "kB taken for messages that never came";
}

}  // namespace
}  // namespace tavro::fuzz
