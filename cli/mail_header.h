// A message's header as the sending commands change it on the way out, and
// the addresses of its To, Cc and Bcc fields. Its own small parser: plain
// text in, no MIME library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cli {

// The most of a header that the sending commands read into memory.
inline constexpr size_t kLongestHeader = 1 << 20;

// Where the header of `text` ends: the offset just after its blank line;
// text.size() when the header runs to the end. nullopt when no blank line
// comes within `limit` bytes and the text goes on past them.
std::optional<size_t> headerEnd(std::string_view text, size_t limit = kLongestHeader);

struct HeaderField {
  std::string name;  // as written, without the colon
  std::string raw;   // the whole field: its folded lines and their line breaks
  std::string value() const;  // unfolded, after the colon, spaces trimmed
};

// The fields of a header (without its blank line). Lines before the first
// field or that are no field are kept as fields without a name.
std::vector<HeaderField> headerFields(std::string_view header);

// The addr-specs of an address list: display names, quoted strings,
// comments, groups and their ends; "undisclosed-recipients:;" gives none.
std::vector<std::string> addressList(std::string_view value);

// The display name of one address ("Ann Lee <a@x>", "\"Lee, Ann\" <a@x>"),
// its quotes undone; empty when it has none.
std::string displayName(std::string_view mailbox);

// The addresses of every To, Cc and Bcc field of the header.
std::vector<std::string> headerRecipients(std::string_view header);

// A From field's value: "Name <addr>", the name quoted (RFC 5322) or an
// encoded word when it is not plain ASCII; just the address without a name.
std::string fromValue(std::string_view name, std::string_view address);

enum class SetFrom { Missing, Always, Never };

struct HeaderChanges {
  std::string sender;    // the envelope sender: From, and Message-ID's domain
  std::string fullName;  // the name of a From that is written
  SetFrom setFrom = SetFrom::Missing;
  bool undisclosed = false;  // To, Cc, Bcc become "To: undisclosed-recipients:;"
  std::string date;          // Date's value when one is written
  std::string messageId;     // Message-ID's, with its angle brackets
};

// The header with every Bcc field removed and Date, Message-ID and From
// written where missing (as `changes` says); nullopt when it needs nothing,
// so that the message goes out as it is. `header` ends with its blank line
// (or is the whole message without one); new lines take its line breaks.
std::optional<std::string> changedHeader(std::string_view header, const HeaderChanges& changes);

// Now as a Date field's value, and a new Message-ID at the sender's domain
// (this machine's name when the sender has none).
std::string dateNow();
std::string newMessageId(std::string_view sender);

}  // namespace tavro::cli
