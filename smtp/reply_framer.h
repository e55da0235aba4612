// Gathers the bytes of an SMTP connection into complete replies.
//
// A reply ends with the first line (ending in CR LF) that is not a
// continuation line: a continuation line has three digits followed by "-"
// ("250-SIZE"). So "220 ready" CR LF is one reply, "250-a" CR LF "250 b" CR LF
// is one reply, and a line that does not begin with three digits ends a reply
// of its own (the session refuses it). Data may come in pieces of any size: a
// line split over two arrivals, or several replies in one.
//
// What a server can make the framer hold is bounded: a line longer than
// kMaxLine bytes (its CR LF not counted), a reply of more than kMaxLines lines
// or of more than kMaxReply bytes (every CR LF counted) breaks a cap. The
// breach is told as soon as the bytes gathered prove it, without waiting for
// the line or the reply to end: a line without CR LF is held to the line cap.
// After a breach the framer holds nothing, takes nothing and hands out no
// reply until reset. Every byte is looked at once, however the data is cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::smtp {

class ReplyFramer {
 public:
  static constexpr size_t kMaxLine = 8192;
  static constexpr size_t kMaxLines = 256;
  static constexpr size_t kMaxReply = 65536;

  enum class Breach { None, LineTooLong, TooManyLines, ReplyTooLong };

  void append(std::string_view data) {
    if (breach_ == Breach::None) buf_.append(data);
  }

  // The next complete reply, its final CR LF included; nothing while the
  // reply is incomplete or after a breach (see breach()).
  std::optional<std::string> next();

  // Which cap the server broke, if any.
  Breach breach() const { return breach_; }
  // The cap in words, for an outcome's detail ("a reply line longer than 8192
  // bytes"); empty for Breach::None.
  static std::string_view describe(Breach breach);

  // Forgets everything gathered (a new or closed connection), a breach too.
  void reset();

  bool empty() const { return start_ == buf_.size(); }

 private:
  void fail(Breach breach);

  std::string buf_;
  size_t start_ = 0;     // where the reply being gathered begins
  size_t scan_ = 0;      // where the line being looked at begins
  size_t searched_ = 0;  // how far that line has been searched for its CR LF
  size_t lines_ = 0;     // complete lines of the reply being gathered
  Breach breach_ = Breach::None;
};

}  // namespace tavro::smtp
