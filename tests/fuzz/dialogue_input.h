// How the session harnesses read their input: the server's bytes, cut into
// arrivals, with the user's and the network's doings between them.
//
//   0x1F       ends an arrival (an empty arrival is no arrival)
//   0x1E c     an action between arrivals, by the letter c:
//                S  the user presses Stop (sending: Cancel)
//                X  the user closes the window
//                E  the connection fails
//                P  the server closes the connection
//                D  (anywhere) the session runs with the debug window
//                K  (anywhere) the host keeps each message before it is
//                   deleted, and cannot keep the k-th one it is given, k
//                   being the number of K in the input (retrieval only)
//              any other letter does nothing
//   else       server data
//
// So "+OK ready\r\n\x1f+OK\r\n" is two arrivals; 0x1E and 0x1F are the two byte
// values the server never sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::fuzz {

struct DialogueStep {
  enum Kind { Arrive, Stop, CloseWindow, Fail, PeerClose };
  Kind kind;
  std::string bytes;  // Arrive
};

struct Dialogue {
  bool debug = false;
  int keeperRefuses = 0;  // the keeper's call that fails, from 1; 0: no keeper
  std::vector<DialogueStep> steps;
  // Every byte the server sends, in order.
  std::string serverBytes() const;
};

Dialogue readDialogue(std::string_view input);

}  // namespace tavro::fuzz
