// Whole-file conversion, its progress window, and prepMIME on files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <system_error>

#include "base64/frm_progress.h"
#include "platform/files.h"
#include "tavro/converter.h"
#include "tavro/error.h"
#include "tavro/windows.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::writeFile;

// The same seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low 8 bits of a 32-bit number, so zero bytes, CR and LF can turn up in the data too.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Lets two encodings be compared by their characters alone when they break their lines at
// different widths.
std::string withoutLineBreaks(std::string s) {
  std::erase(s, '\r');
  std::erase(s, '\n');
  return s;
}

// The engine's encoding of the data in one step, joined.
std::string oneStep(std::string_view data) {
  // The engine takes an array with lower bound 1 whose items are single characters, so the data is
  // split byte by byte: "abc" becomes the items 1 to 3. The result is an array as well and is
  // joined below. Line breaks the engine puts in stay in the text.
  StringArray a{1, {}};
  for (char c : data) a.items.emplace_back(1, c);
  Variant it(a);
  const Variant text = b64convert().b64EncodeEngine(it);
  std::string out;
  for (const auto& e : text.toArray().items) out += e;
  return out;
}

// Collects the standard output of a shell command. Each block is appended with its length, so zero
// bytes in the output survive; the loop ends when fread returns 0. The exit status is not looked
// at, so a command that fails shows up as a difference in the comparison that follows.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Records what a conversion does to the progress window as short strings in events_, in the order
// in which it happens, so that a test can compare the whole sequence at once. Message boxes go to
// boxes_ in the same way.
class FileConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    base64::FrmProgress::forThisThread().Unload();  // a fresh bar for every test
    events_.clear();
    // Installed after the Unload above, so that unload does not land in the record. A "bar" entry
    // is written for a change of Max as well as of Value, which is why a sequence can begin with
    // two entries before the window is shown.
    ui::setFormObserver([this](const ui::Form& f, ui::FormEvent e, const ui::Control* c) {
      if (f.name() != "frmProgress") return;
      if (e == ui::FormEvent::Shown) events_.push_back("shown");
      if (e == ui::FormEvent::Hidden) events_.push_back("hidden");
      // The control is null when the event concerns the window itself. The name check comes before
      // the cast, because the cast is unchecked and holds only for the progress bar.
      if (e == ui::FormEvent::ControlChanged && c && c->name() == "progbar") {
        auto* pb = static_cast<const ui::ProgressBar*>(c);
        events_.push_back("bar " + std::to_string(static_cast<int>(pb->Value())) + "/" +
                          std::to_string(static_cast<int>(pb->Max())));
      }
    });
  }
  // The observer captures this fixture, so it has to be gone before the fixture is destroyed; the
  // progress window lives on and would still call it.
  void TearDown() override { ui::setFormObserver(nullptr); }
  fs::path file(const char* name) const { return dirs_.root() / name; }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  std::vector<std::string> events_;
  b64convert cv_;
};

