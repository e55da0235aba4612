#include "pop3/reply_reader.h"

namespace tavro::pop3 {
namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";
constexpr size_t kTailSize = kTerminator.size() - 1;

}  // namespace

void ReplyReader::append(std::string_view data) {
  if (phase_ == Phase::TooLong) return;
  compact();
  buf_.append(data);
}

void ReplyReader::compact() {
  buf_.erase(0, head_);
  head_ = 0;
}

void ReplyReader::skip() {
  if (phase_ == Phase::Body) phase_ = Phase::Skip;
}

void ReplyReader::endWithStatus() {
  if (phase_ != Phase::Body || !statusPending_) return;
  // The status line is still at the front of buf_ (compacted when yielded).
  head_ = statusLen_;
  scanned_ = 0;
  statusPending_ = false;
  endReply();
}

void ReplyReader::reset() {
  buf_.clear();
  head_ = scanned_ = 0;
  phase_ = Phase::Start;
  multiLine_ = statusPending_ = false;
  statusLen_ = 0;
  tail_.clear();
}

size_t ReplyReader::terminatorEnd(size_t from) const {
  // A terminator that began in an earlier arrival ends within the first
  // bytes here; one that lies wholly here ends later, so this one is first.
  std::string joint = tail_;
  joint.append(std::string_view(buf_).substr(from, kTailSize));
  size_t p = joint.find(kTerminator);
  if (p != std::string::npos) return from + p + kTerminator.size() - tail_.size();
  p = buf_.find(kTerminator, from);
  return p == std::string::npos ? p : p + kTerminator.size();
}

size_t ReplyReader::replyEnd() {
  const size_t from = statusPending_ ? statusLen_ : 0;
  statusPending_ = false;
  const size_t end = terminatorEnd(from);
  if (end == std::string::npos) keepTail(from, buf_.size());
  return end;
}

void ReplyReader::endReply() {
  phase_ = Phase::Start;
  tail_.clear();
}

void ReplyReader::keepTail(size_t from, size_t to) {
  if (to - from >= kTailSize) {
    tail_.assign(buf_, to - kTailSize, kTailSize);
    return;
  }
  tail_.append(buf_, from, to - from);
  if (tail_.size() > kTailSize) tail_.erase(0, tail_.size() - kTailSize);
}

std::optional<ReplyReader::Unit> ReplyReader::next() {
  switch (phase_) {
    case Phase::Start: {
      // Only the bytes not yet looked at are searched (the last one again,
      // which may be the CR of a CR LF cut in two), and never past the cap.
      const std::string_view rest = std::string_view(buf_).substr(head_);
      const std::string_view window = rest.substr(0, kMaxStatusLine);
      const size_t crlf = window.find("\r\n", scanned_ > 0 ? scanned_ - 1 : 0);
      if (crlf == std::string::npos) {
        if (window.size() < kMaxStatusLine) {
          scanned_ = window.size();
          return std::nullopt;
        }
        phase_ = Phase::TooLong;
        buf_.clear();
        head_ = scanned_ = 0;
        return Unit{Unit::TooLong, {}};
      }
      std::string line(rest.substr(0, crlf + 2));
      scanned_ = 0;
      if (!multiLine_) {
        head_ += crlf + 2;
        return Unit{Unit::Status, std::move(line)};
      }
      // The status line stays at the front: the first piece begins with it.
      compact();
      multiLine_ = false;
      phase_ = Phase::Body;
      statusPending_ = true;
      statusLen_ = crlf + 2;
      tail_ = "\r\n";
      return Unit{Unit::MultiLineStatus, std::move(line)};
    }
    case Phase::TooLong:
      return std::nullopt;
    case Phase::Body: {
      if (buf_.empty()) return std::nullopt;
      const size_t end = replyEnd();
      if (end == std::string::npos) return Unit{Unit::Piece, std::exchange(buf_, {}), false};
      std::string piece = buf_.substr(0, end);
      buf_.erase(0, end);
      endReply();
      return Unit{Unit::Piece, std::move(piece), true};
    }
    case Phase::Skip: {
      if (buf_.empty()) return std::nullopt;
      const size_t end = replyEnd();
      if (end == std::string::npos) {
        buf_.clear();
        return std::nullopt;
      }
      buf_.erase(0, end);
      endReply();
      return Unit{Unit::Skipped, {}};
    }
  }
  return std::nullopt;
}

}  // namespace tavro::pop3
