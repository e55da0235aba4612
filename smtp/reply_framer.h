// Gathers the bytes of an SMTP connection into complete replies.
//
// A reply ends with the first line (ending in CR LF) that is not a
// continuation line: a continuation line has three digits followed by "-"
// ("250-SIZE"). So "220 ready" CR LF is one reply, "250-a" CR LF "250 b" CR LF
// is one reply, and a line that does not begin with three digits ends a reply
// of its own (the session refuses it). Data may come in pieces of any size: a
// line split over two arrivals, or several replies in one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro::smtp {

class ReplyFramer {
 public:
  void append(std::string_view data) { buf_.append(data); }

  // The next complete reply, its final CR LF included; nothing while the
  // reply is incomplete.
  std::optional<std::string> next();

  // Forgets everything gathered (a new or closed connection).
  void reset() {
    buf_.clear();
    start_ = scan_ = 0;
  }

  bool empty() const { return start_ == buf_.size(); }

 private:
  std::string buf_;
  size_t start_ = 0;  // where the reply being gathered begins
  size_t scan_ = 0;   // where the line being looked at begins
};

}  // namespace tavro::smtp