// Encoding works in chunks of 3024 bytes. That is 56 times 54 bytes, and 54 bytes fill one line of
// 72 characters, so each full chunk ends at a line end and the pieces join to the same text as one
// pass. With other chunk sizes the breaks could fall elsewhere.
TEST_F(FileConversion, EncodesInChunksExactlyAsInOneStep) {
  struct Case {
    size_t size;
    // Max is the number of full chunks, size / 3024 rounded down: 0 for 3023 bytes, so no window;
    // 1 for 3025, where the odd last byte gets no step; 3 for 10072. Max is set before Value, so
    // the first entry pairs the new Max with the old Value. The cases depend on their order: "bar
    // 1/3" comes from the 1 that the 3025 case left behind.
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

// Checks both sides of the chunk size. 3023 bytes are 1007 groups of three and two bytes over, so
// 1008 groups of four characters, 4032 in all, with one "=". That is exactly 56 full lines, and a
// full line gets its break even at the end of the text.
TEST_F(FileConversion, LineEndsFallWhereTheChunkSizesSay) {
  writeFile(file("a"), std::string(3023, 'a'));
  cv_.b64FileEncode(file("a").string());
  std::string t = readFile(file("a_64enc"));
  EXPECT_EQ(withoutLineBreaks(t).size(), 4032u);
  EXPECT_TRUE(t.ends_with("=\r\n")) << "the last line of 72, padding included, ends with a break";

  writeFile(file("b"), std::string(3025, 'b'));
  cv_.b64FileEncode(file("b").string());
  t = readFile(file("b_64enc"));
  // The first 3024 bytes give 4032 characters and 56 breaks of two bytes. The one byte left over
  // gives four more characters, a short line that gets no break.
  EXPECT_EQ(t.size(), 4032u + 56 * 2 + 4);
  EXPECT_TRUE(t.ends_with("\r\nYg==")) << "the last byte on a line of its own, no break";
}

// The new text is 4 bytes against 10000 old ones. Writing over the old file without cutting it
// would leave a tail of "z" behind, which the exact comparison would show.
TEST_F(FileConversion, ReplacesAnOlderLongerOutput) {
  writeFile(file("x.bin_64enc"), std::string(10000, 'z'));
  writeFile(file("x.bin"), "abc");
  cv_.b64FileEncode(file("x.bin").string());
  EXPECT_EQ(readFile(file("x.bin_64enc")), "YWJj");
}

// The file conversions do not throw on bad input; they tell the user through a box and return. A
// missing input and a folder get the same message, and no output file is left in either case.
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
  // An empty file passes the check for existence and fails later, so three layers report in turn:
  // the read, then the engine, which has no array to work on, then the outer call with the
  // engine's error.
  EXPECT_EQ(boxes_.boxes,
            (std::vector<std::string>{
                "here is the error!Input past end of file",
                "Err in B64EncodeEngine. This function accepts (and returns) only base 1 string "
                "arrays of individual characters\r\n\r\nType mismatch",
                "b64encodeType mismatch"}));
  EXPECT_FALSE(fs::exists(file("empty_64enc")));
}

TEST_F(FileConversion, DecodesACleanedTextChunkByChunk) {
  // The sizes sit around a full piece of text: 2267 and 2268 bytes both encode to 3024 characters,
  // the first with one "=", while 2269 bytes need 3028 and so spill over.
  for (size_t size : {1u, 2267u, 2268u, 2269u, 10000u, 50000u}) {
    const std::string data = randomBytes(size, static_cast<unsigned>(size) + 1);
    writeFile(file("d.bin"), data);
    cv_.b64FileEncode(file("d.bin").string());
    // The encoder's line breaks have to be taken out before decoding. For a path, prepMIME
    // rewrites the file and returns an empty value, so the cleaned text is read from the same name
    // in the next call.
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
  // 444 bits are 55.5 bytes, and the file comes out as 56: the 54 real bytes, then two zero bytes
  // made from the break. The decode still writes its output, and the box is the one sign that
  // something was wrong.
  const std::string out = readFile(file("lines.out"));
  // 74 characters of six bits: 444 bits, not whole bytes; the break reads as zero bits.
  EXPECT_EQ(out.size(), 56u);
  EXPECT_EQ(out.substr(0, 54), std::string(54, 'q'));
  EXPECT_EQ(out.substr(54), std::string(2, '\0'));
  EXPECT_EQ(boxes_.boxes.size(), 1u) << "the damage notice, once for the one chunk";
}

// The check has to compare files, not names. A hard link has a path of its own that resolves to
// nothing else, so comparing resolved paths would miss it; the symbolic link covers the case where
// resolving does help.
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
    // "QUJD" decodes to "ABC", so a decode that went ahead would have changed the content seen
    // here.
    EXPECT_EQ(readFile(file("t")), "QUJD") << target;
  }
}

