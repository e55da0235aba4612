// What `tavro check` delivered, read back by programs that read mail for a
// living: Dovecot serving the Maildir it filled, read over POP3 by Python's
// poplib, and s-nail, a mail user agent run in batch mode, reading the
// Maildir and the mbox. And what `tavro send` composed, its attachments
// saved by the readers people use (Python's email, s-nail, mutt, munpack),
// each under the name it was sent with.
//
// The messages are the ones mail folders and POP3 each have to escape: "From "
// lines in the body (mbox), a line of a single "." and one beginning ".."
// (POP3's dot-stuffing), bytes above 127, a line longer than any reply line
// may be, and a message with no body at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/live/smtp_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::TestCa;

const std::string kPassword(DovecotServer::kPassword);

struct Sent {
  std::string subject;
  std::string wire;  // as the server holds it: CR LF line ends
};

const std::vector<Sent> kMessages = {
    {"from-lines",
     "From: ann@example.org\r\nSubject: from-lines\r\n\r\nFrom the start\r\n>From quoted once\r\n"
     ">>From quoted twice\r\n.\r\n..two dots\r\nFrom the end\r\n"},
    {"eight-bit",
     "From: bob@example.net\r\nSubject: eight-bit\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xc3\xa9 na\xc3\xafve \x80\xfe\xff\r\n"},
    {"long-line", "From: cy@example.com\r\nSubject: long-line\r\n\r\n" + std::string(20000, 'L') +
                      "\r\nshort\r\n"},
    {"empty", "From: dee@example.org\r\nSubject: empty\r\n\r\n"},
};

// The body of the from-lines message as s-nail shows it from the mbox. It
// undoes no quoting: it shows the mboxrd lines as they are stored, one ">"
// more on every ^>*From line, which is what makes them reversible.
const std::string kFromLinesInMbox =
    ">From the start\n>>From quoted once\n>>>From quoted twice\n.\n..two dots\n>From the end\n";

std::string withLf(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

std::string bodyOf(const std::string& message) {
  const size_t blank = message.find("\n\n");
  return blank == std::string::npos ? std::string() : message.substr(blank + 2);
}

// Undoes mboxrd: one ">" off every line that matches ^>+From .
std::string mboxrdUnquoted(const std::string& text) {
  return std::regex_replace(text, std::regex("^>(>*From )", std::regex::multiline), "$1");
}

// Each message of the mailbox as Python's poplib retrieves it (dot-stuffing
// undone, every line given its CR LF back), with the size LIST gives it.
struct Retrieved {
  std::string message;
  long listed = -1;
};
std::vector<Retrieved> popRead(uint16_t port) {
  // poplib refuses lines longer than 2048 bytes unless told otherwise.
  const std::string script = R"(import poplib, sys
poplib._MAXLINE = 1 << 20
p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=60)
p.user(sys.argv[2])
p.pass_(sys.argv[3])
sizes = [int(l.split()[1]) for l in p.list()[1]]
out = sys.stdout.buffer
for n, size in enumerate(sizes, 1):
    m = b''.join(l + b'\r\n' for l in p.retr(n)[1])
    out.write(b'%d %d\n' % (size, len(m)) + m)
p.quit()
)";
  testing::RunResult r = testing::runChild(
      {.argv = {"python3", "-c", script, std::to_string(port), std::string(DovecotServer::kUser),
                kPassword},
       .searchPath = true,
       .limit = std::chrono::seconds(120)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Retrieved> out;
  for (size_t at = 0; at < r.out.size();) {
    const size_t eol = r.out.find('\n', at);
    if (eol == std::string::npos) break;
    std::istringstream head(r.out.substr(at, eol - at));
    long listed = 0;
    size_t length = 0;
    head >> listed >> length;
    out.push_back({r.out.substr(eol + 1, length), listed});
    at = eol + 1 + length;
  }
  return out;
}

// What s-nail shows of a folder: the subject of each message in its order,
// and the body of the one whose subject is `bodyOf` as its `write` saves it.
struct Shown {
  std::vector<std::string> subjects;
  std::string body;
  std::string err;
};
Shown snailRead(const fs::path& home, const std::string& folder, const std::string& bodyOf) {
  const fs::path saved = home / "saved-body";
  fs::remove(saved);
  // -n and MAILRC: no configuration file but ours, which is none; -R: the
  // folder is opened read-only; -#: batch mode, commands from standard input.
  testing::RunResult r = testing::runChild(
      {.argv = {"s-nail", "-n", "-#", "-R", "-f", folder},
       .searchPath = true,
       .env = testing::environmentWith(
           {"HOME=" + home.string(), "MAILRC=/dev/null", "LC_ALL=C.UTF-8"},
           {"MAIL", "MBOX", "NAIL_EXTRA_RC", "MAILX_EXTRA_RC", "LANG", "LANGUAGE"}),
       .input = "headerpick type retain subject\ntype *\nwrite /" + bodyOf + " " +
                saved.string() + "\n",
       .limit = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err;
  Shown shown;
  // write says where it wrote on standard output; anything on standard error
  // is a complaint about the folder.
  shown.err = r.err;
  const std::regex heading(R"(^\[-- Message +[0-9]+ -- .*--\]:\nSubject: ([^\n]*)\n)",
                           std::regex::multiline);
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), heading);
       it != std::sregex_iterator(); ++it)
    shown.subjects.push_back((*it)[1]);
  std::error_code ec;
  if (fs::exists(saved, ec)) shown.body = testing::readWholeFile(saved);
  return shown;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> s) {
  std::sort(s.begin(), s.end());
  return s;
}

class CliReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Sent& m : kMessages) source_.deliver(m.wire);
  }
  // Everything retrieved from the source over STLS into the destination.
  void checkInto(std::vector<std::string> destination) {
    std::vector<std::string> a = {"check",  "--server", std::string(DovecotServer::kTlsHost),
                                  "--port", std::to_string(source_.stlsPort()),
                                  "--user", std::string(DovecotServer::kUser),
                                  "--cafile", TestCa::get().caCert().string()};
    a.insert(a.end(), destination.begin(), destination.end());
    Outcome r = tavro_(a, "", {"TAVRO_PASSWORD=" + kPassword});
    ASSERT_EQ(r.status, 0) << r.err << source_.log();
    ASSERT_EQ(source_.count(), 0u) << "every message was deleted once kept";
  }
  std::vector<std::string> sentSubjects() const {
    std::vector<std::string> s;
    for (const Sent& m : kMessages) s.push_back(m.subject);
    return sorted(s);
  }

  DovecotServer source_{DovecotOptions{.tls = true}};
  Tavro tavro_;
};

// The Maildir holds each message with LF ends; Dovecot serving that Maildir
// gives each back over POP3 byte for byte as the first server held it, CR LF
// and all, and counts its size as such.
TEST_F(CliReaders, DovecotServesTheFilledMaildirAsSent) {
  const fs::path md = tavro_.dir() / "inbox";
  checkInto({"--maildir", md.string()});
  std::map<std::string, std::string> expected;  // LF form -> wire form
  for (const Sent& m : kMessages) expected.emplace(withLf(m.wire), m.wire);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(md / "new")) {
    ++files;
    EXPECT_TRUE(expected.contains(testing::readWholeFile(e.path())))
        << e.path() << " holds a message that was not sent";
  }
  EXPECT_EQ(files, kMessages.size());

  DovecotServer reader(DovecotOptions{.adoptMaildir = md});
  ASSERT_FALSE(fs::exists(md)) << "moved into the reader's folder";
  const std::vector<Retrieved> got = popRead(reader.port());
  ASSERT_EQ(got.size(), kMessages.size()) << reader.log();
  std::vector<std::string> wires, sent;
  for (const Retrieved& r : got) {
    EXPECT_EQ(r.listed, static_cast<long>(r.message.size())) << r.message.substr(0, 60);
    wires.push_back(r.message);
  }
  for (const Sent& m : kMessages) sent.push_back(m.wire);
  EXPECT_EQ(sorted(wires), sorted(sent));
}

// s-nail, strict about mbox "From " lines by default, finds in the mbox every
// message and no more, complains of nothing, and shows the from-lines body as
// mboxrd stored it: one ">" off each quoted line gives the body sent.
TEST_F(CliReaders, SnailReadsTheMbox) {
  const fs::path box = tavro_.dir() / "mail.mbox";
  checkInto({"--mbox", box.string()});
  const Shown shown = snailRead(tavro_.dir(), box.string(), "from-lines");
  EXPECT_EQ(shown.err, "");
  ASSERT_EQ(sorted(shown.subjects), sentSubjects()) << testing::readWholeFile(box);
  EXPECT_EQ(shown.body, kFromLinesInMbox);
  EXPECT_EQ(mboxrdUnquoted(shown.body), bodyOf(withLf(kMessages[0].wire)));
}

