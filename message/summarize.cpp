// summarize and attachments: GMime parses the message into its tree, which is
// walked without recursion, breadth and depth both capped, so that no
// message can make the walk run long or deep.
//
// GMime builds the whole tree before the walk begins, a kilobyte and more for
// each part and each header field however few bytes they take: a message of
// empty parts ("--b" and an empty line, 7 bytes) would cost 200 times its
// size. So GMime is given the message only up to its kMaxMarkedLines-th line
// that can begin a part or a field, as counted by markedLength below.
#include <gmime/gmime.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "message/gmime_support.h"
#include "tavro/error.h"
#include "tavro/message.h"

namespace tavro {
namespace {

using message::copied;
using message::Owned;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether GMime keeps a line of a header as a field: a name of no blank
// within it and no control, blanks after it, then ':'. An empty name is
// one too.
bool isField(std::string_view line) {
  bool blank = false;
  for (const char c : line) {
    if (c == ':') return true;
    const auto u = static_cast<unsigned char>(c);
    if (isBlank(c)) blank = true;
    else if (blank || u < 0x20 || u == 0x7f) return false;
  }
  return false;
}

bool startsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// Whether a Content-Type value is surely of a type other than message: a
// type and a subtype that GMime reads as they stand.
bool surelyNoMessage(std::string_view value) {
  size_t i = 0;
  const auto blanks = [&] {
    while (i < value.size() && (isBlank(value[i]) || value[i] == '\r' || value[i] == '\n')) ++i;
  };
  const auto token = [&] {
    const size_t from = i;
    while (i < value.size() && isTokenChar(value[i])) ++i;
    return value.substr(from, i - from);
  };
  blanks();
  const std::string_view type = token();
  blanks();
  if (type.empty() || i >= value.size() || value[i] != '/') return false;
  ++i;
  blanks();
  if (token().empty()) return false;
  return !(type.size() == 7 && startsNoCase(type, "message"));
}

// How much of `text` GMime is given: all of it, or up to the line past
// kMaxMarkedLines lines that can begin a part or a header field. It counts
// more such lines than GMime may take for them, never fewer: every line
// that begins with "--" (a boundary is one), and every field of a header
// wherever one may begin: at the start, after a line of "--", and after a
// header that may be a message's (message/..., a type it cannot read, or
// none after a boundary, as in a digest), where the message's header
// follows. Each part GMime builds follows a boundary or is a message's;
// so what it builds is bounded by the count. A cut past a boundary keeps the
// line, so that the part before it keeps its bytes exactly; a cut in a
// header goes back to just after the boundary before it.
size_t markedLength(std::string_view text) {
  int marked = 0;
  size_t cut = 0;             // just after the latest line of "--"
  bool header = true;         // within lines that may be a header
  bool afterBoundary = false;  // that header began after a line of "--"
  bool sawType = false, mayBeMessage = false, inType = false, fieldBefore = false;
  std::string type;  // the Content-Type value being read, its start
  constexpr size_t kTypeLook = 256;
  const auto typeDone = [&] {
    if (!inType) return;
    inType = false;
    sawType = true;
    if (!surelyNoMessage(type)) mayBeMessage = true;
  };
  for (size_t at = 0; at < text.size();) {
    const size_t lf = text.find('\n', at);
    const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(at, (lf == std::string_view::npos ? text.size() : lf) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = next;
    if (line.size() >= 2 && line[0] == '-' && line[1] == '-') {
      if (++marked > kMaxMarkedLines) return next;
      typeDone();
      header = true, afterBoundary = true;
      sawType = mayBeMessage = fieldBefore = false;
      cut = next;
      continue;
    }
    if (!header) continue;
    if (line.empty()) {
      typeDone();
      // A message's header may follow a header that may be a message part's.
      header = (afterBoundary && !sawType) || mayBeMessage;
      afterBoundary = sawType = mayBeMessage = fieldBefore = false;
      continue;
    }
    if (fieldBefore && isBlank(line[0])) {  // the field goes on
      if (inType && type.size() < kTypeLook) type.append(line.substr(0, kTypeLook - type.size()));
      continue;
    }
    typeDone();
    fieldBefore = true;
    if (!isField(line)) continue;
    if (++marked > kMaxMarkedLines) return cut;
    const size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name.size() == 12 && startsNoCase(name, "content-type")) {
      inType = true;
      type.assign(line.substr(colon + 1, kTypeLook));
    }
  }
  return text.size();
}

// The parsed message, or null for a text that holds none; `unread` gets
// the length of the end not given to GMime.
Owned<GMimeMessage> parse(std::string_view text, Unread& unread) {
  message::initGmime();
  const size_t length = markedLength(text);
  unread.bytes = text.size() - length;
  // GMime reads the text where it is, not a copy: the array lends it and
  // is freed without it once the stream, and every part's piece of it, is
  // gone. GMime only reads it.
  GByteArray* lent = g_byte_array_new_take(
      reinterpret_cast<guint8*>(const_cast<char*>(text.data())), length);
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(lent));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  g_object_weak_ref(G_OBJECT(stream.get()),
                    [](gpointer array, GObject*) { g_byte_array_free(static_cast<GByteArray*>(array), FALSE); },
                    lent);
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return Owned<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

bool isAttachmentDisposition(GMimeObject* object) {
  const char* d = g_mime_object_get_disposition(object);
  return d && g_ascii_strcasecmp(d, GMIME_DISPOSITION_ATTACHMENT) == 0;
}

std::string fileNameOf(GMimeObject* object) {
  if (GMIME_IS_PART(object)) return copied(g_mime_part_get_filename(GMIME_PART(object)));
  // A message part has no such accessor: its parameters say it all the same.
  std::string name = copied(g_mime_object_get_content_disposition_parameter(object, "filename"));
  if (name.empty()) name = copied(g_mime_object_get_content_type_parameter(object, "name"));
  return name;
}

// Where a part's decoded bytes go: counted only, or kept.
struct Sink {
  virtual ~Sink() = default;
  virtual void found(PartInfo info, GMimeObject* object) = 0;
};

// Decoded bytes of a leaf part into `stream`; how many.
uint64_t decodeInto(GMimeObject* object, GMimeStream* stream) {
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (!content) return 0;
    const ssize_t n = g_mime_data_wrapper_write_to_stream(content, stream);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }
  // An attached message goes out as it came, headers and all.
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
  if (!inner) return 0;
  const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

uint64_t decodedSize(GMimeObject* object) {
  Owned<GMimeStream> counter(g_mime_stream_null_new());
  decodeInto(object, counter.get());
  return GMIME_STREAM_NULL(counter.get())->written;
}

// The parts of `object` and within it, itself included, as GMime has them.
uint64_t partsWithin(GMimeObject* object) {
  uint64_t n = 0;
  std::vector<GMimeObject*> next{object};
  while (!next.empty()) {
    GMimeObject* o = next.back();
    next.pop_back();
    ++n;
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* multi = GMIME_MULTIPART(o);
      for (int i = 0; i < g_mime_multipart_get_count(multi); ++i)
        next.push_back(g_mime_multipart_get_part(multi, i));
    } else if (GMIME_IS_MESSAGE_PART(o)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
      if (GMimeObject* body = inner ? g_mime_message_get_mime_part(inner) : nullptr)
        next.push_back(body);
    }
  }
  return n;
}

// Every attachment of the message, in the order of its parts; what is not
// looked at is counted into `unread`.
void walk(GMimeMessage* m, Sink& sink, Unread& unread) {
  std::deque<std::pair<GMimeObject*, int>> next;  // depth first, as the parts are read
  if (GMimeObject* body = g_mime_message_get_mime_part(m)) next.emplace_back(body, 1);
  for (int seen = 0; !next.empty(); ++seen) {
    if (seen == kMaxParts) {
      for (const auto& [object, depth] : next) unread.parts += partsWithin(object);
      return;
    }
    auto [object, depth] = next.front();
    next.pop_front();
    if (GMIME_IS_MULTIPART(object)) {
      if (depth >= kMaxDepth) {
        ++unread.nested;
        continue;
      }
      GMimeMultipart* multi = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multi) - 1; i >= 0; --i)
        next.emplace_front(g_mime_multipart_get_part(multi, i), depth + 1);
      continue;
    }
    const std::string type = message::mimeType(object);
    const std::string name = fileNameOf(object);
    if (GMIME_IS_MESSAGE_PART(object)) {
      if (isAttachmentDisposition(object) || !name.empty()) {
        sink.found({name, type, 0}, object);
        continue;
      }
      // A message forwarded inline: its own attachments count.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (GMimeObject* body = inner ? g_mime_message_get_mime_part(inner) : nullptr) {
        if (depth < kMaxDepth) next.emplace_front(body, depth + 1);
        else ++unread.nested;
      }
      continue;
    }
    if (!GMIME_IS_PART(object)) continue;
    const bool text = type.rfind("text/", 0) == 0;
    if (isAttachmentDisposition(object) || (!text && !name.empty()))
      sink.found({name, type, 0}, object);
  }
}

}  // namespace