// An outside encoder guards against an error that encoding and decoding share and that a round
// trip would hide. The sizes 1, 2 and 3 cover both forms of padding and none; the larger ones add
// chunk borders and long files.
TEST_F(FileConversion, AgreesWithCoreutilsBase64) {
  for (size_t size : {1u, 2u, 3u, 71u, 3023u, 3024u, 3025u, 100000u, 1000003u}) {
    const std::string data = randomBytes(size, static_cast<unsigned>(size) * 7);
    writeFile(file("r.bin"), data);
    cv_.b64FileEncode(file("r.bin").string());
    const std::string ours = withoutLineBreaks(readFile(file("r.bin_64enc")));
    // Option -w 0 turns off wrapping in coreutils. Our text wraps at 72 characters, so its breaks
    // are removed before the comparison.
    EXPECT_EQ(ours, run("base64 -w 0 " + file("r.bin").string())) << size;

    // Coreutils wraps its lines by default, and a break left in the text would decode as data, so
    // the text is joined before it is written.
    writeFile(file("r.txt"), withoutLineBreaks(run("base64 " + file("r.bin").string())));
    cv_.b64FileDecode(file("r.txt").string(), file("r.out").string());
    EXPECT_EQ(readFile(file("r.out")), data) << size;
  }
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(FileConversion, ClosingTheProgressWindowLetsTheConversionGoOnHidden) {
  bool closed = false;
  // Takes the place of the fixture's observer, so events_ stays empty in this test. The flag
  // closes the window once only, should it be shown again. The cast is needed because observers
  // get a const form, while closeBox acts on it.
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
  // Five full chunks bring the bar to 5. Touching the bar of an unloaded window loads it without
  // showing it, so the count goes on and the user does not get back a window they closed.
  EXPECT_EQ(window.progbar().Value(), 5);
}

// A long conversion shows its window, the bar at 0 of its full chunks, before
// it makes its output; when the output cannot be made, the failure's box
// comes over the shown window, and the window stays shown at 0 until the next
// long conversion ends. A short conversion never uses the window. The output
// of a long decoding is a folder or a path under a regular file, both of which
// fail for root too.
TEST_F(FileConversion, AnOutputThatCannotBeMadeLeavesTheWindowShownAtZero) {
  constexpr size_t kChunk = 3024;
  constexpr size_t kThreaded = 4200;  // full chunks: read and written by threads of their own
  const std::string decodeBox =
      "err in file decode..did you forget to remove all carriage returns andwhite space?\r\n\r\n";
  struct Case {
    bool encode;
    size_t size;         // of the input
    const char* output;  // for decode; encode writes beside the input, where a folder stands
    std::string box;
    const char* why;
  } const cases[] = {
      {true, kChunk - 1, nullptr, "b64encodeIs a directory", "encode, under one chunk"},
      {true, kChunk, nullptr, "b64encodeIs a directory", "encode, one chunk"},
      {true, 3 * kChunk + 5, nullptr, "b64encodeIs a directory", "encode, chunks and a rest"},
      {true, kThreaded * kChunk + 5, nullptr, "b64encodeIs a directory", "encode, a file for the threads"},
      {false, kChunk - 1, "folder", decodeBox + "Is a directory", "decode, under one chunk"},
      {false, kChunk - 1, "plain/out", decodeBox + "Not a directory", "decode under a file, under one chunk"},
      {false, kChunk, "plain/out", decodeBox + "Not a directory", "decode under a file, one chunk"},
      {false, 3 * kChunk + 5, "folder", decodeBox + "Is a directory", "decode, chunks and a rest"},
      {false, kThreaded * kChunk + 5, "plain/out", decodeBox + "Not a directory",
       "decode under a file, a file for the threads"},
  };
  // The boxes among the window's events, to show which comes first.
  struct BoxesAmongEvents {
    explicit BoxesAmongEvents(std::vector<std::string>& events)
        : previous(setMessageBoxHandler([&events](const MessageBox& b) { events.push_back("box " + b.prompt); })) {}
    ~BoxesAmongEvents() { setMessageBoxHandler(previous); }
    MessageBoxHandler previous;
  } boxes(events_);
  auto& window = base64::FrmProgress::forThisThread();
  fs::create_directory(file("folder"));
  writeFile(file("plain"), "a regular file");
  writeFile(file("next.bin"), std::string(kChunk, 'n'));
  writeFile(file("short.bin"), "short");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    window.Unload();
    events_.clear();
    const fs::path in = file(c.encode ? "data.bin" : "text.b64");
    writeFile(in, std::string(c.size, 'Q'));
    if (c.encode) {
      fs::create_directory(in.string() + "_64enc");
      cv_.b64FileEncode(in.string());
    } else {
      cv_.b64FileDecode(in.string(), file(c.output).string());
    }
    const size_t full = c.size / kChunk;
    std::vector<std::string> expected;
    if (full != 0) {
      const std::string bar = "bar 0/" + std::to_string(full);
      expected = {bar, bar, "shown"};  // its maximum set, its value set to 0, shown
    }
    expected.push_back("box " + c.box);
    EXPECT_EQ(events_, expected);
    if (full == 0) {
      EXPECT_FALSE(window.loaded()) << "a short conversion does not use the window";
    } else {
      EXPECT_TRUE(window.visible());
      EXPECT_EQ(window.progbar().Max(), static_cast<float>(full));
      EXPECT_EQ(window.progbar().Value(), 0);
    }
    EXPECT_TRUE(fs::is_empty(file("folder")));
    if (c.encode) {
      EXPECT_TRUE(fs::is_empty(in.string() + "_64enc"));
    }

    // A short conversion leaves the window as it is; the next long one ends
    // by hiding it.
    cv_.b64FileEncode(file("short.bin").string());
    EXPECT_EQ(window.visible(), full != 0);
    events_.clear();
    cv_.b64FileEncode(file("next.bin").string());
    std::vector<std::string> next{"bar 0/1", "bar 0/1", "shown", "bar 1/1", "hidden"};
    if (full != 0) std::erase(next, "shown");  // it still is
    EXPECT_EQ(events_, next);
    EXPECT_FALSE(window.visible());
  }
  EXPECT_EQ(readFile(file("plain")), "a regular file");
}

