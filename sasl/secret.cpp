#include "sasl/secret.h"

#include <string.h>

#include <utility>

namespace tavro::sasl {

void wipe(void* data, size_t size) noexcept {
  if (data && size) explicit_bzero(data, size);
}

void wipe(std::string& s) noexcept {
  // Up to the capacity: a string that once held more keeps those bytes past
  // its size. resize() within the capacity never reallocates.
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

Secret::Secret(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

Secret Secret::adopt(std::string& text) {
  Secret s(text);
  wipe(text);
  return s;
}

// A moved-from string may keep the bytes of a short text in its own inline
// buffer: the move copies them out and only clears the first.
Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Secret copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

}  // namespace tavro::sasl
