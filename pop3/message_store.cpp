#include "pop3/message_store.h"

#include <unistd.h>

#include <algorithm>
#include <new>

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
  if (sp2 == std::string_view::npos) return 1e300;
  std::string_view rest = line.substr(sp2 + 1);
  rest = rest.substr(0, rest.find(' '));
  return detail::parseNumber(rest, size) ? size : 1e300;
}

// A quarter of the machine's memory.
double mostListBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 1e9;
  return static_cast<double>(pages) * static_cast<double>(size) / 4;
}

}  // namespace

void MessageStore::checkAnnounced(int32_t count, std::string_view statReply) {
  if (count > announcedMailboxSize(statReply))
    throw Error(Error::kOverflow, "More messages than octets in the mailbox");
  if (static_cast<double>(count) * sizeof(std::string) > mostListBytes()) throw std::bad_alloc();
}

void MessageStore::begin(int32_t count) {
  got_.clear();
  count_ = count;
}

std::string& MessageStore::text(int32_t n) {
  const size_t i = static_cast<size_t>(count_ - n);
  if (got_.size() <= i) got_.resize(i + 1);
  return got_[i];
}

void MessageStore::reserveAnnounced(std::string& text, size_t statusLineSize, int32_t announced) {
  if (announced <= 0) return;
  size_t believed = std::min(static_cast<size_t>(announced), kMostReserved);
  text.reserve(statusLineSize + believed + believed / 64 + kTerminator.size());
}

void MessageStore::trim(std::string& text) {
  if (text.capacity() > text.size() + text.size() / 8 + 4096) text.shrink_to_fit();
}

StringArray MessageStore::takeList(bool connectionOpened) {
  StringArray result{0, {}};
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
