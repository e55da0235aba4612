/*
 * Turns a fuzz input into an ordered list of dialogue steps in one pass, collecting plain bytes
 * until a marker or the end of the input closes the arrival, and joins the arrivals again on
 * request.
 */
#include "tests/fuzz/dialogue_input.h"

namespace tavro::fuzz {

std::string Dialogue::serverBytes() const {
  std::string all;
  for (const DialogueStep& s : steps)
    if (s.kind == DialogueStep::Arrive) all += s.bytes;
  return all;
}

Dialogue readDialogue(std::string_view input) {
  Dialogue d;
  std::string arrival;
  auto endArrival = [&] {
    if (!arrival.empty()) d.steps.push_back({DialogueStep::Arrive, std::move(arrival)});
    // A moved-from string has no specified content, so it is cleared before the next arrival.
    arrival.clear();
  };
  for (size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '\x1f') {
      endArrival();
    } else if (c == '\x1e') {
      endArrival();
      // Steps onto the letter so that it isn't taken as server data; a marker at the very end has
      // none.
      if (++i == input.size()) break;
      switch (input[i]) {
        case 'S':
          d.steps.push_back({DialogueStep::Stop, {}});
          break;
        case 'X':
          d.steps.push_back({DialogueStep::CloseWindow, {}});
          break;
        case 'E':
          d.steps.push_back({DialogueStep::Fail, {}});
          break;
        case 'P':
          d.steps.push_back({DialogueStep::PeerClose, {}});
          break;
        case 'D':
          d.debug = true;
          break;
        case 'K':
          ++d.keeperRefuses;
          break;
        default:
          break;
      }
    } else {
      arrival += c;
    }
  }
  endArrival();
  return d;
}

}  // namespace tavro::fuzz
