#include "smtp/message_data.h"

#include <algorithm>
#include <cstring>

namespace tavro::smtp {

// Line by line, each line's end found with memchr, the next CR and the next
// LF each looked for only once passed. lineBreak is called once per line
// break that is sent, whichever its form, stop before a line that begins
// with a full stop; the break last seen stays held.
template <class Text, class Break, class Stop>
void DataStuffer::walk(std::string_view piece, Text&& text, Break&& lineBreak, Stop&& stop) {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  if (p == end) return;
  if (crOpen_) {
    crOpen_ = false;
    if (*p == '\n' && ++p == end) return;
  }
  auto next = [end](const char* from, char c) {
    const void* at = std::memchr(from, c, static_cast<size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  const char* cr = next(p, '\r');
  const char* lf = next(p, '\n');
  while (p < end) {
    const char* brk = std::min(cr, lf);
    if (held_) {
      lineBreak();
      held_ = false;
    }
    if (brk > p) {
      if (lineStart_ && *p == '.') stop();
      text(std::string_view(p, static_cast<size_t>(brk - p)));
    }
    if (brk == end) {
      lineStart_ = false;
      return;
    }
    held_ = true;
    lineStart_ = true;
    p = brk + 1;
    if (*brk == '\r') {
      if (p == end) {
        crOpen_ = true;
        return;
      }
      if (*p == '\n') ++p;
    }
    if (cr < p) cr = next(p, '\r');
    if (lf < p) lf = next(p, '\n');
  }
}

void DataStuffer::add(std::string_view piece, std::string& out) {
  walk(piece, [&](std::string_view t) { out.append(t); }, [&] { out.append("\r\n"); },
       [&] { out += '.'; });
}

uint64_t DataStuffer::count(std::string_view piece) {
  uint64_t n = 0;
  walk(piece, [&](std::string_view t) { n += t.size(); }, [&] { n += 2; }, [&] { ++n; });
  return n;
}

uint64_t DataStuffer::finishCount(bool keepLastBreak) const {
  return (keepLastBreak && held_ ? 2 : 0) + kEnd.size();
}

void DataStuffer::finish(std::string& out, bool keepLastBreak) {
  if (keepLastBreak && held_) out.append("\r\n");
  out.append(kEnd);
  *this = DataStuffer();
}

std::string messageData(std::string_view body) {
  DataStuffer sizing;
  const uint64_t size = sizing.count(body) + sizing.finishCount(true);
  std::string out;
  out.reserve(size);
  DataStuffer stuffer;
  stuffer.add(body, out);
  stuffer.finish(out, true);
  return out;
}

}  // namespace tavro::smtp
