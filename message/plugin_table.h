// The functions of tavro/message.h as the message library
// libtavro-message.so.0 hands them to libtavro, which loads it at the first
// call of one of them: GMime, libmagic and what they bring along are mapped
// only by a process that composes or reads a message.
//
// The table passes C++ types (std::string, the structs of tavro/message.h)
// and lets tavro::Error pass through it as an exception. That holds only
// because both sides are built together from this tree with one compiler
// and one standard library; `abi` and the sizes let libtavro refuse a
// message library of another build instead of misreading it. The message
// library is internal: installed beside libtavro, never linked by a host.
//
// It does not link libtavro either, and calls nothing of it: what it needs
// of the caller's session limits (the largest message) comes with each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/message.h"

namespace tavro::message {

// Raised whenever the table's layout or any type passed through it changes.
inline constexpr uint32_t kMessageAbi = 5;

struct MessageFunctions {
  uint32_t abi;
  uint32_t tableSize, compositionSize, summarySize, attachmentSize;
  // message::compose (message/compose.h): the composition and the calling
  // thread's sessionLimits().maxMessageSize.
  std::string (*composeMessage)(const Composition&, uint64_t);
  // message::composeTo: the same, written to a file descriptor.
  void (*composeMessageTo)(const Composition&, uint64_t, int);
  MessageSummary (*summarize)(std::string_view);
  std::vector<Attachment> (*attachments)(std::string_view, Unread&);
  // The one piece of decodeHeaderText that needs GMime (message/charset.h):
  // libtavro reads a header's text itself.
  std::optional<std::string> (*charsetToUtf8)(std::string_view, std::string_view);
};

// What both sides compare: a table of another build differs in one of these.
inline constexpr MessageFunctions kMessageLayout{kMessageAbi,
                                                 sizeof(MessageFunctions),
                                                 sizeof(Composition),
                                                 sizeof(MessageSummary),
                                                 sizeof(Attachment),
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr};

inline constexpr const char* kMessageLibraryFile = "libtavro-message.so.0";
// The one name the message library exports.
inline constexpr const char* kMessageEntry = "tavroMessageFunctions";

}  // namespace tavro::message
