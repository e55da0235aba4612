// The command-line host as built against scripted servers on 127.0.0.1 that
// put terminal controls in their replies: whatever it prints of them, the
// message boxes, its own lines, the status lines and the transcripts, shows
// them escaped.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/support/scripted_server.h"

namespace tavro::cli_test {
namespace {

using testing::Script;
using testing::ScriptedServer;

constexpr int kProtocol = 76, kNoPerm = 77;

// A control that a terminal would act on: C0 but LF (which ends the
// program's own lines), DEL, and C1 as UTF-8.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80)
      return true;
  }
  return false;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> v;
  for (size_t start = 0; start < s.size();) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    v.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

struct Hostile {
  const char* why;
  Script script;
  std::vector<std::string> args;  // the port follows
  int status;
  std::string err;  // standard error, whole
  // With --verbose --debug, besides the reply in the transcript: the line
  // that shows it once more.
  std::string shownAgain;
};
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.why; }

const std::vector<std::string> kSend = {
    "send",   "--security",      "none", "--server",        "127.0.0.1",
    "--from", "ann@example.org", "--to", "bob@example.net", "--port"};
const std::vector<std::string> kCheck = {"check",     "--security", "none", "--server",
                                         "127.0.0.1", "--user",     "ann",  "--port"};

// The reply that refuses, as it must show.
const std::string kShown = "\\x1b[2J\\x1b]0;owned\\x07 \\u009b31m \\x9b \\xff\\rforged\\x00";
// A retrieval's own line names the reply up to its first CR.
const std::string kShownToCr = "\\x1b[2J\\x1b]0;owned\\x07 \\u009b31m \\x9b \\xff";
const std::string kSent = "\x1b[2J\x1b]0;owned\x07 \xc2\x9b" "31m \x9b \xff\rforged" + std::string(1, '\0');

const Hostile kHostile[] = {
    {"a refusal of MAIL FROM",
     Script()
         .send("220 smtp.test ready\r\n")
         .expect("\r\n")
         .send("250 smtp.test\r\n")
         .expect("\r\n")
         .send("550 " + kSent + "\r\n")
         .expect("RSET\r\n")
         .send("250 ok\r\n")
         .expect("QUIT\r\n")
         .send("221 bye\r\n"),
     kSend, kProtocol,
     "tavro: message 1 (file standard input) was refused: 550 " + kShown + "\n",
     "tavro: message 1 (file standard input) was refused: 550 " + kShown},
    {"a refused password",
     Script()
         .send("+OK pop.test\r\n")
         .expect("CAPA\r\n")
         .send("-ERR no CAPA\r\n")
         .expect("\r\n")
         .send("+OK\r\n")
         .expect("\r\n")
         .send("-ERR " + kSent + "\r\n"),
     kCheck, kNoPerm, "tavro: login denied: -ERR " + kShownToCr + "\n",
     "tavro: login denied: -ERR " + kShownToCr},
    {"a refused STAT",
     Script()
         .send("+OK pop.test\r\n")
         .expect("CAPA\r\n")
         .send("-ERR no CAPA\r\n")
         .expect("\r\n")
         .send("+OK\r\n")
         .expect("\r\n")
         .send("+OK\r\n")
         .expect("CAPA\r\n")
         .send("-ERR no CAPA\r\n")
         .expect("\r\n")
         .send("-ERR " + kSent + "\r\n"),
     kCheck, kProtocol, "tavro: the server refused STAT: -ERR " + kShownToCr + "\n",
     "tavro: the server refused STAT: -ERR " + kShownToCr},
};

class CliHostileServer : public ::testing::TestWithParam<Hostile> {
 protected:
  Outcome run(const ScriptedServer& server, std::vector<std::string> more) {
    std::vector<std::string> args = GetParam().args;
    args.push_back(std::to_string(server.port()));
    if (args[0] == "check") {
      // A destination, so that check retrieves.
      const std::filesystem::path out = tavro_.dir() / "out";
      std::filesystem::create_directories(out);
      args.insert(args.end(), {"--out", out.string()});
    }
    args.insert(args.end(), more.begin(), more.end());
    return tavro_(args, "Subject: x\r\n\r\ntext\r\n", {"TAVRO_PASSWORD=pw"});
  }
  Tavro tavro_;
};

TEST_P(CliHostileServer, PrintsItsRepliesEscaped) {
  ScriptedServer server({GetParam().script});
  Outcome r = run(server, {});
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
}

// The same dialogue with every status as a line and the transcript: lines of
// their own, the reply among them escaped (in the sending window's status
// too), no control anywhere.
TEST_P(CliHostileServer, ShowsItsRepliesEscapedInTheStatusLinesAndTheTranscript) {
  ScriptedServer server({GetParam().script});
  Outcome r = run(server, {"--verbose", "--debug"});
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_FALSE(hasControl(r.err)) << r.err;
  const std::vector<std::string> seen = lines(r.err);
  const std::string reply = (GetParam().args[0] == "send" ? "550 " : "-ERR ") + kShown;
  for (const std::string& line : {reply, GetParam().shownAgain}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end())
        << "no line " << line << " in\n"
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliHostileServer, ::testing::ValuesIn(kHostile));

}  // namespace
}  // namespace tavro::cli_test
