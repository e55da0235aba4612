// The messages of one retrieval as they come, and the list made of them at
// the end; and how much memory the session lets a server's claims cost.
//
// Memory is taken for messages as they arrive, never for a count alone: the
// store keeps them in the order they came (the highest number first) and
// makes the list, up to the highest message that came, when the session is
// over.
//
// What a server can make the store hold is bounded three ways, each a
// LimitError that ends the session as a failure deleting nothing:
// - at STAT, the list the count would take must fit in a quarter of the
//   memory available then (platform/memory.h): the rest is for the messages'
//   texts and for the copies a host makes of the list;
// - as text comes, all the messages kept must stay within what STAT's octets
//   allow, counted as a reply to RETR is (see mostReplyBody), and together
//   with the list within the memory available at STAT;
// - a single reply is bounded by the session (its announced size and the
//   session's largest message).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/variant.h"

namespace tavro::pop3 {

// A server pushed the session past a size limit; what() names it in words.
class LimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MessageStore {
 public:
  // What the list costs per message it reaches to: its element, the store's
  // element it is moved from (both live while the list is made), and the
  // smallest block a reply to RETR takes once it outgrows a string's own
  // room (a status line that announces a size does).
  static constexpr uint64_t kListedMessageBytes = 2 * sizeof(std::string) + 48;

  // How far a reply to RETR may outgrow the size its status line announced,
  // in bytes after the status line. Servers count differently: Dovecot counts
  // line ends as CR LF (bare-LF mail included) but not the stops it doubles
  // (a message of 1000 "." lines is announced as 3014 octets and sent as
  // 4017 after the status line); a server that counts mail stored with bare
  // LF as stored sends up to twice that, since a line "." LF becomes ".."
  // CR LF. So twice the size, the terminator and kRetrSlack for headers a
  // server adds as it sends; beyond that the server is not counting but
  // streaming.
  static constexpr uint64_t kRetrSlack = 4096;
  static uint64_t mostReplyBody(double announced);

  // Whether a mailbox of `count` messages, as the STAT reply announced it,
  // can be listed. Throws tavro::Error kOverflow when the count exceeds the
  // mailbox size the reply gives (every message takes at least one octet).
  static void checkAnnounced(int32_t count, std::string_view statReply);

  // A new mailbox of `count` messages, as `statReply` announced it, with
  // `availableMemory` bytes to spare; forgets what was kept before. Throws
  // LimitError when its list alone would take more than a quarter of that:
  // the session fails there, before any RETR.
  void begin(int32_t count, std::string_view statReply, uint64_t availableMemory);

  // The text gathered so far for message n (count down to 1).
  std::string& text(int32_t n);

  // Counts `bytes` more of message text before they are kept. Throws
  // LimitError (and counts nothing) when the messages would come to more
  // than STAT's octets allow or than the memory available at STAT.
  void admit(size_t bytes);

  // Makes room at once for the size that message n's status line announced
  // and some dot-stuffing, instead of doubling as it grows: a large message
  // then costs its size once, not twice. The claim is believed up to 512 MiB
  // and up to the memory the mailbox has left.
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
    kept_ = 0;
  }

 private:
  int32_t count_ = 0;             // the count that STAT announced
  std::vector<std::string> got_;  // got_[i] is message count_ - i
  uint64_t kept_ = 0;             // bytes of message text admitted
  double mostKept_ = 0;           // what STAT's octets allow of them
  uint64_t memory_ = 0;           // available at STAT, less the list
};

}  // namespace tavro::pop3
