// The converter's engines, tables and text cleaning.
#include <gtest/gtest.h>

#include <random>

#include "base64/helpers.h"
#include "tavro/converter.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

// Each character becomes an element of its own, numbered from 1 unless told otherwise, so at(2) of
// chars("QUJD") is the "U".
StringArray chars(std::string_view text, int32_t lbound = 1) {
  StringArray a{lbound, {}};
  for (char c : text) a.items.emplace_back(1, c);
  return a;
}

// Walks the items and not their numbers, so it serves arrays of any lower bound; the encoder's
// empty element 0 adds nothing to the text.
std::string join(const Variant& v) {
  std::string out;
  for (const auto& e : v.toArray().items) out += e;
  return out;
}

// The array needs a name because the engine writes into its argument; each call builds a fresh
// one, so nothing carries over between cases.
std::string encode(std::string_view data) {
  Variant it(chars(data));
  return join(b64convert().b64EncodeEngine(it));
}

// "<empty>" stands for the empty Variant of a failed call, which keeps a failure apart from a
// result that merely holds no characters.
std::string decode(std::string_view text, testing::MessageBoxRecorder* boxes = nullptr) {
  Variant it(chars(text));
  Variant r = b64convert().b64DecodeEngine(it);
  (void)boxes;
  return r.isEmpty() ? "<empty>" : join(r);
}

// Compared whole, so the leading space and the bare CRs before "or" and "data" count as well.
const std::string kDamage =
    " It appears this file was damaged in transport or not\ror not correctly encoded, there is a "
    "good chance the\rdata is still viable.";

