// tavro parse and extract on messages made to cost: tens of megabytes of
// empty parts or of one-byte attachments of one name stay within 64 MiB
// beside twice the message, under an address-space limit that the whole
// tree of such a message would break; what they leave out they say, one line
// on standard error, and end with 65; names that read otherwise than they
// are saved with the control replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavro/message.h"
#include "tests/cli/tavro_program.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::kSanitized;
constexpr int kDataErr = 65;

const std::string kHead =
    "From: a@example.org\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";

std::string repeated(std::string_view piece, size_t n) {
  std::string s;
  s.reserve(piece.size() * n + kHead.size() + 8);
  s += kHead;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s + "--B--\r\n";
}

const std::string kOneByte =
    "--B\r\nContent-Type: application/octet-stream; name=\"f.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"f.txt\"\r\n\r\nx\r\n";

// The same with one field: 12,000 of them are read whole.
const std::string kOneByteOneField =
    "--B\r\nContent-Disposition: attachment; filename=\"f.txt\"\r\n\r\nx\r\n";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t filesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct Costly {
  const char* why;
  std::string message;
};

TEST(CliHostileMessage, ManyPartsStayWithinTheBoundAndAreSaidToBeLeftOut) {
  const Costly kCases[] = {
      {"40 MB of empty parts", repeated("--B\r\n\r\n", 40000000 / 7)},
      {"300,000 one-byte attachments of one name", repeated(kOneByte, 300000)},
  };
  Tavro tavro;
  for (const Costly& c : kCases) {
    const fs::path eml = tavro.dir() / "many.eml";
    writeFile(eml, c.message);
    const fs::path out = tavro.dir() / "out";
    fs::remove_all(out);
    fs::create_directory(out);
    // The whole tree of either takes gigabytes; what is built of it, and
    // the message, a fraction of this.
    const unsigned long long space = (256ull << 20) + 2 * c.message.size();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"parse", eml.string()},
          std::vector<std::string>{"extract", eml.string(), "--dir", out.string()}}) {
      std::vector<std::string> argv = {TAVRO_CLI};
      argv.insert(argv.end(), args.begin(), args.end());
      testing::RunResult r = testing::runChild(
          {.argv = argv,
           .env = testing::environmentWith({"XDG_CONFIG_HOME=" + (tavro.dir() / "config").string(),
                                            "XDG_STATE_HOME=" + (tavro.dir() / "state").string()}),
           .addressSpace = kSanitized ? 0 : space,
           .limit = std::chrono::seconds(300)});
      const std::string what = std::string(c.why) + ", " + args[0];
      ASSERT_FALSE(r.killed) << what;
      EXPECT_EQ(r.status, kDataErr) << what << ": " << r.err;
      const std::vector<std::string> said = linesOf(r.err);
      ASSERT_EQ(said.size(), 1u) << what << ": " << r.err;
      EXPECT_NE(said[0].find("lines that begin a part or a header field"), std::string::npos) << what;
      if (args[0] == "parse") {
        EXPECT_NE(r.out.find("\nAttachment: "), std::string::npos) << what << ": " << r.out;
      } else {
        // Each saved attachment is a file, and its path a line.
        EXPECT_EQ(linesOf(r.out).size(), filesIn(out)) << what;
      }
      std::printf("[ figures  ] %s of %zu bytes: peak %ld KiB\n", what.c_str(), c.message.size(),
                  r.peakRssKiB);
      if (!kSanitized) {
        EXPECT_LT(r.peakRssKiB, static_cast<long>(((64u << 20) + 2 * c.message.size()) >> 10)) << what;
      }
    }
  }
}

class CliHostileParts : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, std::string_view content) {
    const fs::path p = tavro_.dir() / name;
    writeFile(p, content);
    return p;
  }
  fs::path folder() {
    const fs::path p = tavro_.dir() / "out";
    fs::create_directories(p);
    return p;
  }
  Tavro tavro_;
};

