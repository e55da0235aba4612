#include "cli/mail_header.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace tavro::cli {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool isRecipientField(std::string_view name) {
  return sameName(name, "To") || sameName(name, "Cc") || sameName(name, "Bcc");
}

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

std::optional<size_t> headerEnd(std::string_view text, size_t limit) {
  size_t line = 0;
  while (line < text.size()) {
    if (line > limit) return std::nullopt;
    if (text[line] == '\n') return line + 1;
    if (text.compare(line, 2, "\r\n") == 0) return line + 2;
    const size_t nl = text.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  if (text.size() > limit) return std::nullopt;
  return text.size();
}

std::string HeaderField::value() const {
  const size_t colon = raw.find(':');
  std::string out;
  for (char c : std::string_view(raw).substr(colon == std::string::npos ? raw.size() : colon + 1))
    if (c != '\r' && c != '\n') out += c;
  return trimmed(out);
}

std::vector<HeaderField> headerFields(std::string_view header) {
  std::vector<HeaderField> fields;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t nl = header.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? header.size() : nl + 1;
    std::string_view line = header.substr(pos, end - pos);
    if (trimmed(line).empty() && (line == "\n" || line == "\r\n")) break;  // the blank line
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().raw += line;
    } else {
      HeaderField f;
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0 &&
          line.substr(0, colon).find_first_of(" \t") == std::string_view::npos)
        f.name = std::string(line.substr(0, colon));
      f.raw = std::string(line);
      fields.push_back(std::move(f));
    }
    pos = end;
  }
  return fields;
}

std::vector<std::string> addressList(std::string_view v) {
  std::vector<std::string> out;
  std::string bare, angle;
  bool inAngle = false, haveAngle = false;
  auto finish = [&] {
    std::string a = trimmed(haveAngle ? angle : bare);
    if (haveAngle) {
      // An obsolete route before the address: "@a,@b:user@c".
      if (const size_t colon = a.rfind(':'); colon != std::string::npos) a = trimmed(a.substr(colon + 1));
    }
    if (!a.empty()) out.push_back(a);
    bare.clear();
    angle.clear();
    inAngle = haveAngle = false;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      std::string q = "\"";
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) q += v[i++];
        q += v[i];
      }
      q += '"';
      (inAngle ? angle : bare) += q;
    } else if (c == '(') {
      int depth = 1;
      for (++i; i < v.size() && depth > 0; ++i) {
        if (v[i] == '\\') ++i;
        else if (v[i] == '(') ++depth;
        else if (v[i] == ')') --depth;
      }
      --i;
      if (!inAngle) bare += ' ';
    } else if (inAngle) {
      if (c == '>') inAngle = false;
      else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') angle += c;
    } else if (c == '<') {
      inAngle = haveAngle = true;
      angle.clear();
    } else if (c == ':') {
      bare.clear();  // a group's name
    } else if (c == ',' || c == ';') {
      finish();
    } else if (c != '\r' && c != '\n') {
      bare += c;
    }
  }
  finish();
  // What is left of a bare address is one word: "a@b" and not "Name a@b".
  std::vector<std::string> addresses;
  for (std::string& a : out) {
    // A display name without its angle brackets, or stray words: the last
    // word outside quotes.
    size_t last = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == '\\' && quoted) ++i;
      else if (a[i] == '"') quoted = !quoted;
      else if (!quoted && (a[i] == ' ' || a[i] == '\t')) last = i;
    }
    if (last != std::string::npos) a = a.substr(last + 1);
    if (!a.empty()) addresses.push_back(a);
  }
  return addresses;
}

std::string displayName(std::string_view mailbox) {
  const size_t angle = mailbox.find('<');
  if (angle == std::string_view::npos) return {};
  std::string name = trimmed(mailbox.substr(0, angle));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string plain;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      plain += name[i];
    }
    return plain;
  }
  return name;
}

std::vector<std::string> headerRecipients(std::string_view header) {
  std::vector<std::string> out;
  const std::vector<HeaderField> fields = headerFields(header);
  if (!fields.empty() && fields.front().name.empty()) return out;  // no header: all text
  for (const HeaderField& f : fields)
    if (isRecipientField(f.name))
      for (std::string& a : addressList(f.value())) out.push_back(std::move(a));
  return out;
}

std::string fromValue(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  bool ascii = true, plain = true;
  for (unsigned char c : name) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) ascii = false;
    if (!std::isalnum(c) && c != ' ' && std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) == std::string_view::npos)
      plain = false;
  }
  std::string shown;
  if (!ascii) {
    shown = "=?UTF-8?B?" + base64(name) + "?=";
  } else if (plain && name.front() != ' ' && name.back() != ' ') {
    shown = std::string(name);
  } else {
    shown = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += '"';
  }
  return shown + " <" + std::string(address) + ">";
}

std::optional<std::string> changedHeader(std::string_view header, const HeaderChanges& ch) {
  std::vector<HeaderField> fields = headerFields(header);
  // A first line that is no field: the message has no header, all of it is
  // text, and the fields written go before it with a blank line.
  const bool textOnly = !fields.empty() && fields.front().name.empty();
  if (textOnly) fields.clear();
  size_t kept = 0;
  for (const HeaderField& f : fields) kept += f.raw.size();
  const std::string_view rest = header.substr(kept);  // the blank line, if any
  const std::string eol = header.find("\r\n") != std::string_view::npos &&
                                  header.find("\r\n") == header.find('\n') - 1
                              ? "\r\n"
                              : "\n";
  bool changed = false, haveDate = false, haveId = false, haveFrom = false, haveTo = false;
  std::string out;
  for (const HeaderField& f : fields) {
    const bool recipient = isRecipientField(f.name);
    if (sameName(f.name, "Bcc") || (ch.undisclosed && recipient) ||
        (ch.setFrom == SetFrom::Always && sameName(f.name, "From"))) {
      changed = true;
      continue;
    }
    haveDate = haveDate || sameName(f.name, "Date");
    haveId = haveId || sameName(f.name, "Message-ID");
    haveFrom = haveFrom || sameName(f.name, "From");
    haveTo = haveTo || recipient;
    std::string raw = f.raw;
    if (!raw.empty() && raw.back() != '\n') raw += eol;  // the last field of a message without a body
    out += raw;
  }
  std::string added;
  if (!haveFrom && ch.setFrom != SetFrom::Never && !ch.sender.empty())
    added += "From: " + fromValue(ch.fullName, ch.sender) + eol;
  if (ch.undisclosed) added += "To: undisclosed-recipients:;" + eol;
  if (!haveDate && !ch.date.empty()) added += "Date: " + ch.date + eol;
  if (!haveId && !ch.messageId.empty()) added += "Message-ID: " + ch.messageId + eol;
  if (!changed && added.empty()) return std::nullopt;
  if (textOnly) return added + eol + std::string(header);
  return added + out + (rest.empty() ? eol : std::string(rest));
}

std::string dateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long offset = local.tm_gmtoff / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday],
                local.tm_mday, months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', (offset < 0 ? -offset : offset) / 60,
                (offset < 0 ? -offset : offset) % 60);
  return buf;
}

std::string newMessageId(std::string_view sender) {
  std::string domain;
  if (const size_t at = sender.rfind('@'); at != std::string_view::npos) domain = sender.substr(at + 1);
  if (domain.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) domain = host;
    if (domain.empty()) domain = "localhost";
  }
  std::random_device rd;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%llx.%d.%08x%08x", static_cast<unsigned long long>(us),
                static_cast<int>(::getpid()), rd(), rd());
  return "<" + std::string(buf) + "@" + domain + ">";
}

}  // namespace tavro::cli