// "AB" is 01000001 01000010, cut into 010000 010100 0010; two zero bits fill the last group,
// giving 16, 20 and 8, which are Q, U and I, and one pad completes the four. The case with a zero
// byte passes its length, since the literal would otherwise end at that byte.
TEST(EncodeEngine, GivesPaddedTextWithALineBreakBehindEvery72ndCharacter) {
  struct Case {
    std::string in, out;
    const char* why;
  } const cases[] = {
      {"A", "QQ==", "one byte, two pads"},
      {"AB", "QUI=", "two bytes, one pad"},
      {"ABC", "QUJD", "a whole group"},
      {"Hello, world", "SGVsbG8sIHdvcmxk", "several groups"},
      {"", "", "nothing to encode"},
      {std::string("\0\xff\x80", 3), "AP+A", "all byte values pass"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.why;
}

// 53 and 54 bytes both give 72 characters, with and without a pad, so the break is the last thing
// in the text. 57 bytes give 76 characters with the break inside, and 108 give 144 with two
// breaks.
TEST(EncodeEngine, ElementsCarryOneCharacterAndTheLineBreaks) {
  b64convert cv;
  for (size_t n : {53u, 54u, 57u, 108u}) {
    Variant it(chars(std::string(n, 'x')));
    const Variant text = cv.b64EncodeEngine(it);
    const StringArray& r = text.toArray();
    const size_t m = (n + 2) / 3 * 4;
    ASSERT_EQ(r.lbound, 0);
    ASSERT_EQ(r.items.size(), m + 1) << n;
    EXPECT_EQ(r.items[0], "");
    // A break has no element of its own: CR and LF hang on the 72nd, 144th and so on, which makes
    // those three characters long.
    for (size_t k = 1; k <= m; ++k)
      EXPECT_EQ(r.items[k].size(), k % 72 == 0 ? 3u : 1u) << "n " << n << " element " << k;
    EXPECT_EQ(r.items.back().ends_with("\r\n"), m % 72 == 0) << n;
  }
}

// The result is dropped because only the side effect counts: the engine replaces each character in
// the argument by its eight binary digits, "A" (65) by 01000001.
TEST(EncodeEngine, LeavesTheBinaryDigitsInTheCallersArray) {
  Variant it(chars("A\xff"));
  b64convert().b64EncodeEngine(it);
  EXPECT_EQ(it.toArray().items, (std::vector<std::string>{"01000001", "11111111"}));
}

// Six bits per character are joined and cut into bytes, and a rest is filled with zeros on the
// right. "QU JD" gives 30 bits: three bytes, then 000011, which becomes 00001100 or 0x0c and
// brings the notice. "QQ=Q" loses only its last character, so the "=" stays as zero bits and the
// second byte is 0.
TEST(DecodeEngine, ReadsPaddingAndTurnsEverythingElseIntoBits) {
  testing::MessageBoxRecorder boxes;
  struct Case {
    std::string in, out;
    std::vector<std::string> boxes;
    const char* why;
  } const cases[] = {
      {"QQ==", "A", {}, "two pads"},
      {"QUI=", "AB", {}, "one pad"},
      {"QUJD", "ABC", {}, "no pad"},
      {"QQ", std::string("A\0", 2), {kDamage}, "bits that do not fill a byte"},
      {"QUJD\r\n", std::string("ABC\0\0", 5), {kDamage}, "a line break is read as data"},
      {"Q=Q=", std::string("@\x04", 2), {}, "an = before the last two is six zero bits"},
      {"QQ=Q", std::string("A\0", 2), {}, "an = second to last is padding: the last character drops"},
      {"QU JD", std::string("A@\x09\x0c", 4), {kDamage}, "a space is six zero bits"},
      {"=", "<empty>",
       {"Err in B64DecodeEngine. This function accepts(and returns) only base 1 string arrays of "
        "individual characters\r\n\r\nInvalid procedure call or argument"},
       "nothing but padding"},
      {"==", "<empty>",
       {"Err in B64DecodeEngine. This function accepts(and returns) only base 1 string arrays of "
        "individual characters\r\n\r\nInvalid procedure call or argument"},
       "nothing but padding"},
  };
  for (const auto& c : cases) {
    boxes.boxes.clear();
    EXPECT_EQ(decode(c.in), c.out) << c.why;
    // The whole list is compared, so a case with no boxes also fails when a notice appears.
    EXPECT_EQ(boxes.boxes, c.boxes) << c.why;
  }
}

TEST(DecodeEngine, LeavesTheCallersArrayAndTakesLongElementsAsZeroBits) {
  StringArray a = chars("QUJD");
  a.at(2) = "UU";  // more than one character: six zero bits
  Variant it(a);
  testing::MessageBoxRecorder boxes;
  // With the second element read as zeros the bits are 010000 000000 001001 000011, which regroup
  // to 0x40, 0x02 and 0x43.
  EXPECT_EQ(join(b64convert().b64DecodeEngine(it)), std::string("@\x02\x43", 3));
  // Unlike the encoder, the decoder must not write its digits back into the argument.
  EXPECT_EQ(it.toArray(), a);
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST(Engines, FailWithTheirOwnMessageAndAnEmptyResult) {
  const std::string enc =
      "Err in B64EncodeEngine. This function accepts (and returns) only base 1 string arrays of "
      "individual characters\r\n\r\n";
  const std::string dec =
      "Err in B64DecodeEngine. This function accepts(and returns) only base 1 string arrays of "
      "individual characters\r\n\r\n";
  // The empty string goes in second, between "A" and "B", so that the encoder has already
  // converted one element when it fails.
  StringArray withEmpty = chars("AB");
  withEmpty.items.insert(withEmpty.items.begin() + 1, "");
  struct Case {
    Variant it;
    bool encoder;
    std::string box;
  } cases[] = {
      {Variant("not an array"), true, enc + "Type mismatch"},
      {Variant("not an array"), false, dec + "Type mismatch"},
      {Variant(withEmpty), true, enc + "Invalid procedure call or argument"},
      {Variant(withEmpty), false, dec + "Invalid procedure call or argument"},
      {Variant(StringArray{0, {""}}), false, dec + "Subscript out of range"},
  };
  b64convert cv;
  for (auto& c : cases) {
    // A recorder for each case, so each list starts empty and must hold exactly one message.
    testing::MessageBoxRecorder boxes;
    Variant r = c.encoder ? cv.b64EncodeEngine(c.it) : cv.b64DecodeEngine(c.it);
    EXPECT_TRUE(r.isEmpty());
    EXPECT_EQ(boxes.boxes, std::vector<std::string>{c.box});
  }
  // Elements converted before the failure stay converted.
  Variant it(withEmpty);
  testing::MessageBoxRecorder boxes;
  cv.b64EncodeEngine(it);
  EXPECT_EQ(it.toArray().items[0], "01000001");
  // An array with only its element 0 encodes to only the empty element 0.
  Variant empty(StringArray{0, {""}});
  EXPECT_EQ(cv.b64EncodeEngine(empty).toArray().items, std::vector<std::string>{""});
}

// Lengths up to 300 cover every remainder of three and texts of up to 400 characters, which hold
// five line breaks. The fixed seed gives the same data on each run.
TEST(Engines, RoundTripEveryLengthAndRandomData) {
  std::mt19937 rng(7);
  b64convert cv;
  testing::MessageBoxRecorder boxes;
  for (size_t n = 0; n <= 300; ++n) {
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    Variant it(chars(data));
    std::string text = join(cv.b64EncodeEngine(it));
    // The breaks have to go first, because the decoder would read each CR and LF as six zero bits.
    std::erase(text, '\r');
    std::erase(text, '\n');
    if (n == 0) continue;  // the decoder needs at least one character
    ASSERT_EQ(decode(text), data) << n;
  }
  EXPECT_TRUE(boxes.boxes.empty());
}

// Checks both ends of each range, where a shifted table would show, then the pad at 64 and the
// empty entry behind each table's last character.
TEST(Tables, HoldTheAlphabetAndTheDigits) {
  const b64convert cv;
  const lib& t = cv.tables();
  EXPECT_EQ(t.b64Chr[0], "A");
  EXPECT_EQ(t.b64Chr[25], "Z");
  EXPECT_EQ(t.b64Chr[26], "a");
  EXPECT_EQ(t.b64Chr[51], "z");
  EXPECT_EQ(t.b64Chr[52], "0");
  EXPECT_EQ(t.b64Chr[61], "9");
  EXPECT_EQ(t.b64Chr[62], "+");
  EXPECT_EQ(t.b64Chr[63], "/");
  EXPECT_EQ(t.b64Chr[64], "=");
  EXPECT_EQ(t.b64Chr[65], "");
  EXPECT_EQ(t.binHex[10], "1010");
  EXPECT_EQ(t.hexChr[15], "F");
  EXPECT_EQ(t.binHex[16], "");
  EXPECT_EQ(t.hexChr[16], "");
}

TEST(Helpers, ConvertAsTheTablesSay) {
  const b64convert cv;
  const lib& t = cv.tables();
  using namespace base64;
  EXPECT_EQ(b64Index(t, "="), 64);
  EXPECT_EQ(b64Index(t, "z"), 51);
  EXPECT_EQ(b64Index(t, "+"), 62);
  EXPECT_EQ(b64Index(t, "7"), 59);
  // What is not in the alphabet gives 0, the same as "A", and so does a string of two characters;
  // only the empty string throws.
  for (const char* other : {"\r", "\n", " ", "-", "AB"}) EXPECT_EQ(b64Index(t, other), 0) << other;
  EXPECT_THROW(b64Index(t, ""), Error);
  EXPECT_EQ(hexToBin(t, "0"), "00000000");
  EXPECT_EQ(hexToBin(t, "40"), "01000000");
  EXPECT_EQ(hexToBin(t, "FF"), "11111111");
  // Six bits are filled on the left to a full byte: 111111 is read as 00111111, hence 3F.
  EXPECT_EQ(binToHex(t, "111111"), "3F");
  EXPECT_EQ(binToHex(t, "000000"), "00");
  EXPECT_EQ(binToHex(t, "11111111"), "FF");
  // Quotient and remainder come back as one text: 145 is 2 times 72 and 1 over.
  EXPECT_EQ(divMod(145, 72), "2,1");
  EXPECT_EQ(divMod(71, 72), "0,71");
  EXPECT_EQ(divMod(3024, 3024), "1,0");
  // The groups start at element 1 behind an empty element 0, the same layout as the encoder's
  // result.
  EXPECT_EQ(splitGroups("000000111111", 6).items, (std::vector<std::string>{"", "000000", "111111"}));
}

// CR and LF go singly and not just as a pair, so a lone CR at the end and a LF before a CR vanish
// too, while a tab stays.
TEST(PrepMime, RemovesLineBreaksAndSpacesOnly) {
  b64convert cv;
  struct Case {
    std::string in, out;
    int32_t mode;
  } const cases[] = {
      {"QU JD\r\nQUJD\r", "QUJDQUJD", isString},
      {"a\tb", "a\tb", isString},
      {"", "", isString},
      {"  \r\n \n\r ", "", isString},
      {"a b", "ab", 2},  // anything but isPath is string mode
  };
  for (const auto& c : cases) EXPECT_EQ(cv.prepMIME(c.in, c.mode), Variant(c.out)) << c.in;
}

}  // namespace
}  // namespace tavro
