#include "message/charset.h"

#include <errno.h>
#include <iconv.h>

#include "message/gmime_support.h"

namespace tavro::message {

std::optional<std::string> charsetToUtf8(std::string_view charset, std::string_view bytes) {
  initGmime();
  const std::string name(charset);
  // GMime's open knows the aliases mail uses (latin1, ks_c_5601-1987, ...)
  // and keeps the converters it opened for the next call.
  iconv_t cd = g_mime_iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* to = out.data();
  size_t toLeft = out.size();
  bool ok = true;
  for (bool flushing = false;;) {
    const size_t r = flushing ? iconv(cd, nullptr, nullptr, &to, &toLeft)
                              : iconv(cd, &in, &inLeft, &to, &toLeft);
    if (r == static_cast<size_t>(-1)) {
      if (errno != E2BIG) {
        ok = false;  // EILSEQ: no text in the charset; EINVAL: cut off inside a character
        break;
      }
      const size_t used = out.size() - toLeft;
      out.resize(out.size() * 2);
      to = out.data() + used;
      toLeft = out.size() - used;
      continue;
    }
    if (flushing) break;
    flushing = true;  // a stateful charset (ISO-2022-JP) may still owe its shift back
  }
  g_mime_iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - toLeft);
  return out;
}

}  // namespace tavro::message
