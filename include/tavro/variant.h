// Variant: the dynamically typed value that crosses the dispatch surface.
//
// Strings are byte strings: one character is one byte, code 0 to 255. A UTF-8
// text passes through the library unchanged, byte for byte; nothing is
// re-encoded on the wire or in files.
//
// The conversions follow what dispatch hosts expect of their values: an empty
// value reads as false, 0 or the empty text; a Boolean as text is "True" or
// "False"; a text reads as a Boolean when it is "True"/"False" (any case) or a
// number. A value that cannot be converted throws tavro::Error with the
// description "Type mismatch" (13) or "Overflow" (6).
//
// Header-only, so that a host that never links the library (it loads it by
// name) shares the type without sharing code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/error.h"

namespace tavro {

// The record that parseMail returns: the whole message, the sender, the
// subject and "1" or "0" for a multipart attachment.
struct parsed {
  std::string body;
  std::string from;
  std::string subj;
  std::string atch;
  bool operator==(const parsed&) const = default;
};

// A counted array of strings with its own lower bound (element lbound is
// items[0]).
struct StringArray {
  int32_t lbound = 0;
  std::vector<std::string> items;

  int32_t ubound() const { return lbound + static_cast<int32_t>(items.size()) - 1; }
  std::string& at(int32_t i) { return items.at(static_cast<size_t>(i - lbound)); }
  const std::string& at(int32_t i) const { return items.at(static_cast<size_t>(i - lbound)); }
  bool operator==(const StringArray&) const = default;
};

enum class VarType { Empty, Null, Bool, I2, I4, R8, String, Array, Record, Missing };

class Variant {
 public:
  struct NullTag {
    bool operator==(const NullTag&) const = default;
  };
  // An optional argument the caller left out; the dispatch layer replaces it
  // by the default the type library gives.
  struct MissingTag {
    bool operator==(const MissingTag&) const = default;
  };

  Variant() = default;
  Variant(bool b) : v_(b) {}
  Variant(int16_t i) : v_(i) {}
  Variant(int32_t i) : v_(i) {}
  Variant(double d) : v_(d) {}
  Variant(std::string s) : v_(std::move(s)) {}
  Variant(std::string_view s) : v_(std::string(s)) {}
  Variant(const char* s) : v_(std::string(s)) {}
  Variant(StringArray a) : v_(std::move(a)) {}
  Variant(parsed r) : v_(std::move(r)) {}

  static Variant null() { return Variant(NullTag{}); }
  static Variant missing() { return Variant(MissingTag{}); }

  VarType type() const { return static_cast<VarType>(v_.index()); }
  bool isEmpty() const { return type() == VarType::Empty; }
  bool isNull() const { return type() == VarType::Null; }
  bool isMissing() const { return type() == VarType::Missing; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v_);
  }

  bool operator==(const Variant&) const = default;

  // Conversions with the usual coercions of dispatch hosts.
  bool toBool() const;
  double toDouble() const;
  int32_t toInt32() const;
  int16_t toInt16() const;
  std::string toString() const;
  const StringArray& toArray() const;

 private:
  explicit Variant(NullTag t) : v_(t) {}
  explicit Variant(MissingTag t) : v_(t) {}

  // The order of the alternatives is the order of VarType.
  std::variant<std::monostate, NullTag, bool, int16_t, int32_t, double, std::string, StringArray,
               parsed, MissingTag>
      v_;
};

namespace detail {

// Reads a number the way dispatch hosts read numeric text: spaces around it,
// an optional sign, digits with an optional fraction and exponent, or &H / &O
// for hexadecimal and octal. Returns false when the text is not a number.
inline bool parseNumber(std::string_view s, double& out) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
    int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
    uint64_t v = 0;
    for (char c : s.substr(2)) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      if (d >= base) return false;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<double>(v);
    return true;
  }
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  double mant = 0;
  int digits = 0, scale = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) mant = mant * 10 + (s[i] - '0');
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits, --scale)
      mant = mant * 10 + (s[i] - '0');
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    int e = 0, edigits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++edigits) e = std::min(e * 10 + (s[i] - '0'), 10000);
    if (edigits == 0) return false;
    scale += eneg ? -e : e;
  }
  if (i != s.size()) return false;
  double v = mant * std::pow(10.0, scale);
  if (!std::isfinite(v)) return false;
  out = neg ? -v : v;
  return true;
}

inline std::string formatNumber(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.15g", d);
  return std::string(buf, static_cast<size_t>(n));
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whole-number conversion: rounds half to even, as dispatch hosts do.
inline int64_t roundToInteger(double d) {
  if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw Error(Error::kOverflow, "Overflow");
  return static_cast<int64_t>(std::nearbyint(d));
}

}  // namespace detail

inline double Variant::toDouble() const {
  switch (type()) {
    case VarType::Empty: return 0;
    case VarType::Bool: return *get<bool>() ? -1 : 0;
    case VarType::I2: return *get<int16_t>();
    case VarType::I4: return *get<int32_t>();
    case VarType::R8: return *get<double>();
    case VarType::String: {
      double d;
      if (detail::parseNumber(*get<std::string>(), d)) return d;
      break;
    }
    case VarType::Null: throw Error(Error::kInvalidUseOfNull, "Invalid use of Null");
    default: break;
  }
  throw Error(Error::kTypeMismatch, "Type mismatch");
}

inline bool Variant::toBool() const {
  switch (type()) {
    case VarType::Empty:
    case VarType::Null: return false;  // an empty or null flag reads as false
    case VarType::Bool: return *get<bool>();
    case VarType::String: {
      const std::string& s = *get<std::string>();
      if (detail::equalsNoCase(s, "True")) return true;
      if (detail::equalsNoCase(s, "False")) return false;
      return toDouble() != 0;
    }
    default: return toDouble() != 0;
  }
}

inline int32_t Variant::toInt32() const {
  int64_t v = detail::roundToInteger(toDouble());
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw Error(Error::kOverflow, "Overflow");
  return static_cast<int32_t>(v);
}

inline int16_t Variant::toInt16() const {
  int64_t v = detail::roundToInteger(toDouble());
  if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max())
    throw Error(Error::kOverflow, "Overflow");
  return static_cast<int16_t>(v);
}

inline std::string Variant::toString() const {
  switch (type()) {
    case VarType::Empty: return {};
    case VarType::Bool: return *get<bool>() ? "True" : "False";
    case VarType::I2: return std::to_string(*get<int16_t>());
    case VarType::I4: return std::to_string(*get<int32_t>());
    case VarType::R8: return detail::formatNumber(*get<double>());
    case VarType::String: return *get<std::string>();
    case VarType::Null: throw Error(Error::kInvalidUseOfNull, "Invalid use of Null");
    default: throw Error(Error::kTypeMismatch, "Type mismatch");
  }
}

inline const StringArray& Variant::toArray() const {
  if (auto* a = get<StringArray>()) return *a;
  throw Error(Error::kTypeMismatch, "Type mismatch");
}

}  // namespace tavro
