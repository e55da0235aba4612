// The command-line host as built, without a server: command lines it must
// refuse, and parse, encode, decode and prep on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/server_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::readWholeFile;

// Exit statuses the tests expect, with the same values as EX_USAGE, EX_NOINPUT and EX_IOERR in
// sysexits.h: 64 when the command line is refused, 66 when an input is not there, 74 when an
// output cannot be made.
constexpr int kUsage = 64, kNoInput = 66, kIoError = 74;

// GoogleTest builds a new fixture for each test, and so for each parameter too: every case works
// in the folder of its own Tavro object, and a file written by one case is not the input of
// another.
class CliFiles : public ::testing::Test {
 protected:
  // Returns the whole path, ready to be an argument of the program. The content goes on with its
  // length, so zero bytes from everyByteValue() do not cut it short.
  fs::path file(const std::string& name, std::string_view content) const {
    fs::path p = tavro_.dir() / name;
    writeFile(p, content);
    return p;
  }
  // A path in the test's folder at which the tests create nothing. CliMissingInput also derives
  // encode's output name from it, to see that no output was left there.
  std::string missing() const { return (tavro_.dir() / "not-there").string(); }

  Tavro tavro_;
};

struct Args {
  std::vector<std::string> args;
  const char* why;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Args.
// A failing case is then reported by its reason instead of a dump of the object's bytes.
void PrintTo(const Args& a, std::ostream* os) { *os << a.why; }

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class CliRefusesArguments : public CliFiles, public ::testing::WithParamInterface<Args> {};

// Each is refused before anything is read, written or connected to: port 9
// on 127.0.0.1 has no server, and a connection attempt would say so.
TEST_P(CliRefusesArguments, WithStatus64AndNothingOnStandardOutput) {
  // A complete message on standard input and a password in the environment: a case cannot be
  // refused for lack of either, which leaves its arguments as the reason.
  Outcome r = tavro_(GetParam().args, "Subject: x\r\n\r\nbody\r\n", {"TAVRO_PASSWORD=secret"});
  EXPECT_EQ(r.status, kUsage) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "") << "a refusal says why";
  EXPECT_EQ(r.err.find("Connection refused"), std::string::npos) << r.err;
}

// Leaves out --from and --to, as kCheck leaves out --user, so that each case decides which of them
// is there. Cases about the port or the server name spell out the whole line instead, because
// with() can only append and would give the option twice.
const std::vector<std::string> kSend = {"send",      "--security", "none", "--server",
                                        "127.0.0.1", "--port",     "9"};
