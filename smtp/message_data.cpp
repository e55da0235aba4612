#include "smtp/message_data.h"

#include <algorithm>
#include <cstring>

namespace tavro::smtp {

std::string messageData(std::string_view body) {
  static constexpr std::string_view kEnd = "\r\n.\r\n";
  const char* const end = body.data() + body.size();
  auto next = [end](const char* from, char c) {
    const void* at = std::memchr(from, c, static_cast<size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  // Walks the body once for the size and once to fill, so that the buffer is
  // never regrown: line by line, each line's end found with memchr, the next
  // CR and the next LF each looked for only once passed. lineBreak is called
  // once per line break, whichever its form; stop before a line that begins
  // with a full stop.
  auto walk = [&](auto&& text, auto&& lineBreak, auto&& stop) {
    const char* p = body.data();
    const char* cr = next(p, '\r');
    const char* lf = next(p, '\n');
    while (true) {
      if (p < end && *p == '.') stop();
      const char* brk = std::min(cr, lf);
      text(std::string_view(p, static_cast<size_t>(brk - p)));
      if (brk == end) return;
      lineBreak();
      p = brk + 1;
      if (*brk == '\r' && p < end && *p == '\n') ++p;
      if (cr < p) cr = next(p, '\r');
      if (lf < p) lf = next(p, '\n');
    }
  };
  size_t size = kEnd.size();
  walk([&](std::string_view t) { size += t.size(); }, [&] { size += 2; }, [&] { ++size; });
  std::string out;
  out.reserve(size);
  walk([&](std::string_view t) { out.append(t); }, [&] { out.append("\r\n"); },
       [&] { out += '.'; });
  out.append(kEnd);
  return out;
}

}  // namespace tavro::smtp
