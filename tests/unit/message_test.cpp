// composeMessage read back by another reader (Python's email package), and
// summarize and attachments on messages written by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/message.h"
#include "tests/support/child_process.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test. The destructor removes it with all it holds, also when a failed
// ASSERT returns from the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp needs the six X at the very end and overwrites them in place, which is why the name
    // is kept in a changeable string.
    std::string t = (fs::temp_directory_path() / "tavro-message-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller goes on to composeMessage.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every byte value, many times over: no text type fits it.
std::string binary(size_t size) {
  std::string s(size, '\0');
  // As 7 is odd, i * 7 takes each byte value once in a run of 256. i / 256 shifts the next run by
  // one, so s[0] is 0 and s[256] is 1, and two runs that changed places would show.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

// Holds NUL bytes, so its length must come from sizeof less the literal's own terminator. A string
// built from the bare pointer would stop at the first NUL, after 8 bytes.
const char kPngHead[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89";

// What Python's email (policy default) reads in the message: the subject, the
// sender, the text, then a line per attachment, its file name and type, as
// Python's ascii() so that the characters compare exactly; the bytes of
// attachment n go to the file `dir`/n.
std::string readByPython(const std::string& message, const fs::path& dir) {
  // The message goes in on standard input and `dir` as sys.argv[1]. The last line printed tells
  // whether a Bcc header is there and how many defects the parser noted on the outer message, so
  // "False 0" is the good result.
  testing::RunResult r = testing::runChild(
      {.argv = {"python3", "-c",
                "import sys, email, email.policy\n"
                "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
                "print(ascii(str(m['subject'])), ascii(str(m['from'])), ascii(str(m['to'])))\n"
                "print(ascii(m.get_body(('plain',)).get_content()))\n"
                "for n, a in enumerate(m.iter_attachments()):\n"
                "    print(ascii(a.get_filename()), a.get_content_type())\n"
                "    open(sys.argv[1] + '/' + str(n), 'wb').write(a.get_payload(decode=True))\n"
                "print('bcc' in m, len(m.defects))\n",
                dir.string()},
       .searchPath = true,
       .input = message,
       .limit = std::chrono::seconds(60)});
  // EXPECT and not ASSERT, because a fatal check needs a function that returns void.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A file that cannot be opened reads as an empty string, so an attachment Python did not write
// shows up as a mismatch in the caller's comparison.
std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ComposeMessage, IsReadBackByAnotherReaderWithTheSameSubjectNamesAndBytes) {
  TempDir dir;
  // Base64 turns 57 bytes into a line of 76 characters, so this gives well over a thousand full
  // lines for the length check further down.
  const std::string data = binary(100000);
  write(dir.path / "data.bin", data);
  // The body mixes a bare LF with a CR LF, and each must come out as one CR LF. The subject is not
  // ASCII and longer than a line, so it has to survive being encoded and folded without stray
  // spaces. The first attachment gives a path alone, and its name is expected to be the path's
  // last part; the second gives bytes and a name but no type.
  const Composition c{
      .from = "Änne Öst <ann@example.org>",
      .to = {"Bob <bob@example.net>"},
      .cc = {"carol@example.com"},
      .subject = "Grüße — Quartalsbericht 2024 mit einer Zeile, die länger ist als eine Zeile",
      .body = "Hallo Bob,\nanbei der Bericht.\r\n",
      .attachments = {{.fileName = {}, .contentType = {}, .data = {}, .path = (dir.path / "data.bin").string()},
                      {.fileName = "Bericht für Köln.png", .contentType = {},
                       .data = std::string(kPngHead, sizeof kPngHead - 1), .path = {}}}};
  const std::string m = composeMessage(c);
  // Python opens its numbered output files in this directory but does not create it, so it must
  // exist before the call.
  fs::create_directory(dir.path / "read");
  EXPECT_EQ(readByPython(m, dir.path / "read"),
            "'Gr\\xfc\\xdfe \\u2014 Quartalsbericht 2024 mit einer Zeile, die l\\xe4nger ist als "
            "eine Zeile' '\\xc4nne \\xd6st <ann@example.org>' 'Bob <bob@example.net>'\n"
            "'Hallo Bob,\\r\\nanbei der Bericht.\\r\\n'\n"
            "'data.bin' application/octet-stream\n"
            "'Bericht f\\xfcr K\\xf6ln.png' image/png\n"
            "False 0\n");
  // EXPECT_TRUE on the comparison keeps two binary strings of 100000 bytes out of the failure
  // text.
  EXPECT_TRUE(contentOf(dir.path / "read/0") == data) << "the binary file arrived changed";
  EXPECT_EQ(contentOf(dir.path / "read/1"), std::string(kPngHead, sizeof kPngHead - 1));

  // On the wire as mail has it: every line ends in CR LF, none is longer
  // than Base64's 76, and no header is left in clear that is not ASCII.
  size_t longest = 0, lines = 0;
  // `at` is the start of a line and `lf` the place of its LF. For "ab\r\n" at 0, lf is 3 and the
  // length lf - 1 - at is 2; an empty line gives 0.
  for (size_t at = 0; at < m.size(); ++lines) {
    const size_t lf = m.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "the message ends in mid-line";
    // Has to come before the look at m[lf - 1]: with an LF as the line's first byte, that index
    // would fall in the line before, or wrap round at 0, and the length would underflow.
    ASSERT_GT(lf, at) << "a bare LF at " << at;
    ASSERT_EQ(m[lf - 1], '\r') << "a bare LF at " << lf;
    longest = std::max(longest, lf - 1 - at);
    at = lf + 1;
  }
  // Equality and not a bound: the full Base64 lines must reach 76, and no header or text line may
  // pass it.
  EXPECT_EQ(longest, 76u);
  const std::string head = m.substr(0, m.find("\r\n\r\n"));
  // unsigned char matters here: where plain char is signed, a byte such as 0xc3 would be negative
  // and count as below 0x80.
  for (unsigned char ch : head) ASSERT_LT(ch, 0x80) << head;
  // The CR LF put in front lets a header match on the very first line too, while its name stays
  // tied to the start of a line.
  for (const char* h : {"\r\nDate: ", "\r\nMessage-Id: <", "\r\nMIME-Version: 1.0\r\n", "filename*=UTF-8''"})
    EXPECT_NE(("\r\n" + m).find(h), std::string::npos) << h;
  // The domain must be the sender's, example.org, which differs from those of both recipients.
  EXPECT_TRUE(std::regex_search(head, std::regex("Message-Id: <[^@>]+@example\\.org>"))) << head;
}

TEST(ComposeMessage, SendsATextAloneAsItIsOrQuotedPrintableWhenItMustBe) {
  struct Case {
    // `header` and `text` are looked for as substrings. A `text` that opens with CR LF CR LF ties
    // the body to the end of the headers; for the 1000 letters it is just the soft line break of
    // quoted-printable, which leaves open where the line is cut.
    std::string body, header, text;
    const char* why;
  } const kCases[] = {
      {"plain\nASCII\n", "Content-Transfer-Encoding: 7bit", "\r\n\r\nplain\r\nASCII\r\n", "short ASCII lines"},
      {"caf\xc3\xa9\n", "Content-Transfer-Encoding: quoted-printable", "\r\n\r\ncaf=C3=A9\r\n", "UTF-8"},
      {std::string(1000, 'a'), "Content-Transfer-Encoding: quoted-printable", "=\r\n", "a line past 998"},
  };
  for (const Case& c : kCases) {
    const std::string m = composeMessage({.from = "a@example.org", .to = {"b@example.net"},
                                          .cc = {}, .subject = "s", .body = c.body, .attachments = {}});
    EXPECT_NE(m.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.why;
    EXPECT_NE(m.find(c.header), std::string::npos) << c.why << "\n" << m;
    EXPECT_NE(m.find(c.text), std::string::npos) << c.why << "\n" << m;
    EXPECT_EQ(m.find("multipart"), std::string::npos) << c.why;
  }
}

TEST(ComposeMessage, RefusesWhatItCannotSend) {
  TempDir dir;
  // A path that exists but cannot be read as a file, to be told apart from a missing one: kIoError
  // against kFileNotFound.
  fs::create_directory(dir.path / "folder");
  struct Case {
    Composition c;
    int number;
    const char* why;
  } const kCases[] = {
      {{.from = "a@example.org", .to = {"b@example.net"}, .cc = {}, .subject = "s", .body = {},
        .attachments = {{.fileName = {}, .contentType = {}, .data = {}, .path = (dir.path / "none").string()}}},
       Error::kFileNotFound, "an attachment that is not there"},
      {{.from = "a@example.org", .to = {"b@example.net"}, .cc = {}, .subject = "s", .body = {},
        .attachments = {{.fileName = {}, .contentType = {}, .data = {}, .path = (dir.path / "folder").string()}}},
       Error::kIoError, "a folder to attach"},
      {{.from = "", .to = {"b@example.net"}, .cc = {}, .subject = "s", .body = {}, .attachments = {}},
       Error::kInvalidArgument, "no sender"},
      {{.from = "a@example.org", .to = {"<<>>"}, .cc = {}, .subject = "s", .body = {}, .attachments = {}},
       Error::kInvalidArgument, "a recipient that is no address"},
  };
  for (const Case& c : kCases) {
    try {
      composeMessage(c.c);
      // Reached only when nothing was thrown. It marks the test failed without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << c.why << ": composed";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), c.number) << c.why << ": " << e.what();
    }
  }
}

TEST(ComposeMessage, RefusesAnAttachmentPastTheLargestMessageBeforeReadingIt) {
  const SessionLimits saved = sessionLimits();
  SessionLimits small = saved;
  // The data is under this limit on its own and passes it only once encoded: 61440 bytes become
  // 61440 / 3 * 4 = 81920, against 65536. A check of the raw size would let it through.
  small.maxMessageSize = 64 << 10;
  setSessionLimits(small);
  const Composition c{.from = "a@example.org", .to = {"b@example.net"}, .cc = {}, .subject = "s",
                      .body = {}, .attachments = {{.fileName = "x", .contentType = {},
                                                   .data = std::string(60 << 10, 'x'), .path = {}}}};
  try {
    composeMessage(c);
    ADD_FAILURE() << "60 KiB become 80 KiB in Base64, past the 64 KiB allowed";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), Error::kOverflow) << e.what();
  }
  // The limits outlast this test, so they are put back for those that follow. A fatal ASSERT above
  // would return before this line; the checks there are non-fatal.
  setSessionLimits(saved);
}

// composeMessageTo writes what composeMessage returns (but for its date and
// id), after what the file holds already, ending with CR LF; past the
// largest message it refuses as composeMessage does.
TEST(ComposeMessageTo, WritesTheMessageFromWhereTheFileStands) {
  const fs::path dir = fs::temp_directory_path() /
                       ("tavro-compose-to-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write(dir / "a.bin", binary(100000));
  const Composition c{.from = "a@example.org", .to = {"b@example.net"}, .cc = {}, .subject = "s",
                      .body = "line\n.\nlast", .attachments = {{.fileName = {}, .contentType = {},
                                                                 .data = {},
                                                                 .path = (dir / "a.bin").string()}}};
  const auto stable = [](std::string m) {
    for (const char* field : {"Date: ", "Message-Id: ", "Message-ID: "}) {
      const size_t at = m.find(std::string("\r\n") + field);
      if (at != std::string::npos) m.erase(at, m.find("\r\n", at + 2) - at);
    }
    const std::string type = headerField(m, "Content-Type");
    const size_t b = type.find("boundary=\"");
    if (b == std::string::npos) return m;
    const std::string boundary = type.substr(b + 10, type.find('"', b + 10) - b - 10);
    for (size_t at; (at = m.find(boundary)) != std::string::npos;) m.replace(at, boundary.size(), "B");
    return m;
  };
  const std::string whole = composeMessage(c);
  const fs::path out = dir / "out.eml";
  {
    std::FILE* f = std::fopen(out.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    std::fputs("before\r\n", f);
    std::fflush(f);
    composeMessageTo(c, ::fileno(f));
    std::fclose(f);
  }
  const std::string written = contentOf(out);
  ASSERT_TRUE(written.starts_with("before\r\n"));
  EXPECT_TRUE(written.ends_with("\r\n"));
  EXPECT_EQ(stable(written.substr(8)), stable(whole));

  const SessionLimits saved = sessionLimits();
  SessionLimits small = saved;
  small.maxMessageSize = 64 << 10;
  setSessionLimits(small);
  std::FILE* f = std::fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  try {
    composeMessageTo(c, ::fileno(f));
    ADD_FAILURE() << "100 KB of Base64 past the 64 KiB allowed";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), Error::kOverflow) << e.what();
  }
  std::fclose(f);
  setSessionLimits(saved);
  fs::remove_all(dir);
}

// The parts of a composed multipart/mixed after its text, each its header
// and its body, as they stand.
struct RawPart {
  std::string header, body;
};
std::vector<RawPart> attachedParts(const std::string& m) {
  const std::string type = headerField(m, "Content-Type");
  const size_t at = type.find("boundary=\"");
  if (at == std::string::npos) return {};
  const std::string boundary =
      "\r\n--" + type.substr(at + 10, type.find('"', at + 10) - at - 10);
  std::vector<RawPart> parts;
  for (size_t begin = m.find(boundary); begin != std::string::npos;) {
    const size_t start = begin + boundary.size();
    if (m.compare(start, 2, "--") == 0) break;
    const size_t next = m.find(boundary, start);
    const std::string part = m.substr(start + 2, next - start - 2);
    const size_t blank = part.find("\r\n\r\n");
    parts.push_back({part.substr(0, blank), blank == std::string::npos ? "" : part.substr(blank + 4)});
    begin = next;
  }
  if (!parts.empty()) parts.erase(parts.begin());  // the text
  return parts;
}

// What Python's email (policy default) makes of each attachment: the bytes
// of its file name and its bytes, in hex, a line each.
std::vector<std::pair<std::string, std::string>> namesByPython(const std::string& message) {
  testing::RunResult r = testing::runChild(
      {.argv = {"python3", "-c",
                "import sys, email, email.policy\n"
                "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
                "for a in m.iter_attachments():\n"
                "    n = a.get_filename() or ''\n"
                "    print('n' + n.encode('utf-8', 'surrogateescape').hex(), a.get_payload(decode=True).hex())\n"},
       .searchPath = true,
       .input = message,
       .limit = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(r.out);
  const auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  for (std::string name, data; in >> name >> data;) out.emplace_back(unhex(name.substr(1)), unhex(data));
  return out;
}

// Whether the bytes are UTF-8 characters, none of them cut off.
bool wholeUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

Composition withNames(const std::vector<std::string>& names) {
  Composition c{.from = "a@example.org", .to = {"b@example.net"}, .cc = {}, .subject = "names",
                .body = "see the files\n", .attachments = {}};
  for (size_t i = 0; i < names.size(); ++i)
    c.attachments.push_back({.fileName = names[i], .contentType = "application/octet-stream",
                             .data = "part " + std::to_string(i), .path = {}});
  return c;
}

// A line break in a file's name would end the part's header there, or
// start a field of the sender's choosing: every character of a name that is
// no printable ASCII goes encoded, and the part's header is its three
// fields, then its body.
TEST(ComposeMessage, NoControlCharacterOfAFileNameReachesTheHeader) {
  const std::vector<std::string> names = {
      "a\nX-Injected: yes\n.txt", "a\r\nX-Injected: yes\r\n\r\n.txt", "x\n\ny.txt", "cr\r.txt",
      "tab\there.txt", "bell\a esc\x1b[2J.txt", "del\x7f.txt", "K\xc3\xb6ln\n.txt",
      "unit\x1f" + std::string(90, 'x') + "\x1f.txt"};
  const std::string m = composeMessage(withNames(names));
  const std::vector<RawPart> parts = attachedParts(m);
  ASSERT_EQ(parts.size(), names.size()) << m;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::vector<std::string> fields;
    for (size_t at = 0; at <= parts[i].header.size();) {
      size_t end = parts[i].header.find("\r\n", at);
      if (end == std::string::npos) end = parts[i].header.size();
      const std::string line = parts[i].header.substr(at, end - at);
      for (unsigned char ch : line)
        ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << "name " << i << ": a raw byte " << int(ch) << " in\n" << line;
      if (!line.starts_with(" ")) fields.push_back(line.substr(0, line.find(':')));
      at = end + 2;
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"Content-Type", "Content-Transfer-Encoding",
                                                "Content-Disposition"}))
        << parts[i].header;
    EXPECT_EQ(parts[i].body.find(':'), std::string::npos) << "the header ends at its blank line";
  }
  // Both readers find every file under its very name.
  const std::vector<Attachment> ours = attachments(m);
  const auto python = namesByPython(m);
  ASSERT_EQ(ours.size(), names.size());
  ASSERT_EQ(python.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ours[i].fileName, names[i]) << i;
    EXPECT_EQ(python[i].first, names[i]) << i;
    EXPECT_EQ(python[i].second, "part " + std::to_string(i)) << i;
  }
}

