// composeMessage (compose.h): the message is built as GMime's tree and written out once,
// into an unlinked temporary file, then read back whole. Attachments that
// are files stay files until that write, which reads and encodes them a
// piece at a time: the only copy of a large attachment in memory is its
// Base64 text in the result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "message/compose.h"

#include "message/attachment_headers.h"
#include "message/gmime_support.h"
#include "message/media_type.h"
#include "tavro/error.h"
#include "tavro/message.h"

namespace tavro {
namespace {

using message::GString;
using message::Owned;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fileError(const std::string& path, int error) {
  if (error == ENOENT || error == ENOTDIR)
    throw Error(Error::kFileNotFound, path + ": no such file");
  throw Error(Error::kIoError, path + ": cannot be read");
}

// The addresses of one header's value, appended to `into`.
void addAddresses(InternetAddressList* into, const std::string& text) {
  Owned<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  if (!list || internet_address_list_length(list.get()) == 0)
    throw Error(Error::kInvalidArgument, "not an address: " + text);
  // GMime would pick the smallest charset that holds a display name (often
  // ISO-8859-1); every name here goes out as UTF-8, as the rest does.
  for (int i = 0; i < internet_address_list_length(list.get()); ++i)
    internet_address_set_charset(internet_address_list_get_address(list.get(), i), "UTF-8");
  internet_address_list_append(into, list.get());
}

// The domain of the first sender's address, when it looks like a host name;
// else this machine's name.
std::string messageIdDomain(InternetAddressList* from) {
  std::string domain;
  InternetAddress* first = internet_address_list_get_address(from, 0);
  if (first && INTERNET_ADDRESS_IS_MAILBOX(first)) {
    const std::string addr = message::copied(
        internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first)));
    if (size_t at = addr.rfind('@'); at != std::string::npos) domain = addr.substr(at + 1);
  }
  const bool hostName = !domain.empty() && domain.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
  if (hostName) return domain;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

// Whether a text can go as it is (7bit): ASCII without controls but TAB and
// line ends, and no line longer than mail's limit of 998 characters.
bool plainAscii(std::string_view text) {
  size_t line = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r') {
      line = 0;
      continue;
    }
    if (c >= 0x7f || (c < 0x20 && c != '\t') || ++line > 998) return false;
  }
  return true;
}

// The text's line ends as LF only: the writer makes each one CR LF.
std::string unixLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

