// DEBASE: DOS text reading, line by line, each output byte only from two
// valid characters; the exact bytes for short texts, then long and hostile
// texts against a plain model of those rules.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "program.h"

namespace tools_test {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

struct DecodeCase {
  std::string in, out;
  const char* why;
};

const DecodeCase kDecode[] = {
    {"", "", "an empty text gives an empty file"},
    {"YWJj", "abc", "one whole group"},
    {"YWI=", "ab", "padding is invalid, so it only stops the third byte"},
    {"YQ==", "a", "two pads"},
    {"YWI", "ab", "an unpadded group of three"},
    {"YQ", "a", "an unpadded group of two"},
    {"Y", "", "a lone character gives nothing"},
    {"YW Jj", "a",
     "the space stops the second and third bytes; the lone j of the next group gives nothing"},
    {"=QUJ", "\x05\x09", "an invalid first character still lets the second and third bytes out"},
    {"YWJj\nYWI=\nYQ\n", "abcaba", "lines ending in LF alone"},
    {"YWJj\r\nYWI=\r\nYQ\r\n", "abcaba", "lines ending in CR LF"},
    {"YWJjY\nYWJj", "abcabc", "groups restart on every line: the lone Y is dropped"},
    {"\r\n\n\r\r\n", "", "empty lines give nothing"},
    {"YW\rJj\r\r\n", "abc", "a CR inside a line is dropped before the line is decoded"},
    {"YWJj\x1aYWJj\n", "abc", "Ctrl-Z ends the input"},
    {"YWJj\nYW\x1aJj\n", "abca", "Ctrl-Z inside a line: the line so far is its last"},
    {std::string("YWJj\0YWJj\nYWJj", 14), "abcabc", "a NUL ends the text of its line"},
    {std::string("Y\0JJ", 4), "", "positions behind a NUL count as invalid"},
    {repeat("QUJD", 250), repeat("ABC", 127) + "AB" + repeat("\x0d\x05\x09", 122),
     "1000 characters: pieces of 511 and 489, each decoded as a line"},
    {repeat("QUJD", 127) + "QUJ\r\nQUJD", repeat("ABC", 127) + "ABABC",
     "511 characters and CR LF: the line end adds no empty piece of its own"},
    {repeat("QUJD", 128), repeat("ABC", 127) + "AB", "512 characters: the 512th alone"},
    {repeat(repeat("QUJD", 18) + "\r\n", 2) + "QUI", repeat("ABC", 36) + "AB",
     "the encoder's lines of 72 characters"},
    {repeat("QUJD", 19) + "\r\n" + repeat("QUJD", 18) + "QUI=\r\n", repeat("ABC", 37) + "AB",
     "padded lines of 76 characters"},
};

using DebaseTest = TempDirTestWithParam<Program>;

std::string decodeFile(const Program& program, const std::filesystem::path& dir,
                       std::string_view text) {
  const auto in = dir / "in.asc";
  const auto out = dir / "out.bin";
  writeFile(in, text);
  const Result r = run(program.path(), {in, out});
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.output, "");
  return readFile(out);
}

TEST_P(DebaseTest, WritesTheExactBytes) {
  for (const DecodeCase& c : kDecode) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decodeFile(GetParam(), dir_, c.in), c.out);
  }
}

// The rules in their plainest form.
std::string model(std::string_view text) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, piece;
  const auto decodePiece = [&] {
    const std::string line = piece.substr(0, piece.find('\0'));
    const auto value = [&](std::size_t i) {
      return i < line.size() ? static_cast<int>(kAlphabet.find(line[i])) : -1;
    };
    for (std::size_t i = 0; i < line.size(); i += 4) {
      const int s1 = value(i), s2 = value(i + 1), s3 = value(i + 2), s4 = value(i + 3);
      if (s1 >= 0 && s2 >= 0) out += static_cast<char>(s1 << 2 | s2 >> 4);
      if (s2 >= 0 && s3 >= 0) out += static_cast<char>((s2 << 4 | s3 >> 2) & 0xFF);
      if (s3 >= 0 && s4 >= 0) out += static_cast<char>((s3 << 6 | s4) & 0xFF);
    }
    piece.clear();
  };
  for (const char c : text) {
    if (c == '\x1a') break;
    if (c == '\r') continue;
    if (c == '\n') {
      decodePiece();
      continue;
    }
    piece += c;
    if (piece.size() == 511) decodePiece();
  }
  decodePiece();
  return out;
}

