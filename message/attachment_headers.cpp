#include "message/attachment_headers.h"

#include <vector>

namespace tavro::message {
namespace {

// The longest line written, blanks and the closing ';' included; below the
// 78 that mail asks lines to keep to.
constexpr size_t kLine = 76;
// The encoded text of one encoded word: a word of 64 with its =?UTF-8?Q?
// and ?=, which fits after ` filename="`.
constexpr size_t kWordText = 52;

// The length of the character at the start of `s`: a whole UTF-8 sequence,
// or a single byte where there is none (a name need not be valid UTF-8, and
// each of its bytes still goes encoded).
size_t characterAt(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  const size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 1;
  if (len == 1 || c > 0xf4 || s.size() < len) return 1;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
  return len;
}

std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t len = characterAt(s);
    out.push_back(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

// The name between quotes, \ before " and \.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Whether the name can go as it stands, between quotes: printable ASCII
// that no reader would take for an encoded word, on a line within mail's
// limit of 998 (a name a program gives may be longer than a file's).
bool printable(std::string_view name) {
  for (char c : name)
    if (c < 0x20 || c > 0x7e) return false;
  return name.find("=?") == std::string_view::npos && name.size() <= 900;
}

// Whether it also fits the longer of its two lines, so that it needs no
// RFC 2231 pieces.
bool plain(std::string_view name) {
  return printable(name) && sizeof " filename=" - 1 + quoted(name).size() + 1 <= kLine;
}

// The character `c` as it is when it is one byte of ASCII letters, digits or
// `kept`, else each of its bytes as `mark` and two hex digits.
std::string escaped(std::string_view c, std::string_view kept, char mark) {
  const auto b = static_cast<unsigned char>(c[0]);
  if (c.size() == 1 && ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                        (b >= 'a' && b <= 'z') || kept.find(c[0]) != std::string_view::npos))
    return std::string(c);
  std::string out;
  for (char ch : c) {
    const auto v = static_cast<unsigned char>(ch);
    out += mark;
    out += "0123456789ABCDEF"[v >> 4];
    out += "0123456789ABCDEF"[v & 15];
  }
  return out;
}

// A character as RFC 2047's Q encoding writes it: letters, digits, '.' and
// '-' as they are, a blank as '_', the rest each byte as =XX. Nothing else:
// no '/' or '+' (which Base64 would have) for a reader that takes the
// encoded word itself for the name to write a file under.
std::string qEncoded(std::string_view c) {
  if (c == " ") return "_";
  return escaped(c, ".-", '=');
}

// The name as RFC 2047 encoded words between quotes, each word whole
// characters, one word a line.
std::string encodedWords(std::string_view name) {
  std::string out = "\"";
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (out.size() > 1) out += "\n ";
    out += "=?UTF-8?Q?" + word + "?=";
    word.clear();
  };
  for (std::string_view c : characters(name)) {
    const std::string q = qEncoded(c);
    if (word.size() + q.size() > kWordText) flush();
    word += q;
  }
  flush();
  return out + '"';
}

// A character as RFC 2231 writes it: itself when it is an attribute
// character, else each byte as %XX.
std::string percentEncoded(std::string_view c) { return escaped(c, "!#$&+-.^_`|~", '%'); }

// A header value being written: parameters after ';', each on the line it
// begins on while that line has room, else on a line of its own.
class Folded {
 public:
  Folded(std::string_view field, std::string_view first)
      : out_(" " + std::string(first)), column_(field.size() + 2 + first.size()) {}

  // `parameter` may hold line breaks (LF and a blank) of its own.
  void add(std::string_view parameter) {
    const size_t lf = parameter.find('\n');
    const size_t firstLine = lf == std::string_view::npos ? parameter.size() : lf;
    out_ += ';';
    if (column_ + 2 + firstLine + 1 > kLine) {
      out_ += "\n ";
      column_ = 1;
    } else {
      out_ += ' ';
      column_ += 2;
    }
    out_ += parameter;
    const size_t last = parameter.rfind('\n');
    column_ = last == std::string_view::npos ? column_ + parameter.size() : parameter.size() - last - 1;
  }

  std::string done() && { return std::move(out_) + '\n'; }

 private:
  std::string out_;
  size_t column_;
};

// filename*= whole when it fits its line, else filename*0*=, filename*1*=,
// ..., each on a line of its own and cut between characters.
std::vector<std::string> rfc2231Pieces(std::string_view name) {
  std::vector<std::string> encoded;
  size_t total = 0;
  for (std::string_view c : characters(name)) {
    encoded.push_back(percentEncoded(c));
    total += encoded.back().size();
  }
  const std::string single = "filename*=UTF-8''";
  if (1 + single.size() + total <= kLine) {
    std::string whole = single;
    for (const std::string& e : encoded) whole += e;
    return {whole};
  }
  std::vector<std::string> pieces;
  std::string piece;
  const auto start = [&] {
    piece = "filename*" + std::to_string(pieces.size()) + "*=" + (pieces.empty() ? "UTF-8''" : "");
  };
  start();
  size_t inPiece = 0;
  for (const std::string& e : encoded) {
    // A blank before, a ';' after.
    if (inPiece > 0 && 1 + piece.size() + e.size() + 1 > kLine) {
      pieces.push_back(piece);
      start();
      inPiece = 0;
    }
    piece += e;
    ++inPiece;
  }
  pieces.push_back(piece);
  return pieces;
}

}  // namespace

std::string contentTypeValue(std::string_view type, std::string_view name) {
  Folded value("Content-Type", type);
  if (!name.empty()) value.add("name=" + (printable(name) ? quoted(name) : encodedWords(name)));
  return std::move(value).done();
}

std::string dispositionValue(std::string_view name) {
  Folded value("Content-Disposition", "attachment");
  if (!name.empty()) {
    value.add("filename=" + (printable(name) ? quoted(name) : encodedWords(name)));
    if (!plain(name))
      for (const std::string& piece : rfc2231Pieces(name)) value.add(piece);
  }
  return std::move(value).done();
}

}  // namespace tavro::message