TEST_F(FileConversion, ProgressWindowLooksAsDesigned) {
  auto& w = base64::FrmProgress::forThisThread();
  // The position is worked out at load, so a window still loaded from earlier would not show
  // whether centring works. 4680 is the window's width in the same units as kScreenWidth.
  w.Unload();
  w.Show();
  EXPECT_EQ(w.style().caption, "MIME Conversion");
  EXPECT_EQ(w.Label1().Caption(), "Processing Attachment");
  EXPECT_EQ(w.Left(), (ui::kScreenWidth - 4680) / 2) << "centred when it loads";
  w.Hide();
}

// AtomicFile replaces a link instead of following it, as a test further down shows. The path given
// here is a link, so prepMIME has to reach the target first; otherwise "m-sym" would become a
// plain file and "m" would keep its line break.
TEST_F(FileConversion, PrepMimeCleansAFileInPlace) {
  writeFile(file("m"), std::string(72, 'Q') + "\r\n");
  ::chmod(file("m").c_str(), 0640);
  fs::create_symlink(file("m"), file("m-sym"));
  EXPECT_TRUE(cv_.prepMIME(file("m-sym").string(), isPath).isEmpty());
  EXPECT_EQ(readFile(file("m")), std::string(72, 'Q'));
  EXPECT_TRUE(fs::is_symlink(file("m-sym"))) << "the file behind the link is replaced";
  // The cleaned text goes into a new file that takes the old one's place, so the mode 0640 set
  // above has to be carried over to it.
  EXPECT_EQ(fs::status(file("m")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  cv_.b64FileDecode(file("m").string(), file("m.out").string());
  EXPECT_EQ(readFile(file("m.out")).size(), 54u);
  EXPECT_TRUE(boxes_.boxes.empty()) << "72 characters decode without the damage notice";
}

// Unlike the file conversions, prepMIME throws to its caller. A missing file is reported by the
// error alone; an empty one shows the box of the failed read and then throws as well, with the
// file left as it was.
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

// What a host learns of a conversion: the outcome it records, the progress
// window through the window observer, the boxes through the box handler.
class ConversionOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    base64::FrmProgress::forThisThread().Unload();
    setWindowObserver([this](const WindowView& w, WindowChange change, const ControlView* c) {
      if (w.name != "frmProgress") return;
      // Its showing and hiding, and the values of its bar.
      if (change == WindowChange::Shown) progress_.push_back("shown");
      if (change == WindowChange::Hidden) progress_.push_back("hidden");
      if (c) progress_.push_back(std::string(c->name) + " " + std::to_string(int(c->value)));
      if (change == WindowChange::Shown) stateWhenShown_ = conversionStatus().state;
    });
  }
  void TearDown() override { setWindowObserver(nullptr); }
  fs::path file(const char* name) const { return dirs_.root() / name; }

  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  std::vector<std::string> progress_;
  // Starts as Idle so that a test can tell a window that was never shown from one shown during a
  // running conversion.
  ConversionStatus::State stateWhenShown_ = ConversionStatus::Idle;
  b64convert cv_;
};

