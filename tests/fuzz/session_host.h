// What the session harnesses share: a host with a private settings store,
// message boxes answered at once and noted in the peer's record, and the
// scripted peer behind every transport the windows make.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/dialogue_input.h"
#include "tests/support/scripted_transport.h"

namespace tavro::fuzz {

// The mark that a message box leaves in the peer's record: this prefix and
// the box's text.
inline constexpr std::string_view kBoxNote = "box: ";

// Sets the host up once: settings in a fresh temporary folder, the local
// host name, the message box handler, the scripted peer. `onBox` sees every
// box as well.
void setUpSessionHost(std::string_view localHostName,
                      std::function<void(const std::string&)> onBox = {});

ScriptedPeer& peer();

// The dialogue as the peer plays it. The user's doings are the harness's:
// each presses a window's button as a user would, and notes in the record
// that it did.
struct UserActions {
  std::function<void()> stop;
  std::function<void()> closeWindow;
};
std::vector<ScriptedPeer::Step> stepsOf(const Dialogue& d, const UserActions& actions);

// Runs this thread's pending events one at a time until none is left, and
// fails the check when more than `budget` of them run: a loop that goes on
// without input.
void runUntilQuiet(size_t budget, std::string_view what);

}  // namespace tavro::fuzz
