// What the message code shares around GMime: the library set up once per
// process, and owners for its reference-counted objects, so that no early
// return or exception leaves one behind.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>

namespace tavro::message {

// g_mime_init, once, whichever thread comes first. GMime is never shut down:
// a host may compose again at any time.
void initGmime();

struct GObjectUnref {
  void operator()(void* object) const noexcept {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

// A string from GMime, taken over and freed; null becomes empty.
std::string taken(char* text);
inline std::string copied(const char* text) { return text ? std::string(text) : std::string(); }

// "type/subtype" of a part, lower case.
std::string mimeType(GMimeObject* object);

}  // namespace tavro::message
