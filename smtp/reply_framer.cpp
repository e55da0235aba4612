#include "smtp/reply_framer.h"

namespace tavro::smtp {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isContinuation(std::string_view line) {
  return line.size() >= 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
         line[3] == '-';
}

}  // namespace

std::optional<std::string> ReplyFramer::next() {
  std::string_view all(buf_);
  while (true) {
    size_t crlf = all.find("\r\n", scan_);
    if (crlf == std::string_view::npos) return std::nullopt;
    std::string_view line = all.substr(scan_, crlf - scan_);
    scan_ = crlf + 2;
    if (isContinuation(line)) continue;
    std::string reply(all.substr(start_, scan_ - start_));
    start_ = scan_;
    // Drop what has been handed out once it makes up most of the buffer.
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = scan_ = 0;
    } else if (start_ > 4096 && start_ * 2 > buf_.size()) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    return reply;
  }
}

}  // namespace tavro::smtp
