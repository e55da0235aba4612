// summarize and attachments: GMime parses the message into its tree, which is
// walked without recursion, breadth and depth both capped, so that no
// message can make the walk run long or deep.
#include <gmime/gmime.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "message/gmime_support.h"
#include "tavro/error.h"
#include "tavro/message.h"

namespace tavro {
namespace {

using message::copied;
using message::Owned;

// The parsed message, or null for a text that holds none.
Owned<GMimeMessage> parse(std::string_view text) {
  message::initGmime();
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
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

// Every attachment of the message, in the order of its parts.
void walk(GMimeMessage* m, Sink& sink) {
  std::deque<std::pair<GMimeObject*, int>> next;  // depth first, as the parts are read
  if (GMimeObject* body = g_mime_message_get_mime_part(m)) next.emplace_back(body, 1);
  for (int seen = 0; !next.empty() && seen < kMaxParts; ++seen) {
    auto [object, depth] = next.front();
    next.pop_front();
    if (GMIME_IS_MULTIPART(object)) {
      if (depth >= kMaxDepth) continue;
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
      } else if (depth < kMaxDepth) {
        // A message forwarded inline: its own attachments count.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (GMimeObject* body = inner ? g_mime_message_get_mime_part(inner) : nullptr)
          next.emplace_front(body, depth + 1);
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
  Owned<GMimeMessage> m = parse(text);
  if (!m) return s;
  struct Count : Sink {
    std::vector<PartInfo>& out;
    explicit Count(std::vector<PartInfo>& o) : out(o) {}
    void found(PartInfo info, GMimeObject* object) override {
      info.size = decodedSize(object);
      out.push_back(std::move(info));
    }
  } count(s.attachments);
  walk(m.get(), count);
  return s;
}

std::vector<Attachment> attachments(std::string_view text) {
  std::vector<Attachment> found;
  Owned<GMimeMessage> m = parse(text);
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
  walk(m.get(), keep);
  return found;
}

}  // namespace tavro
