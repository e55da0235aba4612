// Reading numbers out of POP3 status lines, and the tests the session makes
// on a complete status reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::pop3 {

// A count of octets read as a double, as a uint64_t: 0 below zero or for
// NaN, the largest value from 2^64 on. A plain conversion of a number out of
// range is undefined, and a server chooses the number.
uint64_t saturatedOctets(double value);

// The 1-based position of "OK" within the first 3 characters, 0 when absent.
int okPos(std::string_view reply);

// Whether "ERR" stands within the first 5 characters ("-ERR ...").
bool isErr(std::string_view reply);

// The number that follows the status indicator: between the first space of
// the first line and the next space
// ("+OK 1234 octets" -> 1234; "+OK 3 1052" -> 3), rounded down.
// Throws tavro::Error when the line has no first or no second space, when the
// text between them is not a number, or when the number (or the number plus
// `headroom`) does not fit in 32 bits.
int32_t numberAfterIndicator(std::string_view text, int32_t headroom = 0);

// The same number, rounded down, when the first line has one between its
// first and second space; nothing otherwise ("+OK message follows", "+OK").
// Never throws: a RETR status line without it announces no size, which RFC
// 1939 allows.
std::optional<double> announcedNumber(std::string_view text);

}  // namespace tavro::pop3