TEST_P(DebaseTest, EveryByteValueInsideAValidLine) {
  // Each value at each place of a group, in lines long enough for the wide
  // code; CR, LF and Ctrl-Z change the lines and the end of the input, and
  // are left to the other cases.
  std::string text;
  for (int b = 0; b < 256; ++b) {
    if (b == '\r' || b == '\n' || b == 0x1a) continue;
    for (std::size_t at : {0, 33, 66, 71}) {
      std::string line = repeat("QUJD", 18);
      line[at] = static_cast<char>(b);
      text += line + "\r\n";
    }
  }
  EXPECT_EQ(decodeFile(GetParam(), dir_, text), model(text));
}

// Random texts of about 1.5 MiB: mostly valid lines of the usual lengths,
// others with padding, spaces, high bytes, NULs, stray CRs and lines longer
// than 511 characters, so that lines of every kind straddle the blocks in
// which the program reads, and the last block is shorter than the others.
std::string hostileText(unsigned seed) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string text;
  while (text.size() < 1536 * 1024) {
    static const std::size_t kLengths[] = {72, 76, 64, 4, 0, 511, 512, 1000, 2000};
    const std::size_t length = pick(3) != 0 ? kLengths[pick(3)] : kLengths[pick(9)];
    const bool dirty = pick(4) == 0;
    for (std::size_t i = 0; i < length; ++i) {
      char c = kAlphabet[pick(64)];
      if (dirty && pick(16) == 0) {
        static const char kOdd[] = {'=', ' ', '\t', '\0', '\r', '\x80', '\xff', '-', '.', '~'};
        c = kOdd[pick(sizeof kOdd)];
      }
      text += c;
    }
    text += pick(2) != 0 ? "\r\n" : "\n";
  }
  // Every other text ends in a line without a line end.
  if (seed % 2 != 0) text.append(kAlphabet.substr(0, pick(64)));
  return text;
}

TEST_P(DebaseTest, LongHostileTextsAsTheModelDecodesThem) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const std::string text = hostileText(seed);
    const std::string got = decodeFile(GetParam(), dir_, text);
    const std::string want = model(text);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
  }
}

TEST_P(DebaseTest, ALongTextWhoseLastLineHasNoLineEnd) {
  // The last block read is short, and behind its end lie the lines of the
  // block before it: none of them may be taken for the rest of the last line.
  for (const std::size_t lines : {20000, 20011}) {
    SCOPED_TRACE(lines);
    const std::string text = repeat(repeat("QUJD", 19) + "\r\n", lines) + "QUJ";
    EXPECT_EQ(decodeFile(GetParam(), dir_, text), repeat("ABC", 19 * lines) + "AB");
  }
}

TEST_P(DebaseTest, CtrlZFarIntoALongTextEndsIt) {
  std::string text = hostileText(7);
  const std::size_t at = text.size() / 3 + 12345;
  text[at] = '\x1a';
  const std::string got = decodeFile(GetParam(), dir_, text);
  EXPECT_EQ(got, model(text));
  EXPECT_EQ(got, model(text.substr(0, at)));
}

TEST_P(DebaseTest, ATextThroughAFifo) {
  // A regular file is read ahead on a thread of its own; a FIFO is read
  // where it is decoded. Both give the same bytes, here over many blocks.
  const std::string text = hostileText(11);
  const auto fifo = dir_ / "in.fifo";
  const auto out = dir_ / "out.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread feeder([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(fd);
  });
  const Result r = run(GetParam().path(), {fifo, out});
  feeder.join();
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(readFile(out) == model(text));
}

TEST_P(DebaseTest, ATextToACharacterDevice) {
  // A character device is written where the text is decoded, with no writer
  // thread: a raw terminal gives back every byte of many blocks, and
  // /dev/null takes them all.
  const std::string text = hostileText(13);
  const std::string want = model(text);
  const auto in = dir_ / "in.asc";
  writeFile(in, text);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // Held open here too, so that the master never reads the end of the
  // terminal before the last byte; raw, so that no byte is changed.
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    pollfd p{master, POLLIN, 0};
    // A program that stops writing ends the reading after a while; the
    // bytes then tell.
    while (got.size() < want.size() && ::poll(&p, 1, 20000) == 1) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  const Result r = run(GetParam().path(), {in, terminal});
  reader.join();
  ::close(slave);
  ::close(master);
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.output, "");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  const Result null = run(GetParam().path(), {in, "/dev/null"});
  EXPECT_TRUE(null.exited_zero);
  EXPECT_EQ(null.output, "");
}

INSTANTIATE_TEST_SUITE_P(Builds, DebaseTest, testing::Values(kDebase, kDebaseAvx2, kDebasePortable),
                         programName);

}  // namespace
}  // namespace tools_test
