// composeMessage (tavro/message.h) with its one session limit given: the
// message library takes the caller's limit with each call instead of asking
// libtavro for it, so that it needs nothing of libtavro (compose.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "tavro/message.h"

namespace tavro::message {

// The message as composeMessage makes it; longer than `maxMessageSize`
// octets (zero: no limit) it is refused with Error::kOverflow.
std::string compose(const Composition& composition, uint64_t maxMessageSize);
// The same, written to `fd` (composeMessageTo).
void composeTo(const Composition& composition, uint64_t maxMessageSize, int fd);

}  // namespace tavro::message
