#include "message/gmime_support.h"

#include <magic.h>

#include <cctype>
#include <mutex>

namespace tavro::message {

void initGmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string taken(char* text) {
  GString owner(text);
  return copied(text);
}

std::string mimeType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "text/plain";
  std::string s = taken(g_mime_content_type_get_mime_type(type));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string typeOfContent(std::string_view head) {
  // A cookie of its own each time: libmagic's are not to be shared between
  // threads, and loading the database costs little beside a message.
  magic_t cookie = ::magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  if (!cookie) return {};
  std::string type;
  if (::magic_load(cookie, nullptr) == 0) {
    const char* found = ::magic_buffer(cookie, head.data(), head.size());
    if (found) type = found;
  }
  ::magic_close(cookie);
  // What libmagic says of bytes it does not know, or of none at all, is
  // no type worth naming.
  if (type == "application/octet-stream" || type == "application/x-empty" ||
      type.find('/') == std::string::npos)
    return {};
  return type;
}

}  // namespace tavro::message
