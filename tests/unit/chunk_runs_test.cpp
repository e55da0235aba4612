// File conversion over many blocks of chunks: the converter converts runs of
// full chunks at once, which must give exactly what the chunks converted one
// by one give, and move the bar once per chunk all the same.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base64/codec.h"
#include "base64/frm_progress.h"
#include "tavro/converter.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 3024;
// Full chunks of a file large enough to be read and written by threads of
// their own (16 blocks of 256 chunks and more); smaller files are converted
// in turn by the calling thread.
constexpr size_t kLarge = 4200;

using testing::readFile;
using testing::writeFile;

// Base64 characters, CR and LF among them now and then (six zero bits each).
std::string randomText(size_t n, unsigned seed) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\r\n";
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// The text decoded chunk by chunk, each on its own, and how many of the
// pieces were damaged.
std::string decodedByChunks(const std::string& text, int& damaged) {
  std::string out;
  damaged = 0;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const size_t n = std::min(kChunk, text.size() - at);
    std::string piece(base64::decodedCapacity(n), '\0');
    const auto d = base64::decodePiece(reinterpret_cast<const unsigned char*>(text.data() + at), n,
                                       reinterpret_cast<unsigned char*>(piece.data()));
    out.append(piece, 0, d.bytes);
    damaged += d.damaged;
  }
  return out;
}

class ChunkRuns : public ::testing::Test {
 protected:
  void SetUp() override { base64::FrmProgress::forThisThread().Unload(); }
  fs::path file(const char* name) const { return dirs_.root() / name; }
  testing::TempUserDirs dirs_;
  testing::MessageBoxRecorder boxes_;
  b64convert cv_;
};

// Padding decides how a chunk decodes: "=" among the last two characters of a
// chunk drops characters from that chunk only, wherever in the file it lies,
// and a "=" elsewhere is six zero bits.
TEST_F(ChunkRuns, PaddingInsideAFileCountsForItsOwnChunkOnly) {
  struct Case {
    std::vector<size_t> equals;  // positions of "=" in the text
    size_t size;
    const char* why;
  } const cases[] = {
      {{kChunk - 1}, 3 * kChunk, "the first chunk ends in one pad"},
      {{kChunk - 2, kChunk - 1}, 3 * kChunk, "the first chunk ends in two"},
      {{kChunk - 2}, 3 * kChunk, "a pad before a last character that is none"},
      {{kChunk - 3}, 3 * kChunk, "a \"=\" just before the last two is six zero bits"},
      {{80 * kChunk - 1, 150 * kChunk - 2, 150 * kChunk - 1}, 200 * kChunk + 5,
       "pads at the ends of chunks in later blocks, and a damaged rest"},
      {{72 * kChunk - 1, 72 * kChunk}, 144 * kChunk, "a pad at the end of a block and one after it"},
      {{}, 300 * kChunk + 1, "no pad: a rest of one character"},
      {{256 * kChunk - 1, 256 * kChunk}, 512 * kChunk, "a pad at the end of a read block and one after it"},
      {{1000 * kChunk - 1, 2100 * kChunk - 2, 2100 * kChunk - 1}, 2200 * kChunk + 7,
       "blocks read in turn into one slot: late pads and a damaged rest"},
      {{1000 * kChunk - 1, 4100 * kChunk - 2, 4100 * kChunk - 1}, kLarge * kChunk + 7,
       "blocks read side by side and their slots used again: late pads and a damaged rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text = randomText(c.size, static_cast<unsigned>(c.size + c.equals.size()));
    for (size_t at : c.equals) text[at] = '=';
    writeFile(file("t.b64"), text);
    boxes_.boxes.clear();
    cv_.b64FileDecode(file("t.b64").string(), file("t.out").string());
    int damaged = 0;
    const std::string expected = decodedByChunks(text, damaged);
    EXPECT_TRUE(readFile(file("t.out")) == expected) << "sizes " << readFile(file("t.out")).size()
                                                     << " and " << expected.size();
    EXPECT_EQ(boxes_.boxes.size(), static_cast<size_t>(damaged)) << "one notice per damaged piece";
  }
}

// Over several blocks the bar still takes every value from 0 to the number of
// full chunks, one at a time, and the window hides at the end.
TEST_F(ChunkRuns, TheBarMovesOncePerChunkAcrossBlocks) {
  std::vector<std::string> events;
  ui::setFormObserver([&](const ui::Form& f, ui::FormEvent e, const ui::Control* c) {
    if (f.name() != "frmProgress") return;
    if (e == ui::FormEvent::Hidden) events.push_back("hidden");
    if (e == ui::FormEvent::ControlChanged && c && c->name() == "progbar")
      events.push_back(std::to_string(static_cast<int>(static_cast<const ui::ProgressBar*>(c)->Value())));
  });
  struct Case {
    size_t full;
    bool encode;
  } const cases[] = {
      // Two blocks and a part of a third, and a file for the threads.
      {600, true}, {600, false}, {kLarge, true}, {kLarge, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encode ? "encode" : "decode") + " of " + std::to_string(c.full) + " chunks");
    events.clear();
    writeFile(file("f"), randomText(c.full * kChunk + 100, 5));
    if (c.encode) {
      cv_.b64FileEncode(file("f").string());
    } else {
      cv_.b64FileDecode(file("f").string(), file("f.out").string());
    }
    std::vector<std::string> expected;
    // The bar is set to 0 before the window shows.
    for (size_t v = 0; v <= c.full; ++v) expected.push_back(std::to_string(v));
    expected.push_back("hidden");
    ASSERT_GE(events.size(), 2u);
    events.erase(events.begin());  // where the last conversion left it, or 0
    EXPECT_EQ(events, expected);
  }
  ui::setFormObserver(nullptr);
}

// The blocks are written while the next are converted, but a block that
// cannot be written still stops the bar where writing each block before
// converting the next would: after that block's chunks, before the next's.
TEST_F(ChunkRuns, AFailedWriteStopsTheBarAfterItsBlock) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  int last = -1, moves = 0;
  ui::setFormObserver([&](const ui::Form& f, ui::FormEvent e, const ui::Control* c) {
    if (f.name() == "frmProgress" && e == ui::FormEvent::ControlChanged && c &&
        c->name() == "progbar") {
      last = static_cast<int>(static_cast<const ui::ProgressBar*>(c)->Value());
      ++moves;
    }
  });
  for (const size_t chunks : {size_t{400}, kLarge}) {
    SCOPED_TRACE(std::to_string(chunks) + " chunks");
    last = -1, moves = 0;
    boxes_.boxes.clear();
    writeFile(file("t.b64"), randomText(chunks * kChunk, 9));
    cv_.b64FileDecode(file("t.b64").string(), "/dev/full");
    EXPECT_EQ(last, 256) << "a block is 256 chunks; the first could not be written";
    EXPECT_EQ(moves, 2 + 256) << "its maximum set, its value set to 0, then once per chunk";
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_TRUE(boxes_.boxes[0].starts_with("err in file decode")) << boxes_.boxes[0];
    EXPECT_EQ(conversionStatus().state, ConversionStatus::WriteFailed);
  }
  ui::setFormObserver(nullptr);
}

}  // namespace
}  // namespace tavro
