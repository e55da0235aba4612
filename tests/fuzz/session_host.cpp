#include "tests/fuzz/session_host.h"

#include "platform/loop.h"
#include "net/transport.h"
#include "tavro/msgbox.h"
#include "tests/fuzz/check.h"
#include "tests/support/test_host.h"

namespace tavro::fuzz {
namespace {

// Never destroyed: the peer's destructor puts back this thread's transport
// factory, which is gone by the time static objects are destroyed at exit.
std::shared_ptr<ScriptedPeer>& thePeer() {
  static auto* p = new std::shared_ptr<ScriptedPeer>;
  return *p;
}

}  // namespace

void setUpSessionHost(std::string_view localHostName,
                      std::function<void(const std::string&)> onBox) {
  // Kept for the whole run: the windows save their positions there.
  static testing::TempUserDirs dirs;
  net::setLocalHostNameForTesting(std::string(localHostName));
  thePeer() = ScriptedPeer::install();
  setMessageBoxHandler([onBox = std::move(onBox)](const MessageBox& box) {
    thePeer()->note(std::string(kBoxNote) + box.prompt);
    if (onBox) onBox(box.prompt);
  });
}

ScriptedPeer& peer() { return *thePeer(); }

std::vector<ScriptedPeer::Step> stepsOf(const Dialogue& d, const UserActions& actions) {
  std::vector<ScriptedPeer::Step> steps;
  for (const DialogueStep& s : d.steps) {
    switch (s.kind) {
      case DialogueStep::Arrive:
        steps.push_back({ScriptedPeer::Step::Arrive, s.bytes, {}});
        break;
      case DialogueStep::Stop:
        steps.push_back({ScriptedPeer::Step::Call, {}, actions.stop});
        break;
      case DialogueStep::CloseWindow:
        steps.push_back({ScriptedPeer::Step::Call, {}, actions.closeWindow});
        break;
      case DialogueStep::Fail:
        // The error text travels in the field that holds the bytes of an Arrive step.
        steps.push_back({ScriptedPeer::Step::Fail, "Connection reset by peer", {}});
        break;
      case DialogueStep::PeerClose:
        steps.push_back({ScriptedPeer::Step::Close, {}, {}});
        break;
    }
  }
  return steps;
}

void runUntilQuiet(size_t budget, std::string_view what) {
  asio::io_context& io = platform::Loop::current().context();
  // poll_one never waits: it returns 0 once no handler is ready, even if a timer is still pending.
  // With a budget of 100, the 101st handler fails the check.
  for (size_t ran = 0; io.poll_one() > 0;) FUZZ_CHECK(++ran <= budget, what);
}

}  // namespace tavro::fuzz