// A name beyond ASCII goes as an encoded word in name= and filename= and in
// RFC 2231 form beside it; the pieces of a long one are cut between
// characters, never inside one, and no line is longer than mail's 78.
TEST(ComposeMessage, WritesANameBeyondAsciiInBothFormsCutBetweenCharacters) {
  const std::string longName =
      "\xc3\x9c" "berweisungsbest\xc3\xa4tigung f\xc3\xbcr das Quartalsprotokoll der "
      "Jahresversammlung 2024 \xe2\x80\x93 endg\xc3\xbcltige Fassung \xe2\x82\xac \xe2\x82\xac"
      " \xf0\x9f\x93\x8e.txt";
  const std::vector<std::string> names = {"K\xc3\xb6ln.txt", longName, "report.pdf",
                                          "say \"hi\" \\ bye.txt", "a=?b?=.txt",
                                          std::string(2000, 'x') + ".txt"};
  const std::string m = composeMessage(withNames(names));
  const std::vector<RawPart> parts = attachedParts(m);
  ASSERT_EQ(parts.size(), names.size());
  for (const RawPart& p : parts)
    for (size_t at = 0; at < p.header.size();) {
      const size_t end = std::min(p.header.find("\r\n", at), p.header.size());
      EXPECT_LE(end - at, 78u) << p.header;
      at = end + 2;
    }
  // Short names: beyond ASCII in both forms, plain ASCII plain and quoted,
  // and what looks like an encoded word encoded.
  EXPECT_NE(parts[0].header.find("name=\"=?UTF-8?Q?K=C3=B6ln.txt?=\""), std::string::npos) << parts[0].header;
  EXPECT_NE(parts[0].header.find("filename=\"=?UTF-8?Q?K=C3=B6ln.txt?=\";\r\n filename*=UTF-8''K%C3%B6ln.txt"),
            std::string::npos) << parts[0].header;
  EXPECT_NE(parts[2].header.find("; name=\"report.pdf\"\r\n"), std::string::npos) << parts[2].header;
  EXPECT_NE(parts[2].header.find("attachment; filename=\"report.pdf\""), std::string::npos);
  EXPECT_EQ(parts[2].header.find("filename*"), std::string::npos);
  EXPECT_NE(parts[3].header.find("filename=\"say \\\"hi\\\" \\\\ bye.txt\""), std::string::npos) << parts[3].header;
  EXPECT_NE(parts[4].header.find("filename*=UTF-8''a%3D%3Fb%3F%3D.txt"), std::string::npos) << parts[4].header;

  // The long one: each piece, its %XX undone, is whole UTF-8 characters.
  const std::regex piece("filename\\*([0-9]+)\\*=(UTF-8'')?([^;\r]*)");
  const std::string& h = parts[1].header;
  size_t count = 0;
  std::string joined;
  for (auto it = std::sregex_iterator(h.begin(), h.end(), piece); it != std::sregex_iterator(); ++it, ++count) {
    EXPECT_EQ((*it)[1], std::to_string(count));
    std::string bytes;
    const std::string text = (*it)[3];
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        bytes += text[i];
        continue;
      }
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    EXPECT_TRUE(wholeUtf8(bytes))
        << "piece " << count << " cuts a character: " << text;
    joined += bytes;
  }
  EXPECT_GE(count, 3u) << h;
  EXPECT_EQ(joined, longName);
  // So is each encoded word, the same in name= and filename=.
  const std::regex word("=\\?UTF-8\\?Q\\?([^?]*)\\?=");
  std::string words;
  for (auto it = std::sregex_iterator(h.begin(), h.end(), word); it != std::sregex_iterator(); ++it) {
    std::string bytes;
    const std::string text = (*it)[1];
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '=') {
        bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        bytes += text[i] == '_' ? ' ' : text[i];
      }
    }
    EXPECT_TRUE(wholeUtf8(bytes)) << "an encoded word cuts a character: " << text;
    words += bytes;
  }
  EXPECT_EQ(words, longName + longName);
  EXPECT_NE(h.find("filename=\"=?UTF-8?Q?"), std::string::npos) << h;
  EXPECT_NE(h.find("name=\"=?UTF-8?Q?"), std::string::npos) << h;

  const auto python = namesByPython(m);
  ASSERT_EQ(python.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(python[i].first, names[i]) << i;
}