const std::vector<std::string> kCheck = {"check",     "--security", "none", "--server",
                                         "127.0.0.1", "--port",     "9"};

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The test checks the status and that there is a message, not which rule refused the line. A new
// case should therefore have a single fault and give every other option its command needs, or it
// may pass for the wrong reason. The port cases 0 and 65536 lie just outside the valid range of 1
// to 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliRefusesArguments,
    ::testing::Values(
        Args{{}, "no subcommand"}, Args{{"frobnicate"}, "an unknown subcommand"},
        Args{{"--bogus", "parse"}, "an unknown global option"},
        Args{{"send", "--from", "a@example.org", "--to", "b@example.net"}, "send without --server"},
        Args{with(kSend, {"--to", "b@example.net"}), "send without --from"},
        Args{with(kSend, {"--from", "a@example.org"}), "send without --to"},
        Args{{"send", "--security", "none", "--server", "127.0.0.1", "--port", "0", "--from", "a",
              "--to", "b"},
             "port 0"},
        Args{{"send", "--security", "none", "--server", "127.0.0.1", "--port", "65536", "--from",
              "a", "--to", "b"},
             "a port past 65535"},
        Args{{"send", "--security", "none", "--server", "127.0.0.1", "--port", "x25", "--from", "a",
              "--to", "b"},
             "a port that is no number"},
        Args{with(kSend, {"--from", "a", "--to", "b", "--timeout", "0"}), "a time-out of 0"},
        Args{with(kSend, {"--from", "a", "--to", "b", "--timeout", "-1"}), "a negative time-out"},
        Args{with(kSend, {"--from", "a@example.org\r\nRCPT TO:<c@example.net>", "--to", "b"}),
             "a line break in the sender would add a command"},
        Args{with(kSend, {"--from", "a", "--to", "b", "-", "-"}), "standard input twice"},
        Args{{"check", "--security", "none", "--server", "127.0.0.1", "--port", "9"},
             "check without --user"},
        Args{with(kCheck, {"--user", "ann", "--raw"}), "--raw without --out"},
        Args{with(kCheck, {"--user", "ann\r\nPASS x"}), "a line break in the user name"},
        Args{with(kCheck, {"--user", "ann", "--out"}), "--out without its folder"},
        Args{{"send", "--security", "none", "--server", "", "--port", "9", "--from", "a", "--to",
              "b"},
             "send to an empty server name, which would reach this machine"},
        Args{{"check", "--security", "none", "--server", "", "--port", "9", "--user", "ann"},
             "check of an empty server name"},
        Args{with(kCheck, {"--user", "ann", "--max-message-size", "1.5M"}),
             "a size with a fraction"},
        Args{with(kSend, {"--from", "a", "--to", "b", "--max-message-size", "1T"}),
             "a size with a unit past G"},
        Args{{"parse", "--max-message-size", "-1"}, "a negative size"},
        Args{{"parse", "one.eml", "two.eml"}, "parse with two messages"},
        Args{{"encode"}, "encode without a file"},
        Args{{"decode", "only.b64"}, "decode without SAVEAS"},
        Args{{"prep"}, "prep with neither a file nor --string"},
        Args{{"prep", "x.b64", "--string", "QUJD"}, "prep with a file and --string"},
        Args{{"register", "extra"}, "register takes no argument"}));

struct Missing {
  const char* why;
  // A function rather than a finished list: the cases are built before any fixture exists, so the
  // test's folder is not known until the test body calls this. The lambdas below capture nothing,
  // which is what lets them convert to a plain function pointer.
  std::vector<std::string> (*args)(const std::string& missing, const fs::path& dir);
};
void PrintTo(const Missing& m, std::ostream* os) { *os << m.why; }

class CliMissingInput : public CliFiles, public ::testing::WithParamInterface<Missing> {};

TEST_P(CliMissingInput, IsStatus66AndWritesNothing) {
  // The password is in the environment for every case. In the password file case, status 66 thus
  // shows that a named file which is missing is an error, even though the variable could have
  // supplied the password.
  Outcome r = tavro_(GetParam().args(missing(), tavro_.dir()), "", {"TAVRO_PASSWORD=secret"});
  EXPECT_EQ(r.status, kNoInput) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tavro: ")) << r.err;
  // These are the outputs that the decode and encode cases would make: an input that cannot be
  // read must not leave an empty or partial file behind. The names have to match those used in the
  // cases below.
  EXPECT_FALSE(fs::exists(tavro_.dir() / "out.bin"));
  EXPECT_FALSE(fs::exists(missing() + "_64enc"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliMissingInput,
    ::testing::Values(
        Missing{"parse",
                [](const std::string& m, const fs::path&) {
                  return std::vector<std::string>{"parse", m};
                }},
        Missing{"encode",
                [](const std::string& m, const fs::path&) {
                  return std::vector<std::string>{"encode", m};
                }},
        Missing{"decode",
                [](const std::string& m, const fs::path& d) {
                  // The one case that needs the folder: its output goes to a place that can be
                  // written, so the missing input is all that can fail.
                  return std::vector<std::string>{"decode", m, (d / "out.bin").string()};
                }},
        Missing{"prep",
                [](const std::string& m, const fs::path&) {
                  return std::vector<std::string>{"prep", m};
                }},
        // Before any connection: port 9 has no server.
        Missing{"send",
                [](const std::string& m, const fs::path&) {
                  return std::vector<std::string>{
                      "send", "--security", "none",          "--server", "127.0.0.1",     "--port",
                      "9",    "--from",     "a@example.org", "--to",     "b@example.net", m};
                }},
        Missing{"check's password file", [](const std::string& m, const fs::path&) {
                  return std::vector<std::string>{
                      "check",     "--security",      "none", "--server",
                      "127.0.0.1", "--port",          "9",    "--user",
                      "ann",       "--password-file", m};
                }}));

// A message with the exact standard output expected for it, as text and as JSON, final line feed
// included.
struct Parsed {
  const char* why;
  std::string message, text, json;
};
void PrintTo(const Parsed& p, std::ostream* os) { *os << p.why; }

class CliParse : public CliFiles, public ::testing::WithParamInterface<Parsed> {};

// The same message from a file as text, and from standard input as JSON.
TEST_P(CliParse, ShowsSenderSubjectAndAttachmentFlag) {
  const Parsed& c = GetParam();
  // With --raw the attachment flag depends on a boundary that begins with =, and the JSON has no
  // list of attachments. The expected values below hold for that mode only.
  Outcome fromFile = tavro_({"parse", "--raw", file("m.eml", c.message).string()});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, c.text);
  EXPECT_EQ(fromFile.err, "");

  // Without a file argument, parse reads the message from standard input.
  Outcome fromStdin = tavro_({"parse", "--raw", "--json"}, c.message);
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, c.json);
  EXPECT_EQ(fromStdin.err, "");
}

