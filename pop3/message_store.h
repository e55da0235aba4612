// The messages of one retrieval as they come, and the list made of them at
// the end; and how much memory the session lets a server's claims cost.
//
// Memory is taken for messages as they arrive, never for a count alone: the
// store keeps them in the order they came (the highest number first) and
// makes the list, up to the highest message that came, when the session is
// over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/variant.h"

namespace tavro::pop3 {

class MessageStore {
 public:
  // Whether a mailbox of `count` messages, as the STAT reply announced it,
  // can be listed. Throws tavro::Error kOverflow when the count exceeds the
  // mailbox size the reply gives (every message takes at least one octet),
  // and std::bad_alloc when its list alone would take more than a quarter of
  // the machine's memory: the session fails there, before any RETR, instead
  // of exhausting the machine.
  static void checkAnnounced(int32_t count, std::string_view statReply);

  // A new mailbox of `count` messages; forgets what was kept before.
  void begin(int32_t count);

  // The text gathered so far for message n (count down to 1).
  std::string& text(int32_t n);

  // Makes room at once for the size that message n's status line announced
  // and some dot-stuffing, instead of doubling as it grows: a large message
  // then costs its size once, not twice. The claim is believed up to 512 MiB.
  void reserveAnnounced(std::string& text, size_t statusLineSize, int32_t announced);

  // Gives back what a claim reserved beyond the text that came.
  static void trim(std::string& text);

  // The list: element 0 empty, element n message n, reaching to the highest
  // message that came; element 0 alone when none came, nothing at all when
  // the connection never opened. The store is empty afterwards.
  StringArray takeList(bool connectionOpened);

  void clear() {
    got_.clear();
    count_ = 0;
  }

 private:
  int32_t count_ = 0;             // the count that STAT announced
  std::vector<std::string> got_;  // got_[i] is message count_ - i
};

}  // namespace tavro::pop3
