// The replies of a listing, read as text: LIST's "n size" lines and UIDL's
// "n id" lines held against STAT's count, and the header of TOP n 0 kept to
// its whole lines. Pieces of one reply go in as the reply reader gives them
// (the status line in front of the first, the terminating line at the end of
// the last); out come the messages' info and the header. It sends nothing and
// ends nothing: what breaks the listing, it says.
//
// Its caps are those of the listing: a LIST or UIDL line within the status
// line's cap, a header cut after its last whole line within kMaxHeader, a TOP
// reply no longer than kMaxTopReply, what was dropped included. An id that is
// not 1 to 70 characters 0x21-0x7E, or that two messages share, counts as
// none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pop3/reply_reader.h"
#include "tavro/mail_types.h"

namespace tavro::pop3 {

// What LIST and UIDL say of a message is a tavro::MessageInfo.
class ListingReader {
 public:
  // The header kept of a message (whole lines); real ones are a few KiB.
  static constexpr size_t kMaxHeader = 64 * 1024;
  // A reply to TOP n 0 longer than this (status line and terminator
  // included) is TooLong: the header it keeps is kMaxHeader, and no header
  // of real mail comes near.
  static constexpr uint64_t kMaxTopReply = 4 * kMaxHeader;
  // A LIST or UIDL line, its line end included.
  static constexpr size_t kMaxLine = ReplyReader::kMaxStatusLine;

  enum class Reply { List, Uidl, Top };
  struct Result {
    enum Kind {
      More,      // the reply goes on
      Whole,     // the reply is whole and matches STAT
      Mismatch,  // it does not match STAT: detail says how
      TooLong,   // a line or a TOP reply past its cap: detail says which
    } kind = More;
    std::string detail;
  };

  // A mailbox of `count` messages, as STAT says; no entries yet.
  void reset(int32_t count = 0);
  // The +OK of `reply` came: `statusSize` bytes of status line lead its
  // first pieces. `message` is the message of a TOP.
  void begin(Reply reply, size_t statusSize, int32_t message = 0);
  // The next piece of the reply begun; after Mismatch or TooLong the reply
  // is not followed.
  Result take(std::string_view piece, bool last);

  // Message n is entries()[n - 1]: LIST makes them, UIDL gives them ids.
  const std::vector<MessageInfo>& entries() const { return entries_; }
  // The header of the TOP reply that was Whole: whole lines, stuffing
  // undone, each ending CR LF, no more than kMaxHeader.
  std::string takeHeader() { return std::move(header_); }
  // Gives back the memory of the reply under way.
  void release();

 private:
  Result onLine(std::string_view line);
  Result mismatch(std::string what) const;
  void cutHeader();
  void forgetSharedIds();

  int32_t count_ = 0;
  std::vector<MessageInfo> entries_;
  Reply reply_ = Reply::List;
  int32_t message_ = 0;
  size_t statusLeft_ = 0;    // status-line bytes still in front of the pieces
  std::string lineBuf_;      // a LIST/UIDL line not yet whole
  int32_t linesSeen_ = 0;    // lines read of the reply under way
  uint64_t topBytes_ = 0;    // of the TOP reply under way, what was dropped included
  bool headerFull_ = false;  // the TOP reply under way is past kMaxHeader
  std::string header_;
};

}  // namespace tavro::pop3
