// A string that holds a password, a token or a response that carries one, and
// overwrites its bytes when it is destroyed, assigned over or moved from.
//
// Its buffer never grows after construction, so no copy of the secret is left
// behind in a buffer the allocator took back. What a caller passes in (the
// std::string it read the password into) is the caller's to wipe; wipe() does
// that for a std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::sasl {

// Overwrites every byte of `s` (its whole capacity) and empties it; the
// compiler may not drop the writes as dead stores.
void wipe(std::string& s) noexcept;
void wipe(void* data, size_t size) noexcept;

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  // Takes the bytes of `text` into a buffer of its own and wipes `text`.
  static Secret adopt(std::string& text);

  Secret(const Secret& other) : Secret(other.view()) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(text_); }

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  size_t size() const noexcept { return text_.size(); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace tavro::sasl