GMimeObject* textPart(const std::string& body) {
  GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
  const std::string lines = unixLines(body);
  // Not g_mime_text_part_set_text: it would recode the text into the
  // smallest charset that holds it. The bytes stay UTF-8, as the header says.
  Owned<GMimeStream> bytes(g_mime_stream_mem_new_with_buffer(lines.data(), lines.size()));
  Owned<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(bytes.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(text), content.get());
  g_mime_text_part_set_charset(text, "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(text), plainAscii(lines)
                                                         ? GMIME_CONTENT_ENCODING_7BIT
                                                         : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  return GMIME_OBJECT(text);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Bytes libmagic looks at: it reads no further into a file than this either.
constexpr size_t kMagicHead = 64 << 10;

struct Source {
  Owned<GMimeStream> stream;
  std::string head;  // the first bytes, for libmagic
  uint64_t size = 0;
};

Source openSource(const Attachment& a) {
  Source s;
  if (a.path.empty()) {
    s.stream.reset(g_mime_stream_mem_new_with_buffer(a.data.data(), a.data.size()));
    s.head = a.data.substr(0, kMagicHead);
    s.size = a.data.size();
    return s;
  }
  Descriptor in{::open(a.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fileError(a.path, errno);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) fileError(a.path, errno);
  if (!S_ISREG(st.st_mode)) throw Error(Error::kIoError, a.path + ": not a regular file");
  s.size = static_cast<uint64_t>(st.st_size);
  s.head.resize(std::min<uint64_t>(kMagicHead, s.size));
  const ssize_t n = ::pread(in.fd, s.head.data(), s.head.size(), 0);
  if (n < 0) fileError(a.path, errno);
  s.head.resize(static_cast<size_t>(n));
  s.stream.reset(g_mime_stream_fs_new(in.fd));  // the stream closes it
  in.fd = -1;
  return s;
}

GMimeObject* attachmentPart(const Attachment& a, Source& source) {
  const std::string name = a.fileName.empty() ? baseName(a.path) : a.fileName;
  const std::string type = !a.contentType.empty()
                               ? a.contentType
                               : message::attachmentType(name, source.head,
                                                         source.head.size() == source.size);
  Owned<GMimeContentType> parsed(g_mime_content_type_parse(nullptr, type.c_str()));
  GMimePart* part = g_mime_part_new_with_type(g_mime_content_type_get_media_type(parsed.get()),
                                              g_mime_content_type_get_media_subtype(parsed.get()));
  Owned<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(source.stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.get());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  // The two headers as they are written: GMime's own would cut a name
  // beyond ASCII into RFC 2231 pieces alone, inside its characters, and put
  // a line break of a name into the header as it is.
  GMimeObject* object = GMIME_OBJECT(part);
  const std::string mediaType = message::mimeType(object);
  std::string typeText = mediaType;
  // A charset the caller's type names goes with it when it is a charset's
  // name: nothing else of the caller's reaches the header.
  if (const char* charset = g_mime_content_type_get_parameter(parsed.get(), "charset");
      charset && *charset &&
      std::string_view(charset).find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") ==
          std::string_view::npos)
    typeText += "; charset=" + std::string(charset);
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  g_mime_header_set_raw_value(g_mime_header_list_get_header(headers, "Content-Type"),
                              message::contentTypeValue(typeText, name).c_str());
  g_mime_header_set_raw_value(g_mime_header_list_get_header(headers, "Content-Disposition"),
                              message::dispositionValue(name).c_str());
  return object;
}

// A file of no name in the temporary folder, gone once closed; -1: none.
int anonymousFile() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/tavro-message-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Whatever GMime writes to `stream`, as one string, with `room` bytes to
// spare beyond it.
std::string readBack(int fd, size_t room) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) throw Error(Error::kIoError, "the message could not be read back");
  std::string text;
  text.reserve(static_cast<size_t>(size) + room);
  text.resize(static_cast<size_t>(size));
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::pread(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(Error::kIoError, "the message could not be read back");
    at += static_cast<size_t>(n);
  }
  return text;
}

// The room a composed message needs to become its data on the wire in its
// own buffer (submitMail taking its messages): a last CR LF, the final dot's
// line, and a second stop for each line that begins with one. Only the text
// can begin a line with a stop, and with no more lines than it has stops:
// Base64 has none, and folded header lines begin with a space.
size_t wireRoom(std::string_view body) {
  return 2 + 5 + static_cast<size_t>(std::count(body.begin(), body.end(), '.'));
}

[[noreturn]] void tooLarge(uint64_t limit) {
  throw Error(Error::kOverflow, "the message would be larger than the largest message, " +
                                    std::to_string(limit) + " bytes");
}

}  // namespace

