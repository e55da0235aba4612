// Whole-file conversion, its progress window, and prepMIME on files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "base64/frm_progress.h"
#include "tavro/converter.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string withoutLineBreaks(std::string s) {
  std::erase(s, '\r');
  std::erase(s, '\n');
  return s;
}

// The engine's encoding of the data in one step, joined.
std::string oneStep(std::string_view data) {
  StringArray a{1, {}};
  for (char c : data) a.items.emplace_back(1, c);
  Variant it(a);
  const Variant text = b64convert().b64EncodeEngine(it);
  std::string out;
  for (const auto& e : text.toArray().items) out += e;
  return out;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class FileConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    base64::FrmProgress::forThisThread().Unload();  // a fresh bar for every test
    events_.clear();
    ui::setFormObserver([this](const ui::Form& f, ui::FormEvent e, const ui::Control* c) {
      if (f.name() != "frmProgress") return;
      if (e == ui::FormEvent::Shown) events_.push_back("shown");
      if (e == ui::FormEvent::Hidden) events_.push_back("hidden");
      if (e == ui::FormEvent::ControlChanged && c && c->name() == "progbar") {
        auto* pb = static_cast<const ui::ProgressBar*>(c);
        events_.push_back("bar " + std::to_string(static_cast<int>(pb->Value())) + "/" +
                          std::to_string(static_cast<int>(pb->Max())));
      }
    });
  }
  void TearDown() override { ui::setFormObserver(nullptr); }
  fs::path file(const char* name) const { return dirs_.root() / name; }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  std::vector<std::string> events_;
  b64convert cv_;
};