// The fixed start of the box a failed decode shows; the reason is appended to it.
const std::string kDecodeFailure =
    "err in file decode..did you forget to remove all carriage returns andwhite space?\r\n\r\n";

// The output is made before the first chunk is converted: when it cannot be,
// the bar never moves and no chunk shows its damage notice, since nothing of
// that work would be kept. A long conversion has shown its window, the bar
// at 0, by then.
TEST_F(ConversionOutcome, AnOutputThatCannotBeMadeFailsBeforeAnyProgressOrNotice) {
  struct Case {
    bool encode;
    size_t size;         // of the input; a decoded text ends in a piece that is damaged
    const char* output;  // for decode; encode writes beside the input
    std::string box;
    const char* why;
  } const cases[] = {
      {true, 100, nullptr, "b64encodeIs a directory", "a short file, its output name a folder"},
      {true, 3 * 3024, nullptr, "b64encodeIs a directory", "a long file, its output name a folder"},
      {false, 5, "folder", kDecodeFailure + "Is a directory", "a short text into a folder"},
      {false, 2 * 3024 + 5, "missing/out", kDecodeFailure + "No such file or directory",
       "a long text into a folder that does not exist"},
  };
  for (const Case& c : cases) {
    base64::FrmProgress::forThisThread().Unload();
    progress_.clear();
    boxes_.boxes.clear();
    const fs::path in = file(c.encode ? "data.bin" : "text.b64");
    writeFile(in, std::string(c.size, 'Q'));
    if (c.encode) {
      fs::create_directory(in.string() + "_64enc");
      cv_.b64FileEncode(in.string());
    } else {
      fs::create_directory(file("folder"));
      cv_.b64FileDecode(in.string(), file(c.output).string());
    }
    EXPECT_EQ(boxes_.boxes, std::vector<std::string>{c.box}) << c.why;
    const std::vector<std::string> shown =
        c.size < 3024 ? std::vector<std::string>{} : std::vector<std::string>{"progbar 0", "progbar 0", "shown"};
    EXPECT_EQ(progress_, shown) << c.why;
    const ConversionStatus s = conversionStatus();
    EXPECT_EQ(s.state, ConversionStatus::WriteFailed) << c.why;
    EXPECT_TRUE(c.box.ends_with(s.detail)) << c.why << ": " << s.detail;
    EXPECT_FALSE(s.detail.empty()) << c.why;
  }
  EXPECT_FALSE(fs::exists(file("missing")));
  EXPECT_TRUE(fs::is_empty(file("folder")));
}

