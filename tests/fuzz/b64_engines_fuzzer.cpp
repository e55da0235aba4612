// The converter's engines on character arrays made from the input.
//
// - Decoding any array, its elements one character, several or none, gives
//   what reading every element as six bits gives (an element outside the
//   alphabet, "=" before the last two and an element of several characters
//   as six zero bits; "=" among the last two as padding), or fails with its
//   message box on an empty element and on nothing but padding; the damage
//   notice shows exactly when the bits do not fill whole bytes.
// - Encoding any array uses the first character of each element, leaves the
//   eight binary digits of that character in the element, and fails at the
//   first empty element.
// - Encoding the input byte by byte and decoding the text with its line
//   breaks removed gives the input back.
//
// The array: every input byte is an element of one character, except that
// 0x1F and a byte n make an element of the next n % 5 bytes (none: empty).
// An input of odd length gives an array with an empty element 0 in front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/converter.h"
#include "tavro/msgbox.h"
#include "tests/fuzz/check.h"

namespace {

using tavro::StringArray;
using tavro::Variant;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kDecodeFailure = "Err in B64DecodeEngine. ";
constexpr std::string_view kEncodeFailure = "Err in B64EncodeEngine. ";
constexpr std::string_view kDamage =
    " It appears this file was damaged in transport or not\ror not correctly encoded, there is a "
    "good chance the\rdata is still viable.";

std::vector<std::string> boxes;

StringArray arrayFrom(std::string_view in) {
  StringArray a{1, {}};
  if (in.size() % 2 == 1) a = StringArray{0, {std::string()}};
  for (size_t i = 0; i < in.size();) {
    if (in[i] != '\x1f' || i + 1 >= in.size()) {
      a.items.emplace_back(1, in[i++]);
      continue;
    }
    const size_t n = static_cast<unsigned char>(in[i + 1]) % 5;
    a.items.emplace_back(in.substr(i + 2, n));
    i += 2 + n;
  }
  return a;
}

std::string bitsOf(unsigned value, int count) {
  std::string bits;
  for (int i = count - 1; i >= 0; --i) bits += (value >> i & 1) ? '1' : '0';
  return bits;
}

unsigned valueOf(std::string_view bits) {
  unsigned v = 0;
  for (char b : bits) v = v * 2 + (b == '1');
  return v;
}

struct Expected {
  bool fails = false;
  bool damaged = false;
  std::string bytes;
};

// Decoding as the bits of the text would have it.
Expected decodeByBits(const StringArray& a) {
  Expected e;
  const int32_t u = a.ubound();
  if (u < 1) return {true, false, {}};
  const int pad = (a.at(u) == "=") + (u >= 2 && a.at(u - 1) == "=");
  std::string bits;
  for (int32_t i = 1; i <= u - pad; ++i) {
    const std::string& el = a.at(i);
    if (el.empty()) return {true, false, {}};
    const size_t v = el.size() == 1 ? kAlphabet.find(el[0]) : std::string_view::npos;
    bits += bitsOf(v == std::string_view::npos ? 0 : static_cast<unsigned>(v), 6);
  }
  if (bits.size() < 2 * static_cast<size_t>(pad)) return {true, false, {}};
  bits.resize(bits.size() - 2 * static_cast<size_t>(pad));
  e.damaged = bits.size() % 8 != 0;
  while (bits.size() % 8 != 0) bits += '0';
  for (size_t i = 0; i < bits.size(); i += 8)
    e.bytes += static_cast<char>(valueOf(std::string_view(bits).substr(i, 8)));
  return e;
}

std::string encodeByBits(std::string_view data) {
  std::string bits;
  for (unsigned char c : data) bits += bitsOf(c, 8);
  int pad = 0;
  while (bits.size() % 6 != 0) bits += "00", ++pad;
  std::string text;
  for (size_t i = 0; i < bits.size(); i += 6)
    text += kAlphabet[valueOf(std::string_view(bits).substr(i, 6))];
  return text + std::string(static_cast<size_t>(pad), '=');
}

std::string joined(const StringArray& a) {
  std::string s;
  for (const auto& e : a.items) s += e;
  return s;
}

StringArray chars(std::string_view text) {
  StringArray a{1, {}};
  for (char c : text) a.items.emplace_back(1, c);
  return a;
}

void checkDecode(const tavro::b64convert& cv, const StringArray& a) {
  boxes.clear();
  Variant it(a);
  const Variant r = cv.b64DecodeEngine(it);
  FUZZ_CHECK(it == Variant(a), "decoding leaves the caller's array as it was");
  const Expected e = decodeByBits(a);
  if (e.fails) {
    FUZZ_CHECK(r.isEmpty(), "a failed decoding gives no array");
    FUZZ_CHECK(boxes.size() == 1 && boxes[0].starts_with(kDecodeFailure),
               "a failed decoding shows its one message box");
    return;
  }
  const StringArray* out = r.get<StringArray>();
  FUZZ_CHECK(out != nullptr, "a decoding that can work gives an array");
  FUZZ_CHECK(out->lbound == 0 && !out->items.empty() && out->items[0].empty(),
             "the result's element 0 is there and empty");
  for (size_t k = 1; k < out->items.size(); ++k)
    FUZZ_CHECK(out->items[k].size() == 1, "one byte an element");
  FUZZ_CHECK(joined(*out) == e.bytes, "the bytes are the bits of the text");
  FUZZ_CHECK(boxes.size() == (e.damaged ? 1u : 0u), "the damage notice, and only it, when due");
  if (e.damaged) FUZZ_CHECK(boxes[0] == kDamage, "the damage notice's text");
}

void checkEncode(const tavro::b64convert& cv, const StringArray& a) {
  boxes.clear();
  Variant it(a);
  const Variant r = cv.b64EncodeEngine(it);
  const StringArray& after = *it.get<StringArray>();
  FUZZ_CHECK(after.lbound == a.lbound && after.items.size() == a.items.size(),
             "encoding keeps the caller's array's bounds");
  std::string data;
  int32_t firstEmpty = 0;
  for (int32_t i = 1; i <= a.ubound(); ++i) {
    if (a.at(i).empty()) {
      firstEmpty = i;
      break;
    }
    data += a.at(i)[0];
    FUZZ_CHECK(after.at(i) == bitsOf(static_cast<unsigned char>(a.at(i)[0]), 8),
               "a converted element holds the eight binary digits of its character");
  }
  if (firstEmpty != 0) {
    FUZZ_CHECK(r.isEmpty(), "an empty element fails the encoding");
    FUZZ_CHECK(boxes.size() == 1 && boxes[0].starts_with(kEncodeFailure),
               "a failed encoding shows its one message box");
    for (int32_t i = firstEmpty; i <= a.ubound(); ++i)
      FUZZ_CHECK(after.at(i) == a.at(i), "elements from the empty one on stay as they were");
    return;
  }
  FUZZ_CHECK(boxes.empty(), "an encoding that works shows nothing");
  const StringArray* out = r.get<StringArray>();
  FUZZ_CHECK(out != nullptr, "an encoding that works gives an array");
  const std::string text = encodeByBits(data);
  FUZZ_CHECK(out->lbound == 0 && out->items.size() == text.size() + 1 && out->items[0].empty(),
             "element 0 empty, then one element per character");
  for (size_t k = 1; k <= text.size(); ++k) {
    const std::string want = std::string(1, text[k - 1]) + (k % 72 == 0 ? "\r\n" : "");
    FUZZ_CHECK(out->items[k] == want, "the alphabet's characters, CR LF behind every 72nd");
  }
}

void checkRoundTrip(const tavro::b64convert& cv, std::string_view data) {
  boxes.clear();
  Variant it(chars(data));
  const Variant encoded = cv.b64EncodeEngine(it);
  FUZZ_CHECK(encoded.get<StringArray>() != nullptr, "any bytes can be encoded");
  std::string text;
  for (char c : joined(*encoded.get<StringArray>()))
    if (c != '\r' && c != '\n') text += c;
  if (data.empty()) {
    FUZZ_CHECK(text.empty(), "nothing encodes to nothing");
    return;
  }
  Variant back(chars(text));
  const Variant decoded = cv.b64DecodeEngine(back);
  FUZZ_CHECK(decoded.get<StringArray>() != nullptr, "an encoded text decodes");
  FUZZ_CHECK(joined(*decoded.get<StringArray>()) == data, "the round trip gives the input back");
  FUZZ_CHECK(boxes.empty(), "no message box on the way");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::setMessageBoxHandler([](const tavro::MessageBox& box) { boxes.push_back(box.prompt); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tavro::b64convert cv;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const StringArray a = arrayFrom(in);
  checkDecode(cv, a);
  checkEncode(cv, a);
  checkRoundTrip(cv, in);
  return 0;
}
