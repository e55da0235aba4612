// decodeHeaderText and headerField: a header's text as a sender wrote it,
// with what RFC 2047 encodes made readable and nothing else changed. GMime's
// own decoder is not used for this: it reads every 8-bit byte outside an
// encoded word as a character of some guessed charset, so a byte that is no
// UTF-8 would come back as a valid character and look like something the
// sender never wrote.
//
// Nothing here needs GMime but the conversion from a charset other than
// UTF-8 (charset.h): libtavro.so has this code itself and loads the message
// library only for such a word.
#include <optional>
#include <string>
#include <string_view>

#include "message/charset.h"
#include "tavro/message.h"

namespace tavro {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A line end (CR LF, or LF alone as files have it) followed by a blank goes;
// the blank stays. Any other CR or LF is the sender's and stays too.
std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t lineEnd = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2
                           : text[i] == '\n'                                          ? 1
                                                                                      : 0;
    if (lineEnd != 0 && i + lineEnd < text.size() && isBlank(text[i + lineEnd])) {
      i += lineEnd - 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = high < 0 ? -1 : hexValue(text[i + 2]);
      if (low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padding may be missing, as many senders leave it off; a character out of
// the alphabet, padding before the end or a lone sixth of a group is no B.
std::optional<std::string> decodeB(std::string_view text) {
  size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  if (text.size() - data > 2 || data % 4 == 1) return std::nullopt;
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (size_t i = 0; i < data; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

struct EncodedWord {
  std::string_view charset;  // its language (RFC 2231: "UTF-8*de") cut off
  std::string bytes;         // decoded, still in the charset
  size_t end = 0;            // just past its "?="
};

// Charset names are short; a longer "name" is no encoded word.
constexpr size_t kLongestCharset = 64;

// The encoded word =?charset?Q|B?text?= that begins at text[at], or none
// when what begins there is not one in every detail.
std::optional<EncodedWord> encodedWordAt(std::string_view text, size_t at) {
  if (text.compare(at, 2, "=?") != 0) return std::nullopt;
  const size_t nameEnd = text.find('?', at + 2);
  if (nameEnd == std::string_view::npos || nameEnd + 3 > text.size() || text[nameEnd + 2] != '?')
    return std::nullopt;
  std::string_view charset = text.substr(at + 2, nameEnd - at - 2);
  charset = charset.substr(0, charset.find('*'));
  if (charset.empty() || charset.size() > kLongestCharset) return std::nullopt;
  for (char c : charset)
    if (c <= ' ' || c > '~') return std::nullopt;
  const size_t textStart = nameEnd + 3;
  const size_t textEnd = text.find('?', textStart);
  if (textEnd == std::string_view::npos || textEnd + 1 >= text.size() || text[textEnd + 1] != '=')
    return std::nullopt;
  const std::string_view encoded = text.substr(textStart, textEnd - textStart);
  for (char c : encoded)
    if (c <= ' ' || c > '~') return std::nullopt;
  const char form = lower(text[nameEnd + 1]);
  std::optional<std::string> bytes = form == 'q'   ? decodeQ(encoded)
                                     : form == 'b' ? decodeB(encoded)
                                                   : std::nullopt;
  if (!bytes) return std::nullopt;
  return EncodedWord{charset, std::move(*bytes), textEnd + 2};
}

bool isUtf8(std::string_view charset) { return sameName(charset, "utf-8") || sameName(charset, "utf8"); }

// The bytes in UTF-8, or none when the charset is unknown or they are no
// text in it. UTF-8 passes as it is, bytes of no valid UTF-8 among it too:
// they are the sender's, as bytes outside an encoded word are.
std::optional<std::string> toUtf8(std::string_view charset, std::string_view bytes) {
  if (isUtf8(charset)) return std::string(bytes);
  return message::charsetToUtf8(charset, bytes);
}

}  // namespace

std::string decodeHeaderText(std::string_view folded) {
  const std::string unfolded = unfold(folded);
  const std::string_view text = unfolded;
  std::string out;
  out.reserve(text.size());

  // Adjacent words of one charset are converted together: a sender may cut
  // a character between two of them. When the run is no text in its
  // charset, it stays as it was written.
  struct Run {
    std::string_view charset;
    std::string bytes;
    size_t begin = 0, end = 0;
  } run;
  bool inRun = false;
  auto flush = [&] {
    if (!inRun) return;
    std::optional<std::string> converted = toUtf8(run.charset, run.bytes);
    out += converted ? *converted : std::string(text.substr(run.begin, run.end - run.begin));
    inRun = false;
  };

  for (size_t i = 0; i < text.size();) {
    std::optional<EncodedWord> word = encodedWordAt(text, i);
    if (!word) {
      out += text[i++];
      continue;
    }
    if (inRun && !sameName(run.charset, word->charset)) flush();
    if (!inRun) {
      run.charset = word->charset;
      run.bytes.clear();
      run.begin = i;
      inRun = true;
    }
    run.bytes += word->bytes;
    run.end = i = word->end;
    // Blanks between two encoded words are no part of the text; before
    // anything else they are.
    size_t next = i;
    while (next < text.size() && isBlank(text[next])) ++next;
    if (next > i && encodedWordAt(text, next)) {
      i = next;
      continue;
    }
    flush();
  }
  flush();
  return out;
}

std::string headerField(std::string_view message, std::string_view name) {
  std::string value;
  bool found = false;
  for (size_t start = 0; start < message.size();) {
    size_t end = message.find('\n', start);
    const size_t next = end == std::string_view::npos ? message.size() : end + 1;
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < message.size()) line.remove_suffix(1);
    start = next;
    if (line.empty()) break;  // the end of the header
    if (isBlank(line.front())) {
      if (found) value += line;
      continue;
    }
    if (found) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Blanks before the colon are an old form that readers still accept.
    if (sameName(trimBlanks(line.substr(0, colon)), name)) {
      value = line.substr(colon + 1);
      found = true;
    }
  }
  return std::string(trimBlanks(value));
}

}  // namespace tavro
