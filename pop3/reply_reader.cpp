#include "pop3/reply_reader.h"

#include <cstring>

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
  nextForm_ = form_ = Form::Element;
  lineStart_ = true;
  afterCr_ = false;
  dot_ = Dot::None;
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
        return Unit{Unit::Status, std::move(line), false, crlf + 2};
      }
      // The status line stays at the front: the first piece begins with it.
      compact();
      multiLine_ = false;
      phase_ = Phase::Body;
      statusPending_ = true;
      statusLen_ = crlf + 2;
      tail_ = "\r\n";
      form_ = std::exchange(nextForm_, Form::Element);
      lineStart_ = true;
      afterCr_ = false;
      dot_ = Dot::None;
      // Its own bytes are counted with the first piece, which they begin.
      return Unit{Unit::MultiLineStatus, std::move(line), false, 0};
    }
    case Phase::TooLong:
      return std::nullopt;
    case Phase::Body: {
      if (buf_.empty()) return std::nullopt;
      const size_t status = statusPending_ ? statusLen_ : 0;
      const size_t end = replyEnd();
      const bool last = end != std::string::npos;
      std::string piece;
      if (!last) {
        piece = std::exchange(buf_, {});
      } else {
        piece = buf_.substr(0, end);
        buf_.erase(0, end);
        endReply();
      }
      const size_t raw = piece.size();
      if (form_ == Form::Text) piece = unstuff(std::string_view(piece).substr(status));
      return Unit{Unit::Piece, std::move(piece), last, raw};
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

std::string ReplyReader::unstuff(std::string_view s) {
  std::string out;
  const size_t n = s.size();
  // The state at `base`: whether s[base] starts a line, whether the byte
  // before it was a CR.
  size_t base = 0;
  bool starts = lineStart_, cr = afterCr_;
  if (dot_ == Dot::Dot && n > 0) {
    if (s[0] == '\r') {
      dot_ = Dot::DotCr;
      base = 1;
    } else {
      dot_ = Dot::None;  // a stuffed dot, dropped
      starts = cr = false;
    }
  }
  if (dot_ == Dot::DotCr && base < n) {
    if (s[base] == '\n') {  // the terminating line: the text is over
      dot_ = Dot::None;
      return out;
    }
    out += '\r';  // the dot was stuffed; its CR is text
    dot_ = Dot::None;
    starts = false;
    cr = true;
  }
  if (dot_ != Dot::None) return out;  // still undecided: the piece was used up
  const auto startsLine = [&](size_t k) {
    if (k >= base + 2) return s[k - 2] == '\r' && s[k - 1] == '\n';
    if (k == base + 1) return cr && s[base] == '\n';
    return starts;
  };
  out.reserve(n - base);
  // Dots are far sparser than line ends (none at all in Base64): the search
  // goes from dot to dot.
  size_t from = base;
  for (size_t at = base; at < n;) {
    const void* hit = std::memchr(s.data() + at, '.', n - at);
    if (hit == nullptr) break;
    const size_t d = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    at = d + 1;
    if (!startsLine(d)) continue;
    out.append(s, from, d - from);
    from = d + 1;  // a line's first dot is never text
    if (d + 1 == n) {
      dot_ = Dot::Dot;
      return out;
    }
    if (s[d + 1] == '\r') {
      if (d + 2 == n) {
        dot_ = Dot::DotCr;
        return out;
      }
      if (s[d + 2] == '\n') return out;  // the terminating line
    }
  }
  out.append(s, from, n - from);
  if (n >= base + 2) {
    lineStart_ = s[n - 2] == '\r' && s[n - 1] == '\n';
    afterCr_ = s[n - 1] == '\r';
  } else if (n == base + 1) {
    lineStart_ = cr && s[base] == '\n';
    afterCr_ = s[base] == '\r';
  } else {
    lineStart_ = starts;
    afterCr_ = cr;
  }
  return out;
}

}  // namespace tavro::pop3