TEST_F(FileConversion, EncodesInChunksExactlyAsInOneStep) {
  struct Case {
    size_t size;
    std::vector<std::string> events;
  } const cases[] = {
      {3023, {}},
      {3024, {"bar 0/1", "bar 0/1", "shown", "bar 1/1", "hidden"}},
      // The bar stays where the last conversion left it until the next one sets it to 0.
      {3025, {"bar 1/1", "bar 0/1", "shown", "bar 1/1", "hidden"}},
      {3 * 3024 + 1000, {"bar 1/3", "bar 0/3", "shown", "bar 1/3", "bar 2/3", "bar 3/3", "hidden"}},
  };
  for (const auto& c : cases) {
    events_.clear();
    const std::string data = randomBytes(c.size, static_cast<unsigned>(c.size));
    writeFile(file("x.bin"), data);
    cv_.b64FileEncode(file("x.bin").string());
    const std::string text = readFile(file("x.bin_64enc"));
    EXPECT_EQ(text, oneStep(data)) << c.size;
    EXPECT_EQ(events_, c.events) << c.size;
    EXPECT_EQ(readFile(file("x.bin")), data) << "the input is never touched";
  }
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(FileConversion, LineEndsFallWhereTheChunkSizesSay) {
  writeFile(file("a"), std::string(3023, 'a'));
  cv_.b64FileEncode(file("a").string());
  std::string t = readFile(file("a_64enc"));
  EXPECT_EQ(withoutLineBreaks(t).size(), 4032u);
  EXPECT_TRUE(t.ends_with("=\r\n")) << "the last line of 72, padding included, ends with a break";

  writeFile(file("b"), std::string(3025, 'b'));
  cv_.b64FileEncode(file("b").string());
  t = readFile(file("b_64enc"));
  EXPECT_EQ(t.size(), 4032u + 56 * 2 + 4);
  EXPECT_TRUE(t.ends_with("\r\nYg==")) << "the last byte on a line of its own, no break";
}

TEST_F(FileConversion, ReplacesAnOlderLongerOutput) {
  writeFile(file("x.bin_64enc"), std::string(10000, 'z'));
  writeFile(file("x.bin"), "abc");
  cv_.b64FileEncode(file("x.bin").string());
  EXPECT_EQ(readFile(file("x.bin_64enc")), "YWJj");
}

TEST_F(FileConversion, ReportsMissingAndEmptyInputs) {
  cv_.b64FileEncode(file("none").string());
  cv_.b64FileDecode(file("none").string(), file("out").string());
  cv_.b64FileEncode(dirs_.root().string());  // a folder is no file
  EXPECT_EQ(boxes_.boxes, (std::vector<std::string>{"file not found!", "file not found!", "file not found!"}));
  EXPECT_FALSE(fs::exists(file("none_64enc")));
  EXPECT_FALSE(fs::exists(file("out")));

  boxes_.boxes.clear();
  writeFile(file("empty"), "");
  cv_.b64FileEncode(file("empty").string());
  EXPECT_EQ(boxes_.boxes,
            (std::vector<std::string>{
                "here is the error!Input past end of file",
                "Err in B64EncodeEngine. This function accepts (and returns) only base 1 string "
                "arrays of individual characters\r\n\r\nType mismatch",
                "b64encodeType mismatch"}));
  EXPECT_FALSE(fs::exists(file("empty_64enc")));
}

TEST_F(FileConversion, DecodesACleanedTextChunkByChunk) {
  for (size_t size : {1u, 2267u, 2268u, 2269u, 10000u, 50000u}) {
    const std::string data = randomBytes(size, static_cast<unsigned>(size) + 1);
    writeFile(file("d.bin"), data);
    cv_.b64FileEncode(file("d.bin").string());
    EXPECT_TRUE(cv_.prepMIME(file("d.bin_64enc").string(), isPath).isEmpty());
    cv_.b64FileDecode(file("d.bin_64enc").string(), file("d.out").string());
    EXPECT_EQ(readFile(file("d.out")), data) << size;
  }
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(FileConversion, TextWithLineBreaksDecodesWrongWithoutFailing) {
  writeFile(file("lines"), std::string(54, 'q'));
  cv_.b64FileEncode(file("lines").string());  // 72 characters and CR LF: 74 characters
  cv_.b64FileDecode(file("lines_64enc").string(), file("lines.out").string());
  const std::string out = readFile(file("lines.out"));
  // 74 characters of six bits: 444 bits, not whole bytes; the break reads as zero bits.
  EXPECT_EQ(out.size(), 56u);
  EXPECT_EQ(out.substr(0, 54), std::string(54, 'q'));
  EXPECT_EQ(out.substr(54), std::string(2, '\0'));
  EXPECT_EQ(boxes_.boxes.size(), 1u) << "the damage notice, once for the one chunk";
}

TEST_F(FileConversion, RefusesToDecodeAFileIntoItself) {
  writeFile(file("t"), "QUJD");
  ASSERT_EQ(::link(file("t").c_str(), file("t-link").c_str()), 0);
  fs::create_symlink(file("t"), file("t-sym"));
  for (const char* target : {"t", "t-link", "t-sym"}) {
    boxes_.boxes.clear();
    cv_.b64FileDecode(file("t").string(), file(target).string());
    EXPECT_EQ(boxes_.boxes, std::vector<std::string>{
                                "err in file decode..did you forget to remove all carriage returns "
                                "andwhite space?\r\n\r\nThe file to write is the file to read"})
        << target;
    EXPECT_EQ(readFile(file("t")), "QUJD") << target;
  }
}

TEST_F(FileConversion, AgreesWithCoreutilsBase64) {
  for (size_t size : {1u, 2u, 3u, 71u, 3023u, 3024u, 3025u, 100000u, 1000003u}) {
    const std::string data = randomBytes(size, static_cast<unsigned>(size) * 7);
    writeFile(file("r.bin"), data);
    cv_.b64FileEncode(file("r.bin").string());
    const std::string ours = withoutLineBreaks(readFile(file("r.bin_64enc")));
    EXPECT_EQ(ours, run("base64 -w 0 " + file("r.bin").string())) << size;

    writeFile(file("r.txt"), withoutLineBreaks(run("base64 " + file("r.bin").string())));
    cv_.b64FileDecode(file("r.txt").string(), file("r.out").string());
    EXPECT_EQ(readFile(file("r.out")), data) << size;
  }
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(FileConversion, ClosingTheProgressWindowLetsTheConversionGoOnHidden) {
  bool closed = false;
  ui::setFormObserver([&](const ui::Form& f, ui::FormEvent e, const ui::Control*) {
    if (f.name() == "frmProgress" && e == ui::FormEvent::Shown && !closed) {
      closed = true;
      const_cast<ui::Form&>(f).closeBox();
    }
  });
  const std::string data = randomBytes(5 * 3024, 3);
  writeFile(file("p"), data);
  cv_.b64FileEncode(file("p").string());
  EXPECT_EQ(readFile(file("p_64enc")), oneStep(data));
  auto& window = base64::FrmProgress::forThisThread();
  EXPECT_TRUE(window.loaded()) << "the next setting of the bar loaded it again";
  EXPECT_FALSE(window.visible());
  EXPECT_EQ(window.progbar().Value(), 5);
}

TEST_F(FileConversion, ProgressWindowLooksAsDesigned) {
  auto& w = base64::FrmProgress::forThisThread();
  w.Unload();
  w.Show();
  EXPECT_EQ(w.style().caption, "MIME Conversion");
  EXPECT_EQ(w.Label1().Caption(), "Processing Attachment");
  EXPECT_EQ(w.Left(), (ui::kScreenWidth - 4680) / 2) << "centred when it loads";
  w.Hide();
}

TEST_F(FileConversion, PrepMimeCleansAFileInPlace) {
  writeFile(file("m"), std::string(72, 'Q') + "\r\n");
  ::chmod(file("m").c_str(), 0640);
  fs::create_symlink(file("m"), file("m-sym"));
  EXPECT_TRUE(cv_.prepMIME(file("m-sym").string(), isPath).isEmpty());
  EXPECT_EQ(readFile(file("m")), std::string(72, 'Q'));
  EXPECT_TRUE(fs::is_symlink(file("m-sym"))) << "the file behind the link is replaced";
  EXPECT_EQ(fs::status(file("m")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  cv_.b64FileDecode(file("m").string(), file("m.out").string());
  EXPECT_EQ(readFile(file("m.out")).size(), 54u);
  EXPECT_TRUE(boxes_.boxes.empty()) << "72 characters decode without the damage notice";
}

TEST_F(FileConversion, PrepMimeFailsTheCall) {
  try {
    cv_.prepMIME(file("absent").string(), isPath);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.description(), "File not found");
  }
  EXPECT_TRUE(boxes_.boxes.empty()) << "a missing file shows no message";
  writeFile(file("empty"), "");
  EXPECT_THROW(cv_.prepMIME(file("empty").string(), isPath), Error);
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"here is the error!Input past end of file"});
  EXPECT_EQ(readFile(file("empty")), "");
}

}  // namespace
}  // namespace tavro