// From is printed before Subject whatever their order in the message, and a header that is missing
// gives an empty value, not a missing line or key. In the quoting case, the two characters \" of
// the From header become the four \\\" in JSON, which take eight in the C++ literal; the text form
// leaves them as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliParse,
    ::testing::Values(
        Parsed{"a MIME message with an attachment",
               "From: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject: Quarterly report\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_part\"\r\n\r\n"
               "--=_part\r\n\r\ntext\r\n--=_part--\r\n",
               "From: Ann <ann@example.org>\nSubject: Quarterly report\nAttachment: yes\n",
               "{\"from\": \"Ann <ann@example.org>\", \"subject\": \"Quarterly report\", "
               "\"attachment\": true}\n"},
        Parsed{"a boundary that does not begin with = is no attachment",
               "Subject: plain\r\nFrom: bob@example.net\r\nContent-Type: multipart/mixed; "
               "boundary=\"b1\"\r\n\r\nbody\r\n",
               "From: bob@example.net\nSubject: plain\nAttachment: no\n",
               "{\"from\": \"bob@example.net\", \"subject\": \"plain\", \"attachment\": false}\n"},
        Parsed{
            "quotes and a backslash are escaped in JSON only, a tab in both",
            "From: \"Ann \\\"A\\\"\" <ann@example.org>\r\nSubject: say \"hi\"\t\\o/\r\n\r\nx\r\n",
            "From: \"Ann \\\"A\\\"\" <ann@example.org>\nSubject: say \"hi\"\\t\\o/\nAttachment: "
            "no\n",
            "{\"from\": \"\\\"Ann \\\\\\\"A\\\\\\\"\\\" <ann@example.org>\", "
            "\"subject\": \"say \\\"hi\\\"\\t\\\\o/\", \"attachment\": false}\n"},
        Parsed{"a message without the headers", "just text\r\n",
               "From: \nSubject: \nAttachment: no\n",
               "{\"from\": \"\", \"subject\": \"\", \"attachment\": false}\n"}));

// Gives rounds * 256 bytes. As 7 is odd, b * 7 modulo 256 takes each value once, so every round
// holds all 256 byte values. Adding r shifts the order: round 0 starts 0, 7, 14 and round 1 starts
// 1, 8, 15, so the rounds differ and a swapped or repeated block would show.
std::string everyByteValue(int rounds) {
  std::string s;
  for (int r = 0; r < rounds; ++r) {
    for (int b = 0; b < 256; ++b) s += static_cast<char>((b * 7 + r) & 0xff);
  }
  return s;
}