// Bytes as random as any, the same each run (std::mt19937's sequence is
// fixed): libmagic takes each of these seeds' for some format's header.
std::string randomBytes(unsigned seed) {
  std::mt19937 g(seed);
  std::string s(4096, '\0');
  for (size_t i = 0; i < s.size(); i += 4) {
    const uint32_t v = g();
    for (size_t k = 0; k < 4; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// The Content-Type each attachment of the message is sent with, as written.
std::vector<std::string> sentTypes(const std::vector<std::pair<std::string, std::string>>& files) {
  Composition c{.from = "a@example.org", .to = {"b@example.net"}, .cc = {}, .subject = "types",
                .body = "x\n", .attachments = {}};
  for (const auto& [name, data] : files)
    c.attachments.push_back({.fileName = name, .contentType = {}, .data = data, .path = {}});
  std::vector<std::string> types;
  for (const RawPart& p : attachedParts(composeMessage(c))) {
    const std::string field = headerField(p.header + "\r\n\r\n", "Content-Type");
    types.push_back(field.substr(0, field.find("; name")));
  }
  return types;
}

const std::string kPdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
const std::string kCsvLike = "Name,Ort\nJ\xc3\xbcrgen,K\xc3\xb6ln\n\xc3\x84nne,Graz\n";

// The extension says first, in any case; libmagic only what it is sure of;
// the rest is application/octet-stream. A text has its charset.
TEST(ComposeMessage, TypesAnAttachmentByItsNameThenByWhatLibmagicIsSureOf) {
  const std::string png(kPngHead, sizeof kPngHead - 1);
  struct Case {
    std::string name, data, type;
  } const kCases[] = {
      {"x.pdf", kPdf, "application/pdf"},
      {"x.png", png, "image/png"},
      {"x.txt", "Gr\xc3\xbc\xc3\x9f" "e\n", "text/plain; charset=utf-8"},
      {"x.txt", "plain ASCII\n", "text/plain; charset=utf-8"},
      {"x.csv", kCsvLike, "text/csv; charset=utf-8"},
      {"SCAN.PDF", randomBytes(323), "application/pdf"},
      {"Photo.Png", png, "image/png"},
      {"noext-a", randomBytes(323), "application/octet-stream"},
      {"noext-b", randomBytes(1181), "application/octet-stream"},
      {"noext-c", randomBytes(19687), "application/octet-stream"},
      {"noext-text", kCsvLike, "text/plain; charset=utf-8"},
      {"noext-pdf", kPdf, "application/pdf"},
      {"noext-png", png, "image/png"},
      {"x.zzqq", randomBytes(1181), "application/octet-stream"},
      {"x.zzqq", kCsvLike, "text/plain; charset=utf-8"},
      {".pdf", randomBytes(323), "application/octet-stream"},
      {"empty", "", "application/octet-stream"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const Case& c : kCases) files.emplace_back(c.name, c.data);
  const std::vector<std::string> types = sentTypes(files);
  ASSERT_EQ(types.size(), std::size(kCases));
  for (size_t i = 0; i < types.size(); ++i)
    EXPECT_EQ(types[i], kCases[i].type) << kCases[i].name << " (" << i << ")";
}

// Another database where TAVRO_MIME_TYPES names one, which knows no .pdf or
// .txt; none at all where it names a file that is not there: libmagic alone
// says then, of what it is sure of.
TEST(ComposeMessage, TypesByTheDatabaseItIsGivenAndWithoutOne) {
  TempDir dir;
  write(dir.path / "mime.types", "# a database of two lines\n"
                                 "application/x-tavro-test\tzzqq tavro.json\n"
                                 "text/x-tavro-notes  NOTES\n");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"x.zzqq", randomBytes(323)}, {"a.tavro.json", "{}"}, {"x.notes", "caf\xc3\xa9\n"},
      {"x.pdf", kPdf}, {"y.pdf", randomBytes(323)}, {"x.txt", "caf\xc3\xa9\n"}};
  ::setenv("TAVRO_MIME_TYPES", (dir.path / "mime.types").c_str(), 1);
  const std::vector<std::string> given = sentTypes(files);
  ::setenv("TAVRO_MIME_TYPES", (dir.path / "none").c_str(), 1);
  const std::vector<std::string> none = sentTypes(files);
  ::unsetenv("TAVRO_MIME_TYPES");
  EXPECT_EQ(given, (std::vector<std::string>{
                       "application/x-tavro-test", "application/x-tavro-test",
                       "text/x-tavro-notes; charset=utf-8", "application/pdf",
                       "application/octet-stream", "text/plain; charset=utf-8"}));
  EXPECT_EQ(none, (std::vector<std::string>{
                      "application/octet-stream", "application/octet-stream",
                      "text/plain; charset=utf-8", "application/pdf",
                      "application/octet-stream", "text/plain; charset=utf-8"}));
}

// ---------------------------------------------------------------------------
// summarize and attachments on messages from elsewhere.

struct Found {
  const char* why;
  std::string message;
  // Sizes count decoded bytes: the 12 Base64 characters in kMixed end in one =, which makes 8. A
  // size of 0 means that no fixed size is compared.
  std::vector<PartInfo> parts;
};

// Must stay above kFound, which copies it while being initialized: such objects in one file are
// initialized from top to bottom.
const std::string kMixed =
    "From: =?ISO-8859-1?Q?Andr=E9?= <andre@example.org>\r\n"
    "To: bob@example.net\r\n"
    "Subject: =?UTF-8?B?UmVjaG51bmcgw5xiZXJzaWNodA==?=\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0100\r\n"
    "Content-Type: multipart/mixed; boundary=plain42\r\n\r\n"
    "--plain42\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "--plain42\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n"
    "--plain42--\r\n";

// The test below picks the fourth entry by its index, so new cases belong after it. The CR LF
// before a boundary is part of the boundary and not of the data, hence 3 for "a,b".
const Found kFound[] = {
    {"a boundary without =, a part named in its type alone", kMixed,
     {{"r.pdf", "application/pdf", 8}}},
    {"a text marked attachment, its name in RFC 2231 pieces",
     "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
     "--b\r\nContent-Type: text/csv\r\nContent-Disposition: attachment;\r\n"
     " filename*0*=UTF-8''na%C3%AF; filename*1=ve.csv\r\n\r\na,b\r\n--b--\r\n",
     {{"na\xc3\xafve.csv", "text/csv", 3}}},
    {"a named text inline and an unnamed image inline are no attachments, a nested named one is",
     "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
     "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
     "Content-Type: text/html; name=a.html\r\n\r\n<p>x</p>\r\n--i\r\n"
     "Content-Type: image/gif\r\n\r\nGIF89a\r\n--i--\r\n--o\r\n"
     "Content-Type: image/gif; name=\"=?UTF-8?Q?b=C3=A9.gif?=\"\r\n\r\nGIF89a\r\n--o--\r\n",
     {{"b\xc3\xa9.gif", "image/gif", 6}}},
    {"an attached message",
     "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: message/rfc822\r\n"
     "Content-Disposition: attachment\r\n\r\nSubject: inner\r\n\r\nbody\r\n--o--\r\n",
     {{"", "message/rfc822", 0}}},
    {"no MIME at all", "Subject: x\r\n\r\nbody\r\n", {}},
    {"no message at all", "", {}},
};

TEST(Summarize, FindsEveryAttachmentWhateverItsBoundary) {
  for (const Found& c : kFound) {
    const MessageSummary s = summarize(c.message);
    const std::vector<Attachment> a = attachments(c.message);
    // Both counts are settled before the loop indexes the two results by c.parts; a mismatch ends
    // the test instead of reading past an end.
    ASSERT_EQ(s.attachments.size(), c.parts.size()) << c.why;
    ASSERT_EQ(a.size(), c.parts.size()) << c.why;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(s.attachments[i].fileName, c.parts[i].fileName) << c.why;
      EXPECT_EQ(s.attachments[i].contentType, c.parts[i].contentType) << c.why;
      if (c.parts[i].size != 0) {
        EXPECT_EQ(s.attachments[i].size, c.parts[i].size) << c.why;
      }
      // Covers the cases of size 0 as well: the size summarize reports must be the length of the
      // bytes attachments hands over.
      EXPECT_EQ(a[i].data.size(), s.attachments[i].size) << c.why;
      EXPECT_EQ(a[i].fileName, c.parts[i].fileName) << c.why;
    }
  }
  EXPECT_EQ(attachments(kMixed).at(0).data, "%PDF-1.4");
  EXPECT_NE(attachments(kFound[3].message).at(0).data.find("Subject: inner"), std::string::npos);
}

TEST(Summarize, DecodesTheHeaders) {
  const MessageSummary s = summarize(kMixed);
  // The header carries the accented letter as the single ISO-8859-1 byte E9; the summary must give
  // it in UTF-8, as two bytes.
  EXPECT_EQ(s.from, "Andr\xc3\xa9 <andre@example.org>");
  EXPECT_EQ(s.to, "bob@example.net");
  // The literal is split because b and e are hex digits and would otherwise be read as part of the
  // \x9c escape.
  EXPECT_EQ(s.subject, "Rechnung \xc3\x9c" "bersicht");
  EXPECT_EQ(s.date, "Mon, 1 Jan 2024 10:00:00 +0100");
}

TEST(Summarize, StopsAtTheDeepestNesting) {
  // Multiparts within each other far past kMaxDepth, an attachment at the
  // bottom: never reached, and no stack is spent on the way.
  std::string m = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Gives multiparts with the boundaries b0 to b4999, none of them ever closed.
  constexpr int kLevels = 5000;
  for (int i = 1; i < kLevels; ++i)
    m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
         std::to_string(i) + "\r\n\r\n";
  m += "--b" + std::to_string(kLevels - 1) +
       "\r\nContent-Type: application/zip; name=deep.zip\r\n\r\nPK\r\n";
  EXPECT_TRUE(summarize(m).attachments.empty());
  // Just within the cap, the same attachment is found.
  std::string shallow = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Opens b0 to b(kMaxDepth - 2), which is kMaxDepth - 1 multiparts, so the zip is level kMaxDepth
  // with the outermost as level 1. Were the cap 4, that would be b0, b1, b2 and then the zip.
  for (int i = 1; i < kMaxDepth - 1; ++i)
    shallow += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
               std::to_string(i) + "\r\n\r\n";
  // This must name the last boundary opened, or the zip would not sit in the innermost multipart.
  shallow += "--b" + std::to_string(kMaxDepth - 2) +
             "\r\nContent-Type: application/zip; name=deep.zip\r\n\r\nPK\r\n";
  EXPECT_EQ(summarize(shallow).attachments.size(), 1u);
}

}  // namespace
}  // namespace tavro

