// What the secure retrieval reads out of single reply lines: STAT's count
// and octets, the numbers of LIST and UIDL lines, whether a unique id can be
// trusted, and whether a refused login is a refusal of logins in clear
// rather than of the credentials. Plain functions over text; the session
// decides what follows from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::pop3 {

// RFC 1939 2: a unique id is 1 to 70 characters 0x21-0x7E.
inline constexpr size_t kMaxUid = 70;

// "+OK nn mm": nn, digits only, within 32 bits; nothing else is a count.
std::optional<int32_t> statCount(std::string_view line);

// "+OK nn mm": mm, when it is a number (saturated at 2^64-1).
std::optional<uint64_t> statOctets(std::string_view line);

// A decimal number of at most `most` digits, nothing else (saturated at
// 2^64-1).
std::optional<uint64_t> decimalNumber(std::string_view digits, size_t most = 20);

// Whether `uid` can stand for a message: 1 to kMaxUid characters 0x21-0x7E.
bool validUid(std::string_view uid);

// RFC 3206's [AUTH] with words that say the kind of login, not the
// credentials, is what the server refuses ("-ERR [AUTH] Plaintext
// authentication disallowed on non-secure connections").
bool refusesLoginInClear(std::string_view reply);

}  // namespace tavro::pop3