TEST_F(CliFiles, EncodeWritesTheBase64TextBesideTheFile) {
  // 93 bytes: the first 54 fill a line of 72 characters, the other 39 give 52. 93 is a multiple of
  // three, so the text ends without a pad.
  const std::string text =
      "Man is distinguished, not only by his reason, but by this singular passion from other "
      "animals";
  fs::path in = file("man.txt", text);
  Outcome r = tavro_({"encode", in.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // Lines of 72 characters and CR LF; the last without a line end.
  EXPECT_EQ(readWholeFile(in.string() + "_64enc"),
            "TWFuIGlzIGRpc3Rpbmd1aXNoZWQsIG5vdCBvbmx5IGJ5IGhpcyByZWFzb24sIGJ1dCBieSB0\r\n"
            "aGlzIHNpbmd1bGFyIHBhc3Npb24gZnJvbSBvdGhlciBhbmltYWxz");
  EXPECT_EQ(readWholeFile(in), text) << "the input is only read";
}

TEST_F(CliFiles, EncodePrepAndDecodeGiveTheFileBack) {
  // Several chunks of the converter and every byte value; 10240 bytes leave
  // one byte over, so the text ends in two pads.
  const std::string original = everyByteValue(40);
  fs::path in = file("sample.bin", original);
  fs::path text = in.string() + "_64enc", copy = tavro_.dir() / "copy.bin";

  // The order matters: prep rewrites the text that encode made, and decode reads it after that.
  // Decoding with the line breaks still in place would print the damage notice and fail the check
  // for silence. ASSERT ends the test at the first failure, since the later steps would have no
  // valid input.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"encode", in.string()},
                                               {"prep", text.string()},
                                               {"decode", text.string(), copy.string()}}) {
    Outcome r = tavro_(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "") << args[0];
  }
  std::string cleaned = readWholeFile(text);
  EXPECT_EQ(cleaned.find_first_of("\r\n "), std::string::npos) << "prep cleans in place";
  EXPECT_TRUE(cleaned.ends_with("==")) << cleaned.substr(cleaned.size() - 8);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 10240 bytes of
  // binary data.
  EXPECT_TRUE(readWholeFile(copy) == original) << "the copy has " << readWholeFile(copy).size()
                                               << " bytes, the original " << original.size();
}

TEST_F(CliFiles, PrepOfAStringPrintsItCleaned) {
  // Spaces, CR and LF go, both inside the text and at its end; the one line feed expected after it
  // is added by the printing.
  Outcome r = tavro_({"prep", "--string", "QU JD\r\n RA==\r\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "QUJDRA==\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliFiles, DecodeIntoAFolderThatDoesNotExistIsAnIoError) {
  // Valid Base64 without line breaks, so the output path is the one thing wrong. The status must
  // then be 74 and not 66, and decode must not create the missing folder.
  fs::path text = file("a.b64", "QUJD");
  Outcome r = tavro_({"decode", text.string(), (tavro_.dir() / "no-folder" / "out.bin").string()});
  EXPECT_EQ(r.status, kIoError) << r.err;
  EXPECT_TRUE(r.err.starts_with("tavro: ")) << r.err;
  EXPECT_FALSE(fs::exists(tavro_.dir() / "no-folder"));
}

// Both say which classes they acted on, every one that the library has, and
// the registry holds exactly the records of those that were registered.
TEST_F(CliFiles, RegisterAndUnregisterNameEveryClass) {
  const fs::path registry = tavro_.dir() / "data" / "tavro" / "registry.ini";
  const char* const progIds[] = {"tavro.tavroEngine", "tavro.b64convert", "tavro.tavroLimits",
                                 "tavro.tavroMail"};
  // Both runs share one registry file, so unregister has the records of the register run before it
  // to remove. Swapping the verbs would leave records at the end and fail the checks.
  for (const char* verb : {"register", "unregister"}) {
    Outcome r = tavro_({verb});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The verb with "ed" added gives the first word, registered or unregistered. The comparison
    // stops at the first slash of the path in parentheses, because the folder differs from run to
    // run.
    EXPECT_TRUE(r.out.starts_with(std::string(verb) +
                                  "ed tavro.tavroEngine, tavro.b64convert, tavro.tavroLimits and tavro.tavroMail (/"))
        << r.out;
    const std::string records = readWholeFile(registry);
    // One check for both verbs: whether the record is found must equal whether the verb is
    // register. The string_view makes this a comparison of characters; two plain char pointers
    // would be compared by address.
    for (const char* progId : progIds)
      EXPECT_EQ(records.find("[ProgID/" + std::string(progId) + "]") != std::string::npos,
                verb == std::string_view("register"))
          << verb << " " << progId << "\n" << records;
  }
}

}  // namespace
}  // namespace tavro::cli_test

