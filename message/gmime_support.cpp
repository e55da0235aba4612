#include "message/gmime_support.h"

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

}  // namespace tavro::message