namespace tavro {
namespace {

// What reading leaves out, and says it left out: parts past kMaxParts,
// multiparts kMaxDepth deep, and the end of a message past its
// kMaxMarkedLines-th line that can begin a part or a header field. A
// message of many lines that begin nothing is read whole.
std::string repeated(std::string_view piece, size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

const std::string kMultipartHead = "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";

std::string nested(int levels, std::string_view bottom) {
  std::string m = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < levels; ++i)
    m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
         std::to_string(i) + "\r\n\r\n";
  return m + "--b" + std::to_string(levels - 1) + "\r\n" + std::string(bottom);
}

struct Left {
  const char* why;
  std::string message;
  size_t found;
  Unread unread;  // bytes: SIZE_MAX for "some", checked as more than 0
};
constexpr uint64_t kSome = UINT64_MAX;

const std::string kEmptyParts = kMultipartHead + repeated("--b\r\n\r\n", 100000);

const Left kLeft[] = {
    {"12,000 attachments: the first 9,999 beside their multipart",
     kMultipartHead + repeated("--b\r\nContent-Type: application/zip; name=a.zip\r\n\r\nPK\r\n", 12000) +
         "--b--\r\n",
     9999, {.parts = 2001, .nested = 0, .bytes = 0}},
    {"an attachment 64 multiparts deep", nested(kMaxDepth, "Content-Type: application/zip; name=a.zip\r\n\r\nPK\r\n"),
     0, {.parts = 0, .nested = 1, .bytes = 0}},
    {"an inline message 64 deep",
     nested(kMaxDepth - 1, "Content-Type: message/rfc822\r\n\r\n"
                           "Content-Type: application/zip; name=a.zip\r\n\r\nPK\r\n"),
     0, {.parts = 0, .nested = 1, .bytes = 0}},
    {"100,000 empty parts: read up to the line past the cap, a boundary kept whole (the "
     "header's two fields, then 24,999 boundaries)",
     kEmptyParts, 0,
     {.parts = kSome, .nested = 0,
      .bytes = kEmptyParts.size() - kMultipartHead.size() - 7 * (kMaxMarkedLines - 2) - 5}},
    {"a header of 30,000 fields: none of the message is read", "Subject: s\r\n" + repeated("X-A: b\r\n", 30000) +
     "Content-Type: application/zip; name=a.zip\r\n\r\nPK\r\n",
     0, {.parts = 0, .nested = 0, .bytes = kSome}},
    {"the header of 30,000 messages within each other",
     "Subject: s\r\n" + repeated("Content-Type: message/rfc822\r\n\r\n", 30000) + "x\r\n", 0,
     {.parts = 0, .nested = 0, .bytes = kSome}},
    {"a digest of 20,000 messages with two fields each",
     "Content-Type: multipart/digest; boundary=b\r\n\r\n" +
         repeated("--b\r\n\r\nSubject: x\r\nFrom: y\r\n\r\nz\r\n", 20000),
     0, {.parts = kSome, .nested = 0, .bytes = kSome}},
    {"an attachment of 100,000 lines that look like fields, after 100,000 lines of text",
     kMultipartHead + "--b\r\nContent-Type: text/plain\r\n\r\n" + repeated("Note: x\r\n", 100000) +
         "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=log.txt\r\n\r\n" +
         repeated("12:00:01 a: b\r\n", 100000) + "--b--\r\n",
     1, {}},
};

TEST(Summarize, SaysWhatItLeftOut) {
  for (const Left& c : kLeft) {
    const MessageSummary s = summarize(c.message);
    Unread u;
    const std::vector<Attachment> a = attachments(c.message, u);
    EXPECT_EQ(s.attachments.size(), c.found) << c.why;
    EXPECT_EQ(a.size(), c.found) << c.why;
    for (const Unread& got : {s.unread, u}) {
      if (c.unread.parts == kSome) EXPECT_GT(got.parts, 0u) << c.why;
      else EXPECT_EQ(got.parts, c.unread.parts) << c.why;
      EXPECT_EQ(got.nested, c.unread.nested) << c.why;
      if (c.unread.bytes == kSome) EXPECT_GT(got.bytes, 0u) << c.why;
      else EXPECT_EQ(got.bytes, c.unread.bytes) << c.why;
      EXPECT_EQ(got.any(), c.unread.parts || c.unread.nested || c.unread.bytes) << c.why;
    }
  }
}

TEST(Summarize, TheLastPartBeforeTheCutKeepsItsBytes) {
  // The cut is after a boundary: the part before it ends where that
  // boundary begins, as it would in the whole message.
  const size_t parts = (kMaxMarkedLines - 4) / 5;  // a boundary and four fields each
  const std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n" +
                        repeated("--b\r\nX: y\r\nX: y\r\nX: y\r\nX: y\r\n", parts) +
                        "--b\r\nContent-Disposition: attachment; filename=last.bin\r\n\r\nlast\r\n" +
                        repeated("--b\r\n\r\n", 10);
  Unread u;
  const std::vector<Attachment> a = attachments(m, u);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].data, "last");
  EXPECT_GT(u.bytes, 0u) << "the message is cut";
  EXPECT_EQ(u.parts, 0u);
}

}  // namespace
}  // namespace tavro