namespace {

// The message of `c` put together in GMime's objects (its attachments still
// in their files), refused when it would be larger than `limit`.
struct Built {
  Owned<GMimeMessage> msg;
  std::vector<Source> sources;
  GMimeObject* top() const { return GMIME_OBJECT(msg.get()); }
};

Built build(const Composition& c, uint64_t limit) {
  message::initGmime();
  Built b;
  Owned<GMimeMessage>& msg = b.msg;
  std::vector<Source>& sources = b.sources;
  msg.reset(g_mime_message_new(TRUE));
  GMimeObject* top = GMIME_OBJECT(msg.get());

  InternetAddressList* from = g_mime_message_get_from(msg.get());
  addAddresses(from, c.from);
  for (const std::string& to : c.to)
    addAddresses(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO), to);
  for (const std::string& cc : c.cc)
    addAddresses(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_CC), cc);
  g_mime_message_set_subject(msg.get(), c.subject.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg.get(), now);
  g_date_time_unref(now);
  GString id(g_mime_utils_generate_message_id(messageIdDomain(from).c_str()));
  g_mime_message_set_message_id(msg.get(), id.get());
  g_mime_object_set_header(top, "MIME-Version", "1.0", nullptr);

  // Base64 is 4 bytes for 3 and a CR LF for each 76; the rest is headers.
  uint64_t estimate = c.body.size() + 1024;
  sources.reserve(c.attachments.size());
  for (const Attachment& a : c.attachments) {
    sources.push_back(openSource(a));
    estimate += (sources.back().size + 2) / 3 * 4 / 76 * 78 + 1024;
  }
  if (limit != 0 && estimate > limit) tooLarge(limit);

  Owned<GMimeObject> text(textPart(c.body));
  if (c.attachments.empty()) {
    g_mime_message_set_mime_part(msg.get(), text.get());
  } else {
    Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), text.get());
    for (size_t i = 0; i < sources.size(); ++i) {
      Owned<GMimeObject> part(attachmentPart(c.attachments[i], sources[i]));
      g_mime_multipart_add(mixed.get(), part.get());
    }
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
  }

  return b;
}

// CR LF line ends, parameters in RFC 2231's form.
GMimeFormatOptions* wireFormat() {
  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_format_options_set_param_encoding_method(format, GMIME_PARAM_ENCODING_METHOD_RFC2231);
  return format;
}

// The message written to `fd` from where it stands; false when a write (or
// the read of an attachment) failed.
bool writeMessage(const Built& b, int fd) {
  GMimeFormatOptions* format = wireFormat();
  Owned<GMimeStream> stream(g_mime_stream_fs_new(::dup(fd)));
  const ssize_t n = g_mime_object_write_to_stream(b.top(), format, stream.get());
  const bool flushed = n >= 0 && g_mime_stream_flush(stream.get()) == 0;
  g_mime_format_options_free(format);
  return flushed;
}

}  // namespace

std::string message::compose(const Composition& c, uint64_t limit) {
  const Built b = build(c, limit);
  Descriptor file{anonymousFile()};
  std::string out;
  if (file.fd >= 0) {
    if (!writeMessage(b, file.fd))
      throw Error(Error::kIoError, "the message could not be written: an attachment could not "
                                   "be read, or the temporary folder is full");
    out = readBack(file.fd, wireRoom(c.body));
  } else {
    // No temporary file: the message is put together in memory instead.
    GMimeFormatOptions* format = wireFormat();
    Owned<GMimeStream> stream(g_mime_stream_mem_new());
    const ssize_t n = g_mime_object_write_to_stream(b.top(), format, stream.get());
    g_mime_format_options_free(format);
    if (n < 0) throw Error(Error::kIoError, "the message could not be written");
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  }
  // The closing delimiter has no line end of its own; a message's last line does.
  if (!out.ends_with("\r\n")) out += "\r\n";
  if (limit != 0 && out.size() > limit) tooLarge(limit);
  return out;
}

void message::composeTo(const Composition& c, uint64_t limit, int fd) {
  const Built b = build(c, limit);
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0 || !writeMessage(b, fd))
    throw Error(Error::kIoError, "the message could not be written: an attachment could not "
                                 "be read, or the file is full");
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // The closing delimiter has no line end of its own; a message's last line does.
  char last[2] = {0, 0};
  if (end < 0 || (end - start >= 2 && ::pread(fd, last, 2, end - 2) != 2))
    throw Error(Error::kIoError, "the message could not be read back");
  uint64_t size = static_cast<uint64_t>(end - start);
  if (last[0] != '\r' || last[1] != '\n') {
    if (::write(fd, "\r\n", 2) != 2) throw Error(Error::kIoError, "the message could not be written");
    size += 2;
  }
  if (limit != 0 && size > limit) tooLarge(limit);
}

}  // namespace tavro
