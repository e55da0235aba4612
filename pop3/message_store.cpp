/*
 * Bounds what a server's claims may cost and keeps message texts until they become a list.
 * checkAnnounced() and begin() judge the STAT reply; begin() also fixes the two limits that
 * admit() holds the running total against, so admit() belongs before any text is kept. Slots count
 * down from the highest message number, and takeList() turns that order round as it moves the
 * texts out.
 */
#include "pop3/message_store.h"

#include <algorithm>
#include <cstdint>

#include "pop3/reply_parsing.h"
#include "tavro/error.h"

namespace tavro::pop3 {
namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";
constexpr size_t kMostReserved = size_t{512} << 20;

// The mailbox size that a STAT reply gives behind its count ("+OK 3 1052"),
// or the largest count when it gives none.
double announcedMailboxSize(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find("\r\n"));
  size_t sp1 = line.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  double size;
  // 1e300 is above any 32-bit count, so checkAnnounced() passes and begin() is left with memory as
  // the limit that counts.
  if (sp2 == std::string_view::npos) return 1e300;
  std::string_view rest = line.substr(sp2 + 1);
  rest = rest.substr(0, rest.find(' '));
  return detail::parseNumber(rest, size) ? size : 1e300;
}

std::string mib(double bytes) { return std::to_string(saturatedOctets(bytes) >> 20); }

}  // namespace

uint64_t MessageStore::mostReplyBody(double announced) {
  const double size = std::max(announced, 0.0);
  // Up to 1e18 the doubled size still fits in 64 bits. An announced 1000 gives 2000 + 5 + 4096 =
  // 6101 bytes.
  if (size > 1e18) return UINT64_MAX;
  return 2 * static_cast<uint64_t>(size) + kTerminator.size() + kRetrSlack;
}

void MessageStore::checkAnnounced(int32_t count, std::string_view statReply) {
  if (count > announcedMailboxSize(statReply))
    throw Error(Error::kOverflow, "More messages than octets in the mailbox");
}

void MessageStore::begin(int32_t count, std::string_view statReply, uint64_t availableMemory) {
  clear();
  const double list = static_cast<double>(count) * kListedMessageBytes;
  if (list > static_cast<double>(availableMemory) / 4)
    throw LimitError("the mailbox's " + std::to_string(count) + " messages would need " +
                     mib(list) + " MiB of memory for their list; " + mib(availableMemory / 4) +
                     " MiB are available to it (a quarter of what is free)");
  count_ = count;
  // Each reply may carry a status line at the reader's cap besides its text.
  mostKept_ = 2 * announcedMailboxSize(statReply) +
              count * static_cast<double>(kTerminator.size() + kRetrSlack + 8192);
  // Cannot wrap: the check above held the list to a quarter of this memory.
  memory_ = availableMemory - static_cast<uint64_t>(list);
}

void MessageStore::admit(size_t bytes) {
  const uint64_t after = kept_ + bytes;
  if (static_cast<double>(after) > mostKept_)
    throw LimitError(
        "the messages came to more than the mailbox's size as STAT announced it "
        "allows (" +
        std::to_string(saturatedOctets(mostKept_)) + " bytes)");
  if (after > memory_)
    throw LimitError("the messages would need " + mib(static_cast<double>(after)) +
                     " MiB of memory; " + mib(static_cast<double>(memory_)) + " MiB are available");
  kept_ = after;
}

std::string& MessageStore::text(int32_t n) {
  // With count_ 3, message 3 is slot 0 and message 1 is slot 2. n must lie in 1..count_; a later
  // call that lengthens got_ may invalidate the reference returned.
  const size_t i = static_cast<size_t>(count_ - n);
  if (got_.size() <= i) got_.resize(i + 1);
  return got_[i];
}

void MessageStore::reserveAnnounced(std::string& text, size_t statusLineSize, int32_t announced) {
  if (announced <= 0) return;
  const uint64_t left = memory_ > kept_ ? memory_ - kept_ : 0;
  size_t believed = std::min({static_cast<size_t>(announced), kMostReserved,
                              static_cast<size_t>(std::min<uint64_t>(left / 2, SIZE_MAX))});
  text.reserve(statusLineSize + believed + believed / 64 + kTerminator.size());
}

void MessageStore::trim(std::string& text) {
  // A text of 8000 bytes may keep a capacity of 8000 + 1000 + 4096 = 13096 before it is shrunk.
  if (text.capacity() > text.size() + text.size() / 8 + 4096) text.shrink_to_fit();
}

StringArray MessageStore::takeList(bool connectionOpened) {
  StringArray result{0, {}};
  // Slot 0 goes to element count_: two texts from a mailbox of 3 fill elements 3 and 2, and
  // element 1 stays empty.
  if (connectionOpened) result.items.resize(got_.empty() ? 1 : static_cast<size_t>(count_) + 1);
  for (size_t i = 0; i < got_.size(); ++i) {
    std::string& text = result.items[static_cast<size_t>(count_) - i];
    text = std::move(got_[i]);
    // A message cut off after its status line announced far more keeps no
    // reservation either.
    trim(text);
  }
  got_.clear();
  return result;
}

}  // namespace tavro::pop3
