#include "session/admission.h"

namespace tavro::session {
namespace {

uint64_t saturated(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

SizeAdmission::SizeAdmission(const SessionLimits& limits)
    : most_(limits.maxMessageSize ? limits.maxMessageSize : std::string().max_size()) {}

std::optional<std::string> SizeAdmission::announced(int64_t n, double announced,
                                                    size_t statusLine) const {
  // The reply is at least its status line, the announced text and ".\r\n".
  if (announced + static_cast<double>(statusLine + 3) <= static_cast<double>(most_))
    return std::nullopt;
  return "message " + std::to_string(n) + " is announced as " +
         std::to_string(saturated(announced)) +
         " octets, more than the largest message retrieved (" + std::to_string(most_) +
         " octets)";
}

std::optional<std::string> SizeAdmission::grown(int64_t n, uint64_t total, size_t statusLine,
                                                uint64_t mostBody, uint64_t slack) const {
  if (total > most_)
    return "message " + std::to_string(n) + " grew past the largest message retrieved (" +
           std::to_string(most_) + " octets)";
  if (total - statusLine > mostBody)
    return "message " + std::to_string(n) +
           " went on past twice the size its status line announced and " +
           std::to_string(slack) + " bytes more";
  return std::nullopt;
}

std::optional<std::string> SizeAdmission::serverRefuses(uint64_t bytes, uint64_t serverMost) {
  if (serverMost == 0 || bytes <= serverMost) return std::nullopt;
  return "the message takes " + std::to_string(bytes) + " bytes, the server takes at most " +
         std::to_string(serverMost);
}

}  // namespace tavro::session