// The same of the Maildir, where nothing is quoted: the body s-nail saves is
// the body sent, but for the quoting s-nail itself adds to "From " lines.
TEST_F(CliReaders, SnailReadsTheMaildir) {
  const fs::path md = tavro_.dir() / "inbox";
  checkInto({"--maildir", md.string()});
  const Shown shown = snailRead(tavro_.dir(), "maildir://" + md.string(), "from-lines");
  EXPECT_EQ(shown.err, "");
  ASSERT_EQ(sorted(shown.subjects), sentSubjects());
  // s-nail keeps what it reads in an mbox of its own, and so quotes, with
  // one ">", a "From " line where that mbox would take it for a boundary
  // (after a blank line); every other line comes as the file has it.
  const std::vector<std::string> sent = lines(bodyOf(withLf(kMessages[0].wire)));
  const std::vector<std::string> saved = lines(shown.body);
  ASSERT_EQ(saved.size(), sent.size()) << shown.body;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].starts_with("From ") && saved[i] == ">" + sent[i]) continue;
    EXPECT_EQ(saved[i], sent[i]) << "line " << i;
  }
}

// ---------------------------------------------------------------------------
// Attachments under names each reader has to decode.

struct Named {
  std::string name;
  // Printable: every reader is to save the file under this very name. A
  // name with a line break in it each saves under a name of its own making,
  // as a file name of theirs may not hold one.
  bool printable = true;
};

const std::vector<Named> kNames = {
    {"plain-name_1.txt"},
    {"Quarterly report.pdf"},
    {"say \"hi\" \\ bye.txt"},
    {"K\xc3\xb6ln.txt"},
    {"\xc3\x9c" "berweisungsbest\xc3\xa4tigung f\xc3\xbcr das Quartalsprotokoll der "
     "Jahresversammlung 2024 \xe2\x80\x93 endg\xc3\xbcltige Fassung \xe2\x82\xac.txt"},
    {"\xf0\x9f\x93\x8e \xe6\x8a\xa5\xe5\x91\x8a notes.txt"},
    {std::string(100, 'a') + ".txt"},
    {"a=?b?=.txt"},
    {"a\nX-Injected: yes\n.txt", false},
};

std::string contentFor(size_t i) { return "file " + std::to_string(i) + "\n"; }

// name -> bytes of every file in a folder.
std::map<std::string, std::string> savedIn(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.emplace(e.path().filename().string(), testing::readWholeFile(e.path()));
  return out;
}

// `argv` run with `dir` as its working folder.
std::vector<std::string> inFolder(const fs::path& dir, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.string()});
  return argv;
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class CliAttachmentNames : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path files = tavro_.dir() / "files";
    fs::create_directory(files);
    testing::MaildirSmtpServer server;
    std::vector<std::string> args = {"send", "--security", "none", "--server", "127.0.0.1",
                                     "--port", std::to_string(server.port()), "--from",
                                     "ann@example.org", "--to", "bob@example.net",
                                     "--subject", "names"};
    for (size_t i = 0; i < kNames.size(); ++i) {
      writeFile(files / kNames[i].name, contentFor(i));
      args.insert(args.end(), {"--attach", (files / kNames[i].name).string()});
    }
    Outcome sent = tavro_(args);
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto stored = server.messages();
    ASSERT_EQ(stored.size(), 1u);
    message_ = stored[0].content;
    mbox_ = tavro_.dir() / "names.mbox";
    std::ofstream(mbox_, std::ios::binary)
        << "From ann@example.org Sun Jan  3 20:00:00 2027\n" << withLf(message_) << "\n";
  }

  // A fresh folder under the test's own.
  fs::path folder(const std::string& name) const {
    const fs::path dir = tavro_.dir() / name;
    fs::create_directories(dir);
    return dir;
  }

  // Each attachment is among `saved` with its bytes, under its very name when
  // `exact` says so for it.
  void expectSaved(const char* reader, const std::map<std::string, std::string>& saved,
                   const std::function<bool(const Named&)>& exact,
                   const std::function<std::string(const std::string&)>& decoded = {}) const {
    std::map<std::string, std::string> byContent;
    for (const auto& [name, content] : saved) byContent[content] = decoded ? decoded(name) : name;
    for (size_t i = 0; i < kNames.size(); ++i) {
      const auto found = byContent.find(contentFor(i));
      if (found == byContent.end()) {
        ADD_FAILURE() << reader << " saved no file for attachment " << i;
        continue;
      }
      if (exact(kNames[i])) {
        EXPECT_EQ(found->second, kNames[i].name) << reader << ", attachment " << i;
      }
    }
  }

  Tavro tavro_;
  std::string message_;
  fs::path mbox_;
};

