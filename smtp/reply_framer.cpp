#include "smtp/reply_framer.h"

#include <algorithm>

namespace tavro::smtp {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isContinuation(std::string_view line) {
  return line.size() >= 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
         line[3] == '-';
}

}  // namespace

std::string_view ReplyFramer::describe(Breach breach) {
  switch (breach) {
    case Breach::None: return {};
    case Breach::LineTooLong: return "The server sent a reply line longer than 8192 bytes";
    case Breach::TooManyLines: return "The server sent a reply of more than 256 lines";
    case Breach::ReplyTooLong: return "The server sent a reply longer than 65536 bytes";
  }
  return {};
}

void ReplyFramer::reset() {
  buf_.clear();
  start_ = scan_ = searched_ = lines_ = 0;
  breach_ = Breach::None;
}

void ReplyFramer::fail(Breach breach) {
  reset();
  buf_.shrink_to_fit();
  breach_ = breach;
}

std::optional<std::string> ReplyFramer::next() {
  if (breach_ != Breach::None) return std::nullopt;
  std::string_view all(buf_);
  while (true) {
    size_t crlf = all.find("\r\n", searched_);
    if (crlf == std::string_view::npos) {
      // A CR at the very end may be the first half of a line end: it is
      // looked at again with the next arrival, no other byte is.
      searched_ = std::max(scan_, all.size() - (all.ends_with('\r') ? 1 : 0));
      size_t partial = searched_ - scan_;  // the line so far, a final CR not counted
      if (partial > kMaxLine) fail(Breach::LineTooLong);
      else if (all.size() - start_ > kMaxReply) fail(Breach::ReplyTooLong);
      return std::nullopt;
    }
    std::string_view line = all.substr(scan_, crlf - scan_);
    if (line.size() > kMaxLine) {
      fail(Breach::LineTooLong);
      return std::nullopt;
    }
    scan_ = searched_ = crlf + 2;
    ++lines_;
    if (scan_ - start_ > kMaxReply) {
      fail(Breach::ReplyTooLong);
      return std::nullopt;
    }
    if (isContinuation(line)) {
      // The reply goes on, so it has at least one line more than this.
      if (lines_ >= kMaxLines) {
        fail(Breach::TooManyLines);
        return std::nullopt;
      }
      continue;
    }
    std::string reply(all.substr(start_, scan_ - start_));
    start_ = scan_;
    lines_ = 0;
    // Drop what has been handed out once it makes up most of the buffer.
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = scan_ = searched_ = 0;
    } else if (start_ > 4096 && start_ * 2 > buf_.size()) {
      buf_.erase(0, start_);
      scan_ -= start_;
      searched_ -= start_;
      start_ = 0;
    }
    return reply;
  }
}

}  // namespace tavro::smtp