namespace tavro::cli_test {
namespace {

TEST(CliWindows, VerboseShowsTheStatusLineWithoutATerminal) {
  Tavro tavro;
  fs::path in = tavro.dir() / "big.bin";
  // 9072 bytes, three whole chunks of the converter. Both runs encode this same file, so the
  // second one writes over the text left by the first.
  writeFile(in, std::string(3 * 3024, 'x'));
  Outcome quiet = tavro({"encode", in.string()});
  EXPECT_EQ(quiet.err, "") << "no terminal, no --verbose: nothing";
  Outcome r = tavro({"encode", "--verbose", in.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Status : Processing Attachment\ntavro: wrote " + in.string() + "_64enc\n")
      << "the progress window of a long conversion, as a status line";
}

// An output that cannot be made fails at once: the progress window of a long
// conversion has shown its status line by then, but no chunk shows a damage
// notice that would never be written.
TEST(CliWindows, AnOutputThatCannotBeMadeShowsNoProgress) {
  Tavro tavro;
  const fs::path data = tavro.dir() / "big.bin", text = tavro.dir() / "big.b64";
  writeFile(data, std::string(3 * 3024, 'x'));
  writeFile(text, std::string(3 * 3024 + 5, 'Q'));  // its last piece is damaged
  fs::create_directory(data.string() + "_64enc");
  fs::create_directory(tavro.dir() / "folder");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"encode", "--verbose", data.string()},
       "Status : Processing Attachment\ntavro: b64encodeIs a directory\n"},
      {{"decode", "--verbose", text.string(), (tavro.dir() / "folder").string()},
       "Status : Processing Attachment\ntavro: err in file decode..did you forget to remove all carriage returns andwhite "
       "space?\ntavro: \ntavro: Is a directory\n"},
  };
  for (const Case& c : cases) {
    Outcome r = tavro(c.args);
    EXPECT_EQ(r.status, kIoError) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(CliWindows, MessageBoxesAreLinesOfTheirOwn) {
  Tavro tavro;
  // Decoding a text that still has its line breaks shows the damage notice,
  // whose lines the library separates with CR alone.
  fs::path text = tavro.dir() / "lines.b64";
  writeFile(text, "QUJD\r\n");
  // The output can be made here, so decoding gets as far as the text itself and the notice
  // appears, unlike in the test above.
  Outcome r = tavro({"decode", text.string(), (tavro.dir() / "out").string()});
  EXPECT_EQ(r.status, 0) << "the notice is a warning, not a failure";
  // Each CR of the library's notice has become a line feed with the prefix after it. Printed
  // unchanged, a lone CR would send a terminal back to the start of the line, and each part would
  // overwrite the one before.
  EXPECT_EQ(r.err,
            "tavro:  It appears this file was damaged in transport or not\n"
            "tavro: or not correctly encoded, there is a good chance the\n"
            "tavro: data is still viable.\n");
}

}  // namespace
}  // namespace tavro::cli_test