TEST_F(ConversionOutcome, EachWayAConversionEndsIsRecorded) {
  using S = ConversionStatus;
  // 5000 bytes hold one full chunk, so the first case shows the progress window and sets
  // stateWhenShown_. The other inputs are far shorter than a chunk.
  writeFile(file("data"), std::string(5000, 'x'));
  writeFile(file("empty"), "");
  writeFile(file("clean"), "QUJD");
  writeFile(file("damaged"), "QUJD\r\n");
  writeFile(file("pad"), "=");
  struct Case {
    // The cases run in table order on shared files: "damaged" has to be decoded before the later
    // prepMIME case takes out its line break. Calls that throw are wrapped in EXPECT_THROW, so the
    // loop goes on to read the status they recorded.
    std::function<void()> run;
    S::State state;
    std::string detail;
    const char* why;
  } const cases[] = {
      {[&] { cv_.b64FileEncode(file("data").string()); }, S::Done, "", "encoded whole"},
      {[&] { cv_.b64FileEncode(file("none").string()); }, S::FileNotFound, "File not found",
       "no input"},
      {[&] { cv_.b64FileEncode(dirs_.root().string()); }, S::FileNotFound, "File not found",
       "a folder is no input"},
      {[&] { cv_.b64FileEncode(file("empty").string()); }, S::ReadFailed, "Input past end of file",
       "an empty input cannot be read"},
      {[&] { cv_.b64FileDecode(file("clean").string(), file("out").string()); }, S::Done, "",
       "decoded whole"},
      {[&] { cv_.b64FileDecode(file("damaged").string(), file("out").string()); }, S::Done, "",
       "the damage notice is a warning"},
      {[&] { cv_.b64FileDecode(file("pad").string(), file("out").string()); }, S::Failed,
       "Type mismatch", "a text of padding alone cannot be decoded"},
      {[&] { cv_.b64FileDecode(file("clean").string(), file("clean").string()); }, S::Failed,
       "The file to write is the file to read", "the output is the input"},
      {[&] { cv_.prepMIME(" a b ", isString); }, S::Done, "", "prepMIME of a string"},
      {[&] { cv_.prepMIME(file("damaged").string(), isPath); }, S::Done, "", "prepMIME of a file"},
      {[&] { EXPECT_THROW(cv_.prepMIME(file("none").string(), isPath), Error); }, S::FileNotFound,
       "File not found", "prepMIME of no file"},
      {[&] { EXPECT_THROW(cv_.prepMIME(file("empty").string(), isPath), Error); }, S::ReadFailed,
       "Input past end of file", "prepMIME of an empty file"},
  };
  for (const Case& c : cases) {
    c.run();
    // Read straight after the call, since the next call replaces the record. A Done after a
    // failure must also come with an empty detail, so no old reason may linger.
    const S s = conversionStatus();
    EXPECT_EQ(s.state, c.state) << c.why << ": " << s.detail;
    EXPECT_EQ(s.detail, c.detail) << c.why;
  }
  EXPECT_EQ(stateWhenShown_, S::Running) << "a host event inside a long conversion sees it running";
}

// A caller can tell the two failures apart by number, without comparing message texts.
TEST_F(ConversionOutcome, PrepMimeTellsAMissingFileByItsNumber) {
  try {
    cv_.prepMIME(file("none").string(), isPath);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), Error::kFileNotFound);
  }
  writeFile(file("empty"), "");
  try {
    cv_.prepMIME(file("empty").string(), isPath);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_NE(e.number(), Error::kFileNotFound) << "a file that is there is not missing";
  }
}

// Every writer of the library and the command line replaces files through
// AtomicFile: the conversions, prepMIME, the settings and registry stores, the
// messages kept by `check --out`.
class AtomicFileTest : public ::testing::Test {
 protected:
  fs::path file(const char* name) const { return dirs_.root() / name; }
  // Lists all that lies in the test's folder, so a temporary file left behind shows up as an extra
  // name. Sorted because a directory is read in no set order.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dirs_.root())) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  testing::TempUserDirs dirs_;
};

// Leaving the scope without commit stands for a writer that gives up halfway, for example through
// an exception.
TEST_F(AtomicFileTest, AnUncommittedFileLeavesTheOldOneAndNothingElse) {
  writeFile(file("f"), "old");
  {
    platform::AtomicFile out(file("f"));
    out.write("new and longer");
  }
  EXPECT_EQ(readFile(file("f")), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"f"})) << "the new content is removed";
  platform::AtomicFile out(file("f"));
  out.write("new");
  out.commit();
  EXPECT_EQ(readFile(file("f")), "new");
  // The second writer is still alive at this point, so it is commit that puts the file under its
  // final name, not the destructor.
  EXPECT_EQ(names(), (std::vector<std::string>{"f"}));
}

