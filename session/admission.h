// The admission of a message's size: the largest message a session takes
// (SessionLimits::maxMessageSize; none: as large as a string may be), and the
// texts of a message that goes past it, as announced or as it grows, or past
// what a server takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavro/limits.h"

namespace tavro::session {

class SizeAdmission {
 public:
  explicit SizeAdmission(const SessionLimits& limits);

  uint64_t most() const { return most_; }

  // Message `n`'s status line of `statusLine` bytes announces `announced`
  // octets: nullopt when a reply of that size may come, else why not.
  std::optional<std::string> announced(int64_t n, double announced, size_t statusLine) const;
  // Message `n`'s reply has come to `total` bytes, its status line of
  // `statusLine` bytes included; `mostBody`: what its announced size allows,
  // twice that size and `slack` bytes more (UINT64_MAX: none announced).
  std::optional<std::string> grown(int64_t n, uint64_t total, size_t statusLine,
                                   uint64_t mostBody, uint64_t slack) const;

  // SMTP SIZE: a message of `bytes` to a server that takes at most
  // `serverMost` (0: no limit).
  static std::optional<std::string> serverRefuses(uint64_t bytes, uint64_t serverMost);

 private:
  uint64_t most_;
};

}  // namespace tavro::session
