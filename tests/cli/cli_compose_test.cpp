// tavro send composing a message, extract and parse: the message unpacked by
// another program (munpack), files whose names hold line breaks attached
// without one reaching the header, hostile attachment names saved without leaving
// the folder or overwriting a file, and a composed message sent through a
// real SMTP server and read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/smtp_server.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
constexpr int kUsage = 64, kNoInput = 66;

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string binary(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 251) & 0xff);
  return s;
}

// Every name in a folder and under it, by path relative to it; links are
// not followed.
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(e.path().lexically_relative(dir).string());
  return out;
}

class CliCompose : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, std::string_view content) {
    const fs::path p = tavro_.dir() / name;
    writeFile(p, content);
    return p;
  }
  Tavro tavro_;
};

// A message with a UTF-8 subject and two attachments, one of them binary and
// one with a name that is not ASCII, as the live server stores it.
TEST_F(CliCompose, SendsAComposedMessageThatOthersUnpackToTheSameFiles) {
  const std::string data = binary(300000);
  const fs::path bin = file("data.bin", data);
  const fs::path notes = file("Notizen für Köln.txt", "eins\nzwei\n");
  const fs::path body = file("body.txt", "Hallo,\nanbei zwei Dateien.\n");

  testing::MaildirSmtpServer server;
  Outcome sent = tavro_({"send", "--security", "none", "--server", "127.0.0.1", "--port",
                         std::to_string(server.port()), "--from", "ann@example.org",
                         "--to", "bob@example.net", "--bcc", "hidden@example.com", "--subject",
                         "Grüße aus Köln", "--body", body.string(), "--attach", bin.string(),
                         "--attach", notes.string()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rcptTos.size(), 2u) << "the blind recipient is one of the envelope's";
  const std::string& m = stored[0].content;
  EXPECT_EQ(m.find("hidden@example.com"), std::string::npos) << "no header names the Bcc";

  // What tavro itself reads back from the stored bytes.
  const fs::path eml = file("stored.eml", m);
  Outcome parsed = tavro_({"parse", "--json", eml.string()});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out,
            "{\"from\": \"ann@example.org\", \"subject\": \"Grüße aus Köln\", "
            "\"attachment\": true, \"attachments\": [{\"fileName\": \"data.bin\", \"contentType\": "
            "\"application/octet-stream\", \"size\": 300000}, {\"fileName\": \"Notizen für Köln.txt\", "
            "\"contentType\": \"text/plain\", \"size\": 10}]}\n");

  // munpack writes each part it finds (-t: text ones too) into its folder: the attachments are
  // there with the very bytes sent.
  const fs::path unpacked = tavro_.dir() / "munpack";
  fs::create_directory(unpacked);
  testing::RunResult r = testing::runChild({.argv = {"munpack", "-q", "-t", "-C", unpacked.string(), eml.string()},
                                            .searchPath = true,
                                            .limit = std::chrono::seconds(60)});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::multiset<std::string> contents;
  for (const std::string& f : filesUnder(unpacked)) contents.insert(contentOf(unpacked / f));
  EXPECT_EQ(contents.count(data), 1u) << r.out;
  EXPECT_EQ(contents.count("eins\r\nzwei\r\n") + contents.count("eins\nzwei\n"), 1u) << r.out;

  // And extract gives them back under their own names.
  const fs::path out = tavro_.dir() / "out";
  fs::create_directory(out);
  Outcome extracted = tavro_({"extract", eml.string(), "--dir", out.string()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(filesUnder(out), (std::set<std::string>{"data.bin", "Notizen für Köln.txt"}));
  EXPECT_TRUE(contentOf(out / "data.bin") == data);
  EXPECT_EQ(contentOf(out / "Notizen für Köln.txt"), "eins\nzwei\n");
}

// Files whose names hold line breaks, one of them a blank line: each goes
// attached, no break of a name reaches the message raw (which is printable
// ASCII in lines), and munpack and parse still find each file.
TEST_F(CliCompose, AttachesAFileWhoseNameHoldsLineBreaks) {
  const std::vector<std::string> names = {"a\nX-Injected: yes\n.txt", "b\r\n\r\nX-Other: 1\r\n.txt",
                                          "tab\tdel\x7f" "esc\x1b.txt"};
  testing::MaildirSmtpServer server;
  std::vector<std::string> args = {"send", "--security", "none", "--server", "127.0.0.1", "--port",
                                   std::to_string(server.port()), "--from", "ann@example.org",
                                   "--to", "bob@example.net", "--subject", "names"};
  for (size_t i = 0; i < names.size(); ++i)
    args.insert(args.end(), {"--attach", file(names[i], "content " + std::to_string(i)).string()});
  Outcome sent = tavro_(args);
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto stored = server.messages();
  ASSERT_EQ(stored.size(), 1u);
  const std::string& m = stored[0].content;
  for (size_t i = 0; i < m.size(); ++i) {
    const auto c = static_cast<unsigned char>(m[i]);
    const bool lineEnd = (c == '\r' && i + 1 < m.size() && m[i + 1] == '\n') ||
                         (c == '\n' && i > 0 && m[i - 1] == '\r');
    ASSERT_TRUE(lineEnd || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " at " << i << " in\n" << m;
  }
  EXPECT_EQ(m.find("\nX-Injected"), std::string::npos) << m;
  EXPECT_EQ(m.find("\nX-Other"), std::string::npos) << m;

  const fs::path eml = file("stored.eml", m);
  Outcome parsed = tavro_({"parse", "--json", eml.string()});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  for (const char* shown : {"\"fileName\": \"a\\nX-Injected: yes\\n.txt\"",
                            "\"fileName\": \"b\\r\\n\\r\\nX-Other: 1\\r\\n.txt\"",
                            "\"fileName\": \"tab\\tdel\\u007fesc\\u001b.txt\""})
    EXPECT_NE(parsed.out.find(shown), std::string::npos) << shown << "\n" << parsed.out;

  const fs::path unpacked = tavro_.dir() / "munpack";
  fs::create_directory(unpacked);
  testing::RunResult r = testing::runChild({.argv = {"munpack", "-q", "-C", unpacked.string(), eml.string()},
                                            .searchPath = true,
                                            .limit = std::chrono::seconds(60)});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::multiset<std::string> contents;
  for (const std::string& f : filesUnder(unpacked)) contents.insert(contentOf(unpacked / f));
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(contents.count("content " + std::to_string(i)), 1u) << i << ": " << r.out;
}

TEST_F(CliCompose, RefusesWhatItCannotCompose) {
  const fs::path msg = file("m.eml", "Subject: x\r\n\r\ny\r\n");
  const std::vector<std::string> base = {"send", "--security", "none", "--server", "127.0.0.1",
                                         "--port", "9", "--from", "a@example.org", "--to",
                                         "b@example.net"};
  struct Case {
    std::vector<std::string> more;
    int status;
    const char* why;
  } const kCases[] = {
      {{"--subject", "s", msg.string()}, kUsage, "a complete message and a subject"},
      {{"--attach", msg.string(), msg.string()}, kUsage, "a complete message and an attachment"},
      {{"--attach", (tavro_.dir() / "none").string()}, kNoInput, "an attachment that is not there"},
      {{"--body", (tavro_.dir() / "none").string()}, kNoInput, "a text that is not there"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.more.begin(), c.more.end());
    Outcome o = tavro_(args);
    EXPECT_EQ(o.status, c.status) << c.why << ": " << o.err;
    EXPECT_EQ(o.err.find("connect"), std::string::npos) << c.why << ": nothing connects";
  }
}

// Names a sender chooses to get out of the folder, hide, overwrite or
// garble the terminal.
TEST_F(CliCompose, ExtractKeepsEveryNameInsideTheFolderAndOverwritesNothing) {
  const std::string longName = std::string(300, 'n') + ".pdf";
  struct Part {
    std::string name, content;
  };
  const std::vector<Part> parts = {
      {"../../etc/passwd", "1"}, {"/abs", "2"},     {"a\nb", "3"},   {longName, "4"},
      {"dup.txt", "5"},          {"dup.txt", "6"},  {"..", "7"},     {".hidden", "8"},
      {"", "9"},                 {"link", "10"},
  };
  std::string m = "From: e@example.org\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n";
  for (const Part& p : parts) {
    m += "--zz\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment";
    if (!p.name.empty()) {
      std::string quoted;
      for (char c : p.name) quoted += c == '\n' ? std::string("\\\n") : std::string(1, c);
      // A LF in a name comes encoded: a header line cannot hold it.
      m += p.name.find('\n') != std::string::npos ? "; filename*=UTF-8''a%0Ab"
                                                   : "; filename=\"" + p.name + "\"";
    }
    m += "\r\n\r\n" + p.content + "\r\n";
  }
  m += "--zz--\r\n";
  const fs::path eml = file("hostile.eml", m);

  const fs::path out = tavro_.dir() / "out";
  fs::create_directories(out);
  writeFile(out / "dup.txt", "already there");
  writeFile(tavro_.dir() / "target", "outside");
  fs::create_symlink(tavro_.dir() / "target", out / "link");

  Outcome o = tavro_({"extract", eml.string(), "--dir", out.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string kept(196, 'n');
  const std::set<std::string> expected = {
      "passwd", "abs", "a_b", kept + ".pdf", "dup.txt", "dup-1.txt", "dup-2.txt",
      "part-7.bin", "hidden", "part-9.bin", "link", "link-1"};
  EXPECT_EQ(filesUnder(out), expected) << o.out;
  EXPECT_EQ(contentOf(out / "dup.txt"), "already there");
  EXPECT_EQ(contentOf(out / "dup-1.txt"), "5");
  EXPECT_EQ(contentOf(out / "dup-2.txt"), "6");
  EXPECT_EQ(contentOf(tavro_.dir() / "target"), "outside") << "the link was followed";
  EXPECT_EQ(contentOf(out / "link-1"), "10");
  EXPECT_FALSE(fs::exists(tavro_.dir() / "etc"));
  // Each path written, a line each, nothing in it but printable text.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 10);
  EXPECT_NE(o.out.find(out.string() + "/a_b\n"), std::string::npos) << o.out;
}

// extract into a folder that every user can write, without the sticky bit,
// works with a warning; with the sticky bit, or writable by its group or the
// owner alone, it says nothing.
TEST_F(CliCompose, ExtractIntoAFolderOpenToAllWarns) {
  const fs::path eml =
      file("one.eml",
           "From: e@example.org\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
           "--zz\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
           "filename=a.txt\r\n\r\nA\r\n--zz--\r\n");
  int n = 0;
  for (const auto& [mode, warns] :
       {std::pair{0777, true}, {0707, true}, {0770, false}, {01777, false}, {0700, false}}) {
    const fs::path out = tavro_.dir() / ("out" + std::to_string(++n));
    fs::create_directories(out);
    ASSERT_EQ(::chmod(out.c_str(), static_cast<mode_t>(mode)), 0);
    Outcome o = tavro_({"extract", eml.string(), "--dir", out.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, out.string() + "/a.txt\n");
    EXPECT_EQ(o.err, warns ? "tavro: warning: " + out.string() +
                                 " can be written by every user, who can rename, replace or "
                                 "remove what is written there; make it yours alone (chmod o-w " +
                                 out.string() + ") or set its sticky bit (chmod +t " +
                                 out.string() + ")\n"
                           : "")
        << std::oct << mode;
  }
}

TEST_F(CliCompose, ParseFindsAnAttachmentWhateverTheBoundary) {
  const std::string m =
      "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.org>\r\nSubject: =?UTF-8?B?QmVyaWNodA==?=\r\n"
      "Content-Type: multipart/mixed; boundary=simple\r\n\r\n--simple\r\nContent-Type: text/plain\r\n\r\n"
      "hi\r\n--simple\r\nContent-Type: application/zip; name=a.zip\r\n\r\nPK\r\n--simple--\r\n";
  const fs::path eml = file("m.eml", m);
  Outcome decoded = tavro_({"parse", eml.string()});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out, "From: Jürgen <j@example.org>\nSubject: Bericht\nAttachment: yes\n");
  // The classic values stay as they were: no boundary begins with =.
  Outcome raw = tavro_({"parse", "--raw", eml.string()});
  EXPECT_EQ(raw.out, "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.org>\nSubject: =?UTF-8?B?QmVyaWNodA==?=\n"
                     "Attachment: no\n");
  // A decoded control is still shown escaped.
  Outcome hostile = tavro_({"parse"}, "Subject: =?UTF-8?Q?a=1B[2Jb?=\r\n\r\nx\r\n");
  EXPECT_EQ(hostile.out, "From: \nSubject: a\\x1b[2Jb\nAttachment: no\n");
}

}  // namespace
}  // namespace tavro::cli_test