TEST_F(CliAttachmentNames, PythonsEmailFindsEachUnderItsName) {
  testing::RunResult r = testing::runChild(
      {.argv = {"python3", "-c",
                "import sys, email, email.policy\n"
                "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
                "for a in m.iter_attachments():\n"
                "    print(a.get_filename().encode().hex(), a.get_payload(decode=True).hex())\n"
                "print(len(m.defects), sum(len(p.defects) for p in m.walk()))\n"},
       .searchPath = true,
       .input = message_,
       .limit = std::chrono::seconds(60)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  std::map<std::string, std::string> saved;
  std::istringstream in(r.out);
  for (std::string name, data; in >> name >> data && !in.eof();) saved.emplace(unhex(name), unhex(data));
  EXPECT_NE(r.out.find("\n0 0\n"), std::string::npos) << "defects: " << r.out;
  // Python alone keeps a line break in a name: its names are no files.
  expectSaved("Python", saved, [](const Named&) { return true; });
}

// s-nail in batch mode saves each part but the first into its working folder
// under its name, percent-encoding what it finds suspicious in it.
TEST_F(CliAttachmentNames, SnailSavesEachUnderItsName) {
  const fs::path out = folder("snail");
  testing::RunResult r = testing::runChild(
      {.argv = inFolder(out, {"s-nail", "-n", "-#", "-R", "-f", mbox_.string()}),
       .searchPath = true,
       .env = testing::environmentWith(
           {"HOME=" + tavro_.dir().string(), "MAILRC=/dev/null", "LC_ALL=C.UTF-8"},
           {"MAIL", "MBOX", "NAIL_EXTRA_RC", "MAILX_EXTRA_RC", "LANG", "LANGUAGE"}),
       .input = "write 1 /dev/null\n",
       .limit = std::chrono::seconds(60)});
  ASSERT_EQ(r.status, 0) << r.err;
  expectSaved("s-nail", savedIn(out), [](const Named& n) { return n.printable; }, percentDecoded);
}

// mutt, on a terminal of its own: the attachment menu, each entry saved under
// the name it offers.
TEST_F(CliAttachmentNames, MuttSavesEachUnderItsName) {
  const fs::path out = folder("mutt"), home = folder("mutt-home");
  fs::create_directory(home / "Mail");  // else it asks whether to make it
  std::string keys = "<view-attachments>";
  for (size_t i = 0; i < kNames.size(); ++i) keys += "<next-entry><save-entry><enter>";
  keys += "<exit><quit>";
  // The terminal's side read until mutt has gone: it writes to it all along.
  const std::string script = R"(import os, pty, sys
os.chdir(sys.argv[1])
pid, fd = pty.fork()
if pid == 0:
    os.execvp('mutt', ['mutt', '-n', '-F', '/dev/null', '-R', '-f', sys.argv[2],
                       '-e', 'unset resolve', '-e', 'push "' + sys.argv[3] + '"'])
while True:
    try:
        if not os.read(fd, 65536): break
    except OSError:
        break
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
)";
  testing::RunResult r = testing::runChild(
      {.argv = {"python3", "-c", script, out.string(), mbox_.string(), keys},
       .searchPath = true,
       .env = testing::environmentWith({"HOME=" + home.string(), "TERM=vt100", "LC_ALL=C.UTF-8"},
                                       {"MAIL", "MAILRC", "MUTTRC", "LANG", "LANGUAGE"}),
       .limit = std::chrono::seconds(120)});
  ASSERT_EQ(r.status, 0) << r.err;
  expectSaved("mutt", savedIn(out), [](const Named& n) { return n.printable; });
}

// munpack knows no encoded names and makes every byte of a name outside a
// small set of its own an X: it finds every attachment, and keeps the name
// of one within that set.
TEST_F(CliAttachmentNames, MunpackSavesEachAttachment) {
  const fs::path out = folder("munpack");
  const fs::path eml = tavro_.dir() / "names.eml";
  writeFile(eml, message_);
  testing::RunResult r = testing::runChild(
      {.argv = {"munpack", "-q", "-t", "-C", out.string(), eml.string()},
       .searchPath = true,
       .limit = std::chrono::seconds(60)});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  expectSaved("munpack", savedIn(out), [](const Named& n) {
    return n.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
           std::string::npos;
  });
}

}  // namespace
}  // namespace tavro::cli_test
