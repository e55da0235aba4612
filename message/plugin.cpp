// The entry of libtavro-message.so.0: the message code's functions in a
// table (message/plugin_table.h). Its own copies of the tavro/message.h
// names stay local to it (plugin.map). It links only the message code,
// GMime and libmagic: not libtavro, of which it calls nothing.
#include "message/plugin_table.h"
#include "message/charset.h"
#include "message/compose.h"

namespace {

tavro::message::MessageFunctions table() {
  tavro::message::MessageFunctions t = tavro::message::kMessageLayout;
  t.composeMessage = &tavro::message::compose;
  t.composeMessageTo = &tavro::message::composeTo;
  t.summarize = &tavro::summarize;
  t.attachments = static_cast<std::vector<tavro::Attachment> (*)(std::string_view, tavro::Unread&)>(
      &tavro::attachments);
  t.charsetToUtf8 = &tavro::message::charsetToUtf8;
  return t;
}

const tavro::message::MessageFunctions kTable = table();

}  // namespace

extern "C" __attribute__((visibility("default"))) const tavro::message::MessageFunctions*
tavroMessageFunctions() {
  return &kTable;
}
