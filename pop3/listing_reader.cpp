#include "pop3/listing_reader.h"

#include <algorithm>
#include <unordered_map>

#include "pop3/retrieve_replies.h"

namespace tavro::pop3 {

void ListingReader::reset(int32_t count) {
  count_ = count;
  entries_.clear();
  reply_ = Reply::List;
  message_ = 0;
  statusLeft_ = 0;
  lineBuf_.clear();
  linesSeen_ = 0;
  topBytes_ = 0;
  headerFull_ = false;
  header_.clear();
}

void ListingReader::begin(Reply reply, size_t statusSize, int32_t message) {
  reply_ = reply;
  message_ = message;
  statusLeft_ = statusSize;
  topBytes_ = 0;
  lineBuf_.clear();
  linesSeen_ = 0;
  header_.clear();
  headerFull_ = false;
}

void ListingReader::release() {
  lineBuf_ = std::string();
  header_ = std::string();
}

ListingReader::Result ListingReader::take(std::string_view piece, bool last) {
  const size_t status = std::min(statusLeft_, piece.size());
  piece.remove_prefix(status);
  statusLeft_ -= status;
  if (reply_ == Reply::Top) {
    topBytes_ += piece.size() + status;
    if (topBytes_ > kMaxTopReply)
      return {Result::TooLong, "the server's reply to TOP " + std::to_string(message_) +
                                   " 0 went on past " + std::to_string(kMaxTopReply) + " bytes"};
    // Whole lines only, within the cap; the rest is read and dropped.
    if (!headerFull_) {
      const size_t room = kMaxHeader + 3 - std::min(header_.size(), kMaxHeader + 3);
      header_.append(piece.substr(0, room));
      if (piece.size() > room) headerFull_ = true;
    }
    if (!last) return {};
    cutHeader();
    return {Result::Whole, {}};
  }
  while (!piece.empty()) {
    const size_t lf = piece.find('\n');
    const std::string_view part = piece.substr(0, lf == std::string_view::npos ? piece.size() : lf + 1);
    piece.remove_prefix(part.size());
    if (lineBuf_.size() + part.size() > kMaxLine)
      return {Result::TooLong, "the server sent a " +
                                   std::string(reply_ == Reply::List ? "LIST" : "UIDL") +
                                   " line longer than " + std::to_string(kMaxLine) + " bytes"};
    lineBuf_.append(part);
    if (lineBuf_.back() != '\n') break;
    std::string_view l = lineBuf_;
    l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (!(last && piece.empty() && l == ".")) {
      Result r = onLine(l);
      if (r.kind != Result::More) return r;
    }
    lineBuf_.clear();
  }
  if (!last) return {};
  // The terminator was the last line.
  const bool list = reply_ == Reply::List;
  if (linesSeen_ != count_)
    return mismatch(std::string(list ? "LIST" : "UIDL") + " lists " + std::to_string(linesSeen_) +
                    " messages, STAT " + std::to_string(count_));
  if (!list) forgetSharedIds();
  return {Result::Whole, {}};
}

ListingReader::Result ListingReader::onLine(std::string_view line) {
  if (!line.empty() && line.front() == '.') line.remove_prefix(1);
  const std::string nth = std::to_string(linesSeen_ + 1);
  const size_t sp = line.find(' ');
  const std::optional<uint64_t> n = decimalNumber(line.substr(0, sp), 10);
  if (reply_ == Reply::List) {
    // "n size", maybe more after the size (RFC 1939 allows it).
    if (!n || *n != static_cast<uint64_t>(linesSeen_) + 1 || *n > static_cast<uint64_t>(count_) ||
        sp == std::string_view::npos)
      return mismatch("line " + nth + " of LIST is not message " + nth + " of STAT's " +
                      std::to_string(count_));
    std::string_view rest = line.substr(sp + 1);
    const std::optional<uint64_t> size = decimalNumber(rest.substr(0, rest.find(' ')));
    if (!size) return mismatch("line " + nth + " of LIST gives no size");
    ++linesSeen_;
    entries_.push_back({linesSeen_, *size, {}});
    return {};
  }
  if (!n || *n != static_cast<uint64_t>(linesSeen_) + 1 || *n > entries_.size())
    return mismatch("line " + nth + " of UIDL is not message " + nth + " of STAT's " +
                    std::to_string(count_));
  ++linesSeen_;
  const std::string_view uid = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  if (validUid(uid)) entries_[static_cast<size_t>(*n - 1)].uid = std::string(uid);
  return {};
}

ListingReader::Result ListingReader::mismatch(std::string what) const {
  return {Result::Mismatch, "the server's listing does not match its STAT: " + what};
}

void ListingReader::forgetSharedIds() {
  // An id two messages share says nothing of either: a choice made by it
  // could delete the wrong one.
  std::unordered_map<std::string_view, size_t> first;
  std::vector<size_t> shared;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].uid.empty()) continue;
    auto [at, fresh] = first.emplace(entries_[i].uid, i);
    if (!fresh) {
      shared.push_back(at->second);
      shared.push_back(i);
    }
  }
  for (size_t i : shared) entries_[i].uid.clear();
}

void ListingReader::cutHeader() {
  // header_ is the lines and the terminator, or as much as the cap took.
  std::string_view raw = header_;
  if (!headerFull_ && raw.ends_with(".\r\n"))
    raw.remove_suffix(3);
  else if (!headerFull_ && raw.ends_with(".\n"))
    raw.remove_suffix(2);
  std::string out;
  out.reserve(std::min(raw.size() + raw.size() / 16, kMaxHeader));
  while (!raw.empty()) {
    const size_t lf = raw.find('\n');
    if (lf == std::string_view::npos) break;  // a line cut by the cap
    std::string_view l = raw.substr(0, lf);
    raw.remove_prefix(lf + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.starts_with('.')) l.remove_prefix(1);
    if (out.size() + l.size() + 2 > kMaxHeader) break;
    out.append(l).append("\r\n");
  }
  header_ = std::move(out);
  headerFull_ = false;
}

}  // namespace tavro::pop3
