// Messages as people write and read them: a text with attachments composed
// into one MIME message, and a received message summed up (its headers
// decoded, its attachments found) or unpacked.
//
// Composing writes lines that end in CR LF, as mail on the wire has them.
// Headers that are not plain ASCII become RFC 2047 encoded words (Subject,
// display names). A file name of printable ASCII that fits its line goes
// plain (name="..." and filename="..."); any other, one beyond ASCII or with
// a control character in it, goes as an encoded word in name= and filename=
// and as RFC 2231 filename*= beside it, cut between characters: no byte of a
// name reaches a header raw but printable ASCII. The text
// is text/plain; charset=utf-8, quoted-printable when it is not short-lined
// ASCII; each attachment is Base64 in lines of 76 characters.
//
// Reading takes any text: a message that no reader could make sense of still
// gives a summary (empty fields) and no attachments, never a crash. What it
// costs grows with the text alone, which the caller bounds: the message is
// read up to its kMaxMarkedLines-th line that can begin a part or a header
// field (a line that begins with "--", a field of a header), and of what is
// read the parts looked at and their nesting are capped (kMaxParts,
// kMaxDepth); Unread says what each cap left out. However many parts and
// fields a message has, what is built of it for reading it stays within
// tens of megabytes beside the message itself; one field of a great many
// parameters or addresses is read by GMime as it is, and costs more.
//
// Composing throws tavro::Error: kFileNotFound or kIoError naming an
// attachment's path, kInvalidArgument for an address that is no address,
// kOverflow for a message larger than the thread's largest message
// (tavro/limits.h), found before the attachments are read where it can be.
//
// These functions live in libtavro-message.so.0, which libtavro loads from
// beside itself at the first call: a program that never composes or reads a
// message never loads GMime. Without that file, or with one of another
// build, every one of them throws tavro::Error 48 naming the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/export.h"

namespace tavro {

struct Attachment {
  std::string fileName;     // as the recipient sees it, UTF-8; empty: none
  std::string contentType;  // "type/subtype"; empty when composing: found from the bytes
  std::string data;         // the bytes, decoded
  // When composing, a file whose bytes are sent instead of `data`: it is
  // read as the message is written, so it is never held twice.
  std::string path;
};

struct Composition {
  std::string from;                 // "Ann Example <ann@example.org>" or a bare address
  std::vector<std::string> to, cc;  // each one address or a comma-separated list
  std::string subject;              // UTF-8
  std::string body;                 // UTF-8; its line ends become CR LF
  std::vector<Attachment> attachments;
  // No Bcc: blind recipients are the envelope's alone, never a header.
};

// The message: Date (now), Message-ID (at the sender's domain, else this
// machine's name), MIME-Version, From, To, Cc, Subject; the text alone, or
// multipart/mixed with the text first and then each attachment. An
// attachment without a contentType is typed by its name's extension through
// the system's MIME type database (/etc/mime.types, or the file that
// TAVRO_MIME_TYPES names), else by libmagic where it is sure (a text, an
// image, PDF, an archive), else application/octet-stream; a text carries the
// charset of its bytes (utf-8 for UTF-8).
// The string has room to spare for the message's data on the wire, which
// submitMail, taking its messages, makes in the same buffer.
TAVRO_API std::string composeMessage(const Composition& composition);
// The same message written to `fd`, a file open for writing, from where it
// stands, instead of returned: its attachments are read and encoded as it is
// written, so a message with large ones is never held whole. The same errors
// as composeMessage; after one, what was written to `fd` is no whole message.
TAVRO_API void composeMessageTo(const Composition& composition, int fd);

inline constexpr int kMaxParts = 10000;  // parts of a message that are looked at
inline constexpr int kMaxDepth = 64;     // multiparts and messages within each other
// Lines that can begin a part or a header field, read of a message.
inline constexpr int kMaxMarkedLines = 25000;

// What reading a message left out; all zero when every part was looked at.
struct Unread {
  uint64_t parts = 0;   // parts past the first kMaxParts, not looked at
  uint64_t nested = 0;  // multiparts and messages kMaxDepth deep, not opened
  uint64_t bytes = 0;   // the end of the message, past kMaxMarkedLines lines, not read
  bool any() const { return parts != 0 || nested != 0 || bytes != 0; }
};

struct PartInfo {
  std::string fileName;     // decoded; empty: the part names none
  std::string contentType;  // "type/subtype", lower case
  uint64_t size = 0;        // bytes once decoded
};

struct MessageSummary {
  std::string from, to, subject;  // as decodeHeaderText makes them
  std::string date;               // as the Date header has it, unfolded
  // Every part that is an attachment: marked so (Content-Disposition:
  // attachment), or not text and named (filename or name), whatever the
  // boundary of its multipart looks like.
  std::vector<PartInfo> attachments;
  // The parts that were not looked at: attachments may be among them.
  Unread unread;
};

TAVRO_API MessageSummary summarize(std::string_view message);

// A header's text as its sender meant it to be read: unfolded (a line end
// before a blank goes), each RFC 2047 encoded word (=?charset?Q?...?= or
// ?B?) decoded into UTF-8, the blanks between two adjacent words dropped.
// Everything else is left byte for byte as it was, bytes of no valid UTF-8
// and controls included; so is an encoded word that is malformed, names a
// charset this system cannot convert, or holds bytes that are no text in
// its charset. A word in UTF-8 passes its bytes as they are, valid or not.
//
// The result is not safe to print: an encoded word may hold ESC, CR or NUL
// as readily as the raw text may. Escape it for the terminal it goes to.
TAVRO_API std::string decodeHeaderText(std::string_view text);

// The value of the first field called `name` (any case) in the message's
// header, which ends at the first empty line: its continuation lines
// unfolded, the blanks around it cut, still undecoded. Lines may end in
// CR LF or LF alone; a CR elsewhere is part of the value. Empty when the
// header has no such field.
TAVRO_API std::string headerField(std::string_view message, std::string_view name);

// The attachments that summarize finds, in the same order, with their bytes.
TAVRO_API std::vector<Attachment> attachments(std::string_view message);
// The same, and what was not looked at into `unread`.
TAVRO_API std::vector<Attachment> attachments(std::string_view message, Unread& unread);

}  // namespace tavro