TEST_F(AtomicFileTest, TheNewFileGetsTheBitsItIsGivenOrThoseItReplaces) {
  // The umask belongs to the whole process, so the old value is kept and put back at the end. With
  // 022 a new file gets 0666 less 022, which is 0644, whatever the umask of the shell that started
  // the tests.
  const mode_t mask = ::umask(022);
  writeFile(file("shared"), "x");
  ::chmod(file("shared").c_str(), 0640);
  struct Case {
    const char* name;
    std::optional<unsigned> mode;
    unsigned bits;
    const char* why;
  } const cases[] = {
      {"shared", 0600u, 0600, "given bits replace those of the old file"},
      {"shared2", std::nullopt, 0644, "a new name: 0666 less the umask"},
  };
  for (const Case& c : cases) {
    platform::writeFileAtomically(file(c.name), "y", platform::AtomicOptions{.mode = c.mode});
    EXPECT_EQ(fs::status(file(c.name)).permissions() & fs::perms::mask, fs::perms(c.bits)) << c.why;
  }
  ::chmod(file("shared").c_str(), 0640);
  // The mode is set back to 0640 first, because the table above left 0600. Since 0640 differs from
  // the 0644 a new name gets, the result shows that the bits come from the old file.
  platform::writeFileAtomically(file("shared"), "z", platform::AtomicOptions{.mode = std::nullopt});
  EXPECT_EQ(fs::status(file("shared")).permissions() & fs::perms::mask, fs::perms(0640))
      << "no bits given: those of the file it replaces";
  ::umask(mask);
}

TEST_F(AtomicFileTest, ALinkIsReplacedAndAFolderRefusedAtOnce) {
  writeFile(file("target"), "kept");
  fs::create_symlink(file("target"), file("link"));
  platform::writeFileAtomically(file("link"), "new");
  EXPECT_FALSE(fs::is_symlink(file("link")));
  EXPECT_EQ(readFile(file("link")), "new");
  EXPECT_EQ(readFile(file("target")), "kept") << "the link is not followed";

  fs::create_directory(file("dir"));
  try {
    // The constructor itself throws, before a byte is written, so a caller learns of a bad target
    // before doing any costly work. The list of names below shows that no temporary file stays
    // behind either.
    platform::AtomicFile out(file("dir"));
    ADD_FAILURE() << "a folder was taken for a file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"dir", "link", "target"}));
}

// A reservation larger than what is then written keeps nothing of itself:
// the file has its content's size and no blocks far past it, where the file
// system reserves (the test's folder) and where it does not (tmpfs).
TEST_F(AtomicFileTest, AReservationLeavesOnlyTheContent) {
  std::vector<fs::path> folders{dirs_.root()};
  std::optional<fs::path> shm;
  // mkdtemp writes the final name into its argument, so it needs a writable array, not a literal.
  // Where /dev/shm is absent or not writable, the test runs on the first folder alone.
  if (char made[] = "/dev/shm/tavro-reserve.XXXXXX"; ::access("/dev/shm", W_OK) == 0 && ::mkdtemp(made))
    folders.push_back(*(shm = made));
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    const fs::path f = folder / "reserved";
    platform::AtomicFile out(f);
    // Reserves 64 MiB for ten bytes of content, so space that was not given back would be plain to
    // see.
    out.reserve(uint64_t{64} << 20);
    out.write("ten bytes!");
    out.commit();
    EXPECT_EQ(readFile(f), "ten bytes!");
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The limit of 1 MiB, 2048 units, leaves room for a file
    // system's own rounding and is still far below the reservation.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20) << "blocks kept past the content";
  }
  // This folder lies outside the one dirs_ manages, so it is removed here.
  if (shm) fs::remove_all(*shm);
}

}  // namespace
}  // namespace tavro