MessageSummary summarize(std::string_view text) {
  MessageSummary s;
  // The header's fields are read from the text itself, not from GMime's
  // tree: GMime would take bytes of no valid UTF-8 for Latin-1 characters
  // and drop a CR at a value's start, and a reader is to see what came.
  s.from = decodeHeaderText(headerField(text, "From"));
  s.to = decodeHeaderText(headerField(text, "To"));
  s.subject = decodeHeaderText(headerField(text, "Subject"));
  s.date = headerField(text, "Date");
  Owned<GMimeMessage> m = parse(text, s.unread);
  if (!m) return s;
  struct Count : Sink {
    std::vector<PartInfo>& out;
    explicit Count(std::vector<PartInfo>& o) : out(o) {}
    void found(PartInfo info, GMimeObject* object) override {
      info.size = decodedSize(object);
      out.push_back(std::move(info));
    }
  } count(s.attachments);
  walk(m.get(), count, s.unread);
  return s;
}

std::vector<Attachment> attachments(std::string_view text) {
  Unread unread;
  return attachments(text, unread);
}

std::vector<Attachment> attachments(std::string_view text, Unread& unread) {
  unread = {};
  std::vector<Attachment> found;
  Owned<GMimeMessage> m = parse(text, unread);
  if (!m) return found;
  struct Keep : Sink {
    std::vector<Attachment>& out;
    explicit Keep(std::vector<Attachment>& o) : out(o) {}
    void found(PartInfo info, GMimeObject* object) override {
      Owned<GMimeStream> bytes(g_mime_stream_mem_new());
      decodeInto(object, bytes.get());
      GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(bytes.get()));
      out.push_back({.fileName = std::move(info.fileName),
                     .contentType = std::move(info.contentType),
                     .data = std::string(reinterpret_cast<const char*>(array->data), array->len),
                     .path = {}});
    }
  } keep(found);
  walk(m.get(), keep, unread);
  return found;
}

}  // namespace tavro
