// parseEhlo and parseCapa on any bytes, as sent and behind a status line that
// lets them reach the keyword lines: they never fail, every mechanism kept is
// a valid name in capitals and kept once, within the caps, each flag is set
// exactly when its keyword is there, and a reply with another status gives
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pop3/capabilities.h"
#include "smtp/capabilities.h"
#include "tests/fuzz/check.h"

namespace {

// Caps can't be deduced from the argument, so each caller names it; it supplies the limits of its
// own protocol, SMTP or POP3.
template <class Caps>
void checkMechanisms(const std::vector<std::string>& mechanisms) {
  FUZZ_CHECK(mechanisms.size() <= Caps::kMaxMechanisms, "at most kMaxMechanisms mechanisms");
  for (size_t i = 0; i < mechanisms.size(); ++i) {
    const std::string& m = mechanisms[i];
    FUZZ_CHECK(!m.empty() && m.size() <= Caps::kMaxMechanismName, "a mechanism name is 1 to 20 long");
    // Lower case fails here, so a reply's "plain" may only be kept as "PLAIN".
    FUZZ_CHECK(std::all_of(m.begin(), m.end(),
                           [](char c) {
                             return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                           }),
               "a mechanism name is of [A-Z0-9-_]");
    // The search covers only the names before i, so finding nothing returns begin() + i. With
    // PLAIN, LOGIN, PLAIN it stops at index 0 when i is 2, and the check fails.
    FUZZ_CHECK(std::find(mechanisms.begin(), mechanisms.begin() + i, m) == mechanisms.begin() + i,
               "each mechanism once");
  }
}

void checkEhlo(std::string_view reply) {
  const tavro::smtp::Capabilities c = tavro::smtp::parseEhlo(reply);
  // A reply shorter than three bytes gives a shorter substr, which also counts as no 250. The rule
  // runs one way: a reply that starts with 250 may still give nothing.
  if (reply.substr(0, 3) != "250") FUZZ_CHECK(c == tavro::smtp::Capabilities{}, "no 250, nothing");
  checkMechanisms<tavro::smtp::Capabilities>(c.auth);
  // Strictly less, because the greeting takes one of the kMaxLines lines.
  FUZZ_CHECK(c.keywords.size() < tavro::smtp::Capabilities::kMaxLines, "the greeting is no keyword");
  for (const auto& k : c.keywords) {
    // This find is case-sensitive, so a keyword must be kept as the server spelled it, unlike a
    // mechanism name.
    FUZZ_CHECK(!k.empty() && reply.find(k) != std::string_view::npos, "a keyword is a word of the reply");
    FUZZ_CHECK(k.find_first_of(" \t\r\n") == std::string::npos, "a keyword is one word");
  }
  // Equality checks both directions: a flag without its keyword fails, and so does a keyword
  // without its flag.
  FUZZ_CHECK(c.startTls == c.has("STARTTLS"), "startTls exactly with STARTTLS");
  FUZZ_CHECK(c.pipelining == c.has("PIPELINING"), "pipelining exactly with PIPELINING");
  FUZZ_CHECK(c.eightBitMime == c.has("8BITMIME"), "eightBitMime exactly with 8BITMIME");
  FUZZ_CHECK(c.smtpUtf8 == c.has("SMTPUTF8"), "smtpUtf8 exactly with SMTPUTF8");
  FUZZ_CHECK(c.chunking == c.has("CHUNKING"), "chunking exactly with CHUNKING");
  FUZZ_CHECK(c.enhancedStatusCodes == c.has("ENHANCEDSTATUSCODES"), "enhancedStatusCodes exactly with its keyword");
  // One direction only, since a SIZE line may leave no size.
  if (c.size) FUZZ_CHECK(c.has("SIZE"), "a size only from a SIZE line");
}

void checkCapa(std::string_view reply) {
  const tavro::pop3::Capabilities c = tavro::pop3::parseCapa(reply);
  const std::string_view status = reply.substr(0, 3);
  // The length is tested first, so the indexing stays in range on short replies. Setting bit 0x20
  // turns 'O' (0x4F) into 'o' (0x6F), so "+ok" and "+Ok" pass as well.
  const bool ok = status.size() == 3 && status[0] == '+' && (status[1] | 0x20) == 'o' && (status[2] | 0x20) == 'k';
  if (!ok) FUZZ_CHECK(c == tavro::pop3::Capabilities{}, "no +OK, nothing");
  checkMechanisms<tavro::pop3::Capabilities>(c.sasl);
  FUZZ_CHECK(c.lines.size() < tavro::pop3::Capabilities::kMaxLines, "the status line is no capability");
  for (const auto& l : c.lines) {
    // Unlike an EHLO keyword, a line may hold spaces, as it keeps its arguments.
    FUZZ_CHECK(l.find('\n') == std::string::npos, "a line holds no line end");
    FUZZ_CHECK(reply.find(l) != std::string_view::npos, "a line is a piece of the reply");
  }
  FUZZ_CHECK(c.stls == c.has("STLS"), "stls exactly with STLS");
  FUZZ_CHECK(c.user == c.has("USER"), "user exactly with USER");
  FUZZ_CHECK(c.pipelining == c.has("PIPELINING"), "pipelining exactly with PIPELINING");
  FUZZ_CHECK(c.uidl == c.has("UIDL"), "uidl exactly with UIDL");
  FUZZ_CHECK(c.top == c.has("TOP"), "top exactly with TOP");
  FUZZ_CHECK(c.respCodes == c.has("RESP-CODES"), "respCodes exactly with RESP-CODES");
  FUZZ_CHECK(c.authRespCode == c.has("AUTH-RESP-CODE"), "authRespCode exactly with AUTH-RESP-CODE");
  // These three are stricter than SIZE above: an EXPIRE line must leave a value whatever its
  // argument looks like.
  FUZZ_CHECK(c.expire.has_value() == c.has("EXPIRE"), "expire exactly with EXPIRE");
  FUZZ_CHECK(c.loginDelay.has_value() == c.has("LOGIN-DELAY"), "loginDelay exactly with LOGIN-DELAY");
  FUZZ_CHECK(c.implementation.has_value() == c.has("IMPLEMENTATION"), "implementation exactly with its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkEhlo(in);
  // The hyphen marks a reply that continues, and the CR LF makes the input start on a line of its
  // own.
  checkEhlo("250-mx\r\n" + std::string(in));
  checkCapa(in);
  checkCapa("+OK\r\n" + std::string(in));
  return 0;
}
