// The entry of libtavro-message.so.0: the message code's functions in a
// table (engine/message_functions.h). Its own copies of the tavro/message.h
// names stay local to it (message.map). It links only the message code,
// GMime and libmagic: not libtavro, of which it calls nothing.
#include "engine/message_functions.h"
#include "message/charset.h"
#include "message/compose.h"

namespace {

tavro::engine::MessageFunctions table() {
  tavro::engine::MessageFunctions t = tavro::engine::kMessageLayout;
  t.composeMessage = &tavro::message::compose;
  t.summarize = &tavro::summarize;
  t.attachments = static_cast<std::vector<tavro::Attachment> (*)(std::string_view, tavro::Unread&)>(
      &tavro::attachments);
  t.charsetToUtf8 = &tavro::message::charsetToUtf8;
  return t;
}

const tavro::engine::MessageFunctions kTable = table();

}  // namespace

extern "C" __attribute__((visibility("default"))) const tavro::engine::MessageFunctions*
tavroMessageFunctions() {
  return &kTable;
}