// 12,000 attachments all named f.txt, one name of them there already: the
// first 9,999 beside their multipart are saved, each under the next free
// name in order, and the other 2,001 parts are said to be left out.
TEST_F(CliHostileParts, ExtractSavesEqualNamesInOrderAndSaysWhatItLeftOut) {
  const fs::path eml = file("m.eml", repeated(kOneByteOneField, 12000));
  const fs::path out = folder();
  writeFile(out / "f-2.txt", "there");
  Outcome o = tavro_({"extract", eml.string(), "--dir", out.string()});
  EXPECT_EQ(o.status, kDataErr) << o.err;
  const std::vector<std::string> lines = linesOf(o.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kMaxParts - 1));
  std::vector<std::string> expected = {out.string() + "/f.txt", out.string() + "/f-1.txt"};
  for (int n = 3; expected.size() < lines.size(); ++n)
    expected.push_back(out.string() + "/f-" + std::to_string(n) + ".txt");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(filesIn(out), lines.size() + 1);
  EXPECT_EQ(linesOf(o.err),
            std::vector<std::string>{
                "tavro: not every part of the message was looked at: 2001 parts past the first "
                "10000; 9999 attachments saved, any among those parts not"});
}

std::string nested(int levels, std::string_view bottom) {
  std::string m = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < levels; ++i)
    m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
         std::to_string(i) + "\r\n\r\n";
  return m + "--b" + std::to_string(levels - 1) + "\r\n" + std::string(bottom);
}

// An attachment 64 multiparts deep is not reached: parse cannot tell
// whether there is one, extract saves nothing, and both say why.
TEST_F(CliHostileParts, NestingPastTheCapIsNoAnswerOfNo) {
  const std::string bottom = "Content-Type: application/zip; name=a.zip\r\n\r\nPK\r\n";
  const fs::path deep = file("deep.eml", nested(kMaxDepth, bottom));
  const std::string said = "tavro: not every part of the message was looked at: 1 part nested 64 deep";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } const kCases[] = {
      {{"parse", deep.string()}, "From: \nSubject: deep\nAttachment: unknown\n"},
      {{"parse", "--json", deep.string()},
       "{\"from\": \"\", \"subject\": \"deep\", \"attachment\": null, \"attachments\": []}\n"},
      {{"extract", deep.string(), "--dir", folder().string()}, ""},
  };
  for (const Case& c : kCases) {
    Outcome o = tavro_(c.args);
    EXPECT_EQ(o.status, kDataErr) << c.args[0] << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(linesOf(o.err), std::vector<std::string>{said + (c.args[0] == "extract"
                                                                   ? "; 0 attachments saved, any among those parts not"
                                                                   : "")});
  }
  EXPECT_EQ(filesIn(folder()), 0u);
  // One level less, it is found, and nothing is said.
  const fs::path shallow = file("shallow.eml", nested(kMaxDepth - 1, bottom));
  Outcome found = tavro_({"parse", shallow.string()});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "From: \nSubject: deep\nAttachment: yes\n");
  EXPECT_EQ(found.err, "");
}

// A name with a right-to-left override reads "invoiceexe.pdf" on a screen:
// the control is replaced in the file's name and escaped where it is shown.
TEST_F(CliHostileParts, ABidirectionalControlInANameIsReplacedAndShownEscaped) {
  const std::string m = kHead +
                        "--B\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe\r\n\r\n"
                        "MZ\r\n--B--\r\n";
  const fs::path eml = file("rlo.eml", m);
  const fs::path out = folder();
  Outcome o = tavro_({"extract", eml.string(), "--dir", out.string()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, out.string() + "/invoice_fdp.exe\n");
  EXPECT_TRUE(fs::exists(out / "invoice_fdp.exe"));
  Outcome json = tavro_({"parse", "--json", eml.string()});
  EXPECT_NE(json.out.find("\"fileName\": \"invoice\\u202efdp.exe\""), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\xe2\x80\xae"), std::string::npos) << "the control itself is printed";
}

}  // namespace
}  // namespace tavro::cli_test
