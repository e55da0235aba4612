#include "message/media_type.h"

#include <magic.h>

#include <array>
#include <cstdlib>
#include <fstream>

namespace tavro::message {
namespace {

constexpr std::string_view kUnknown = "application/octet-stream";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithExtension(std::string_view name, std::string_view ext) {
  // Something before the dot: ".pdf" alone is a hidden file's name.
  if (ext.empty() || name.size() < ext.size() + 2) return false;
  const std::string_view tail = name.substr(name.size() - ext.size());
  if (name[name.size() - ext.size() - 1] != '.') return false;
  for (size_t i = 0; i < ext.size(); ++i)
    if (lower(tail[i]) != lower(ext[i])) return false;
  return true;
}

// The type that the database gives the name's extension, the longest one
// that matches ("x.tm.json" before "x.json"); empty when none does or there
// is no database.
std::string typeByExtension(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return {};
  const char* path = std::getenv("TAVRO_MIME_TYPES");
  std::ifstream db(path && *path ? path : "/etc/mime.types");
  std::string type;
  size_t longest = 0;
  // Lines of "type ext ext ...", blank-separated; # begins a comment.
  for (std::string line; std::getline(db, line);) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const auto word = [&](size_t& at) {
      const size_t begin = line.find_first_not_of(" \t\r", at);
      if (begin == std::string::npos) return std::string_view();
      at = line.find_first_of(" \t\r", begin);
      if (at == std::string::npos) at = line.size();
      return std::string_view(line).substr(begin, at - begin);
    };
    size_t at = 0;
    const std::string_view lineType = word(at);
    if (lineType.find('/') == std::string_view::npos) continue;
    for (std::string_view ext = word(at); !ext.empty(); ext = word(at))
      if (ext.size() > longest && endsWithExtension(name, ext)) {
        longest = ext.size();
        type = lineType;
      }
  }
  return type;
}

// libmagic's "type/subtype; charset=..." of the bytes; empty when it cannot
// be asked.
std::string magicOf(std::string_view head) {
  // A cookie of its own each time: libmagic's are not to be shared between
  // threads, and loading the database costs little beside a message.
  magic_t cookie = ::magic_open(MAGIC_MIME | MAGIC_ERROR);
  if (!cookie) return {};
  std::string found;
  if (::magic_load(cookie, nullptr) == 0)
    if (const char* type = ::magic_buffer(cookie, head.data(), head.size())) found = type;
  ::magic_close(cookie);
  return found;
}

// The charset libmagic found, when it is one that a text can be sent in and
// read back by.
std::string textCharset(std::string_view magic) {
  const size_t at = magic.find("charset=");
  if (at == std::string_view::npos) return {};
  const std::string_view charset = magic.substr(at + 8);
  if (charset == "us-ascii" || charset == "utf-8") return "utf-8";
  if (charset == "iso-8859-1") return std::string(charset);
  return {};
}

// What libmagic is sure of: a signature no text and few random bytes have.
bool trusted(std::string_view type) {
  static constexpr std::array<std::string_view, 11> kSure = {
      "application/pdf",  "image/png",         "image/jpeg", "image/gif",
      "image/webp",       "image/tiff",        "application/zip",
      "application/gzip", "application/x-xz",  "application/x-bzip2",
      "application/x-7z-compressed"};
  for (std::string_view t : kSure)
    if (t == type) return true;
  return false;
}

// The head without the start of a character that it cuts off.
std::string_view wholeCharacters(std::string_view head) {
  for (size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    const auto c = static_cast<unsigned char>(head[head.size() - back]);
    if ((c & 0xc0) == 0x80) continue;         // a continuation byte: look further back
    const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return len > back ? head.substr(0, head.size() - back) : head;
  }
  return head;
}

}  // namespace

std::string attachmentType(std::string_view fileName, std::string_view head, bool whole) {
  std::string type = typeByExtension(fileName);
  const bool text = type.starts_with("text/");
  if (!type.empty() && !text) return type;
  if (head.empty()) return type.empty() ? std::string(kUnknown) : type;
  const std::string magic = magicOf(whole ? head : wholeCharacters(head));
  const std::string charset = textCharset(magic);
  if (text) return charset.empty() ? type : type + "; charset=" + charset;
  // A text of no known extension is plain text to its reader, whatever kind
  // of text libmagic takes it for (it sees CSV in any lines with commas).
  if (magic.starts_with("text/") && !charset.empty() && charset == "utf-8")
    return "text/plain; charset=utf-8";
  const std::string magicType = magic.substr(0, magic.find(';'));
  return trusted(magicType) ? magicType : std::string(kUnknown);
}

}  // namespace tavro::message
